#pragma once

#include <QPointF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Queues/TimeSource.h"

class QKeyEvent;
class QVariantAnimation;

namespace velmora {

// The transparent layer over the classic mirror picture: turns mouse, wheel
// and key events into taps, drags, pinches, scrolls, key strings and button
// commands in its own coordinates (origin top left), and shows brief
// feedback: a press circle, a drag trail and a tap ripple. Main thread.
class InputOverlayView : public QWidget {
  Q_OBJECT

 public:
  // A wheel notch (120 units of angleDelta) counts as this many points.
  static constexpr double pointsPerWheelNotch = 10;
  static constexpr std::chrono::milliseconds scrollBurstGap{80};

  // `time` is the gesture clock and drives the scroll-burst timer.
  explicit InputOverlayView(std::shared_ptr<TimeSource> time = nullptr, QWidget* parent = nullptr);
  ~InputOverlayView() override;

  std::function<void(QPointF)> onTap;
  std::function<void(std::vector<QPointF>, double)> onDrag;  // seconds
  std::function<void(QPointF, double, double)> onScroll;
  std::function<void(std::string)> onKeyDown;
  std::function<void(std::string)> onKeyCommand;
  std::function<void(QPointF, double)> onPinch;

  // The feedback on screen, for tests and screenshots.
  bool showsPressIndicator() const { return pressIndicator_.has_value(); }
  QPointF pressIndicatorPosition() const { return pressIndicator_.value_or(QPointF()); }
  int runningRipples() const { return static_cast<int>(ripples_.size()); }
  const std::vector<QPointF>& dragPoints() const { return dragPoints_; }

  // "SHIFT", "OPT", "CMD" (Shift, Alt, Ctrl) joined with "_" and ended by one.
  static std::string modifierPrefix(Qt::KeyboardModifiers modifiers);

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Ripple {
    QPointF centre;
    double progress = 0;
    QVariantAnimation* animation = nullptr;
  };
  QPointF clampedPoint(QPointF point) const;
  // Handles Ctrl+Shift+H, Ctrl with A, C, X, V, Z, and Ctrl or Alt with an arrow.
  bool performKeyEquivalent(const QKeyEvent& event, bool dispatch);
  void showTapRipple(QPointF point);
  void flushScroll();

  std::shared_ptr<TimeSource> time_;
  std::vector<QPointF> dragPoints_;
  std::optional<TimePoint> dragStartTime_;
  bool isPinchDrag_ = false;
  QPointF scrollAccumulator_;
  std::optional<QPointF> scrollOrigin_;
  WorkItemHandle scrollTimer_;
  std::optional<QPointF> pressIndicator_;
  std::vector<std::shared_ptr<Ripple>> ripples_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
