// The mouse event dispatcher: decides, for each mouse, wheel and touchpad
// event that passthrough accepted, what the phone receives.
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
using Mapping = BluetoothHIDPanelController::PointerInputMapping;

// Takes the arguments as a braced list, so that each one converts to LogArg by itself and values
// of different types can be mixed.
std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string flag(bool value) { return value ? "true" : "false"; }

// Whole numbers, as the surface diagnostics write them.
std::string wholePair(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string decimalPair(double x, double y) { return "(" + shortestDecimalText(x) + "," + shortestDecimalText(y) + ")"; }

std::string format4(double value) { return FrameDropDiagnostics::format(value, 4); }

// Used by handleScrollWheel when the stored sensitivity reads as 0.
constexpr double defaultScrollSensitivity = 8.0;

}  // namespace

// Works out once, for the whole event, whether movement may pass and whether the pointer transport
// is absolute, then hands both to the handler for the event's kind. The handlers share the press,
// drag and clutch fields, so a press, its drags and its release must arrive here in order.
void BluetoothHIDPanelController::dispatchMouseEvent(const DesktopInputEvent& event, const MouseForwardingContext& context) {
  const int number = ++mouseEventCount_;
  maybeLogMousePerformance(false, "event");
  // Detailed logging covers events 1 to 5 and then every hundredth, since movement events come in
  // large numbers.
  const bool verbose = number < 6 || number % 100 == 0;
  const bool live = easyLiveMouseEnabled_ && context.liveFocus;
  // The first matching rule wins. Live mouse with focus lets movement through regardless of
  // buttons. Otherwise the pointer spike requires the right button, a disabled clutch mode lets
  // everything through, and an enabled one requires the latch that handleRightMouse sets. With the
  // spike on, the clutch setting is therefore not consulted.
  const bool movementForwarding = live                       ? true
                                  : spike_.enabled() ? isRightMousePressed_
                                  : !easyMouseClutchModeEnabled_ ? true
                                                                 : isMouseMovementClutched_;
  const bool absolute = isAbsolutePointerTransport();
  if (event.kind == Kind::leftMouseDown)
    appendLog(F("[MouseFirstClick] leftDown received eventNumber=%d appActive=%@ eventWindow=%d targetWindow=%d targetKey=%@ "
                "gate=%@ passthrough=%@ liveMouse=%@ liveFocus=%@ liveReason=%@ pointerSpike=%@ absoluteMouseReport=%@ "
                "inFlight=%d",
                {number, appActive_, event.window.value_or(-1), inputWindow_.value_or(-1), isInputWindowKey(), gateEnabled_,
                 passthrough_.enabled(), easyLiveMouseEnabled_, context.liveFocus, context.liveReason, spike_.enabled(),
                 absolute, link_.interruptWritesInFlight()}));
  switch (event.kind) {
    case Kind::leftMouseDown: handleLeftMouseDown(event, number, movementForwarding, absolute); break;
    case Kind::leftMouseUp: handleLeftMouseUp(event, number, movementForwarding, absolute); break;
    case Kind::rightMouseDown: handleRightMouse(event, number, true, absolute); break;
    case Kind::rightMouseUp: handleRightMouse(event, number, false, absolute); break;
    case Kind::mouseMoved:
    case Kind::leftMouseDragged:
    case Kind::rightMouseDragged:
    // Drags with any other button are handled as plain movement; no button of theirs is forwarded.
    case Kind::otherMouseDragged:
      handleMouseMovement(event, context, number, verbose, live, movementForwarding, absolute);
      break;
    case Kind::scrollWheel: handleScrollWheel(event, number, verbose); break;
    default:
      if (verbose) appendLog(F("[Mouse] Ignoring event type=%d", {event.type}));
      break;
  }
}

