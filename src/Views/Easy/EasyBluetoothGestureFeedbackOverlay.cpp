/*
 * Turns pointer-feedback notifications into short-lived marks over the phone picture. handle()
 * maps each point with viewPoint() and changes press_, trailPoints_ or ripples_, and paintEvent()
 * only draws what they hold. Points are stored y-up and flipped by widgetPoint() while painting.
 * Delayed removals run through later() on the main queue, whereas a ripple ends with its own
 * animation.
 */
#include "Views/Easy/EasyBluetoothGestureFeedbackOverlay.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <cmath>

#include "App/Easy/EasyNotificationValues.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Queues/MainQueue.h"
#include "Views/Easy/EasyMainQueueObserver.h"
#include "Views/Easy/EasyPanelStyle.h"

namespace velmora {

EasyBluetoothGestureFeedbackOverlay::EasyBluetoothGestureFeedbackOverlay(QWidget* parent)
    : EasyBluetoothGestureFeedbackOverlay(NotificationCenter::defaultCenter(), MainQueue::shared(), parent) {}

// The centre and the queue are kept by reference, so both must outlive the overlay.
EasyBluetoothGestureFeedbackOverlay::EasyBluetoothGestureFeedbackOverlay(NotificationCenter& center,
                                                                         DispatchQueue& mainQueue, QWidget* parent)
    : QWidget(parent), center_(center), mainQueue_(mainQueue) {
  setObjectName("easy-gesture-feedback-overlay");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // One observer for the overlay's life.
  observer_ = observeOnMainQueue(center_, mainQueue_, NotificationName::easyBluetoothPointerFeedback, this,
                                 &EasyBluetoothGestureFeedbackOverlay::handle);
}

QPointF EasyBluetoothGestureFeedbackOverlay::viewPoint(double x, double y) const {
  const double w = phoneScreenSize_.width(), h = phoneScreenSize_.height();
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes. The
  // point then falls on the bottom left corner.
  if (!(w > 0) || !(h > 0)) return {0, 0};
  // For a 390 x 844 phone in a 195 x 422 overlay, the phone point (195, 211) becomes (97.5,
  // 316.5), and widgetPoint() turns that y back into 105.5 from the top. The scale is the one at
  // arrival; stored points are not rescaled after a resize.
  return {x / w * width(), height() - (y / h) * height()};
}

void EasyBluetoothGestureFeedbackOverlay::handle(const Notification& n) {
  using V = EasyNotificationValues;
  const std::optional<std::string> kind = V::stringValue(V::find(n.userInfo, "kind"));
  const std::optional<double> x = V::doubleValue(V::find(n.userInfo, "x"));
  const std::optional<double> y = V::doubleValue(V::find(n.userInfo, "y"));
  // All three values are required for each kind, even for clutchEnd, which makes no use of the
  // point.
  if (!kind || !x || !y) return;
  const QPointF p = viewPoint(*x, *y);
  const std::string& k = *kind;
  if (k == "tap") {
    showTapRipple(p);
  } else if (k == "clutchStart") {
    showPressIndicator(p, EasyPanelStyle::blue());
  } else if (k == "clutchMove" || k == "clutchMoveAbsolute") {
    movePressIndicator(p);
  } else if (k == "clutchEnd") {
    removePressIndicator();
    hideDragTrail();
  } else if (k == "rotationReset") {
    hideDragTrail();
    showTapRipple(p);
    showPressIndicator(p, EasyPanelStyle::orange());
    // The dot goes after 0.28 seconds, a little before the ripple's 350 milliseconds are over.
    later(0.28, &EasyBluetoothGestureFeedbackOverlay::removePressIndicator);
  } else if (k == "dragStart") {
    // Replaces the points of an earlier drag, so two drags are not joined by a line.
    trailPoints_ = {p};
    showPressIndicator(p, EasyPanelStyle::named(EasyNamedColor::green));
    updateDragTrail();
  } else if (k == "dragMove" || k == "dragMoveAbsolute") {
    // Only visible movement grows the trail.
    if (!trailPoints_.empty() &&
        std::hypot(p.x() - trailPoints_.back().x(), p.y() - trailPoints_.back().y()) < trailMinimumStep) {
      // The distance is taken from the last stored point, not from the last position, so slow
      // movement adds up: at 0.8, 1.6 and 2.4 along a line, the third is stored.
      movePressIndicator(p);
    } else {
      // Also reached with an empty trail, so a move without a dragStart begins a trail, though
      // without a dot.
      trailPoints_.push_back(p);
      movePressIndicator(p);
      updateDragTrail();
    }
  } else if (k == "dragEnd") {
    // The end point skips the minimum step, so the line reaches the place of release. The delay
    // below leaves it visible for a moment.
    trailPoints_.push_back(p);
    updateDragTrail();
    later(0.18, &EasyBluetoothGestureFeedbackOverlay::removePressAndTrail);
  }
}

// Runs on the main queue's clock; a gone overlay ignores it. It acts on
// whatever indicator exists by then, a newer one included.
void EasyBluetoothGestureFeedbackOverlay::later(double seconds, void (EasyBluetoothGestureFeedbackOverlay::*step)()) {
  QPointer<EasyBluetoothGestureFeedbackOverlay> weak(this);
  mainQueue_.asyncAfter(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), [weak, step] {
    if (weak) (weak.data()->*step)();
  });
}

