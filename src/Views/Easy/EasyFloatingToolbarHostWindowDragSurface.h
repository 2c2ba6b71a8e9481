#pragma once

#include <QWidget>
#include <functional>

class QMouseEvent;

namespace velmora {

// An invisible surface that hands the mouse events of a drag to its three
// actions while it is enabled; whoever owns the host window moves it.
class EasyFloatingToolbarHostWindowDragSurface : public QWidget {
  Q_OBJECT

 public:
  using Action = std::function<void(QMouseEvent*)>;
  explicit EasyFloatingToolbarHostWindowDragSurface(QWidget* parent = nullptr);

  void setDragEnabled(bool enabled) { enabled_ = enabled; }
  bool isDragEnabled() const { return enabled_; }
  Action beginDrag, updateDrag, endDrag;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool enabled_ = true;
  bool dragging_ = false;
};

}  // namespace velmora
