// Every decision of the swipe-to-drag goes to the event log under
// "easyTrackpadGesture".
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/MousePassthroughState.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

using namespace hidlog;
using Phase = TrackpadSwipeToDrag::Phase;

namespace {

// Summed horizontal travel, in scroll-delta units, that a gesture needs before it is judged as a
// drag. Below it the gesture stays undecided.
constexpr double minimumHorizontalCommitDelta = 24;
// Horizontal travel must be at least this many times the vertical. With 30 across, 20 down passes
// because 1.4 * 20 is 28, while 22 down fails at 30.8.
constexpr double horizontalDominanceRatio = 1.4;
// Sets both the distance between the two anchors and the largest offset of a live drag. Keeping
// one constant for both lets a live drag that starts on one anchor reach the other and go no
// further.
constexpr double maximumSyntheticDragFractionOfSurface = 0.72;
// Factor from summed scroll delta to distance on the phone surface; at 1, a sum of 30 moves the
// target by 30.
constexpr double dragScale = 1;
// Affects only the offset of a live target. The anchors are picked from the raw sign of the sum,
// so a value of -1 would drag away from the end anchor unless that choice were turned round too.
constexpr double directionMultiplier = 1;

std::string two(double value) { return FrameDropDiagnostics::format(value, 2); }
std::string decimal(double value) { return shortestDecimalText(value); }

}  // namespace

const char* TrackpadSwipeToDrag::phaseName(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::evaluating: return "evaluating";
    case Phase::delayedReady: return "delayedReady";
    case Phase::dragging: return "dragging";
  }
  return "idle";
}

// A held button counts as an active gesture whatever the phase says, so the callers that ask this
// before finishing still get to release it.
bool TrackpadSwipeToDrag::isTrackpadSwipeGestureActive() const {
  return trackpadSwipeDragPhase_ != Phase::idle || trackpadSwipeDragSyntheticButtonDown_;
}

// When the call is handed over to the main thread, this invocation ends at once and the lambda
// runs the method again there. It captures the reason by value because the caller's string may be
// gone by then.
void TrackpadSwipeToDrag::setTrackpadSwipeToDragEnabled(bool enabled, const std::string& reason) {
  if (in_.services.redispatchedToMain(
          "setTrackpadSwipeToDragEnabled", [this, enabled, reason] { setTrackpadSwipeToDragEnabled(enabled, reason); },
          BluetoothHIDServices::PanelLog::no))
    return;
  // The setting changes before anything is logged or recorded, so the records below show the new
  // value beside the previous one.
  const bool previous = std::exchange(trackpadSwipeToDragEnabled_, enabled);
  const std::string phase = TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_);
  in_.services.log("[TrackpadSwipeDrag] setting sync reason=" + reason + " previous=" + flag(previous) +
                   " enabled=" + flag(enabled) + " mode=" + trackpadSwipeToDragMode_ + " phase=" + phase +
                   " syntheticButtonDown=" + flag(trackpadSwipeDragSyntheticButtonDown_));
  recordTrackpadSwipeDiagnostic("settingChanged", reason, nullptr, std::nullopt,
                                {{"previousEnabled", flag(previous)},
                                 {"enabled", flag(enabled)},
                                 {"mode", trackpadSwipeToDragMode_},
                                 {"phase", phase},
                                 {"syntheticButtonDown", flag(trackpadSwipeDragSyntheticButtonDown_)}},
                                "info");
  // Only a change from on to off touches the gesture. An active one is finished as cancelled,
  // which releases a held button; switching on, or repeating the current value, leaves the state
  // alone.
  if (!(previous && !enabled)) return;
  if (isTrackpadSwipeGestureActive()) finishTrackpadSwipeDrag(nullptr, std::nullopt, "setting-disabled", true);
  else resetTrackpadSwipeDragState("setting-disabled");
}

// Changes how later gestures are played: "live" drags while the fingers move, "delayed" plays one
// drag after they stop. It hands itself over to the main thread in the same way as the enabling
// setter.
void TrackpadSwipeToDrag::setTrackpadSwipeToDragMode(const std::string& mode, const std::string& reason) {
  if (in_.services.redispatchedToMain(
          "setTrackpadSwipeToDragMode", [this, mode, reason] { setTrackpadSwipeToDragMode(mode, reason); },
          BluetoothHIDServices::PanelLog::no))
    return;
  // Any other text falls back to "live". An unknown mode requested while "live" is set therefore
  // counts as no change and does not disturb a running gesture.
  const std::string applied = mode == "live" || mode == "delayed" ? mode : "live";
  const std::string previous = std::exchange(trackpadSwipeToDragMode_, applied);
  const std::string phase = TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_);
  in_.services.log("[TrackpadSwipeDrag] mode sync reason=" + reason + " requested=" + mode + " previous=" + previous +
                   " mode=" + applied + " enabled=" + flag(trackpadSwipeToDragEnabled_) + " phase=" + phase +
                   " syntheticButtonDown=" + flag(trackpadSwipeDragSyntheticButtonDown_));
  recordTrackpadSwipeDiagnostic("settingChanged", reason, nullptr, std::nullopt,
                                {{"previousMode", previous},
                                 {"requestedMode", mode},
                                 {"mode", applied},
                                 {"enabled", flag(trackpadSwipeToDragEnabled_)},
                                 {"phase", phase},
                                 {"syntheticButtonDown", flag(trackpadSwipeDragSyntheticButtonDown_)}},
                                "info");
  // The two modes end a gesture in different ways, so one begun under the old mode is cancelled
  // and not carried over. In delayed mode no button is down while the gesture waits, so the cancel
  // then sends nothing to the phone.
  if (applied == previous) return;
  if (isTrackpadSwipeGestureActive()) finishTrackpadSwipeDrag(nullptr, std::nullopt, "mode-changed", true);
  else resetTrackpadSwipeDragState("mode-changed");
}

void TrackpadSwipeToDrag::logGestureMode() const {
  in_.services.log(F("[TrackpadSwipeDrag] mouse monitor starting enabled=%@ mode=%@ phase=%@",
                     trackpadSwipeToDragEnabled_, trackpadSwipeToDragMode_, phaseName(trackpadSwipeDragPhase_)));
}

