#pragma once

#include <QWidget>

namespace velmora {

class EasyFloatingToolbarHostWindowDragSurface;

// The handle at the top centre of the phone: a drag surface under a white
// grip that takes no clicks of its own.
class EasyWindowMoveHandle : public QWidget {
  Q_OBJECT

 public:
  static constexpr int width = 64, height = 24;
  static constexpr double gripWidth = 42, gripHeight = 5;

  explicit EasyWindowMoveHandle(QWidget* parent = nullptr);
  EasyFloatingToolbarHostWindowDragSurface* dragSurface() const { return surface_; }
  // The grip's rectangle in the handle.
  static QRectF gripRect();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EasyFloatingToolbarHostWindowDragSurface* surface_;
};

}  // namespace velmora
