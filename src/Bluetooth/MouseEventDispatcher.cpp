#include "Bluetooth/MouseEventDispatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"
#include "Shared/EasyAutomationRecorderActivity.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

using Kind = DesktopInputEvent::Kind;
using Mapping = PointerInputMapping;

std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string flag(bool value) { return value ? "true" : "false"; }

// Whole numbers, as the surface diagnostics write them.
std::string wholePair(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string decimalPair(double x, double y) { return "(" + shortestDecimalText(x) + "," + shortestDecimalText(y) + ")"; }

std::string format4(double value) { return FrameDropDiagnostics::format(value, 4); }

constexpr double defaultScrollSensitivity = 8.0;

}  // namespace

void MouseEventDispatcher::setEasyMouseClutchModeEnabled(bool enabled) {
  if (enabled == easyMouseClutchModeEnabled_) {
    c_.appendLog(F("[Mouse] clutch preference unchanged enabled=%@", {enabled}));
    return;
  }
  easyMouseClutchModeEnabled_ = enabled;
  c_.appendLog(F("[Mouse] clutch preference updated enabled=%@", {enabled}));
  if (!enabled) {
    isMouseMovementClutched_ = false;
    c_.appendLog("[Mouse] clutch latch cleared because continuous movement mode is enabled");
  }
}

void MouseEventDispatcher::clearPressState() {
  mouseButtonState_ = 0;
  isMouseMovementClutched_ = isRightMousePressed_ = isLeftMousePressedForSwipe_ = false;
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
}

void MouseEventDispatcher::dispatchMouseEvent(const DesktopInputEvent& event, const MouseForwardingContext& context) {
  const int number = ++mouseEventCount_;
  c_.maybeLogMousePerformance(false, "event");
  const bool verbose = number < 6 || number % 100 == 0;
  const bool live = c_.easyLiveMouseEnabled_ && context.liveFocus;
  const bool movementForwarding = live                       ? true
                                  : c_.spike_.enabled() ? isRightMousePressed_
                                  : !easyMouseClutchModeEnabled_ ? true
                                                                 : isMouseMovementClutched_;
  const bool absolute = c_.isAbsolutePointerTransport();
  if (event.kind == Kind::leftMouseDown)
    c_.appendLog(F("[MouseFirstClick] leftDown received eventNumber=%d appActive=%@ eventWindow=%d targetWindow=%d targetKey=%@ "
                "gate=%@ passthrough=%@ liveMouse=%@ liveFocus=%@ liveReason=%@ pointerSpike=%@ absoluteMouseReport=%@ "
                "inFlight=%d",
                {number, c_.appActive_, event.window.value_or(-1), c_.inputWindow_.value_or(-1), c_.isInputWindowKey(), c_.gateEnabled_,
                 c_.passthrough_.enabled(), c_.easyLiveMouseEnabled_, context.liveFocus, context.liveReason, c_.spike_.enabled(),
                 absolute, c_.link_.interruptWritesInFlight()}));
  switch (event.kind) {
    case Kind::leftMouseDown: handleLeftMouseDown(event, number, movementForwarding, absolute); break;
    case Kind::leftMouseUp: handleLeftMouseUp(event, number, movementForwarding, absolute); break;
    case Kind::rightMouseDown: handleRightMouse(event, number, true, absolute); break;
    case Kind::rightMouseUp: handleRightMouse(event, number, false, absolute); break;
    case Kind::mouseMoved:
    case Kind::leftMouseDragged:
    case Kind::rightMouseDragged:
    case Kind::otherMouseDragged:
      handleMouseMovement(event, context, number, verbose, live, movementForwarding, absolute);
      break;
    case Kind::scrollWheel: handleScrollWheel(event, number, verbose); break;
    default:
      if (verbose) c_.appendLog(F("[Mouse] Ignoring event type=%d", {event.type}));
      break;
  }
}