void BluetoothHIDPanelController::handleLeftMouseDown(const DesktopInputEvent& event, int number, bool movementForwarding,
                                                      bool absolute) {
  // Starts a press in one of three ways. With the right button held and movement allowed, a drag
  // begins at once. On the absolute transport the press is only armed, because movement has yet to
  // show whether it is a tap or a drag. On the relative transport the button report goes out
  // immediately.
  isLeftMousePressedForSwipe_ = true;
  pointer_.didCurrentLeftPressBecomeDrag_ = false;
  // This bit also goes out with wheel reports, so scrolling during a left press keeps the button
  // held.
  mouseButtonState_ |= 0x01;
  lastPointerReportDelta_ = {0, 0};
  // Clamping is off, so a press without a valid position on the input surface gives no mapping.
  // The press is still tracked, but its start point stays empty.
  const auto mapping = pointerInputMapping(event, false);
  currentLeftPressStartedAt_ = event.timestamp;
  currentLeftPressStartLocalPoint_ = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  currentLeftPressDragEventCount_ = 0;
  bool dragStart = false;
  if (isRightMousePressed_ && movementForwarding) {
    startDragGestureIfNeeded(mapping, "leftMouseDown");
    dragStart = true;
  } else {
    if (mapping) {
      capturePointerSpikeAttemptIfNeeded(event, *mapping);
      // Must come before the button report further down, because a relative report carries no
      // position and the tap lands wherever the pointer already is.
      if (!absolute) positionPointerForDeterministicTapIfNeeded(*mapping, "leftMouseDown");
    } else if (spike_.enabled()) {
      appendLog("[PointerSpike] leftDown has no valid input mapping for tap positioning");
    }
    if (absolute) {
      // Remembers the press point for the release, which taps here rather than where the button
      // came up, and for measuring the drag threshold. It is empty if the press could not be
      // mapped.
      pointer_.pendingAbsolutePointerDownMapping_ = mapping;
      pointer_.isSwipeButtonDownOnPhone_ = pointer_.isPointerButtonDown_ = false;
      armAbsoluteTapDown(mapping, virtualPointerPoint_, "tap-armed");
      appendLog(F("[PointerABS] primary button armed for tap-or-drag mapped=%@", {mapping.has_value()}));
    } else {
      sendPointerButtonReport(1, mapping, "tap-button-down");
    }
    // Only the tap path reports the press here; a press that began as a drag skips this.
    postAutomationInputObserved("pointer", "down", "human-mouse", &event, mapping ? &*mapping : nullptr,
                                mapping ? mapping->phonePoint : virtualPointerPoint_, 1,
                                {{"dragStart", "false"}, {"rightPressed", flag(isRightMousePressed_)}});
    appendLog(absolute ? "[Mouse] Tap armed" : "[Mouse] Tap button DOWN");
  }
  appendLog(F("[Mouse] Event #%d: left DOWN btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
              "dragStart=%@ dragInProgress=%@",
              {number, mouseButtonState_, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               movementForwarding, dragStart, pointer_.isDragGestureInProgress_}));
}

