/*
 * Turns desktop mouse events into pointer work for the phone: it tracks the buttons, the clutch
 * and the current left press, and leaves the reports to pointer_. dispatchMouseEvent decides once
 * per event whether movement is forwarded and whether the transport is absolute, then hands the
 * event to the handler for its kind. A left press stays open from down to up and ends as a tap or
 * a drag, settled by the movement in between or by the release position. Its start time, start
 * point and drag count must last until the release has been logged.
 */
#include "Bluetooth/MouseEventDispatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

using Kind = DesktopInputEvent::Kind;
using Mapping = PointerInputMapping;

template <typename... A>
std::string F(LogFormat<A...> format, const A&... args) {
  return formatLogMessage(format, args...);
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Whole numbers, as the surface diagnostics write them.
std::string wholePair(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string decimalPair(double x, double y) {
  return "(" + shortestDecimalText(x) + "," + shortestDecimalText(y) + ")";
}

std::string format4(double value) { return FrameDropDiagnostics::format(value, 4); }

constexpr double defaultScrollSensitivity = 8.0;

}  // namespace

void MouseEventDispatcher::setEasyMouseClutchModeEnabled(bool enabled) {
  if (enabled == easyMouseClutchModeEnabled_) {
    in_.services.log(F("[Mouse] clutch preference unchanged enabled=%@", enabled));
    return;
  }
  easyMouseClutchModeEnabled_ = enabled;
  in_.services.log(F("[Mouse] clutch preference updated enabled=%@", enabled));
  // The latch has to be dropped here because handleRightMouse clears it only while clutch mode is
  // on. Otherwise, switching the mode off with the right button held would leave the latch set,
  // and movement would be forwarded without the button once the mode came back on.
  if (!enabled) {
    mouse_.movementClutched = false;
    in_.services.log("[Mouse] clutch latch cleared because continuous movement mode is enabled");
  }
}

void MouseEventDispatcher::logInputModes() {
  pointer_.logScrollGestureMode();
  pointer_.logTransportMode();
  in_.services.log(
      easyMouseClutchModeEnabled_
          ? "[Mouse] Movement clutch enabled: hold right mouse button to forward movement; left button clicks only"
          : "[Mouse] Continuous movement enabled: pointer deltas forward immediately; right button stays suppressed "
            "locally");
}

void MouseEventDispatcher::startSession() {
  // Restarting the count makes the first five events of the session verbose again. Button and
  // press state is left alone; clearPressState resets that.
  mouse_.eventCount = 0;
  pointer_.startReportSession();
}

void MouseEventDispatcher::stopSession() { pointer_.stopReportSession(); }

MouseEventDispatcher::PathStatus MouseEventDispatcher::pathStatus() const {
  return {pointer_.reportCount(), pointer_.relativeReportPending(), pointer_.isSwipeButtonDownOnPhone()};
}

// Resets this class's own record of buttons, clutch and left press. It sends no report and does
// not end a drag held by pointer_, so a later left release can still be handled there:
// handleLeftMouseUp also asks pointer_ before it calls a release an orphan.
void MouseEventDispatcher::clearPressState() {
  mouse_.buttons = 0;
  mouse_.movementClutched = mouse_.rightPressed = mouse_.leftPressedForSwipe = false;
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
}

void MouseEventDispatcher::dispatchMouseEvent(const DesktopInputEvent& event, const MouseForwardingContext& context) {
  const int number = ++mouse_.eventCount;
  passthrough_.maybeLogMousePerformance(false, "event");
  // Events 1 to 5 and then every hundredth (100, 200 and so on) are logged in detail, which keeps
  // a stream of moves from flooding the log.
  const bool verbose = number < 6 || number % 100 == 0;
  const bool live = passthrough_.liveMouseEnabled() && context.liveFocus;
  // The first matching case wins. Live mouse with focus always forwards; otherwise an enabled
  // pointer transport needs the right button held, whatever the clutch preference says; only
  // without that transport does the preference count, forwarding freely when it is off and
  // following the latch when it is on. For example, with live off, the transport enabled and
  // clutch mode off, a move without the right button is not forwarded.
  const bool movementForwarding = live                           ? true
                                  : pointer_.transportEnabled()  ? mouse_.rightPressed
                                  : !easyMouseClutchModeEnabled_ ? true
                                                                 : mouse_.movementClutched;
  // Read once and passed on, so that one event is handled as absolute or relative throughout.
  const bool absolute = pointer_.absoluteTransport();
  if (event.kind == Kind::leftMouseDown)
    in_.services.log(
        F("[MouseFirstClick] leftDown received eventNumber=%d appActive=%@ eventWindow=%d targetWindow=%d targetKey=%@ "
          "gate=%@ passthrough=%@ liveMouse=%@ liveFocus=%@ liveReason=%@ pointerSpike=%@ absoluteMouseReport=%@ "
          "inFlight=%d",
          number, in_.surface.appActive(), event.window.value_or(-1), in_.surface.inputWindow().value_or(-1),
          in_.surface.isInputWindowKey(), in_.gate.enabled(), passthrough_.enabled(), passthrough_.liveMouseEnabled(),
          context.liveFocus, context.liveReason, pointer_.transportEnabled(), absolute, pointer_.writesInFlight()));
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
      if (verbose) in_.services.log(F("[Mouse] Ignoring event type=%d", event.type));
      break;
  }
}

