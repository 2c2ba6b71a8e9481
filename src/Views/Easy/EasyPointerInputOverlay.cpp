/*
 * Translates Qt mouse and wheel events into calls on an Operations object, working in phone
 * coordinates. A press stores its phone point, and moves are measured against that point until the
 * gesture counts as a drag. The release then sends a last drag point if one is needed and ends the
 * interaction as either a click or a drag. The press, drag and sent points together with didDrag_
 * describe one gesture, and reset() clears them all at its end. Wheel events use none of this
 * state.
 */
#include "Views/Easy/EasyPointerInputOverlay.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <cmath>

#include "Bluetooth/HIDPorts.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Adapts the HID port to Operations. Each call tests the weakly held port first and does nothing
// when the test fails, so the overlay needs no check of its own for a missing controller.
class ControllerOperations final : public EasyPointerInputOverlay::Operations {
 public:
  explicit ControllerOperations(HIDDesktopInputPort* input) : controller_(input) {}
  void beginPointerInteraction(QPointF p) override {
    if (controller_) controller_->beginPointerInteraction(p);
  }
  void dragPointer(QPointF p) override {
    if (controller_) controller_->dragPointer(p);
  }
  void endPointerInteraction(QPointF p, bool click) override {
    if (controller_) controller_->endPointerInteraction(p, click);
  }
  void scrollPointer(double deltaY) override {
    if (controller_) controller_->scrollPointer(deltaY);
  }

 private:
  WeakHIDPort<HIDDesktopInputPort> controller_;
};

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

}  // namespace

EasyPointerInputOverlay::EasyPointerInputOverlay(QSizeF phoneScreenSize, HIDDesktopInputPort* input, QWidget* parent)
    : EasyPointerInputOverlay(phoneScreenSize, std::weak_ptr<Operations>(), parent) {
  // operations_ is only a weak pointer, so the adapter needs an owner. Without ownAdapter_ it
  // would be destroyed when this constructor returns and every later lock() would give null. The
  // delegated constructor starts with an empty weak pointer, which is replaced here.
  ownAdapter_ = std::make_shared<ControllerOperations>(input);
  operations_ = ownAdapter_;
}

EasyPointerInputOverlay::EasyPointerInputOverlay(QSizeF phoneScreenSize, std::weak_ptr<Operations> operations,
                                                 QWidget* parent)
    : QWidget(parent), operations_(std::move(operations)), phoneScreenSize_(phoneScreenSize) {
  setObjectName("easy-pointer-input-overlay");
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::ClickFocus);
  // Moves without a button therefore arrive too; mouseMoveEvent filters them out.
  setMouseTracking(true);
}

EasyPointerInputOverlay::~EasyPointerInputOverlay() = default;

// Converts a widget point to a phone point, or gives nothing when either size is unusable. Widget
// y runs down, so it is flipped first: in a widget 800 high, a local y of 100 is passed on as 700.
std::optional<QPointF> EasyPointerInputOverlay::phonePoint(QPointF local, bool clampToBounds) const {
  const QRectF bounds(0, 0, width(), height());
  // Written as a negated test so that a NaN phone size is rejected along with zero and negative
  // ones.
  if (!(bounds.width() > 0 && bounds.height() > 0 && phoneScreenSize_.width() > 0 && phoneScreenSize_.height() > 0)) {
    VelmoraLogger::easyMode().info(
        "[EasyPointer] invalid geometry bounds=%s phone=%s", InputSurfaceDiagnostics::rectString(bounds),
        InputSurfaceDiagnostics::pairString(phoneScreenSize_.width(), phoneScreenSize_.height()));
    return std::nullopt;
  }
  // The geometry counts y up from the bottom edge.
  return EasyPointerInputGeometry::phonePoint(QPointF(local.x(), bounds.height() - local.y()), bounds, phoneScreenSize_,
                                              clampToBounds);
}

void EasyPointerInputOverlay::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  // The press is not clamped, so one that maps to no phone point starts no gesture. Moves and the
  // release do ask for clamping, since a gesture already begun may run past the edge.
  const std::optional<QPointF> p = phonePoint(event->position(), false);
  if (!p) {
    VelmoraLogger::easyMode().info("[EasyPointer] mouseDown outside phone surface");
    return;
  }
  // Having a value here is what marks the press as held, for isPressed() and for the move and
  // release handlers.
  mouseDownPhonePoint_ = latestDragPhonePoint_ = p;
  latestSentDragPhonePoint_.reset();
  didDrag_ = false;
  VelmoraLogger::easyMode().info("[EasyPointer] mouseDown phoneX=%f phoneY=%f", p->x(), p->y());
  if (auto ops = operations()) ops->beginPointerInteraction(*p);
}