void BluetoothHIDPanelController::handleLeftMouseUp(const DesktopInputEvent& event, int number, bool movementForwarding,
                                                    bool absolute) {
  // A release is dropped only if all six traces of a press are missing, for example when the
  // button went down before events reached this dispatcher. It returns before changing any state,
  // so no stray button report is sent.
  if (!pointer_.didCurrentLeftPressBecomeDrag_ && !currentLeftPressStartedAt_ && !isLeftMousePressedForSwipe_ &&
      !pointer_.isDragGestureInProgress_ && !pointer_.isSwipeButtonDownOnPhone_ && !pointer_.pendingAbsolutePointerDownMapping_) {
    appendLog(F("[PointerGesture] orphan leftMouseUp ignored eventNumber=%d timestamp=%.6f dragInProgress=%@ absolute=%@",
                {number, event.timestamp, pointer_.isDragGestureInProgress_, absolute}));
    return;
  }
  // Both values are copied before the steps below change or clear them; the rest of the method
  // relies on how the press stood when the release arrived.
  const bool became = pointer_.didCurrentLeftPressBecomeDrag_;
  const std::optional<Mapping> armed = pointer_.pendingAbsolutePointerDownMapping_;
  // An absolute press that is armed or already a drag may end outside the surface, so its position
  // is clamped to give the gesture an end point. Other releases need a valid position.
  const auto mapping = pointerInputMapping(event, absolute && (became || armed));
  const std::optional<QPointF> start = armed ? std::optional<QPointF>(armed->localPoint) : currentLeftPressStartLocalPoint_;
  const std::optional<QPointF> current = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  const auto kind = EasyPointerInputGeometry::classifyGesture(start, current, became);
  bool recovered = false;
  // Catches a flick so quick that no drag event crossed the threshold. A press at (100, 100)
  // released at (130, 100) with no movement between them has travelled 30, so it is turned into a
  // drag now instead of being sent as a tap.
  if (absolute && mapping && !became && kind == EasyPointerInputGeometry::GestureKind::drag) {
    beginAbsoluteLeftDragIfNeeded(*mapping, "leftMouseUp-final-position");
    recovered = true;
  }
  const bool drag = became || recovered;
  isLeftMousePressedForSwipe_ = false;
  mouseButtonState_ &= ~0x01;
  lastPointerReportDelta_ = {0, 0};
  bool resent = false;
  if (drag) {
    appendLog(F("[Mouse] left UP ending drag sequence dragInProgress=%@", {pointer_.isDragGestureInProgress_}));
    // The end position has to go out before the gesture is finished, otherwise the phone would see
    // the lift at the last reported point and not where the mouse stopped.
    resent = sendFinalDragPositionIfNeeded(mapping, recovered ? "leftMouseUp-recovered" : "leftMouseUp");
    finishDragGestureIfNeeded("leftMouseUp", mapping);
  } else {
    updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(event);
    if (absolute) {
      // The press point is preferred, so a slight slip before the release does not move the tap.
      // Without an armed mapping the release point is used, and without either the virtual pointer
      // is passed as the fallback.
      const std::optional<Mapping> tapMapping = armed ? armed : mapping;
      if (!tapMapping) appendLog("[PointerABS] tap confirmed using virtual fallback point");
      finishArmedAbsoluteTap(tapMapping, virtualPointerPoint_, "tap-confirmed");
      // Cleared only after the tap is finished. A value left here would make the next stray
      // release look like the end of a real press.
      pointer_.pendingAbsolutePointerDownMapping_.reset();
      appendLog("[PointerABS] tap confirmed");
    } else {
      if (!mapping) appendLog("[Mouse] left UP could not map tap point from input surface");
      else postPointerFeedback("tap", mapping->phonePoint);
      // Sent even without a mapping, because the press was already reported and the phone would
      // otherwise keep the button down.
      sendPointerButtonReport(0, mapping, "tap-button-up");
    }
    postAutomationInputObserved("pointer", "up", "human-mouse", &event, mapping ? &*mapping : nullptr,
                                mapping ? mapping->phonePoint : virtualPointerPoint_, 0, {{"dragSequence", "false"}});
    appendLog("[Mouse] Tap button UP");
  }
  // Timestamps are in seconds and the log is in milliseconds, so 10.20 to 10.35 gives 150. A
  // release stamped earlier than its press counts as 0.
  const double duration = currentLeftPressStartedAt_ ? std::max(0.0, (event.timestamp - *currentLeftPressStartedAt_) * 1000) : 0;
  const double distance = currentLeftPressStartLocalPoint_ && mapping
                              ? std::hypot(mapping->localPoint.x() - currentLeftPressStartLocalPoint_->x(),
                                           mapping->localPoint.y() - currentLeftPressStartLocalPoint_->y())
                              : 0;
  appendLog(F("[PointerGesture] completed kind=%@ durationMs=%d localDistance=%.2f dragEvents=%d recoveredAtMouseUp=%@ "
              "resentFinalPoint=%@ absolute=%@ reports=%d inFlight=%d",
              {drag ? "drag" : "tap", static_cast<std::int64_t>(std::round(duration)), distance,
               currentLeftPressDragEventCount_, recovered, drag && resent, absolute, mouseReportCount_,
               link_.interruptWritesInFlight()}));
  // Cleared last because the log lines above still read the start time, start point and event
  // count. From here a second release without a press is treated as an orphan.
  pointer_.didCurrentLeftPressBecomeDrag_ = pointer_.isDragGestureInProgress_ = false;
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
  appendLog(F("[Mouse] Event #%d: left UP btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
              "dragSequence=%@",
              {number, mouseButtonState_, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               movementForwarding, drag}));
}