void MouseEventDispatcher::handleLeftMouseDown(const DesktopInputEvent& event, int number, bool movementForwarding,
                                               bool absolute) {
  mouse_.leftPressedForSwipe = true;
  pointer_.startLeftPress();
  mouse_.buttons |= 0x01;
  in_.surface.setLastPointerReportDelta({0, 0});
  // The mapping may be empty. The press is still recorded then, but without a start point, so the
  // distance logged at release will be 0.
  const auto mapping = in_.surface.pointerInputMapping(event, false);
  currentLeftPressStartedAt_ = event.timestamp;
  currentLeftPressStartLocalPoint_ = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  currentLeftPressDragEventCount_ = 0;
  bool dragStart = false;
  // With the right button already held and movement forwarded, the press opens a drag straight
  // away and skips the tap preparation. Every other press starts out as a possible tap.
  if (mouse_.rightPressed && movementForwarding) {
    pointer_.startDragGestureIfNeeded(mapping, "leftMouseDown");
    dragStart = true;
  } else {
    pointer_.prepareLeftPress(event, mapping);
    // On the absolute transport the press is only armed, and the later movement or release decides
    // between tap and drag. On the relative transport button 1 is reported at once, and
    // finishLeftTap sends the matching 0 if the press stays a tap.
    if (absolute) {
      pointer_.armAbsoluteLeftPress(mapping);
      in_.services.log(F("[PointerABS] primary button armed for tap-or-drag mapped=%@", mapping.has_value()));
    } else {
      pointer_.sendPointerButtonReport(1, mapping, "tap-button-down");
    }
    in_.notifications.postAutomationInputObserved(
        "pointer", "down", "human-mouse", &event, mapping ? &*mapping : nullptr,
        mapping ? mapping->phonePoint : in_.surface.virtualPointerPoint(), 1,
        {{"dragStart", "false"}, {"rightPressed", flag(mouse_.rightPressed)}});
    in_.services.log(absolute ? "[Mouse] Tap armed" : "[Mouse] Tap button DOWN");
  }
  in_.services.log(
      F("[Mouse] Event #%d: left DOWN btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
        "dragStart=%@ dragInProgress=%@",
        number, mouse_.buttons, easyMouseClutchModeEnabled_, mouse_.movementClutched, mouse_.rightPressed,
        movementForwarding, dragStart, pointer_.isDragGestureInProgress()));
}