void EasyPointerInputOverlay::mouseMoveEvent(QMouseEvent* event) {
  // Only moves with the press held count as drags.
  if (!mouseDownPhonePoint_ || !(event->buttons() & Qt::LeftButton)) return;
  const QPointF d = *mouseDownPhonePoint_;
  const std::optional<QPointF> p = phonePoint(event->position(), true);
  if (!p) return;
  // Kept even while the move is below the threshold, as the fallback for a release that cannot be
  // mapped.
  latestDragPhonePoint_ = p;
  using G = EasyPointerInputGeometry;
  // The distance is taken from the press point, not from the previous move, so slow movement still
  // adds up to a drag. didDrag_ tells the classifier that the gesture has already become one.
  if (G::classifyGesture(d, *p, didDrag_) == G::GestureKind::drag) {
    didDrag_ = true;
    VelmoraLogger::easyMode().debug("[EasyPointer] mouseDragged phoneX=%f phoneY=%f", p->x(), p->y());
    if (auto ops = operations()) ops->dragPointer(*p);
    latestSentDragPhonePoint_ = p;
  } else {
    VelmoraLogger::easyMode().debug("[EasyPointer] mouseDragged waitingForThreshold distance=%f", distance(d, *p));
  }
}

void EasyPointerInputOverlay::mouseReleaseEvent(QMouseEvent* event) {
  if (!mouseDownPhonePoint_) return;
  const QPointF d = *mouseDownPhonePoint_;
  // Falls back in order from the release point to the last mapped move and then to the press
  // point, so the interaction can be ended even if the geometry became invalid meanwhile.
  const QPointF f = phonePoint(event->position(), true).value_or(latestDragPhonePoint_.value_or(d));
  using G = EasyPointerInputGeometry;
  auto ops = operations();
  if (didDrag_) {
    // Compares the release with the last point actually sent, so the phone gets the final position
    // before the end call.
    if (G::shouldResendFinalDragPoint(latestSentDragPhonePoint_, f)) {
      if (ops) ops->dragPointer(f);
      latestSentDragPhonePoint_ = f;
      VelmoraLogger::easyMode().debug("[EasyPointer] mouseUp sentFinalDragPoint phoneX=%f phoneY=%f", f.x(), f.y());
    }
  } else if (G::classifyGesture(d, f, false) == G::GestureKind::drag) {
    // The release is past the threshold although no move crossed it.
    didDrag_ = true;
    if (ops) ops->dragPointer(f);
    latestSentDragPhonePoint_ = f;
    VelmoraLogger::easyMode().info("[EasyPointer] mouseUp committedDragFromFinalPoint distance=%f phoneX=%f phoneY=%f",
                                   distance(d, f), f.x(), f.y());
  }
  VelmoraLogger::easyMode().info("[EasyPointer] mouseUp phoneX=%f phoneY=%f didDrag=%{bool}d", f.x(), f.y(), didDrag_);
  // Must follow any final dragPointer call, because it closes the interaction. The flag is true
  // only when the gesture never became a drag.
  if (ops) ops->endPointerInteraction(f, !didDrag_);
  reset();
}

void EasyPointerInputOverlay::reset() {
  mouseDownPhonePoint_.reset();
  latestDragPhonePoint_.reset();
  latestSentDragPhonePoint_.reset();
  didDrag_ = false;
}

// Scrolling maps no point, so it passes whatever the geometry. Precise
// devices give pixels; a wheel gives one line per notch.
void EasyPointerInputOverlay::wheelEvent(QWheelEvent* event) {
  const QPoint pixels = event->pixelDelta();
  // Qt reports 120 angle units per wheel notch, so an angle delta of 240 gives 2.0 and one of -120
  // gives -1.0. A non-zero pixel delta on either axis takes precedence, so a purely horizontal one
  // gives 0.
  const double deltaY = !pixels.isNull() ? pixels.y() : event->angleDelta().y() / 120.0;
  if (auto ops = operations()) ops->scrollPointer(deltaY);
  event->accept();
}

}  // namespace velmora