// Takes one scroll event through the gesture: refusals first, then endings, then beginnings, then
// the deltas. True means the swipe has used the event; false leaves it for ordinary wheel
// handling.
bool TrackpadSwipeToDrag::handleScroll(const DesktopInputEvent& event) {
  // Switched off, the handler still has one duty: a gesture that is somehow active is cancelled,
  // and the event that revealed it is used up.
  if (!trackpadSwipeToDragEnabled_) {
    if (!isTrackpadSwipeGestureActive()) return false;
    finishTrackpadSwipeDrag(nullptr, std::nullopt, "setting-disabled-during-scroll", true);
    return true;
  }
  if (event.kind != DesktopInputEvent::Kind::scrollWheel) {
    rejectTrackpadSwipeToDrag(event, "not-scroll-wheel", false, std::nullopt, {});
    return false;
  }
  OptionalMapping mapping;
  // The guard fills the mapping as its last test, so a null answer also promises that the mapping
  // can be dereferenced further down.
  if (const char* guard = trackpadSwipeGuard(event, mapping)) {
    rejectTrackpadSwipeToDrag(event, guard, true, std::nullopt, {});
    return false;
  }
  recordTrackpadSwipeDiagnostic("eventReceived", "scroll-wheel", &event, mapping, {}, "info");
  // Coarse wheel notches stay with the wheel; the commit threshold is meant for the fine deltas
  // that are added up here.
  if (!event.hasPreciseScrollingDeltas) {
    rejectTrackpadSwipeToDrag(event, "not-precise-scroll-deltas", true, mapping, {});
    return false;
  }
  // Endings are handled before beginnings. Otherwise an ended or momentum event arriving in the
  // idle phase would start a new evaluation in the branch below.
  if (const auto ended = endTrackpadSwipeIfPhaseSays(event, mapping)) return *ended;
  // "May begin" followed by "began" passes here twice: the first opens an evaluation, the second
  // cancels it and opens another. The old gesture has to be finished first, because starting an
  // evaluation clears the button flag without sending a release.
  if (event.phase & (DesktopInputEvent::phaseBegan | DesktopInputEvent::phaseMayBegin)) {
    if (isTrackpadSwipeGestureActive()) finishTrackpadSwipeDrag(&event, mapping, "new-phase-began", true);
    startTrackpadSwipeEvaluation(event, *mapping, trackpadEventPhaseDescription(event.phase));
  } else if (trackpadSwipeDragPhase_ == Phase::idle) {
    // Reached by devices that send no phases, and by events that follow a gesture dropped midway.
    // After such a drop the next changed event opens a fresh evaluation with its sums at zero, so
    // the same finger movement can still become a drag.
    startTrackpadSwipeEvaluation(event, *mapping, event.phase == 0 ? "empty-phase-fallback" : "changed-without-began");
  }
  // Without phases only a pause tells where the gesture ends.
  if (event.phase == 0) scheduleTrackpadSwipeQuietGapEnd();
  // Runs after the quiet-gap timer is armed, so that a reset made while advancing cancels that
  // timer as well.
  return advanceTrackpadSwipe(event, *mapping);
}

// Why the event cannot start or move a swipe, if it cannot; fills the
// mapping once the event is over the picture.
const char* TrackpadSwipeToDrag::trackpadSwipeGuard(const DesktopInputEvent& event, OptionalMapping& mapping) const {
  // The window is tested for presence before the next line dereferences it; the later tests rely
  // on this order.
  if (!in_.surface.inputWindow()) return "missing-target-window";
  if (!event.window || *event.window != *in_.surface.inputWindow()) return "event-window-mismatch";
  if (!in_.surface.isInputWindowKey()) return "target-window-not-key";
  if (!pointer_.interruptConnected()) return "interrupt-channel-missing";
  if (!in_.gate.enabled()) return "input-gate-closed";
  // A NaN or infinite delta must be stopped before it is summed: once in the totals it would
  // distort every comparison until the next reset.
  if (!std::isfinite(event.scrollingDeltaX) || !std::isfinite(event.scrollingDeltaY)) return "non-finite-delta";
  mapping = in_.surface.pointerInputMapping(event, false);
  return mapping ? nullptr : "outside-video-surface";
}

// Momentum and the ended or cancelled phases end a gesture; the handler's
// answer when the event was one of them.
std::optional<bool> TrackpadSwipeToDrag::endTrackpadSwipeIfPhaseSays(const DesktopInputEvent& event,
                                                                     const OptionalMapping& mapping) {
  // Momentum is the glide that follows lifted fingers, so it must not lengthen a drag. An active
  // gesture ends as cancelled: the button goes up at the latest point and the pointer is not sent
  // to the middle.
  if (event.momentumPhase != 0) {
    if (isTrackpadSwipeGestureActive()) {
      finishTrackpadSwipeDrag(&event, mapping, "momentum-phase-started", true);
      return true;
    }
    rejectTrackpadSwipeToDrag(event, "momentum-without-active-gesture", true, mapping, {});
    return false;
  }
  // An empty answer tells the handler that the gesture goes on; a value is the handler's own
  // result.
  if (!(event.phase & (DesktopInputEvent::phaseEnded | DesktopInputEvent::phaseCancelled))) return std::nullopt;
  if (!isTrackpadSwipeGestureActive()) {
    rejectTrackpadSwipeToDrag(event, "phase-ended-without-active-gesture", false, mapping, {});
    return false;
  }
  // If an event carries both the ended and the cancelled bit, cancelled wins.
  const bool cancelled = event.phase & DesktopInputEvent::phaseCancelled;
  const std::string reason = cancelled ? "phase-cancelled" : "phase-ended";
  // In delayed mode this is the moment the drag is played, while in live mode the drag has already
  // been moving and only needs its release. Deltas carried by the ending event are not added,
  // since the handler returns before it advances.
  if (trackpadSwipeToDragMode_ == "delayed") finishDelayedTrackpadSwipeDrag(&event, mapping, reason, cancelled);
  else finishTrackpadSwipeDrag(&event, mapping, reason, cancelled);
  return true;
}