void MouseEventDispatcher::handleLeftMouseDown(const DesktopInputEvent& event, int number, bool movementForwarding,
                                                      bool absolute) {
  isLeftMousePressedForSwipe_ = true;
  c_.pointer_.didCurrentLeftPressBecomeDrag_ = false;
  mouseButtonState_ |= 0x01;
  c_.lastPointerReportDelta_ = {0, 0};
  const auto mapping = c_.pointerInputMapping(event, false);
  currentLeftPressStartedAt_ = event.timestamp;
  currentLeftPressStartLocalPoint_ = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  currentLeftPressDragEventCount_ = 0;
  bool dragStart = false;
  if (isRightMousePressed_ && movementForwarding) {
    c_.startDragGestureIfNeeded(mapping, "leftMouseDown");
    dragStart = true;
  } else {
    if (mapping) {
      c_.capturePointerSpikeAttemptIfNeeded(event, *mapping);
      if (!absolute) c_.positionPointerForDeterministicTapIfNeeded(*mapping, "leftMouseDown");
    } else if (c_.spike_.enabled()) {
      c_.appendLog("[PointerSpike] leftDown has no valid input mapping for tap positioning");
    }
    if (absolute) {
      c_.pointer_.pendingAbsolutePointerDownMapping_ = mapping;
      c_.pointer_.isSwipeButtonDownOnPhone_ = c_.pointer_.isPointerButtonDown_ = false;
      c_.armAbsoluteTapDown(mapping, c_.virtualPointerPoint_, "tap-armed");
      c_.appendLog(F("[PointerABS] primary button armed for tap-or-drag mapped=%@", {mapping.has_value()}));
    } else {
      c_.sendPointerButtonReport(1, mapping, "tap-button-down");
    }
    c_.postAutomationInputObserved("pointer", "down", "human-mouse", &event, mapping ? &*mapping : nullptr,
                                mapping ? mapping->phonePoint : c_.virtualPointerPoint_, 1,
                                {{"dragStart", "false"}, {"rightPressed", flag(isRightMousePressed_)}});
    c_.appendLog(absolute ? "[Mouse] Tap armed" : "[Mouse] Tap button DOWN");
  }
  c_.appendLog(F("[Mouse] Event #%d: left DOWN btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
              "dragStart=%@ dragInProgress=%@",
              {number, mouseButtonState_, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               movementForwarding, dragStart, c_.pointer_.isDragGestureInProgress_}));
}

