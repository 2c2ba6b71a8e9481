#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <optional>
#include <vector>

#include "Platform/Queues/NotificationCenter.h"

class QVariantAnimation;

namespace velmora {

class DispatchQueue;

// Draws over the picture what the HID side sent to the phone: a ripple at a
// tap, a dot while the button is held, a line along a drag. Everything comes
// from the pointer-feedback notification; the overlay takes no clicks.
class EasyBluetoothGestureFeedbackOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr double rippleDiameter = 30;
  static constexpr double rippleScale = 2.4;
  static constexpr int rippleMilliseconds = 350;
  static constexpr double pressDiameter = 24;
  static constexpr double trailMinimumStep = 2;

  struct PressIndicator {
    QPointF position;
    QColor color;
  };
  struct Ripple {
    QPointF position;
    double scale = 1;
    double opacity = 1;
  };

  explicit EasyBluetoothGestureFeedbackOverlay(QWidget* parent = nullptr);
  EasyBluetoothGestureFeedbackOverlay(NotificationCenter& center, DispatchQueue& mainQueue, QWidget* parent);

  void setPhoneScreenSize(QSizeF size) { phoneScreenSize_ = size; }
  QSizeF phoneScreenSize() const { return phoneScreenSize_; }
  void handle(const Notification& notification);

  // A phone point (origin top-left) in the overlay's y-up coordinates.
  QPointF viewPoint(double x, double y) const;
  const std::optional<PressIndicator>& pressIndicator() const { return press_; }
  bool hasTrail() const { return trailShown_; }
  const std::vector<QPointF>& trailPoints() const { return trailPoints_; }
  std::size_t rippleCount() const { return ripples_.size(); }
  const Ripple& ripple(std::size_t i) const { return *ripples_[i]; }
  // y-up overlay points to widget pixels.
  QPointF widgetPoint(QPointF viewPoint) const { return {viewPoint.x(), height() - viewPoint.y()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showTapRipple(QPointF p);
  void showPressIndicator(QPointF p, QColor color);
  void movePressIndicator(QPointF p);
  void removePressIndicator();
  void hideDragTrail();
  void updateDragTrail();
  void later(double seconds, void (EasyBluetoothGestureFeedbackOverlay::*step)());
  void removePressAndTrail();

  NotificationCenter& center_;
  DispatchQueue& mainQueue_;
  QSizeF phoneScreenSize_{390, 844};
  ObserverToken observer_;
  std::optional<PressIndicator> press_;
  bool trailShown_ = false;
  std::vector<QPointF> trailPoints_;
  std::vector<std::unique_ptr<Ripple>> ripples_;
};

}  // namespace velmora