void MouseEventDispatcher::handleLeftMouseUp(const DesktopInputEvent& event, int number, bool movementForwarding,
                                             bool absolute) {
  // A release is dropped only when all six signs of an open press are missing. Any one of them is
  // enough to go on, so that a button or drag still held by pointer_ gets finished even if the
  // local press fields have already been cleared.
  if (!pointer_.didCurrentLeftPressBecomeDrag() && !currentLeftPressStartedAt_ && !mouse_.leftPressedForSwipe &&
      !pointer_.isDragGestureInProgress() && !pointer_.isSwipeButtonDownOnPhone() &&
      !pointer_.pendingAbsolutePointerDownMapping()) {
    in_.services.log(
        BluetoothLogCategory::pointer,
        F("[PointerGesture] orphan leftMouseUp ignored eventNumber=%d timestamp=%.6f dragInProgress=%@ absolute=%@",
          number, event.timestamp, pointer_.isDragGestureInProgress(), absolute));
    return;
  }
  // This answer and the armed mapping are copied before anything below acts on pointer_, because
  // starting a drag or confirming a tap may change what it would answer.
  const bool became = pointer_.didCurrentLeftPressBecomeDrag();
  const std::optional<Mapping> armed = pointer_.pendingAbsolutePointerDownMapping();
  // A point outside the surface may be clamped only on the absolute transport, and only when a
  // drag or an armed press needs an end position.
  const auto mapping = in_.surface.pointerInputMapping(event, absolute && (became || armed));
  // The armed press point is preferred over the recorded start, so the release is measured from
  // the same point that absoluteDragReady uses for movement.
  const std::optional<QPointF> start =
      armed ? std::optional<QPointF>(armed->localPoint) : currentLeftPressStartLocalPoint_;
  const std::optional<QPointF> current = mapping ? std::optional<QPointF>(mapping->localPoint) : std::nullopt;
  const auto kind = EasyPointerInputGeometry::classifyGesture(start, current, became);
  bool recovered = false;
  // Catches a quick drag whose movement never started one: if the release lies far enough from the
  // press to classify as a drag, the drag is begun here and finished below. Without this step such
  // a swipe would end as a tap at its starting point. The relative transport has no such recovery.
  if (absolute && mapping && !became && kind == EasyPointerInputGeometry::GestureKind::drag) {
    pointer_.beginAbsoluteLeftDragIfNeeded(*mapping, "leftMouseUp-final-position");
    recovered = true;
  }
  const bool drag = became || recovered;
  mouse_.leftPressedForSwipe = false;
  mouse_.buttons &= ~0x01;
  in_.surface.setLastPointerReportDelta({0, 0});
  bool resent = false;
  if (drag) {
    in_.services.log(F("[Mouse] left UP ending drag sequence dragInProgress=%@", pointer_.isDragGestureInProgress()));
    // The final position goes out before the drag is finished, so that the drag ends where the
    // mouse was released and not at the last movement event.
    resent = pointer_.sendFinalDragPositionIfNeeded(mapping, recovered ? "leftMouseUp-recovered" : "leftMouseUp");
    pointer_.finishDragGestureIfNeeded("leftMouseUp", mapping);
  } else {
    finishLeftTap(event, mapping, armed, absolute);
  }
  // Must run before the resets below: it reads the start time, start point and drag count, and
  // would log zeros for all three measurements after them.
  logLeftPressCompleted(event, mapping, drag, recovered, resent, absolute);
  pointer_.endLeftPress();
  currentLeftPressStartedAt_.reset();
  currentLeftPressStartLocalPoint_.reset();
  currentLeftPressDragEventCount_ = 0;
  in_.services.log(
      F("[Mouse] Event #%d: left UP btns=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ movementForwarding=%@ "
        "dragSequence=%@",
        number, mouse_.buttons, easyMouseClutchModeEnabled_, mouse_.movementClutched, mouse_.rightPressed,
        movementForwarding, drag));
}