void MouseEventDispatcher::handleLeftMouseUp(const DesktopInputEvent& event, int number, bool movementForwarding,
                                                    bool absolute) {
  if (!c_.pointer_.didCurrentLeftPressBecomeDrag_ && !currentLeftPressStartedAt_ && !isLeftMousePressedForSwipe_ &&
      !c_.pointer_.isDragGestureInProgress_ && !c_.pointer_.isSwipeButtonDownOnPhone_ && !c_.pointer_.pendingAbsolutePointerDownMapping_) {
    c_.appendLog(F("[PointerGesture] orphan leftMouseUp ignored eventNumber=%d timestamp=%.6f dragInProgress=%@ absolute=%@",
                {number, event.timestamp, c_.pointer_.isDragGestureInProgress_, absolute}));
    return;
  }
  const bool became = c_.pointer_.didCurrentLeftPressBecomeDrag_;
  const std::optional<Mapping> armed = c_.pointer_.pendingAbsolutePointerDownMapping_;
  const auto mapping = c_.pointerInputMapping(event, absolute && (became || armed));
  const std::optional<QPointF> start = armed ? std::optional<QPointF>(armed->localPoint) : currentLeftPressStartLocalPoint_;
  const std::optional<QPointF> current = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  const auto kind = EasyPointerInputGeometry::classifyGesture(start, current, became);
  bool recovered = false;
  if (absolute && mapping && !became && kind == EasyPointerInputGeometry::GestureKind::drag) {
    c_.beginAbsoluteLeftDragIfNeeded(*mapping, "leftMouseUp-final-position");
    recovered = true;
  }
  const bool drag = became || recovered;
  isLeftMousePressedForSwipe_ = false;
  mouseButtonState_ &= ~0x01;
  c_.lastPointerReportDelta_ = {0, 0};
  bool resent = false;
  if (drag) {
    c_.appendLog(F("[Mouse] left UP ending drag sequence dragInProgress=%@", {c_.pointer_.isDragGestureInProgress_}));
    resent = c_.sendFinalDragPositionIfNeeded(mapping, recovered ? "leftMouseUp-recovered" : "leftMouseUp");
    c_.finishDragGestureIfNeeded("leftMouseUp", mapping);
  } else {
    c_.updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(event);
    if (absolute) {
      const std::optional<Mapping> tapMapping = armed ? armed : mapping;
      if (!tapMapping) c_.appendLog("[PointerABS] tap confirmed using virtual fallback point");
      c_.finishArmedAbsoluteTap(tapMapping, c_.virtualPointerPoint_, "tap-confirmed");
      c_.pointer_.pendingAbsolutePointerDownMapping_.reset();
      c_.appendLog("[PointerABS] tap confirmed");
    } else {
      if (!mapping) c_.appendLog("[Mouse] left UP could not map tap point from input surface");
      else c_.postPointerFeedback("tap", mapping->phonePoint);
      c_.sendPointerButtonReport(0, mapping, "tap-button-up");
    }
    c_.postAutomationInputObserved("pointer", "up", "human-mouse", &event, mapping ? &*mapping : nullptr,
                                mapping ? mapping->phonePoint : c_.virtualPointerPoint_, 0, {{"dragSequence", "false"}});
    c_.appendLog("[Mouse] Tap button UP");
  }
  const double duration = currentLeftPressStartedAt_ ? std::max(0.0, (event.timestamp - *currentLeftPressStartedAt_) * 1000) : 0;
  const double distance = currentLeftPressStartLocalPoint_ && mapping
                              ? std::hypot(mapping->localPoint.x() - currentLeftPressStartLocalPoint_->x(),
                                           mapping->localPoint.y() - currentLeftPressStartLocalPoint_->y())
                              : 0;
  c_.appendLog(F("[PointerGesture] completed kind=%@ durationMs=%d localDistance=%.2f dragEvents=%d recoveredAtMouseUp=%@ "
              "resentFinalPoint=%@ absolute=%@ reports=%d inFlight=%d",
              {drag ? "drag" : "tap", static_cast<std::int64_t>(std::round(duration)), distance,
               currentLeftPressDragEventCount_, recovered, drag && resent, absolute, c_.mouseReportCount(),
               c_.link_.interruptWritesInFlight()}));
  c_.pointer_.didCurrentLeftPressBecomeDrag_ = c_.pointer_.isDragGestureInProgress_ = false;
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
  c_.appendLog(F("[Mouse] Event #%d: left UP btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
              "dragSequence=%@",
              {number, mouseButtonState_, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               movementForwarding, drag}));
}

// The right button never reaches the phone: it holds the clutch and
// realigns the pointer.
void MouseEventDispatcher::handleRightMouse(const DesktopInputEvent& event, int number, bool down, bool absolute) {
  if (down) {
    isRightMousePressed_ = true;
    mouseButtonState_ &= ~0x02;
    c_.lastPointerReportDelta_ = {0, 0};
    c_.relativeMotion_.resetRemainder();
    if (easyMouseClutchModeEnabled_) isMouseMovementClutched_ = true;
    if (const auto mapping = c_.pointerInputMapping(event, false)) {
      c_.realignPointerToCurrentMouseLocationIfNeeded(*mapping, "rightMouseDown");
      if (!c_.spike_.enabled()) c_.virtualPointerPoint_ = mapping->phonePoint;
      c_.postPointerFeedback("clutchStart", c_.virtualPointerPoint_);
    } else {
      c_.appendLog("[Mouse] right DOWN has no valid input mapping for manual realignment");
    }
  } else {
    isRightMousePressed_ = false;
    mouseButtonState_ &= ~0x02;
    if (easyMouseClutchModeEnabled_) isMouseMovementClutched_ = false;
    if (c_.pointer_.isDragGestureInProgress_) c_.finishDragGestureIfNeeded("rightMouseUp", c_.pointerInputMapping(event, absolute));
    c_.relativeMotion_.resetRemainder();
    c_.lastPointerReportDelta_ = {0, 0};
    c_.postPointerFeedback("clutchEnd", c_.virtualPointerPoint_);
  }
  c_.appendLog(F("[Mouse] Event #%d: right %@ suppressed locally clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ "
              "movementForwarding=%@ dragInProgress=%@",
              {number, down ? "DOWN" : "UP", easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               !easyMouseClutchModeEnabled_ || isMouseMovementClutched_, c_.pointer_.isDragGestureInProgress_}));
}