// The right button never reaches the phone: it holds the clutch and
// realigns the pointer.
void BluetoothHIDPanelController::handleRightMouse(const DesktopInputEvent& event, int number, bool down, bool absolute) {
  if (down) {
    isRightMousePressed_ = true;
    // Cleared on press as well as on release, so reports that carry mouseButtonState_ do not show
    // a right button.
    mouseButtonState_ &= ~0x02;
    lastPointerReportDelta_ = {0, 0};
    // Drops the fraction of a step left over from earlier movement, so that it does not leak into
    // the first report of the new clutch hold.
    relativeMotion_.resetRemainder();
    if (easyMouseClutchModeEnabled_) isMouseMovementClutched_ = true;
    if (const auto mapping = pointerInputMapping(event, false)) {
      realignPointerToCurrentMouseLocationIfNeeded(*mapping, "rightMouseDown");
      // Set before the feedback call below, so the feedback shows the new position. Without a
      // valid mapping the virtual point stays where it was.
      if (!spike_.enabled()) virtualPointerPoint_ = mapping->phonePoint;
      postPointerFeedback("clutchStart", virtualPointerPoint_);
    } else {
      appendLog("[Mouse] right DOWN has no valid input mapping for manual realignment");
    }
  } else {
    isRightMousePressed_ = false;
    mouseButtonState_ &= ~0x02;
    // Releasing the button ends the latch, and with it movement forwarding in clutch mode, unless
    // live mouse or the spike decides otherwise in dispatchMouseEvent.
    if (easyMouseClutchModeEnabled_) isMouseMovementClutched_ = false;
    // A drag in progress ends here even if the left button is still down. On the absolute
    // transport the end point may be clamped, so the drag can also end outside the surface.
    if (pointer_.isDragGestureInProgress_) finishDragGestureIfNeeded("rightMouseUp", pointerInputMapping(event, absolute));
    relativeMotion_.resetRemainder();
    lastPointerReportDelta_ = {0, 0};
    postPointerFeedback("clutchEnd", virtualPointerPoint_);
  }
  appendLog(F("[Mouse] Event #%d: right %@ suppressed locally clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ "
              "movementForwarding=%@ dragInProgress=%@",
              {number, down ? "DOWN" : "UP", easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_,
               !easyMouseClutchModeEnabled_ || isMouseMovementClutched_, pointer_.isDragGestureInProgress_}));
}