// A left press that stayed a tap: the armed absolute tap is finished, or the
// relative button released.
void MouseEventDispatcher::finishLeftTap(const DesktopInputEvent& event, const std::optional<Mapping>& mapping,
                                         const std::optional<Mapping>& armed, bool absolute) {
  pointer_.noteLeftRelease(event);
  if (absolute) {
    // The tap lands where the button went down, not where it came up, so a small slip during the
    // click does not move it. The release point serves only when no press was armed.
    const std::optional<Mapping> tapMapping = armed ? armed : mapping;
    if (!tapMapping) in_.services.log("[PointerABS] tap confirmed using virtual fallback point");
    pointer_.confirmAbsoluteTap(tapMapping);
    in_.services.log("[PointerABS] tap confirmed");
  } else {
    // A missing mapping costs only the visual feedback. The button-up report is still sent, since
    // the press has already reported the button as down.
    if (!mapping) in_.services.log("[Mouse] left UP could not map tap point from input surface");
    else in_.notifications.postPointerFeedback("tap", mapping->phonePoint);
    pointer_.sendPointerButtonReport(0, mapping, "tap-button-up");
  }
  in_.notifications.postAutomationInputObserved("pointer", "up", "human-mouse", &event, mapping ? &*mapping : nullptr,
                                                mapping ? mapping->phonePoint : in_.surface.virtualPointerPoint(), 0,
                                                {{"dragSequence", "false"}});
  in_.services.log("[Mouse] Tap button UP");
}

void MouseEventDispatcher::logLeftPressCompleted(const DesktopInputEvent& event, const std::optional<Mapping>& mapping,
                                                 bool drag, bool recovered, bool resent, bool absolute) {
  // Timestamps are in seconds: 12.000 to 12.250 gives 250 ms. A release stamped earlier than its
  // press counts as 0, and so does a missing start.
  const double duration =
      currentLeftPressStartedAt_ ? std::max(0.0, (event.timestamp - *currentLeftPressStartedAt_) * 1000) : 0;
  // Straight-line distance from press to release: (10,10) to (13,14) gives 5. It is also 0 when
  // either point is unknown, so 0 does not prove that the mouse stood still.
  const double distance = currentLeftPressStartLocalPoint_ && mapping
                              ? std::hypot(mapping->localPoint.x() - currentLeftPressStartLocalPoint_->x(),
                                           mapping->localPoint.y() - currentLeftPressStartLocalPoint_->y())
                              : 0;
  in_.services.log(
      BluetoothLogCategory::pointer,
      F("[PointerGesture] completed kind=%@ durationMs=%d localDistance=%.2f dragEvents=%d recoveredAtMouseUp=%@ "
        "resentFinalPoint=%@ absolute=%@ reports=%d inFlight=%d",
        drag ? "drag" : "tap", static_cast<std::int64_t>(std::round(duration)), distance,
        currentLeftPressDragEventCount_, recovered, drag && resent, absolute, pointer_.reportCount(),
        pointer_.writesInFlight()));
}

// The right button never reaches the phone: it holds the clutch and
// realigns the pointer.
void MouseEventDispatcher::handleRightMouse(const DesktopInputEvent& event, int number, bool down, bool absolute) {
  if (down) {
    mouse_.rightPressed = true;
    // The right bit is cleared on the press as well as on the release, so it is not among the
    // buttons that handleScrollWheel passes on.
    mouse_.buttons &= ~0x02;
    in_.surface.setLastPointerReportDelta({0, 0});
    // Done on both press and release, together with zeroing the last delta, so that a leftover
    // from one side of the clutch does not leak into movement on the other.
    pointer_.forgetRelativeRemainder();
    if (easyMouseClutchModeEnabled_) mouse_.movementClutched = true;
    // Without a mapping the clutch still engages; only the realignment and its feedback are
    // skipped.
    if (const auto mapping = in_.surface.pointerInputMapping(event, false)) {
      pointer_.realignForClutch(*mapping);
      in_.notifications.postPointerFeedback("clutchStart", in_.surface.virtualPointerPoint());
    } else {
      in_.services.log("[Mouse] right DOWN has no valid input mapping for manual realignment");
    }
  } else {
    mouse_.rightPressed = false;
    mouse_.buttons &= ~0x02;
    if (easyMouseClutchModeEnabled_) mouse_.movementClutched = false;
    // Letting go of the right button ends a drag even while the left one is still held. On the
    // relative transport, further movement is then refused until the right button is pressed again
    // or the left one is released.
    if (pointer_.isDragGestureInProgress())
      pointer_.finishDragGestureIfNeeded("rightMouseUp", in_.surface.pointerInputMapping(event, absolute));
    pointer_.forgetRelativeRemainder();
    in_.surface.setLastPointerReportDelta({0, 0});
    in_.notifications.postPointerFeedback("clutchEnd", in_.surface.virtualPointerPoint());
  }
  in_.services.log(F("[Mouse] Event #%d: right %@ suppressed locally clutchEnabled=%@ clutchLatched=%@ rightPressed=%@ "
                     "movementForwarding=%@ dragInProgress=%@",
                     number, down ? "DOWN" : "UP", easyMouseClutchModeEnabled_, mouse_.movementClutched,
                     mouse_.rightPressed, !easyMouseClutchModeEnabled_ || mouse_.movementClutched,
                     pointer_.isDragGestureInProgress()));
}