void MouseEventDispatcher::handleMouseMovement(const DesktopInputEvent& event, const MouseForwardingContext& context,
                                                      int number, bool verbose, bool live, bool movementForwarding,
                                                      bool absolute) {
  if (event.kind == Kind::leftMouseDragged) ++currentLeftPressDragEventCount_;
  const bool absoluteLeftDrag = absolute && event.kind == Kind::leftMouseDragged && isLeftMousePressedForSwipe_;
  if (!movementForwarding && !absoluteLeftDrag) {
    if (verbose)
      c_.appendLog(F("[MouseLive] Event #%d: move ignored reason=%@ liveMouse=%@ liveFocus=%@ clutchEnabled=%@ "
                  "absoluteLeftDrag=false rightPressed=%@ eventWindow=%d targetWindow=%d targetKey=%@",
                  {number, context.liveReason, c_.easyLiveMouseEnabled_, context.liveFocus, easyMouseClutchModeEnabled_,
                   isRightMousePressed_, event.window.value_or(-1), c_.inputWindow_.value_or(-1), c_.isInputWindowKey()}));
    return;
  }
  if (verbose && live)
    c_.appendLog(F("[MouseLive] Event #%d: live movement accepted reason=%@ pointerSpike=%@ absoluteMouseReport=%@ eventType=%d "
                "rightPressed=%@",
                {number, context.liveReason, c_.spike_.enabled(), absolute, event.type, isRightMousePressed_}));
  const bool recording = EasyAutomationRecorderActivity::shared().isActive();

  if (!absolute) {
    if (isLeftMousePressedForSwipe_) {
      if (isRightMousePressed_ && !c_.pointer_.isDragGestureInProgress_) {
        c_.appendLog(F("[Mouse] Event #%d: drag armed on movement because both buttons are down", {number}));
        c_.startDragGestureIfNeeded(std::nullopt, "movement-both-buttons");
      }
      if (isLeftMousePressedForSwipe_ && !c_.pointer_.isDragGestureInProgress_) {
        if (verbose)
          c_.appendLog(F("[Mouse] Event #%d: move ignored because left button is down without drag modifier", {number}));
        return;
      }
    }
    const QPointF raw(event.deltaX, event.deltaY);
    const QPointF rotated = c_.rotatedRelativePointerDelta(raw);
    const double sx = c_.spike_.scaleX(), sy = c_.spike_.scaleY();
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    if (!std::isfinite(raw.x()) || !std::isfinite(raw.y()) || !std::isfinite(rotated.x()) || !std::isfinite(rotated.y()) ||
        !std::isfinite(sx) || !std::isfinite(sy) || std::abs(sx) <= epsilon || std::abs(sy) <= epsilon) {
      c_.appendLog(F("[Mouse] Event #%d: movement dropped because delta or scale is non-finite raw=%@ rotated=%@ rotation=%d "
                  "scale=%@",
                  {number, decimalPair(raw.x(), raw.y()), decimalPair(rotated.x(), rotated.y()),
                   c_.inputSurfaceRotationDegrees_, decimalPair(sx, sy)}));
      return;
    }
    const QPointF report(rotated.x() / sx, rotated.y() / sy);
    if (report.x() == 0 && report.y() == 0) return;
    const bool dragMove = c_.pointer_.isDragGestureInProgress_ && isLeftMousePressedForSwipe_ && isRightMousePressed_;
    const std::string kind = dragMove ? "dragMove" : live ? "liveMove" : "clutchMove";
    const std::uint8_t buttons = dragMove ? 1 : 0;
    c_.lastPointerReportDelta_ = report;
    c_.virtualPointerPoint_ = {std::clamp(c_.virtualPointerPoint_.x() + sx * report.x(), 0.0, c_.pointerSurfaceSize_.width()),
                            std::clamp(c_.virtualPointerPoint_.y() + sy * report.y(), 0.0, c_.pointerSurfaceSize_.height())};
    c_.postPointerFeedback(kind, c_.virtualPointerPoint_);
    if (verbose) {
      c_.appendLog(F("[Mouse] Event #%d: move raw=%@ rotated=%@ rotation=%d report=%@ virtual=%@ dragActive=%@ liveMouse=%@ "
                  "liveReason=%@ forwardedButtons=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@",
                  {number, wholePair(raw), wholePair(rotated), c_.inputSurfaceRotationDegrees_,
                   decimalPair(report.x(), report.y()), wholePair(c_.virtualPointerPoint_), dragMove, live, context.liveReason,
                   buttons, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_}));
      c_.recordInputSurfaceDiagnostic("relativeMouseDeltaMapped", kind,
                                   {{"rawDelta", wholePair(raw)},
                                    {"rotatedDelta", wholePair(rotated)},
                                    {"virtualPointer", wholePair(c_.virtualPointerPoint_)},
                                    {"reportDX", format4(report.x())},
                                    {"reportDY", format4(report.y())},
                                    {"transportScaleX", format4(sx)},
                                    {"transportScaleY", format4(sy)},
                                    {"dragActive", flag(dragMove)},
                                    {"liveMouse", flag(live)},
                                    {"liveReason", context.liveReason},
                                    {"forwardedButtons", std::to_string(buttons)},
                                    {"clutchEnabled", flag(easyMouseClutchModeEnabled_)},
                                    {"clutchLatched", flag(isMouseMovementClutched_)},
                                    {"rightPressed", flag(isRightMousePressed_)}},
                                   "info");
    }
    if (dragMove && !c_.pointer_.isSwipeButtonDownOnPhone_) {
      c_.pointer_.isSwipeButtonDownOnPhone_ = c_.pointer_.isDragGestureInProgress_ = true;
      c_.sendMouseReport(1, 0, 0, 0, 0);
      c_.appendLog("[Mouse] Drag button DOWN before movement");
    }
    c_.sendMouseDeltaWithRemainder(report.x(), report.y(), buttons, kind);
    if (recording)
      c_.postAutomationInputObserved("pointer", dragMove ? "dragMove" : "move", "human-mouse-relative", &event, nullptr,
                                  c_.virtualPointerPoint_, buttons,
                                  {{"rawDeltaX", format4(raw.x())},
                                   {"rawDeltaY", format4(raw.y())},
                                   {"reportDeltaX", format4(report.x())},
                                   {"reportDeltaY", format4(report.y())},
                                   {"dragActive", flag(dragMove)},
                                   {"liveMouse", flag(live)},
                                   {"liveReason", context.liveReason}});
    return;
  }

  const bool allowClamped = absoluteLeftDrag || (c_.pointer_.isDragGestureInProgress_ && isLeftMousePressedForSwipe_);
  const auto mapping = c_.pointerInputMapping(event, allowClamped);
  if (!mapping) {
    c_.appendLog(F("[PointerABS] movement ignored: no valid input mapping eventType=%d absoluteLeftDrag=%@ allowClamped=%@",
                {event.type, absoluteLeftDrag, allowClamped}));
    return;
  }
  if (absoluteLeftDrag && !c_.pointer_.isDragGestureInProgress_) {
    std::optional<QPointF> start;
    double distance = EasyPointerInputGeometry::dragThreshold;
    if (c_.pointer_.pendingAbsolutePointerDownMapping_) {
      start = c_.pointer_.pendingAbsolutePointerDownMapping_->localPoint;
      distance = std::hypot(mapping->localPoint.x() - start->x(), mapping->localPoint.y() - start->y());
    } else {
      start = currentLeftPressStartLocalPoint_;
    }
    if (EasyPointerInputGeometry::classifyGesture(start, mapping->localPoint, false) !=
        EasyPointerInputGeometry::GestureKind::drag) {
      if (verbose)
        c_.appendLog(F("[PointerABS] left drag waiting for threshold distance=%@ threshold=5.0", {distance}));
      return;
    }
    c_.beginAbsoluteLeftDragIfNeeded(*mapping, "leftMouseDragged");
  } else if (isLeftMousePressedForSwipe_ && isRightMousePressed_ && !c_.pointer_.isDragGestureInProgress_) {
    c_.appendLog(F("[PointerABS] Event #%d: drag armed on movement because both buttons are down", {number}));
    c_.startDragGestureIfNeeded(mapping, "movement-both-buttons");
  }
  std::string kind;
  std::uint8_t buttons = 0;
  bool dragActive = false;
  if (isLeftMousePressedForSwipe_) {
    if (!c_.pointer_.isDragGestureInProgress_) {
      if (verbose)
        c_.appendLog(F("[PointerABS] Event #%d: movement ignored because left button is down but no drag sequence is active",
                    {number}));
      return;
    }
    if (c_.pointer_.isSwipeButtonDownOnPhone_) {
      kind = "dragMoveAbsolute";
      buttons = 1;
      dragActive = true;
    } else {
      kind = live ? "liveMoveAbsolute" : "clutchMoveAbsolute";
    }
  } else {
    kind = live ? "liveMoveAbsolute" : "clutchMoveAbsolute";
  }
  c_.postPointerFeedback(kind, mapping->phonePoint);
  if (verbose)
    c_.appendLog(F("[PointerABS] movement event #%d window=%@ local=%@ phoneTopLeft=%@ buttons=%d dragActive=%@ liveMouse=%@ "
                "liveReason=%@ absoluteLeftDrag=%@ clamped=%@",
                {number, wholePair(mapping->eventLocationInWindow), wholePair(mapping->localPoint),
                 wholePair(mapping->phonePoint), buttons, dragActive, live, context.liveReason, absoluteLeftDrag,
                 mapping->wasClampedToSurface}));
  c_.sendAbsolutePointerReport(mapping->phonePoint, buttons, kind);
  if (recording)
    c_.postAutomationInputObserved("pointer", dragActive ? "dragMove" : "move", "human-mouse-absolute", &event, &*mapping,
                                std::nullopt, buttons,
                                {{"dragActive", flag(dragActive)},
                                 {"liveMouse", flag(live)},
                                 {"liveReason", context.liveReason},
                                 {"absoluteLeftDrag", flag(absoluteLeftDrag)},
                                 {"wasClampedToSurface", flag(mapping->wasClampedToSurface)}});
}