// Adds the event's deltas and moves the gesture on: a drag commits once the
// horizontal travel dominates, and vertical travel gives the wheel back.
bool TrackpadSwipeToDrag::advanceTrackpadSwipe(const DesktopInputEvent& event, const Mapping& mapping) {
  ++trackpadSwipeDragEventCount_;
  trackpadSwipeDragAccumulatedHorizontalDelta_ += event.scrollingDeltaX;
  trackpadSwipeDragAccumulatedVerticalDelta_ += event.scrollingDeltaY;
  const double h = std::abs(trackpadSwipeDragAccumulatedHorizontalDelta_);
  const double v = std::abs(trackpadSwipeDragAccumulatedVerticalDelta_);
  const double t = horizontalDominanceRatio * v;
  const Details magnitudes{{"absHorizontal", two(h)}, {"absVertical", two(v)}};
  // Equal sums pass, so a first event with zero deltas, 0 against 0, goes on to wait and is not
  // rejected. The negated form also sends a NaN sum down this branch.
  if (!(h >= v)) {
    rejectTrackpadSwipeToDrag(event, "vertical-dominant", true, mapping, magnitudes);
    // A drag already on the phone ends with its release at the latest point,
    // never with the button left down.
    if (trackpadSwipeDragSyntheticButtonDown_) finishTrackpadSwipeDrag(&event, mapping, "vertical-dominant", true);
    else resetTrackpadSwipeDragState("vertical-dominant");
    return false;
  }
  Details dominance = magnitudes;
  dominance["horizontalDominanceRatio"] = two(horizontalDominanceRatio);
  switch (trackpadSwipeDragPhase_) {
    // The decision falls the first time the sum reaches 24. With 30 across and 20 down, 28 is
    // needed and the gesture commits; with 30 across and 25 down, 35 is needed and it is dropped;
    // with 10 across and 9 down it keeps waiting.
    case Phase::evaluating:
      if (h >= minimumHorizontalCommitDelta && h >= t) {
        if (trackpadSwipeToDragMode_ == "delayed") markDelayedTrackpadSwipeReady(event, mapping);
        else commitTrackpadSwipeDrag(event, mapping);
        return true;
      }
      // Far enough but too slanted: the gesture is given up at once instead of waiting for the
      // ratio to improve, and the wheel gets this event.
      if (h >= minimumHorizontalCommitDelta) {
        rejectTrackpadSwipeToDrag(event, "horizontal-dominance-threshold-not-met", true, mapping, dominance);
        resetTrackpadSwipeDragState("horizontal-dominance-threshold-not-met");
        return false;
      }
      recordTrackpadSwipeDiagnostic("evaluationStarted", "waiting-for-horizontal-threshold", &event, mapping,
                                    {{"minimumHorizontalCommitDelta", two(minimumHorizontalCommitDelta)},
                                     {"horizontalDominates", flag(h >= t)},
                                     {"absHorizontal", two(h)},
                                     {"absVertical", two(v)}},
                                    "info");
      // Undecided events are used up, so the phone does not scroll during travel that may still
      // turn into a drag.
      return true;
    // The swipe already qualifies but nothing has been sent to the phone. Further events only
    // update the sums, and the sign they have at the end decides the direction.
    case Phase::delayedReady: {
      if (h >= t) {
        const double accumulated = trackpadSwipeDragAccumulatedHorizontalDelta_;
        // This end point is only reported, not sent. A sum back at zero has no direction, so the
        // point under the cursor stands in.
        const QPointF end = accumulated != 0 && std::isfinite(accumulated)
                                ? trackpadSwipeAnchorPoints(accumulated >= 0 ? TrackpadSwipeDragDirection::right
                                                                             : TrackpadSwipeDragDirection::left)
                                      .end
                                : mapping.phonePoint;
        recordTrackpadSwipeDiagnostic("delayedGestureReady", "waiting-for-phase-ended", &event, mapping,
                                      trackpadSwipeTargetDetails(end), "info");
        return true;
      }
      // Travel has become too slanted for the ratio while still being at least as wide as it is
      // high. The gesture is dropped without a drag, and this event is kept from the wheel as
      // well.
      rejectTrackpadSwipeToDrag(event, "delayed-horizontal-dominance-lost", false, mapping, dominance);
      resetTrackpadSwipeDragState("delayed-horizontal-dominance-lost");
      return true;
    }
    // Once dragging, the 1.4 ratio no longer applies; only the earlier test that vertical travel
    // must not exceed horizontal can stop the drag from here.
    case Phase::dragging: moveTrackpadSwipeDrag(event, mapping); return true;
    case Phase::idle: break;
  }
  // The handler opens an evaluation whenever it finds the idle phase, so this is a fallback that
  // leaves the event to the wheel.
  rejectTrackpadSwipeToDrag(event, "unexpected-idle-after-evaluation", true, mapping, {});
  return false;
}

// Each event without a phase replaces the timer, so the gap is measured from the latest event and
// not from the start of the gesture.
void TrackpadSwipeToDrag::scheduleTrackpadSwipeQuietGapEnd() {
  if (trackpadSwipeQuietGapItem_) trackpadSwipeQuietGapItem_->cancel();
  // The timer remembers which gesture armed it. If another has started by the time it fires, the
  // numbers differ and the newer gesture is left alone.
  const int gesture = trackpadSwipeDragGestureID_;
  trackpadSwipeQuietGapItem_ = in_.services.after(quietGap, [this, gesture] {
    // The running item is dropped first, so the reset at the end of the gesture finds no timer to
    // cancel.
    trackpadSwipeQuietGapItem_.reset();
    if (gesture != trackpadSwipeDragGestureID_ || !isTrackpadSwipeGestureActive()) return;
    // A pause counts as a normal end, not a cancel: delayed mode plays its drag now, and live mode
    // releases the button and moves the pointer to the middle. There is no event to pass on, hence
    // the null.
    if (trackpadSwipeToDragMode_ == "delayed")
      finishDelayedTrackpadSwipeDrag(nullptr, std::nullopt, "quiet-gap-ended", false);
    else finishTrackpadSwipeDrag(nullptr, std::nullopt, "quiet-gap-ended", false);
  });
}