void EasyBluetoothGestureFeedbackOverlay::removePressAndTrail() {
  removePressIndicator();
  hideDragTrail();
}

void EasyBluetoothGestureFeedbackOverlay::showTapRipple(QPointF p) {
  // Each ripple has its own allocation because the animation's lambdas keep its address, which
  // must hold while the vector grows or shrinks.
  ripples_.push_back(std::make_unique<Ripple>(Ripple{p, 1, 1}));
  Ripple* ripple = ripples_.back().get();
  auto* animation = new QVariantAnimation(this);
  animation->setDuration(rippleMilliseconds);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, ripple](const QVariant& v) {
    const double t = v.toDouble();
    // Halfway, at t = 0.5, the scale is 1 + 1.4 * 0.5 = 1.7 and the opacity 0.5, which paints a
    // radius of 25.5.
    ripple->scale = 1 + (rippleScale - 1) * t;
    ripple->opacity = 1 - t;
    update();
  });
  // Each ripple removes itself when its animation ends.
  connect(animation, &QVariantAnimation::finished, this, [this, ripple] {
    std::erase_if(ripples_, [ripple](const std::unique_ptr<Ripple>& r) { return r.get() == ripple; });
    update();
  });
  // The animation deletes itself at its end; as a child of the overlay it also goes if the overlay
  // is destroyed first.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
  update();
}

// An existing indicator keeps the colour it was made with.
void EasyBluetoothGestureFeedbackOverlay::showPressIndicator(QPointF p, QColor color) {
  if (!press_) press_ = PressIndicator{p, color};
  movePressIndicator(p);
}

void EasyBluetoothGestureFeedbackOverlay::movePressIndicator(QPointF p) {
  // Moves without a shown dot are ignored, so only showPressIndicator() can create one.
  if (!press_) return;
  press_->position = p;
  update();
}

void EasyBluetoothGestureFeedbackOverlay::removePressIndicator() {
  press_.reset();
  update();
}

void EasyBluetoothGestureFeedbackOverlay::hideDragTrail() {
  trailShown_ = false;
  // Clearing the points as well lets the next drag start afresh.
  trailPoints_.clear();
  update();
}

void EasyBluetoothGestureFeedbackOverlay::updateDragTrail() {
  if (trailPoints_.empty()) return;
  trailShown_ = true;
  update();
}

void EasyBluetoothGestureFeedbackOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (trailShown_ && !trailPoints_.empty()) {
    QPainterPath path(widgetPoint(trailPoints_.front()));
    // A single point adds no segment, so the start of a drag shows just the dot.
    for (std::size_t i = 1; i < trailPoints_.size(); ++i) path.lineTo(widgetPoint(trailPoints_[i]));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(EasyPanelStyle::withAlpha(Qt::white, 0.45), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
  }
  if (press_) {
    const double r = pressDiameter / 2;
    painter.setPen(QPen(EasyPanelStyle::withAlpha(Qt::white, 0.7), 1.5));
    painter.setBrush(EasyPanelStyle::withAlpha(press_->color, 0.35));
    painter.drawEllipse(widgetPoint(press_->position), r, r);
  }
  // Ripples come last because setOpacity() stays in force on the painter and would fade the trail
  // and the dot too.
  for (const auto& ripple : ripples_) {
    const double r = rippleDiameter / 2 * ripple->scale;
    painter.setOpacity(ripple->opacity);
    painter.setPen(QPen(EasyPanelStyle::withAlpha(Qt::white, 0.8), 2 * ripple->scale));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(widgetPoint(ripple->position), r, r);
  }
}

}  // namespace velmora
