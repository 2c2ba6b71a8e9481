/*
 * Collects raw mouse, wheel and key events and reports each finished gesture through an optional
 * callback. A left press opens a gesture, moves add points, and the release decides between pinch,
 * tap and drag. Wheel events are summed until a pause and sent as one scroll. Key combinations are
 * taken at the shortcut-override stage, ahead of the window's shortcuts, and the other keys at the
 * key press. The same gesture state feeds paintEvent, which draws the feedback.
 */
#include "Views/Classic/InputOverlayView.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "Platform/Queues/MainQueue.h"
#include "WDA/KeyboardMapper.h"

namespace velmora {

namespace {

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// Null means the key is not an arrow; callers use that as their test.
const char* arrowName(int key) {
  switch (key) {
    case Qt::Key_Left: return "ARROW_LEFT";
    case Qt::Key_Right: return "ARROW_RIGHT";
    case Qt::Key_Down: return "ARROW_DOWN";
    case Qt::Key_Up: return "ARROW_UP";
    default: return nullptr;
  }
}

// Opacity runs from 0 to 1; 0.4 gives an alpha of 102.
QColor white(double opacity) { return QColor(255, 255, 255, static_cast<int>(std::lround(opacity * 255))); }

}  // namespace

InputOverlayView::InputOverlayView(std::shared_ptr<TimeSource> time, QWidget* parent)
    : QWidget(parent), time_(time ? std::move(time) : TimeSource::system()) {
  setObjectName("mirror-input-overlay");
  setAccessibleName("Phone screen");
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(false);  // moves matter only while a button is down
}

InputOverlayView::~InputOverlayView() {
  *alive_ = false;
  // The pending flush captures this view, so it is cancelled here; the cleared alive_ flag stops
  // one that runs regardless. The animations have no parent and must be deleted by hand.
  if (scrollTimer_) scrollTimer_->cancel();
  for (auto& ripple : ripples_) delete ripple->animation;
}

// The order is fixed: Shift with Ctrl gives "SHIFT_CMD_" however the keys were pressed.
std::string InputOverlayView::modifierPrefix(Qt::KeyboardModifiers modifiers) {
  std::string prefix;
  if (modifiers & Qt::ShiftModifier) prefix += "SHIFT_";
  if (modifiers & Qt::AltModifier) prefix += "OPT_";
  if (modifiers & Qt::ControlModifier) prefix += "CMD_";
  return prefix;
}

// During a drag Qt keeps sending positions from outside the widget; these are pulled back to the
// nearest edge.
QPointF InputOverlayView::clampedPoint(QPointF point) const {
  return QPointF(std::clamp(point.x(), 0.0, double(width())), std::clamp(point.y(), 0.0, double(height())));
}

void InputOverlayView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  const QPointF point = event->position();  // as delivered, not clamped
  // Alt is sampled only at the press; pressing or releasing it later does not change the gesture.
  isPinchDrag_ = event->modifiers() & Qt::AltModifier;
  dragPoints_ = {point};
  dragStartTime_ = time_->now();
  pressIndicator_ = point;
  update();
}

void InputOverlayView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragStartTime_) return;
  const QPointF point = clampedPoint(event->position());
  // Drops moves of less than 3 points from the last kept one, so jitter does not swell the path.
  if (!dragPoints_.empty() && distance(point, dragPoints_.back()) < 3) return;
  dragPoints_.push_back(point);
  pressIndicator_ = point;
  update();
}

void InputOverlayView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const QPointF point = clampedPoint(event->position());
  if (!dragStartTime_) return;
  const double duration = std::chrono::duration<double>(time_->now() - *dragStartTime_).count();
  // Makes the path end where the button was released, unless the last kept point is already within
  // 1 point of it.
  if (dragPoints_.empty() || distance(point, dragPoints_.back()) > 1) dragPoints_.push_back(point);
  const QPointF first = dragPoints_.front();
  // The straight line from press to release, not the length of the path.
  const double d = distance(first, point);
  const auto points = std::move(dragPoints_);
  const bool pinch = isPinchDrag_;
  // The gesture is closed before any callback runs, so a callback finds the overlay idle.
  dragPoints_.clear();
  dragStartTime_.reset();
  isPinchDrag_ = false;
  pressIndicator_.reset();
  update();
  // A pinch's scale is its distance over 50: 100 points give 2, and 25 give 0.5. An Alt press that
  // travels less than 5 points falls through to a tap.
  if (pinch && d > 5) {
    if (onPinch) onPinch(first, d / 50);
  } else if (d < 5) {
    showTapRipple(point);
    if (onTap) onTap(point);
  } else if (onDrag) {
    onDrag(points, duration);
  }
}

void InputOverlayView::wheelEvent(QWheelEvent* event) {
  const QPointF point = event->position();
  // The scroll is reported at the place where the burst began, even if the pointer moves on.
  if (!scrollOrigin_) scrollOrigin_ = point;
  // Exact pixel deltas win when the device supplies them. Otherwise 120 units of angle become 10
  // points, and 60 become 5.
  const QPointF delta = !event->pixelDelta().isNull() ? QPointF(event->pixelDelta())
                                                      : QPointF(event->angleDelta()) * (pointsPerWheelNotch / 120.0);
  scrollAccumulator_ += delta;
  // Each event restarts the 80 ms wait, so a burst is sent once, after the wheel has rested.
  if (scrollTimer_) scrollTimer_->cancel();
  scrollTimer_ = std::make_shared<WorkItem>();
  std::weak_ptr<bool> alive = alive_;
  time_->schedule(MainQueue::shared(), scrollBurstGap, scrollTimer_, [this, alive] {
    // The weak flag is checked before this view is touched, since the work may outlive it.
    if (auto a = alive.lock(); a && *a) flushScroll();
  });
  event->accept();
}

