#pragma once

#include <QWidget>

namespace velmora {

// A press here moves the window through the window manager, even while the
// window is not active.
class EasyMirroringHeaderDragSurface : public QWidget {
  Q_OBJECT

 public:
  explicit EasyMirroringHeaderDragSurface(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace velmora