void MouseEventDispatcher::handleMouseMovement(const DesktopInputEvent& event, const MouseForwardingContext& context,
                                               int number, bool verbose, bool live, bool movementForwarding,
                                               bool absolute) {
  // Counted before the forwarding test, so the dragEvents figure logged at release includes drag
  // events that were ignored.
  if (event.kind == Kind::leftMouseDragged) ++currentLeftPressDragEventCount_;
  // A left drag on the absolute transport passes even when movement is not forwarded, so dragging
  // needs no clutch there. Plain moves still do not get through.
  const bool absoluteLeftDrag = absolute && event.kind == Kind::leftMouseDragged && mouse_.leftPressedForSwipe;
  if (!movementForwarding && !absoluteLeftDrag) {
    if (verbose)
      in_.services.log(F("[MouseLive] Event #%d: move ignored reason=%@ liveMouse=%@ liveFocus=%@ clutchEnabled=%@ "
                         "absoluteLeftDrag=false rightPressed=%@ eventWindow=%d targetWindow=%d targetKey=%@",
                         number, context.liveReason, passthrough_.liveMouseEnabled(), context.liveFocus,
                         easyMouseClutchModeEnabled_, mouse_.rightPressed, event.window.value_or(-1),
                         in_.surface.inputWindow().value_or(-1), in_.surface.isInputWindowKey()));
    return;
  }
  if (verbose && live)
    in_.services.log(
        F("[MouseLive] Event #%d: live movement accepted reason=%@ pointerSpike=%@ absoluteMouseReport=%@ eventType=%d "
          "rightPressed=%@",
          number, context.liveReason, pointer_.transportEnabled(), absolute, event.type, mouse_.rightPressed));
  const Movement movement{event, context, number, verbose, live};
  if (absolute) moveAbsolute(movement, absoluteLeftDrag);
  else moveRelative(movement);
}

// With the left button down, relative movement waits for a drag: both
// buttons arm one, the left alone only clicks.
bool MouseEventDispatcher::relativeLeftButtonAllowsMovement(const Movement& m) {
  if (!mouse_.leftPressedForSwipe) return true;
  if (mouse_.rightPressed && !pointer_.isDragGestureInProgress()) {
    in_.services.log(F("[Mouse] Event #%d: drag armed on movement because both buttons are down", m.number));
    pointer_.startDragGestureIfNeeded(std::nullopt, "movement-both-buttons");
  }
  // Asked again after the attempt above, not assumed: movement goes on only if a drag is really in
  // progress.
  if (pointer_.isDragGestureInProgress()) return true;
  if (m.verbose)
    in_.services.log(F("[Mouse] Event #%d: move ignored because left button is down without drag modifier", m.number));
  return false;
}