// Opens a gesture with empty sums and a new number, which also disarms any older timer callback.
// It clears the button flag without sending a release, so a held drag must be finished before this
// is called.
void TrackpadSwipeToDrag::startTrackpadSwipeEvaluation(const DesktopInputEvent& event, const Mapping& mapping,
                                                       const std::string& reason) {
  ++trackpadSwipeDragGestureID_;
  trackpadSwipeDragPhase_ = Phase::evaluating;
  // The point under the cursor is a provisional start; it is replaced by an anchor as soon as the
  // swipe qualifies.
  trackpadSwipeDragStartPhonePoint_ = trackpadSwipeDragLatestPhonePoint_ = mapping.phonePoint;
  trackpadSwipeDragAccumulatedHorizontalDelta_ = trackpadSwipeDragAccumulatedVerticalDelta_ = 0;
  trackpadSwipeDragEventCount_ = trackpadSwipeDragMoveCount_ = 0;
  trackpadSwipeDragSyntheticButtonDown_ = false;
  in_.services.log(F("[TrackpadSwipeDrag] evaluation started gesture=%d reason=%@ start=%@ phase=%@",
                     trackpadSwipeDragGestureID_, reason, point(mapping.phonePoint),
                     trackpadEventPhaseDescription(event.phase)));
  recordTrackpadSwipeDiagnostic("evaluationStarted", reason, &event, mapping,
                                {{"minimumHorizontalCommitDelta", two(minimumHorizontalCommitDelta)},
                                 {"horizontalDominanceRatio", two(horizontalDominanceRatio)},
                                 {"dragScale", two(dragScale)},
                                 {"directionMultiplier", two(directionMultiplier)}},
                                "info");
}

// Gives the fixed start and end of a drag, mirrored around the middle of the surface. On a surface
// of 1000 by 2000 a right swipe runs from (140,1000) to (860,1000) with its neutral point at
// (500,1000); a left swipe exchanges the two ends.
TrackpadSwipeToDrag::TrackpadSwipeAnchors TrackpadSwipeToDrag::trackpadSwipeAnchorPoints(
    TrackpadSwipeDragDirection direction) {
  const double w = in_.surface.pointerSurfaceSize().width(), h = in_.surface.pointerSurfaceSize().height();
  // Without a usable size there is nothing to measure from, so all three points become the clamped
  // pointer position. A drag built from them has no length.
  if (!(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0)) {
    const QPointF fallback = in_.surface.clampPhonePointToSurface(in_.surface.virtualPointerPoint());
    in_.services.log(std::string("[TrackpadSwipeDrag] anchor fallback direction=") +
                     (direction == TrackpadSwipeDragDirection::left ? "left" : "right") +
                     " invalidSurface=" + InputSurfaceDiagnostics::pairString(w, h) + " fallback=" + point(fallback));
    return {fallback, fallback, fallback};
  }
  const QPointF c(0.5 * w, 0.5 * h);
  // Half the span lies on each side of the middle: 0.72 * 1000 * 0.5 is 360.
  const double s = maximumSyntheticDragFractionOfSurface * w * 0.5;
  const QPointF left = in_.surface.clampPhonePointToSurface({c.x() - s, c.y()}),
                right = in_.surface.clampPhonePointToSurface({c.x() + s, c.y()});
  const QPointF neutral = in_.surface.clampPhonePointToSurface(c);
  return direction == TrackpadSwipeDragDirection::right ? TrackpadSwipeAnchors{left, right, neutral}
                                                        : TrackpadSwipeAnchors{right, left, neutral};
}

// Computes the live target afresh from the start point and the whole sum, so rounding or a skipped
// move cannot build up an error. Only the horizontal position changes: from a start at 140, a sum
// of 30 gives 170.
std::optional<QPointF> TrackpadSwipeToDrag::trackpadSwipeTargetPoint() const {
  // Without a start there is no base for the offset; the callers then choose their own fallback
  // point.
  if (!trackpadSwipeDragStartPhonePoint_) return std::nullopt;
  const QPointF start = *trackpadSwipeDragStartPhonePoint_;
  const double w = in_.surface.pointerSurfaceSize().width(), h = in_.surface.pointerSurfaceSize().height();
  // An unusable width gives no limit for the offset, so the target stays on the clamped start.
  if (!(std::isfinite(w) && w > 0 && std::isfinite(h))) return in_.surface.clampPhonePointToSurface(start);
  const double limit = maximumSyntheticDragFractionOfSurface * w;
  // The sum itself is not limited, only the offset. With a limit of 720, a sum of 900 holds the
  // target at 720, and swiping back moves it only after the sum has fallen below 720.
  const double offset =
      std::clamp(trackpadSwipeDragAccumulatedHorizontalDelta_ * dragScale * directionMultiplier, -limit, limit);
  return in_.surface.clampPhonePointToSurface({start.x() + offset, start.y()});
}

// Both directions share the same middle, so the sign of the sum does not alter the result. With an
// unusable size the result is the clamped pointer position.
QPointF TrackpadSwipeToDrag::trackpadSwipeNeutralPoint() {
  const double accumulated = trackpadSwipeDragAccumulatedHorizontalDelta_;
  if (std::isfinite(accumulated) && accumulated != 0)
    return trackpadSwipeAnchorPoints(accumulated >= 0 ? TrackpadSwipeDragDirection::right
                                                      : TrackpadSwipeDragDirection::left)
        .neutral;
  const double w = in_.surface.pointerSurfaceSize().width(), h = in_.surface.pointerSurfaceSize().height();
  if (std::isfinite(w) && w > 0 && std::isfinite(h) && h > 0)
    return in_.surface.clampPhonePointToSurface({0.5 * w, 0.5 * h});
  return in_.surface.clampPhonePointToSurface(in_.surface.virtualPointerPoint());
}