void BluetoothHIDPanelController::handleMouseMovement(const DesktopInputEvent& event, const MouseForwardingContext& context,
                                                      int number, bool verbose, bool live, bool movementForwarding,
                                                      bool absolute) {
  // Counted before any filter, so the total logged at release includes drag events that were not
  // forwarded.
  if (event.kind == Kind::leftMouseDragged) ++currentLeftPressDragEventCount_;
  // On the absolute transport the left button alone can drag, so such movement passes even when
  // the clutch would hold it back.
  const bool absoluteLeftDrag = absolute && event.kind == Kind::leftMouseDragged && isLeftMousePressedForSwipe_;
  if (!movementForwarding && !absoluteLeftDrag) {
    if (verbose)
      appendLog(F("[MouseLive] Event #%d: move ignored reason=%@ liveMouse=%@ liveFocus=%@ clutchEnabled=%@ "
                  "absoluteLeftDrag=false rightPressed=%@ eventWindow=%d targetWindow=%d targetKey=%@",
                  {number, context.liveReason, easyLiveMouseEnabled_, context.liveFocus, easyMouseClutchModeEnabled_,
                   isRightMousePressed_, event.window.value_or(-1), inputWindow_.value_or(-1), isInputWindowKey()}));
    return;
  }
  if (verbose && live)
    appendLog(F("[MouseLive] Event #%d: live movement accepted reason=%@ pointerSpike=%@ absoluteMouseReport=%@ eventType=%d "
                "rightPressed=%@",
                {number, context.liveReason, spike_.enabled(), absolute, event.type, isRightMousePressed_}));
  const bool recording = EasyAutomationRecorderActivity::shared().isActive();

  // The relative transport is dealt with completely inside this block, which ends in a return.
  // What follows it applies to the absolute transport only.
  if (!absolute) {
    // A relative drag needs both buttons. With only the left one held, movement is swallowed, so
    // that the pointer stays on the spot being tapped.
    if (isLeftMousePressedForSwipe_) {
      if (isRightMousePressed_ && !pointer_.isDragGestureInProgress_) {
        appendLog(F("[Mouse] Event #%d: drag armed on movement because both buttons are down", {number}));
        startDragGestureIfNeeded(std::nullopt, "movement-both-buttons");
      }
      // If no drag is running even now, the event ends here without touching the virtual pointer.
      if (isLeftMousePressedForSwipe_ && !pointer_.isDragGestureInProgress_) {
        if (verbose)
          appendLog(F("[Mouse] Event #%d: move ignored because left button is down without drag modifier", {number}));
        return;
      }
    }
    const QPointF raw(event.deltaX, event.deltaY);
    const QPointF rotated = rotatedRelativePointerDelta(raw);
    const double sx = spike_.scaleX(), sy = spike_.scaleY();
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    // Checked before the division below. A scale of practically zero or a non-finite delta would
    // produce an unusable report and would also spoil virtualPointerPoint_, which later events
    // build on.
    if (!std::isfinite(raw.x()) || !std::isfinite(raw.y()) || !std::isfinite(rotated.x()) || !std::isfinite(rotated.y()) ||
        !std::isfinite(sx) || !std::isfinite(sy) || std::abs(sx) <= epsilon || std::abs(sy) <= epsilon) {
      appendLog(F("[Mouse] Event #%d: movement dropped because delta or scale is non-finite raw=%@ rotated=%@ rotation=%d "
                  "scale=%@",
                  {number, decimalPair(raw.x(), raw.y()), decimalPair(rotated.x(), rotated.y()),
                   inputSurfaceRotationDegrees_, decimalPair(sx, sy)}));
      return;
    }
    // Divides by the transport scale to get the step to send. A rotated delta of 10 with a scale
    // of 2 gives a report of 5.
    const QPointF report(rotated.x() / sx, rotated.y() / sy);
    if (report.x() == 0 && report.y() == 0) return;
    // Button 1 is attached to a move only while the drag is running and both buttons are still
    // held.
    const bool dragMove = pointer_.isDragGestureInProgress_ && isLeftMousePressedForSwipe_ && isRightMousePressed_;
    const std::string kind = dragMove ? "dragMove" : live ? "liveMove" : "clutchMove";
    const std::uint8_t buttons = dragMove ? 1 : 0;
    lastPointerReportDelta_ = report;
    // Multiplying by the scale undoes the division, so the virtual point moves by the rotated
    // delta and is then held to the surface. On a surface 390 wide, 385 plus 10 stops at 390. The
    // clamp needs a surface size that is not negative.
    virtualPointerPoint_ = {std::clamp(virtualPointerPoint_.x() + sx * report.x(), 0.0, pointerSurfaceSize_.width()),
                            std::clamp(virtualPointerPoint_.y() + sy * report.y(), 0.0, pointerSurfaceSize_.height())};
    postPointerFeedback(kind, virtualPointerPoint_);
    if (verbose) {
      appendLog(F("[Mouse] Event #%d: move raw=%@ rotated=%@ rotation=%d report=%@ virtual=%@ dragActive=%@ liveMouse=%@ "
                  "liveReason=%@ forwardedButtons=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@",
                  {number, wholePair(raw), wholePair(rotated), inputSurfaceRotationDegrees_,
                   decimalPair(report.x(), report.y()), wholePair(virtualPointerPoint_), dragMove, live, context.liveReason,
                   buttons, easyMouseClutchModeEnabled_, isMouseMovementClutched_, isRightMousePressed_}));
      recordInputSurfaceDiagnostic("relativeMouseDeltaMapped", kind,
                                   {{"rawDelta", wholePair(raw)},
                                    {"rotatedDelta", wholePair(rotated)},
                                    {"virtualPointer", wholePair(virtualPointerPoint_)},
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
    // The phone must see the button go down at the starting point before it sees any movement, so
    // a press with zero deltas goes first. The flag keeps later moves of the same drag from
    // repeating it.
    if (dragMove && !pointer_.isSwipeButtonDownOnPhone_) {
      pointer_.isSwipeButtonDownOnPhone_ = pointer_.isDragGestureInProgress_ = true;
      sendMouseReport(1, 0, 0, 0, 0);
      appendLog("[Mouse] Drag button DOWN before movement");
    }
    // Takes the unrounded step together with the buttons, so slow movement is not cut to whole
    // numbers at this point.
    sendMouseDeltaWithRemainder(report.x(), report.y(), buttons, kind);
    // The event details are formatted only while a recording is active, which spares ordinary
    // movement that work.
    if (recording)
      postAutomationInputObserved("pointer", dragMove ? "dragMove" : "move", "human-mouse-relative", &event, nullptr,
                                  virtualPointerPoint_, buttons,
                                  {{"rawDeltaX", format4(raw.x())},
                                   {"rawDeltaY", format4(raw.y())},
                                   {"reportDeltaX", format4(report.x())},
                                   {"reportDeltaY", format4(report.y())},
                                   {"dragActive", flag(dragMove)},
                                   {"liveMouse", flag(live)},
                                   {"liveReason", context.liveReason}});
    return;
  }

  // During a drag the pointer may leave the surface and its position is held at the edge, so the
  // drag goes on. A plain move without a valid position is ignored instead.
  const bool allowClamped = absoluteLeftDrag || (pointer_.isDragGestureInProgress_ && isLeftMousePressedForSwipe_);
  const auto mapping = pointerInputMapping(event, allowClamped);
  if (!mapping) {
    appendLog(F("[PointerABS] movement ignored: no valid input mapping eventType=%d absoluteLeftDrag=%@ allowClamped=%@",
                {event.type, absoluteLeftDrag, allowClamped}));
    return;
  }
  // A left press on the absolute transport becomes a drag only after enough movement. Until then
  // events return without a report, so a small tremor stays a tap.
  if (absoluteLeftDrag && !pointer_.isDragGestureInProgress_) {
    std::optional<QPointF> start;
    // Only a starting value for the log line below. It is replaced by the measured distance when
    // an armed press point exists, and classifyGesture does not use it.
    double distance = EasyPointerInputGeometry::dragThreshold;
    if (pointer_.pendingAbsolutePointerDownMapping_) {
      start = pointer_.pendingAbsolutePointerDownMapping_->localPoint;
      distance = std::hypot(mapping->localPoint.x() - start->x(), mapping->localPoint.y() - start->y());
    } else {
      start = currentLeftPressStartLocalPoint_;
    }
    // Measured from the press point, not from the previous event, so slow movement adds up. With
    // the threshold of 5.0 that the log states, a press at (100, 100) is still waiting at (103,
    // 100) and becomes a drag at (106, 100).
    if (EasyPointerInputGeometry::classifyGesture(start, mapping->localPoint, false) !=
        EasyPointerInputGeometry::GestureKind::drag) {
      if (verbose)
        appendLog(F("[PointerABS] left drag waiting for threshold distance=%@ threshold=5.0", {distance}));
      return;
    }
    // The same event that crosses the threshold continues below, so its position is also reported
    // and the drag does not lag one event behind.
    beginAbsoluteLeftDragIfNeeded(*mapping, "leftMouseDragged");
  } else if (isLeftMousePressedForSwipe_ && isRightMousePressed_ && !pointer_.isDragGestureInProgress_) {
    appendLog(F("[PointerABS] Event #%d: drag armed on movement because both buttons are down", {number}));
    // With both buttons held, a drag starts without waiting for the distance threshold. This
    // branch is reached only for events that are not absolute left drags or when a drag is already
    // running.
    startDragGestureIfNeeded(mapping, "movement-both-buttons");
  }
  std::string kind;
  std::uint8_t buttons = 0;
  bool dragActive = false;
  if (isLeftMousePressedForSwipe_) {
    // The left button is held but no drag has begun, so the movement is dropped to keep the
    // pending tap in place.
    if (!pointer_.isDragGestureInProgress_) {
      if (verbose)
        appendLog(F("[PointerABS] Event #%d: movement ignored because left button is down but no drag sequence is active",
                    {number}));
      return;
    }
    // The button is included only if it has been pressed on the phone. Otherwise the move is sent
    // without one, so that it cannot act as a press of its own.
    if (pointer_.isSwipeButtonDownOnPhone_) {
      kind = "dragMoveAbsolute";
      buttons = 1;
      dragActive = true;
    } else {
      kind = live ? "liveMoveAbsolute" : "clutchMoveAbsolute";
    }
  } else {
    kind = live ? "liveMoveAbsolute" : "clutchMoveAbsolute";
  }
  postPointerFeedback(kind, mapping->phonePoint);
  if (verbose)
    appendLog(F("[PointerABS] movement event #%d window=%@ local=%@ phoneTopLeft=%@ buttons=%d dragActive=%@ liveMouse=%@ "
                "liveReason=%@ absoluteLeftDrag=%@ clamped=%@",
                {number, wholePair(mapping->eventLocationInWindow), wholePair(mapping->localPoint),
                 wholePair(mapping->phonePoint), buttons, dragActive, live, context.liveReason, absoluteLeftDrag,
                 mapping->wasClampedToSurface}));
  // Sends the mapped phone position itself, not a delta, so no scale or leftover fraction is
  // involved and a missed event does not shift later ones.
  sendAbsolutePointerReport(mapping->phonePoint, buttons, kind);
  if (recording)
    postAutomationInputObserved("pointer", dragActive ? "dragMove" : "move", "human-mouse-absolute", &event, &*mapping,
                                std::nullopt, buttons,
                                {{"dragActive", flag(dragActive)},
                                 {"liveMouse", flag(live)},
                                 {"liveReason", context.liveReason},
                                 {"absoluteLeftDrag", flag(absoluteLeftDrag)},
                                 {"wasClampedToSurface", flag(mapping->wasClampedToSurface)}});
}

void BluetoothHIDPanelController::handleScrollWheel(const DesktopInputEvent& event, int number, bool verbose) {
  // The trackpad swipe handling gets the event first. If it takes it, no wheel report follows, so
  // one gesture does not both drag and scroll.
  if (handleTrackpadSwipeToDragIfNeeded(event)) return;
  const double raw = event.scrollingDeltaY;  // horizontal scrolling is not forwarded
  if (!std::isfinite(raw)) {
    appendLog(F("[Mouse] Event #%d: scroll ignored because delta is non-finite raw=%@", {number, raw}));
    return;
  }
  // Events with no vertical part, such as a purely horizontal scroll, end here without a report.
  if (raw == 0) return;
  double sensitivity = defaults_.doubleForKey("scrollSensitivity");
  // A missing setting reads as 0, and so does a stored 0. Both get the default, which means 0 does
  // not switch scrolling off.
  if (sensitivity == 0) sensitivity = defaultScrollSensitivity;
  const double scaled = BluetoothInputSettings::scaledScrollDelta(raw, sensitivity);
  const double inverted = -scaled;
  // Limits the value to what a signed byte holds, so an inverted delta of -200 becomes -128. This
  // has to happen before the cast, because converting an out-of-range double to int8_t is
  // undefined.
  const double bounded = std::max(std::min(inverted, 127.0), -128.0);
  if (verbose) appendLog(F("[Mouse] Event #%d: scroll raw=%@ inv=%@ bounded=%@", {number, raw, inverted, bounded}));
  // Drops the fraction toward zero: 2.7 becomes 2 and -3.9 becomes -3. A delta of 0.6 becomes 0,
  // and that report is still sent.
  const auto wheel = static_cast<std::int8_t>(std::trunc(bounded));
  // Sends the current button state along with the wheel, since a report with the buttons clear
  // would release a left press that is still held.
  sendMouseReport(mouseButtonState_, 0, 0, 0, wheel);
  // Records the raw, inverted and limited deltas, with the limited one taken before truncation, so
  // a recording may show a fraction that the wheel report did not carry.
  if (EasyAutomationRecorderActivity::shared().isActive())
    postAutomationInputObserved("scroll", "scroll", "human-scroll", &event, nullptr, virtualPointerPoint_, mouseButtonState_,
                                {{"rawDeltaY", format4(raw)},
                                 {"invertedDeltaY", format4(inverted)},
                                 {"boundedWheelDelta", format4(bounded)}});
}

}  // namespace velmora