void InputOverlayView::flushScroll() {
  scrollTimer_.reset();
  // Copied and cleared first, so a new burst starts from zero. A sum of at most 1 point on both
  // axes is dropped.
  const QPointF sum = scrollAccumulator_;
  const auto origin = scrollOrigin_;
  scrollAccumulator_ = QPointF();
  scrollOrigin_.reset();
  if (origin && (std::fabs(sum.x()) > 1 || std::fabs(sum.y()) > 1) && onScroll) onScroll(*origin, sum.x(), sum.y());
}

// With dispatch false it only tells whether the combination belongs to the overlay; nothing is
// sent. This lets the override stage send and the key press stage merely recognise.
bool InputOverlayView::performKeyEquivalent(const QKeyEvent& event, bool dispatch) {
  const auto modifiers = event.modifiers();
  const bool command = modifiers & Qt::ControlModifier;
  const int key = event.key();
  if (command && (modifiers & Qt::ShiftModifier) && key == Qt::Key_H) {
    if (dispatch && onKeyCommand) onKeyCommand("home");
    return true;
  }
  if (command && (key == Qt::Key_A || key == Qt::Key_C || key == Qt::Key_X || key == Qt::Key_V || key == Qt::Key_Z)) {
    // Qt's letter key codes are consecutive, so Key_C is 2 past Key_A and yields "CMD_C".
    if (dispatch && onKeyDown) onKeyDown(std::string("CMD_") + char('A' + (key - Qt::Key_A)));
    return true;
  }
  if ((command || (modifiers & Qt::AltModifier)) && arrowName(key)) {
    if (dispatch && onKeyDown) onKeyDown(modifierPrefix(modifiers) + arrowName(key));
    return true;
  }
  return false;
}

bool InputOverlayView::event(QEvent* event) {
  // Key equivalents go before the window's shortcuts; the key press that
  // follows an accepted override is then ignored in keyPressEvent.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (performKeyEquivalent(*key, true)) {
      key->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void InputOverlayView::keyPressEvent(QKeyEvent* event) {
  // This combination was already sent from event(); sending it here too would double it.
  if (performKeyEquivalent(*event, false)) return event->accept();
  if (const char* arrow = arrowName(event->key())) {
    if (onKeyDown) onKeyDown(modifierPrefix(event->modifiers()) + arrow);
    return event->accept();
  }
  if (auto text = KeyboardMapper::iosKeySequence(event->key(), event->text())) {
    if (onKeyDown) onKeyDown(*text);
  }
  // Accepted even without a mapping, so keys typed over the picture do not travel on to parent
  // widgets.
  event->accept();
}

void InputOverlayView::showTapRipple(QPointF point) {
  auto ripple = std::make_shared<Ripple>();
  ripple->centre = point;
  ripple->animation = new QVariantAnimation();
  ripple->animation->setDuration(350);
  ripple->animation->setStartValue(0.0);
  ripple->animation->setEndValue(1.0);
  ripple->animation->setEasingCurve(QEasingCurve::OutCubic);
  // ripples_ is the lasting owner; a strong capture would tie the ripple's life to its own
  // animation's connections.
  std::weak_ptr<Ripple> weak = ripple;
  QObject::connect(ripple->animation, &QVariantAnimation::valueChanged, this, [this, weak](const QVariant& v) {
    if (auto r = weak.lock()) r->progress = v.toDouble();
    update();
  });
  QObject::connect(ripple->animation, &QVariantAnimation::finished, this, [this, weak] {
    auto r = weak.lock();
    if (!r) return;
    // The animation is still emitting this signal, so it can only be deleted later.
    r->animation->deleteLater();
    r->animation = nullptr;
    std::erase(ripples_, r);
    update();
  });
  ripples_.push_back(ripple);
  ripple->animation->start();
}

void InputOverlayView::paintEvent(QPaintEvent*) {
  if (!pressIndicator_ && ripples_.empty() && dragPoints_.size() < 2) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (dragStartTime_ && dragPoints_.size() >= 2) {
    QPainterPath trail(dragPoints_.front());
    for (std::size_t i = 1; i < dragPoints_.size(); ++i) trail.lineTo(dragPoints_[i]);
    QPen pen(white(0.4), 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(trail);
  }
  if (pressIndicator_) {
    p.setPen(QPen(white(0.6), 1.5));
    p.setBrush(white(0.4));
    p.drawEllipse(*pressIndicator_, 12, 12);
  }
  for (const auto& ripple : ripples_) {
    // As progress goes from 0 to 1, the ring grows from radius 15 to 37.5 and fades from 0.8
    // opacity to none.
    const double scale = 1 + 1.5 * ripple->progress;
    p.setPen(QPen(white(0.8 * (1 - ripple->progress)), 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ripple->centre, 15 * scale, 15 * scale);
  }
}

}  // namespace velmora
