#pragma once

#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <memory>
#include <optional>

class QMouseEvent;

namespace velmora {

class HIDDesktopInputPort;

// Turns presses, drags and scrolls on the phone surface straight into the
// HID pointer operations. A press becomes a drag 5 phone points from where
// it began; the phone always sees a drag's final point.
class EasyPointerInputOverlay : public QWidget {
  Q_OBJECT

 public:
  // The pointer operations of the HID controller.
  struct Operations {
    virtual ~Operations() = default;
    virtual void beginPointerInteraction(QPointF point) = 0;
    virtual void dragPointer(QPointF point) = 0;
    virtual void endPointerInteraction(QPointF point, bool click) = 0;
    virtual void scrollPointer(double deltaY) = 0;
  };

  // The controller is held weakly: once it is gone, calls are skipped.
  EasyPointerInputOverlay(QSizeF phoneScreenSize, HIDDesktopInputPort* input, QWidget* parent = nullptr);
  EasyPointerInputOverlay(QSizeF phoneScreenSize, std::weak_ptr<Operations> operations, QWidget* parent = nullptr);
  ~EasyPointerInputOverlay() override;

  void setPhoneScreenSize(QSizeF size) { phoneScreenSize_ = size; }
  QSizeF phoneScreenSize() const { return phoneScreenSize_; }
  std::optional<QPointF> phonePoint(QPointF localPoint, bool clampToBounds) const;
  bool isPressed() const { return mouseDownPhonePoint_.has_value(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  std::shared_ptr<Operations> operations() const { return operations_.lock(); }
  void reset();

  std::shared_ptr<Operations> ownAdapter_;
  std::weak_ptr<Operations> operations_;
  QSizeF phoneScreenSize_{390, 844};
  std::optional<QPointF> mouseDownPhonePoint_;
  std::optional<QPointF> latestDragPhonePoint_;
  std::optional<QPointF> latestSentDragPhonePoint_;
  bool didDrag_ = false;
};

}  // namespace velmora