// Builds the values recorded with a target. The anchors are derived again from the current sum, so
// this must run before a reset clears it, or the direction is recorded as "nil".
TrackpadSwipeToDrag::Details TrackpadSwipeToDrag::trackpadSwipeTargetDetails(QPointF target) {
  const double accumulated = trackpadSwipeDragAccumulatedHorizontalDelta_;
  Details details{{"mode", trackpadSwipeToDragMode_},
                  {"targetPhonePoint", point(target)},
                  {"scaledHorizontalDelta", two(accumulated)},
                  {"maximumSyntheticDragFractionOfSurface", two(maximumSyntheticDragFractionOfSurface)},
                  {"dragScale", two(dragScale)},
                  {"directionMultiplier", two(directionMultiplier)}};
  if (std::isfinite(accumulated) && accumulated != 0) {
    const bool right = accumulated >= 0;
    const auto anchors =
        trackpadSwipeAnchorPoints(right ? TrackpadSwipeDragDirection::right : TrackpadSwipeDragDirection::left);
    details["resolvedDirection"] = right ? "right" : "left";
    details["anchorStartPoint"] = point(anchors.start);
    details["anchorEndPoint"] = point(anchors.end);
    details["neutralPoint"] = point(anchors.neutral);
  } else {
    details["resolvedDirection"] = "nil";
    details["neutralPoint"] = point(trackpadSwipeNeutralPoint());
  }
  return details;
}

// Turns an evaluated swipe into a live drag: press at the anchor, then the first move. Starting at
// the anchor instead of under the cursor leaves room for the full travel, wherever the cursor
// happens to be.
void TrackpadSwipeToDrag::commitTrackpadSwipeDrag(const DesktopInputEvent& event, const Mapping& mapping) {
  const double accumulated = trackpadSwipeDragAccumulatedHorizontalDelta_;
  // The 24-unit threshold already rules out a zero sum here; an infinite one would pass that
  // threshold and is stopped by this test.
  if (accumulated == 0 || !std::isfinite(accumulated)) {
    rejectTrackpadSwipeToDrag(event, "missing-direction-on-live-commit", true, mapping, {});
    return;
  }
  const bool right = accumulated >= 0;
  const auto anchors =
      trackpadSwipeAnchorPoints(right ? TrackpadSwipeDragDirection::right : TrackpadSwipeDragDirection::left);
  // The start must become the anchor before the target is computed, because the offset is added to
  // it. A right swipe committed at 30 on a surface 1000 wide presses at 140 and first moves to
  // 170.
  trackpadSwipeDragStartPhonePoint_ = trackpadSwipeDragLatestPhonePoint_ = anchors.start;
  const QPointF target = trackpadSwipeTargetPoint().value_or(mapping.phonePoint);
  in_.services.log(
      F("[TrackpadSwipeDrag] committed gesture=%d mode=%@ direction=%@ accumulated=(%@,%@) anchorStart=%@ target=%@ "
        "anchorEnd=%@ rotation=%d",
        trackpadSwipeDragGestureID_, trackpadSwipeToDragMode_, right ? "right" : "left", decimal(accumulated),
        decimal(trackpadSwipeDragAccumulatedVerticalDelta_), point(anchors.start), point(target), point(anchors.end),
        in_.surface.rotationDegrees()));
  const Details details = trackpadSwipeTargetDetails(target);
  recordTrackpadSwipeDiagnostic("gestureCommitted", "live-horizontal-threshold-met", &event, mapping, details, "info");
  // The press goes out at the start anchor before any move, as the phone needs the button down
  // there for the motion to be a drag. Flag and phase follow at once, so the next record shows the
  // drag as running.
  pointer_.beginPointerInteraction(anchors.start);
  trackpadSwipeDragSyntheticButtonDown_ = true;
  trackpadSwipeDragPhase_ = Phase::dragging;
  recordTrackpadSwipeDiagnostic("dragStarted", "synthetic-button-down", &event, mapping, details, "info");
  // Noted before the move is sent, so that whatever finishes the gesture afterwards releases the
  // button at the newest target.
  trackpadSwipeDragLatestPhonePoint_ = target;
  ++trackpadSwipeDragMoveCount_;
  pointer_.dragPointer(target);
  recordTrackpadSwipeDiagnostic("dragMoved", "commit-initial-move", &event, mapping, details, "info");
}

// Needs the button already down, which the dragging phase implies. It sends no press of its own
// and steers by the summed travel; the event's own deltas are used only for the log line.
void TrackpadSwipeToDrag::moveTrackpadSwipeDrag(const DesktopInputEvent& event, const Mapping& mapping) {
  const QPointF target = trackpadSwipeTargetPoint().value_or(mapping.phonePoint);
  trackpadSwipeDragLatestPhonePoint_ = target;
  ++trackpadSwipeDragMoveCount_;
  in_.services.log(F("[TrackpadSwipeDrag] move gesture=%d move=%d rawDelta=(%@,%@) accumulated=(%@,%@) target=%@",
                     trackpadSwipeDragGestureID_, trackpadSwipeDragMoveCount_, decimal(event.scrollingDeltaX),
                     decimal(event.scrollingDeltaY), decimal(trackpadSwipeDragAccumulatedHorizontalDelta_),
                     decimal(trackpadSwipeDragAccumulatedVerticalDelta_), point(target)));
  pointer_.dragPointer(target);
  recordTrackpadSwipeDiagnostic("dragMoved", "phase-changed", &event, mapping, trackpadSwipeTargetDetails(target),
                                "info");
}