// Takes the raw delta through rotation and then divides it by the transport scale per axis: a
// rotated delta of (12,-6) with a scale of (2,2) becomes a report of (6,-3). The left-button rule
// comes first, because it may start the drag that decides the button bit below.
void MouseEventDispatcher::moveRelative(const Movement& m) {
  if (!relativeLeftButtonAllowsMovement(m)) return;
  const QPointF raw(m.event.deltaX, m.event.deltaY);
  const QPointF rotated = pointer_.rotatedRelativeDelta(raw);
  const QPointF scale = pointer_.transportScale();
  const double sx = scale.x(), sy = scale.y();
  constexpr double epsilon = std::numeric_limits<double>::epsilon();
  // Stops NaN and infinity before the division and before they can reach the pointer position. The
  // epsilon, about 2.2e-16, rejects only a scale that is practically zero; 0.001 or a negative
  // scale passes.
  if (!std::isfinite(raw.x()) || !std::isfinite(raw.y()) || !std::isfinite(rotated.x()) ||
      !std::isfinite(rotated.y()) || !std::isfinite(sx) || !std::isfinite(sy) || std::abs(sx) <= epsilon ||
      std::abs(sy) <= epsilon) {
    in_.services.log(
        F("[Mouse] Event #%d: movement dropped because delta or scale is non-finite raw=%@ rotated=%@ rotation=%d "
          "scale=%@",
          m.number, decimalPair(raw.x(), raw.y()), decimalPair(rotated.x(), rotated.y()), in_.surface.rotationDegrees(),
          decimalPair(sx, sy)));
    return;
  }
  const QPointF report(rotated.x() / sx, rotated.y() / sy);
  if (report.x() == 0 && report.y() == 0) return;
  // Only a drag in progress with both buttons held reports button 1. Other relative moves report
  // no button, even during forwarding by the right button.
  const bool dragMove = pointer_.isDragGestureInProgress() && mouse_.leftPressedForSwipe && mouse_.rightPressed;
  const std::string kind = dragMove ? "dragMove" : m.live ? "liveMove" : "clutchMove";
  const std::uint8_t buttons = dragMove ? 1 : 0;
  // Comes before the feedback, the log and the recorder, which all read the virtual pointer point
  // and so see it after this report.
  pointer_.followRelativeReport(report);
  in_.notifications.postPointerFeedback(kind, in_.surface.virtualPointerPoint());
  if (m.verbose) logRelativeMove(m, raw, rotated, report, kind, buttons, dragMove);
  pointer_.moveRelative(report, buttons, kind, dragMove);
  // Asking first avoids formatting the whole set of fields for each move while nothing is
  // recording.
  if (in_.notifications.recorderActive())
    in_.notifications.postAutomationInputObserved("pointer", dragMove ? "dragMove" : "move", "human-mouse-relative",
                                                  &m.event, nullptr, in_.surface.virtualPointerPoint(), buttons,
                                                  {{"rawDeltaX", format4(raw.x())},
                                                   {"rawDeltaY", format4(raw.y())},
                                                   {"reportDeltaX", format4(report.x())},
                                                   {"reportDeltaY", format4(report.y())},
                                                   {"dragActive", flag(dragMove)},
                                                   {"liveMouse", flag(m.live)},
                                                   {"liveReason", m.context.liveReason}});
}