void MouseEventDispatcher::handleScrollWheel(const DesktopInputEvent& event, int number, bool verbose) {
  if (c_.handleTrackpadSwipeToDragIfNeeded(event)) return;
  const double raw = event.scrollingDeltaY;  // horizontal scrolling is not forwarded
  if (!std::isfinite(raw)) {
    c_.appendLog(F("[Mouse] Event #%d: scroll ignored because delta is non-finite raw=%@", {number, raw}));
    return;
  }
  if (raw == 0) return;
  double sensitivity = c_.defaults_.doubleForKey("scrollSensitivity");
  if (sensitivity == 0) sensitivity = defaultScrollSensitivity;
  const double scaled = BluetoothInputSettings::scaledScrollDelta(raw, sensitivity);
  const double inverted = -scaled;
  const double bounded = std::max(std::min(inverted, 127.0), -128.0);
  if (verbose) c_.appendLog(F("[Mouse] Event #%d: scroll raw=%@ inv=%@ bounded=%@", {number, raw, inverted, bounded}));
  const auto wheel = static_cast<std::int8_t>(std::trunc(bounded));
  c_.sendMouseReport(mouseButtonState_, 0, 0, 0, wheel);
  if (EasyAutomationRecorderActivity::shared().isActive())
    c_.postAutomationInputObserved("scroll", "scroll", "human-scroll", &event, nullptr, c_.virtualPointerPoint_, mouseButtonState_,
                                {{"rawDeltaY", format4(raw)},
                                 {"invertedDeltaY", format4(inverted)},
                                 {"boundedWheelDelta", format4(bounded)}});
}

}  // namespace velmora