// Ends a gesture in any phase: releases the button if it is down, records the end and resets. The
// event and mapping may be absent, as when a setting changes or the quiet gap runs out.
void TrackpadSwipeToDrag::finishTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping,
                                                  const std::string& reason, bool cancelled) {
  QPointF target = in_.surface.virtualPointerPoint();
  // The latest target comes first because it is where the drag last went; releasing anywhere else
  // would stretch the drag by one more jump. The other sources serve only when no such point is
  // kept.
  if (trackpadSwipeDragLatestPhonePoint_) target = *trackpadSwipeDragLatestPhonePoint_;
  else if (auto live = trackpadSwipeTargetPoint()) target = *live;
  else if (mapping) target = mapping->phonePoint;
  else if (trackpadSwipeDragStartPhonePoint_) target = *trackpadSwipeDragStartPhonePoint_;
  // Remembered here because the flag is cleared right after the release, while the record and the
  // move to the middle still need to know whether a button was down.
  const bool wasDown = trackpadSwipeDragSyntheticButtonDown_;
  in_.services.log(F("[TrackpadSwipeDrag] %@ gesture=%d reason=%@ phase=%@ buttonDown=%@ target=%@ moves=%d",
                     cancelled ? "cancel" : "end", trackpadSwipeDragGestureID_, reason,
                     TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_), wasDown, point(target),
                     trackpadSwipeDragMoveCount_));
  // A gesture that was still being evaluated, or was waiting in delayed mode, has pressed nothing,
  // so no release is sent for it.
  if (wasDown) {
    pointer_.endPointerInteraction(target, false);
    trackpadSwipeDragSyntheticButtonDown_ = false;
  }
  Details details = trackpadSwipeTargetDetails(target);
  details["buttonUpSent"] = flag(wasDown);
  details["moveCount"] = std::to_string(trackpadSwipeDragMoveCount_);
  recordTrackpadSwipeDiagnostic(cancelled ? "dragCancelled" : "dragEnded", reason, event, mapping, details, "info");
  // Only a drag that really ran and ended normally moves the pointer to the middle; a cancelled
  // one leaves it where it was released. This happens before the reset, so its record still
  // carries the gesture's sums and counts.
  if (wasDown && !cancelled) moveTrackpadSwipePointerToNeutral(reason);
  resetTrackpadSwipeDragState(reason);
}

// Arms a delayed drag without sending anything to the phone. The stored start is the anchor for
// the present direction and is chosen again when the drag is played.
void TrackpadSwipeToDrag::markDelayedTrackpadSwipeReady(const DesktopInputEvent& event, const Mapping& mapping) {
  const double accumulated = trackpadSwipeDragAccumulatedHorizontalDelta_;
  // Without a usable direction the gesture is dropped entirely, so a later event has to begin a
  // new evaluation.
  if (accumulated == 0 || !std::isfinite(accumulated)) {
    rejectTrackpadSwipeToDrag(event, "missing-direction-on-delayed-ready", false, mapping, {});
    resetTrackpadSwipeDragState("missing-direction-on-delayed-ready");
    return;
  }
  const bool right = accumulated >= 0;
  const auto anchors =
      trackpadSwipeAnchorPoints(right ? TrackpadSwipeDragDirection::right : TrackpadSwipeDragDirection::left);
  trackpadSwipeDragPhase_ = Phase::delayedReady;
  trackpadSwipeDragStartPhonePoint_ = trackpadSwipeDragLatestPhonePoint_ = anchors.start;
  in_.services.log(
      F("[TrackpadSwipeDrag] delayed ready gesture=%d direction=%@ accumulated=(%@,%@) anchorStart=%@ anchorEnd=%@",
        trackpadSwipeDragGestureID_, right ? "right" : "left", decimal(accumulated),
        decimal(trackpadSwipeDragAccumulatedVerticalDelta_), point(anchors.start), point(anchors.end)));
  recordTrackpadSwipeDiagnostic("delayedGestureReady", "horizontal-threshold-met", &event, mapping,
                                trackpadSwipeTargetDetails(anchors.end), "info");
}

// Decides what a delayed swipe comes to when it stops: cancelled, too short, too slanted, without
// direction, or played. The limits are tested again because the end can come while the swipe is
// still being evaluated; a sum of 18 ends here as short of 24.
void TrackpadSwipeToDrag::finishDelayedTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping,
                                                         const std::string& reason, bool cancelled) {
  const double horizontal = trackpadSwipeDragAccumulatedHorizontalDelta_;
  const double h = std::abs(horizontal), v = std::abs(trackpadSwipeDragAccumulatedVerticalDelta_);
  const double t = horizontalDominanceRatio * v;
  const std::string accumulated =
      "(" + decimal(horizontal) + "," + decimal(trackpadSwipeDragAccumulatedVerticalDelta_) + ")";
  const int gesture = trackpadSwipeDragGestureID_;
  // A cancelled swipe plays nothing. No button was pressed while it waited, so recording and
  // resetting are enough.
  if (cancelled) {
    in_.services.log(
        F("[TrackpadSwipeDrag] delayed cancelled gesture=%d reason=%@ accumulated=%@", gesture, reason, accumulated));
    recordTrackpadSwipeDiagnostic("dragCancelled", "delayed-" + reason, event, mapping,
                                  {{"absHorizontal", two(h)},
                                   {"absVertical", two(v)},
                                   {"hasCommitDistance", flag(h >= minimumHorizontalCommitDelta)},
                                   {"horizontalDominates", flag(h >= t)}},
                                  "info");
    resetTrackpadSwipeDragState("delayed-" + reason);
    return;
  }
  // Shared ending for a swipe that does not qualify: log, record, then reset. The log text may
  // carry measured numbers, while the record's reason is a fixed word that also names the reset.
  // The wheel fallback is false because no scroll is handed on at this point.
  auto rejected = [&](const std::string& logReason, const std::string& recordReason, Details details,
                      const std::string& severity) {
    in_.services.log(F("[TrackpadSwipeDrag] delayed rejected gesture=%d reason=%@", gesture, logReason));
    details["fallbackWheel"] = "false";
    recordTrackpadSwipeDiagnostic("guardRejected", recordReason, event, mapping, details, severity);
    resetTrackpadSwipeDragState(recordReason);
  };
  // Measured on the sum, not on the path: a swipe of 60 to the right and 50 back has a sum of 10
  // and is refused.
  if (h < minimumHorizontalCommitDelta)
    return rejected(F("ended-before-threshold absHorizontal=%@ absVertical=%@", decimal(h), decimal(v)),
                    "delayed-ended-before-threshold",
                    {{"minimumHorizontalCommitDelta", two(minimumHorizontalCommitDelta)},
                     {"absHorizontal", two(h)},
                     {"absVertical", two(v)}},
                    "info");
  if (h < t)
    return rejected(F("dominance-not-met absHorizontal=%@ absVertical=%@", decimal(h), decimal(v)),
                    "delayed-horizontal-dominance-threshold-not-met",
                    {{"horizontalDominanceRatio", two(horizontalDominanceRatio)},
                     {"absHorizontal", two(h)},
                     {"absVertical", two(v)}},
                    "info");
  // Zero has already failed the minimum distance, so an infinite sum is the case left to refuse
  // here.
  if (std::isinf(h))
    return rejected("missing-direction accumulated=" + accumulated, "delayed-missing-direction", {}, "warning");
  // The sign at the end picks the direction. A level swipe that went 60 to the right and then back
  // to -30 is played to the left, even though it was armed for the right.
  playDelayedTrackpadSwipeDrag(event, mapping, horizontal >= 0, accumulated);
}