void MouseEventDispatcher::logRelativeMove(const Movement& m, QPointF raw, QPointF rotated, QPointF report,
                                           const std::string& kind, std::uint8_t buttons, bool dragMove) {
  // Raw and rotated deltas are cut to whole numbers, so 0.7 reads 0; the report delta keeps its
  // fraction, which leaves small steps visible in the log.
  in_.services.log(
      F("[Mouse] Event #%d: move raw=%@ rotated=%@ rotation=%d report=%@ virtual=%@ dragActive=%@ liveMouse=%@ "
        "liveReason=%@ forwardedButtons=%d clutchEnabled=%@ clutchLatched=%@ rightPressed=%@",
        m.number, wholePair(raw), wholePair(rotated), in_.surface.rotationDegrees(),
        decimalPair(report.x(), report.y()), wholePair(in_.surface.virtualPointerPoint()), dragMove, m.live,
        m.context.liveReason, buttons, easyMouseClutchModeEnabled_, mouse_.movementClutched, mouse_.rightPressed));
  in_.surface.recordInputSurfaceDiagnostic("relativeMouseDeltaMapped", kind,
                                           {{"rawDelta", wholePair(raw)},
                                            {"rotatedDelta", wholePair(rotated)},
                                            {"virtualPointer", wholePair(in_.surface.virtualPointerPoint())},
                                            {"reportDX", format4(report.x())},
                                            {"reportDY", format4(report.y())},
                                            {"transportScaleX", format4(pointer_.transportScale().x())},
                                            {"transportScaleY", format4(pointer_.transportScale().y())},
                                            {"dragActive", flag(dragMove)},
                                            {"liveMouse", flag(m.live)},
                                            {"liveReason", m.context.liveReason},
                                            {"forwardedButtons", std::to_string(buttons)},
                                            {"clutchEnabled", flag(easyMouseClutchModeEnabled_)},
                                            {"clutchLatched", flag(mouse_.movementClutched)},
                                            {"rightPressed", flag(mouse_.rightPressed)}},
                                           "info");
}

// An absolute left drag starts only once the pointer has left the press by
// the drag threshold; both buttons down arm one at once.
bool MouseEventDispatcher::absoluteDragReady(const Movement& m, const PointerInputMapping& mapping,
                                             bool absoluteLeftDrag) {
  if (absoluteLeftDrag && !pointer_.isDragGestureInProgress()) {
    std::optional<QPointF> start;
    // This distance is only for the log line. The decision comes from classifyGesture, which gets
    // the two points. Without an armed press the recorded start is used, and the log shows the
    // threshold itself in place of a measured distance.
    double distance = EasyPointerInputGeometry::dragThreshold;
    if (pointer_.pendingAbsolutePointerDownMapping()) {
      start = pointer_.pendingAbsolutePointerDownMapping()->localPoint;
      distance = std::hypot(mapping.localPoint.x() - start->x(), mapping.localPoint.y() - start->y());
    } else {
      start = currentLeftPressStartLocalPoint_;
    }
    if (EasyPointerInputGeometry::classifyGesture(start, mapping.localPoint, false) !=
        EasyPointerInputGeometry::GestureKind::drag) {
      if (m.verbose)
        in_.services.log(F("[PointerABS] left drag waiting for threshold distance=%@ threshold=5.0", distance));
      return false;
    }
    // Reached only once the threshold test has passed. The branch after it serves events that are
    // not left drags, such as a right drag with both buttons held, and starts a drag without
    // measuring any distance.
    pointer_.beginAbsoluteLeftDragIfNeeded(mapping, "leftMouseDragged");
  } else if (mouse_.leftPressedForSwipe && mouse_.rightPressed && !pointer_.isDragGestureInProgress()) {
    in_.services.log(F("[PointerABS] Event #%d: drag armed on movement because both buttons are down", m.number));
    pointer_.startDragGestureIfNeeded(mapping, "movement-both-buttons");
  }
  // With the left button up, movement always passes. With it down, a drag must be in progress by
  // now, which also covers a start attempt above that did not take effect.
  if (!mouse_.leftPressedForSwipe || pointer_.isDragGestureInProgress()) return true;
  if (m.verbose)
    in_.services.log(
        F("[PointerABS] Event #%d: movement ignored because left button is down but no drag sequence is active",
          m.number));
  return false;
}