// The whole drag in one pass, back to back.
void TrackpadSwipeToDrag::playDelayedTrackpadSwipeDrag(const DesktopInputEvent* event, const OptionalMapping& mapping,
                                                       bool right, const std::string& accumulated) {
  // Sends press, one move and release in the same call, so no other scroll event is handled while
  // the button is down. The length is fixed: on a surface 1000 wide, sums of 24 and 500 both drag
  // 720.
  const int gesture = trackpadSwipeDragGestureID_;
  const auto anchors =
      trackpadSwipeAnchorPoints(right ? TrackpadSwipeDragDirection::right : TrackpadSwipeDragDirection::left);
  // The phase is set to dragging for the records made below; the reset at the end puts it back to
  // idle.
  trackpadSwipeDragPhase_ = Phase::dragging;
  // Chosen anew from the final direction, which may differ from the one that armed the swipe.
  trackpadSwipeDragStartPhonePoint_ = trackpadSwipeDragLatestPhonePoint_ = anchors.start;
  in_.services.log(F("[TrackpadSwipeDrag] delayed committed gesture=%d direction=%@ start=%@ end=%@ accumulated=%@",
                     gesture, right ? "right" : "left", point(anchors.start), point(anchors.end), accumulated));
  const Details details = trackpadSwipeTargetDetails(anchors.end);
  recordTrackpadSwipeDiagnostic("gestureCommitted", "delayed-phase-ended", event, mapping, details, "info");
  pointer_.beginPointerInteraction(anchors.start);
  // Raised right after the press and lowered right after the release, so each record between them
  // reports the button as it stands.
  trackpadSwipeDragSyntheticButtonDown_ = true;
  recordTrackpadSwipeDiagnostic("dragStarted", "delayed-synthetic-button-down", event, mapping, details, "info");
  ++trackpadSwipeDragMoveCount_;
  trackpadSwipeDragLatestPhonePoint_ = anchors.end;
  // A single move covers the whole distance from anchor to anchor; there are no points in between.
  pointer_.dragPointer(anchors.end);
  recordTrackpadSwipeDiagnostic("dragMoved", "delayed-anchor-to-anchor", event, mapping, details, "info");
  pointer_.endPointerInteraction(anchors.end, false);
  trackpadSwipeDragSyntheticButtonDown_ = false;
  // The shared details stay unchanged, so the release and move count are added to a copy used only
  // for the closing record.
  Details ended = details;
  ended["buttonUpSent"] = "true";
  ended["moveCount"] = std::to_string(trackpadSwipeDragMoveCount_);
  recordTrackpadSwipeDiagnostic("dragEnded", "delayed-anchor-to-anchor", event, mapping, ended, "info");
  moveTrackpadSwipePointerToNeutral("delayed-anchor-to-anchor");
  // Comes last because the records above read the sums and counts that it clears. It also cancels
  // a quiet-gap timer that is still waiting.
  resetTrackpadSwipeDragState("delayed-anchor-to-anchor");
}

// Both callers release the button first, so this move only repositions the pointer and does not
// extend the drag.
void TrackpadSwipeToDrag::moveTrackpadSwipePointerToNeutral(const std::string& reason) {
  const QPointF p = trackpadSwipeNeutralPoint();
  in_.services.log("[TrackpadSwipeDrag] neutralize reason=" + reason + " point=" + point(p) +
                   " mode=" + trackpadSwipeToDragMode_);
  recordTrackpadSwipeDiagnostic("pointerNeutralized", reason, nullptr, std::nullopt, {{"neutralPoint", point(p)}},
                                "info");
  pointer_.movePointer(p, "trackpad-swipe-neutral:" + reason, 0, HIDPointerOperations::PointerMoveOrigin::predicted);
}

// Only reports a refusal; phase, sums and button stay as they are. A caller that wants the gesture
// gone must reset or finish it itself, and must return the matching answer, since the wheel flag
// here is merely recorded.
void TrackpadSwipeToDrag::rejectTrackpadSwipeToDrag(const DesktopInputEvent& event, const std::string& reason,
                                                    bool fallbackWheel, const OptionalMapping& mapping,
                                                    const Details& details) {
  in_.services.log("[TrackpadSwipeDrag] rejected reason=" + reason + " fallbackWheel=" + flag(fallbackWheel) +
                   " enabled=" + flag(trackpadSwipeToDragEnabled_) + " mode=" + trackpadSwipeToDragMode_ +
                   " phase=" + TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_) + " precise=" +
                   flag(event.hasPreciseScrollingDeltas) + " phase=" + trackpadEventPhaseDescription(event.phase) +
                   " momentum=" + trackpadEventPhaseDescription(event.momentumPhase) + " rawDelta=(" +
                   decimal(event.scrollingDeltaX) + "," + decimal(event.scrollingDeltaY) + ")");
  Details flagged = details;
  flagged["fallbackWheel"] = flag(fallbackWheel);
  // A refusal that hands the event to the wheel is ordinary and recorded as "info", with a second
  // record for the fallback itself. One without a fallback is a "warning".
  recordTrackpadSwipeDiagnostic("guardRejected", reason, &event, mapping, flagged, fallbackWheel ? "info" : "warning");
  if (fallbackWheel) recordTrackpadSwipeDiagnostic("fallbackWheel", reason, &event, mapping, details, "info");
}

// Forgets the gesture but sends no release, so a held button must be let go before this runs. The
// setting, the mode and the gesture number survive; the number must, because timer callbacks are
// matched against it.
void TrackpadSwipeToDrag::resetTrackpadSwipeDragState(const std::string& reason) {
  // Logged before the fields are cleared, as the line reports the phase and button being given up.
  // An idle reset is silent.
  if (isTrackpadSwipeGestureActive())
    in_.services.log("[TrackpadSwipeDrag] reset reason=" + reason +
                     " previousPhase=" + TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_) +
                     " syntheticButtonDown=" + flag(trackpadSwipeDragSyntheticButtonDown_));
  trackpadSwipeDragPhase_ = Phase::idle;
  trackpadSwipeDragStartPhonePoint_.reset();
  trackpadSwipeDragLatestPhonePoint_.reset();
  trackpadSwipeDragAccumulatedHorizontalDelta_ = trackpadSwipeDragAccumulatedVerticalDelta_ = 0;
  trackpadSwipeDragEventCount_ = trackpadSwipeDragMoveCount_ = 0;
  trackpadSwipeDragSyntheticButtonDown_ = false;
  // The member is emptied before the timer is cancelled, so no cancelled item stays behind for the
  // next gesture to find.
  if (auto item = std::exchange(trackpadSwipeQuietGapItem_, nullptr)) item->cancel();
}

// Writes one event-log record from the current state, the source event and mapping if there are
// any, and the caller's details. State is read at the moment of the call, so moving a call across
// a state change alters what it reports.
void TrackpadSwipeToDrag::recordTrackpadSwipeDiagnostic(const std::string& event, const std::string& reason,
                                                        const DesktopInputEvent* sourceEvent,
                                                        const OptionalMapping& mapping, const Details& details,
                                                        const std::string& severity) {
  auto optionalPoint = [](const std::optional<QPointF>& p) { return p ? point(*p) : std::string("nil"); };
  Details all{
      {"enabled", flag(trackpadSwipeToDragEnabled_)},
      {"mode", trackpadSwipeToDragMode_},
      {"phase", TrackpadSwipeToDrag::phaseName(trackpadSwipeDragPhase_)},
      {"gestureID", std::to_string(trackpadSwipeDragGestureID_)},
      {"eventCount", std::to_string(trackpadSwipeDragEventCount_)},
      {"moveCount", std::to_string(trackpadSwipeDragMoveCount_)},
      {"syntheticButtonDown", flag(trackpadSwipeDragSyntheticButtonDown_)},
      {"accumulatedX", two(trackpadSwipeDragAccumulatedHorizontalDelta_)},
      {"accumulatedY", two(trackpadSwipeDragAccumulatedVerticalDelta_)},
      {"inputGateEnabled", flag(in_.gate.enabled())},
      {"inputGateReason", in_.gate.reason()},
      {"interruptConnected", flag(pointer_.interruptConnected())},
      {"mousePassthroughEnabled", flag(passthrough_.enabled())},
      {"targetWindow", in_.surface.inputWindow() ? std::to_string(*in_.surface.inputWindow()) : "nil"},
      {"targetWindowKey", in_.surface.inputWindow() ? flag(in_.surface.isInputWindowKey()) : "nil"},
      {"inputSurfaceFrame",
       in_.surface.frameInWindow() ? InputSurfaceDiagnostics::rectString(*in_.surface.frameInWindow()) : "nil"},
      {"phoneSurfaceSize", InputSurfaceDiagnostics::pairString(in_.surface.pointerSurfaceSize().width(),
                                                               in_.surface.pointerSurfaceSize().height())},
      {"displayRotation", std::to_string(in_.surface.rotationDegrees())},
      {"startPhonePoint", optionalPoint(trackpadSwipeDragStartPhonePoint_)},
      {"latestPhonePoint", optionalPoint(trackpadSwipeDragLatestPhonePoint_)},
  };
  // Timer and setting changes have no source event; their records then lack these keys instead of
  // holding empty values.
  if (sourceEvent) {
    all["eventType"] = std::to_string(sourceEvent->type);
    all["eventWindow"] = sourceEvent->window ? std::to_string(*sourceEvent->window) : "nil";
    all["eventPhase"] = trackpadEventPhaseDescription(sourceEvent->phase);
    all["momentumPhase"] = trackpadEventPhaseDescription(sourceEvent->momentumPhase);
    all["hasPreciseDeltas"] = flag(sourceEvent->hasPreciseScrollingDeltas);
    all["rawDeltaX"] = two(sourceEvent->scrollingDeltaX);
    all["rawDeltaY"] = two(sourceEvent->scrollingDeltaY);
    all["eventLocationInWindow"] = InputSurfaceDiagnostics::pairString(sourceEvent->locationX, sourceEvent->locationY);
  }
  if (mapping) {
    all["mappedEventLocation"] = point(mapping->eventLocationInWindow);
    all["mappedLocalPoint"] = point(mapping->localPoint);
    all["mappedPhonePoint"] = point(mapping->phonePoint);
    all["mappedSurfaceFrame"] = InputSurfaceDiagnostics::rectString(mapping->surfaceFrameInWindow);
    all["mappedWasClamped"] = flag(mapping->wasClampedToSurface);
  }
  // Merged last so that a caller's value wins over the general one under the same key, as with the
  // move count given at the end of a drag.
  for (const auto& [key, value] : details) all[key] = value;
  FrameDropDiagnostics::shared().recordLifecycle("easyTrackpadGesture", event, reason, std::move(all), severity);
}

// The phase is a set of bits, so several names can apply: began together with changed reads
// "began|changed". Zero reads "none".
std::string TrackpadSwipeToDrag::trackpadEventPhaseDescription(std::uint32_t phase) {
  if (phase == 0) return "none";
  // The table's order is the order of the names in the text, whatever the numeric values of the
  // bits.
  static constexpr std::pair<std::uint32_t, const char*> names[] = {
      {DesktopInputEvent::phaseMayBegin, "mayBegin"},     {DesktopInputEvent::phaseBegan, "began"},
      {DesktopInputEvent::phaseStationary, "stationary"}, {DesktopInputEvent::phaseChanged, "changed"},
      {DesktopInputEvent::phaseEnded, "ended"},           {DesktopInputEvent::phaseCancelled, "cancelled"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (phase & bit) out += (out.empty() ? "" : "|") + std::string(name);
  // The number is shown only when no known bit is set; an unknown bit beside a known one is left
  // out of the text.
  return out.empty() ? F("unknown(%u)", phase) : out;
}

}  // namespace velmora