void MouseEventDispatcher::moveAbsolute(const Movement& m, bool absoluteLeftDrag) {
  // A drag may leave the surface and continue at a clamped point, whereas plain movement outside
  // it gets no mapping and is dropped.
  const bool allowClamped = absoluteLeftDrag || (pointer_.isDragGestureInProgress() && mouse_.leftPressedForSwipe);
  const auto mapping = in_.surface.pointerInputMapping(m.event, allowClamped);
  if (!mapping) {
    in_.services.log(
        F("[PointerABS] movement ignored: no valid input mapping eventType=%d absoluteLeftDrag=%@ allowClamped=%@",
          m.event.type, absoluteLeftDrag, allowClamped));
    return;
  }
  if (!absoluteDragReady(m, *mapping, absoluteLeftDrag)) return;
  // Read after absoluteDragReady, which may just have started the drag, so that the first move of
  // a drag can already carry button 1. The bit follows the button as pointer_ has it on the phone,
  // not merely the local press.
  const bool dragActive = mouse_.leftPressedForSwipe && pointer_.isSwipeButtonDownOnPhone();
  const std::string kind = dragActive ? "dragMoveAbsolute" : m.live ? "liveMoveAbsolute" : "clutchMoveAbsolute";
  const std::uint8_t buttons = dragActive ? 1 : 0;
  in_.notifications.postPointerFeedback(kind, mapping->phonePoint);
  if (m.verbose)
    in_.services.log(
        F("[PointerABS] movement event #%d window=%@ local=%@ phoneTopLeft=%@ buttons=%d dragActive=%@ liveMouse=%@ "
          "liveReason=%@ absoluteLeftDrag=%@ clamped=%@",
          m.number, wholePair(mapping->eventLocationInWindow), wholePair(mapping->localPoint),
          wholePair(mapping->phonePoint), buttons, dragActive, m.live, m.context.liveReason, absoluteLeftDrag,
          mapping->wasClampedToSurface));
  pointer_.moveAbsolute(mapping->phonePoint, buttons, kind);
  if (in_.notifications.recorderActive())
    in_.notifications.postAutomationInputObserved("pointer", dragActive ? "dragMove" : "move", "human-mouse-absolute",
                                                  &m.event, &*mapping, std::nullopt, buttons,
                                                  {{"dragActive", flag(dragActive)},
                                                   {"liveMouse", flag(m.live)},
                                                   {"liveReason", m.context.liveReason},
                                                   {"absoluteLeftDrag", flag(absoluteLeftDrag)},
                                                   {"wasClampedToSurface", flag(mapping->wasClampedToSurface)}});
}

void MouseEventDispatcher::handleScrollWheel(const DesktopInputEvent& event, int number, bool verbose) {
  // The scroll gesture has first claim; an event it takes produces no wheel step and no recorder
  // entry.
  if (pointer_.scrollGestureTook(event)) return;
  const double raw = event.scrollingDeltaY;  // horizontal scrolling is not forwarded
  if (!std::isfinite(raw)) {
    in_.services.log(F("[Mouse] Event #%d: scroll ignored because delta is non-finite raw=%@", number, raw));
    return;
  }
  if (raw == 0) return;
  double sensitivity = defaults_.doubleForKey("scrollSensitivity");
  // A reading of 0 is replaced by the default of 8, so a zero setting cannot silence scrolling at
  // this point.
  if (sensitivity == 0) sensitivity = defaultScrollSensitivity;
  const double scaled = BluetoothInputSettings::scaledScrollDelta(raw, sensitivity);
  const double inverted = -scaled;
  // Limited to the range of int8_t before the cast, since converting a double outside it would be
  // undefined: 200 becomes 127 and -300 becomes -128.
  const double bounded = std::max(std::min(inverted, 127.0), -128.0);
  if (verbose)
    in_.services.log(F("[Mouse] Event #%d: scroll raw=%@ inv=%@ bounded=%@", number, raw, inverted, bounded));
  // The fraction is cut toward zero: a scaled delta of 12.7 is inverted to -12.7 and sent as -12.
  // A scaled delta below 1 in size gives a wheel value of 0, and the call below is still made with
  // it.
  const auto wheel = static_cast<std::int8_t>(std::trunc(bounded));
  pointer_.scrollWheel(mouse_.buttons, wheel);
  if (in_.notifications.recorderActive())
    in_.notifications.postAutomationInputObserved(
        "scroll", "scroll", "human-scroll", &event, nullptr, in_.surface.virtualPointerPoint(), mouse_.buttons,
        {{"rawDeltaY", format4(raw)}, {"invertedDeltaY", format4(inverted)}, {"boundedWheelDelta", format4(bounded)}});
}

}  // namespace velmora
