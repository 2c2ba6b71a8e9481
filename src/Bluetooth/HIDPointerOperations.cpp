/*
 * Turns pointer moves, taps, drags and scrolls into mouse reports for a phone. Under absolute
 * transport a report carries a phone point and the button state together; under relative transport
 * a move becomes a delta from the tracked virtual pointer, and button changes go out as reports
 * without motion. An absolute tap is spread over time: arming places the pointer and schedules the
 * press, confirming sends a press still outstanding and schedules the release. Both timers carry
 * the sequence number current when they were set, and arming, confirming, starting a drag or
 * clearing the state raises it, so an outdated timer only logs. A drag takes over a press already
 * sent or sends its own, and finishing it lifts the button.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/HIDPointerReportWriter.h"
#include "Bluetooth/PointerTransportMode.h"
#include "Bluetooth/RelativePointerMotion.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

using namespace hidlog;

// Used for log text only; a value other than predicted reads as authoritativeActual.
const char* HIDPointerOperations::pointerMoveOriginName(PointerMoveOrigin origin) {
  return origin == PointerMoveOrigin::predicted ? "predicted" : "authoritativeActual";
}

// Under absolute transport the clamped target is sent as it is. Under relative transport the move
// is the distance from a chosen source to the target, converted to report units by dividing by the
// transport scale, after which the virtual pointer is set to the target.
void HIDPointerOperations::movePointer(QPointF requested, const std::string& reason, std::uint8_t buttons,
                                       PointerMoveOrigin origin) {
  // Checked before any state changes, so the virtual pointer does not advance for a move that was
  // not sent.
  if (!pointerReports_.interruptConnected()) {
    in_.services.log(BluetoothLogCategory::pointer, "[Pointer] move ignored, interrupt channel not connected");
    return;
  }
  // Clamping comes first, so the delta, the log and the new virtual pointer all use the same point
  // on the surface.
  const QPointF target = in_.surface.clampPhonePointToSurface(requested);
  if (transportMode_.isAbsolutePointerTransport()) {
    in_.services.log("[PointerABS] move reason=" + reason + " origin=" + pointerMoveOriginName(origin) +
                     " toTopLeft=" + point(target) + " buttons=" + std::to_string(buttons));
    pointerReports_.sendAbsolutePointerReport(target, buttons, reason);
    return;
  }
  // An authoritative move starts from the last calibrated actual point when there is one, which
  // corrects a virtual pointer that has drifted from it. That point is clamped like the target.
  // Predicted moves, and authoritative ones without a calibration, start from the virtual pointer.
  const QPointF source = origin == PointerMoveOrigin::authoritativeActual && transportMode_.lastCalibrationActualPoint()
                             ? in_.surface.clampPhonePointToSurface(*transportMode_.lastCalibrationActualPoint())
                             : in_.surface.virtualPointerPoint();
  const QPointF logical = target - source;
  const double sx = transportMode_.scaleX(), sy = transportMode_.scaleY();
  // The scale is a divisor, so zero, near-zero, infinite and NaN values are refused. The test uses
  // the magnitude, so a negative scale passes and reverses the axis.
  auto usableScale = [](double s) { return std::isfinite(s) && std::abs(s) > std::numeric_limits<double>::epsilon(); };
  const std::string scales = "scale=(" + shortestDecimalText(sx) + "," + shortestDecimalText(sy) + ")";
  if (!usableScale(sx) || !usableScale(sy) || !isFinite(logical)) {
    in_.services.log(BluetoothLogCategory::pointer, "[Pointer] move dropped reason=" + reason +
                                                        " branch=non-finite-delta-or-scale source=" + point(source) +
                                                        " target=" + point(target) + " " + scales);
    return;
  }
  // Phone distance becomes report units: from (100,200) to (130,180) the logical delta is
  // (30,-20), and with a scale of (1.5,2) the report is (20,-10).
  const QPointF report(logical.x() / sx, logical.y() / sy);
  // Dividing a finite delta by a very small scale can still overflow to infinity, so the quotient
  // gets its own check.
  if (!isFinite(report)) {
    in_.services.log(BluetoothLogCategory::pointer,
                     "[Pointer] move dropped reason=" + reason + " branch=non-finite-report-delta reportDelta=(" +
                         shortestDecimalText(report.x()) + "," + shortestDecimalText(report.y()) + ") " + scales);
    return;
  }
  in_.surface.setLastPointerReportDelta(report);
  // Logged before the virtual pointer is updated, because predictedBefore must show where it stood
  // before this move.
  in_.services.log(BluetoothLogCategory::pointer,
                   "[Pointer] move reason=" + reason + " origin=" + pointerMoveOriginName(origin) +
                       " from=" + point(source) + " predictedBefore=" + point(in_.surface.virtualPointerPoint()) +
                       " lastActual=" + point(transportMode_.lastCalibrationActualPoint(), "n/a") +
                       " to=" + point(target) + " logicalDelta=" + point(logical) + " reportDelta=" + point(report) +
                       F(" scale=(%.3f,%.3f) buttons=%d", sx, sy, buttons));
  relativeMotion_.sendRelativePointerDelta(report.x(), report.y(), buttons);
  // The virtual pointer takes the target itself and is not rebuilt from the report, so the next
  // predicted move is measured from exactly this point.
  in_.surface.setVirtualPointerPoint(target);
}

// Under absolute transport one report both places the pointer and presses the button. Under
// relative transport the pointer first travels with the button up and the press follows without
// motion, so the travel is not seen as a drag.
void HIDPointerOperations::beginPointerInteraction(QPointF at) {
  const bool absolute = transportMode_.isAbsolutePointerTransport();
  in_.services.log(BluetoothLogCategory::pointer,
                   "[Pointer] begin at=" + point(at) + " absoluteMouseReport=" + flag(absolute));
  if (absolute) {
    isPointerButtonDown_ = isSwipeButtonDownOnPhone_ = true;
    // The time of the press is what finishArmedAbsoluteTap uses to work out how much of the
    // minimum hold remains.
    absoluteTapDownSentAt_ = in_.services.now();
    pointerReports_.sendAbsolutePointerReport(at, 1, "begin");
    return;
  }
  movePointer(at, "begin", 0, PointerMoveOrigin::predicted);
  isPointerButtonDown_ = true;
  pointerReports_.sendMouseReport(1, 0, 0, 0, 0);
}

void HIDPointerOperations::dragPointer(QPointF to) {
  // A drag needs an earlier press: without one a move with button 1 would itself press the button
  // in mid-travel.
  if (!isPointerButtonDown_) {
    in_.services.log(BluetoothLogCategory::pointer, "[Pointer] drag ignored because button is not down");
    return;
  }
  if (transportMode_.isAbsolutePointerTransport()) pointerReports_.sendAbsolutePointerReport(to, 1, "drag");
  else movePointer(to, "drag", 1, PointerMoveOrigin::predicted);
}

// Lifts the button at the given point. The click flag only reaches the log; the reports are the
// same either way.
void HIDPointerOperations::endPointerInteraction(QPointF at, bool click) {
  const bool absolute = transportMode_.isAbsolutePointerTransport();
  in_.services.log(BluetoothLogCategory::pointer, "[Pointer] end at=" + point(at) + " click=" + flag(click) +
                                                      " absoluteMouseReport=" + flag(absolute));
  if (absolute) {
    isPointerButtonDown_ = isSwipeButtonDownOnPhone_ = false;
    absoluteTapDownSentAt_.reset();
    pointerReports_.sendAbsolutePointerReport(at, 0, "end");
    return;
  }
  // The last stretch keeps the button held if it was down, so a drag reaches its end point before
  // the release. With the button up it is a plain move.
  movePointer(at, "end", isPointerButtonDown_ ? 1 : 0, PointerMoveOrigin::predicted);
  isPointerButtonDown_ = false;
  // Sent even when no button was tracked as down, so the interaction ends with a button-up report
  // in either case.
  pointerReports_.sendMouseReport(0, 0, 0, 0, 0);
}

// Converts a scroll distance into one signed wheel step. With a sensitivity of 8 the factor is 8 *
// 0.125 = 1, so a deltaY of 3.7 gives -3.7 and is sent as wheel -3.
void HIDPointerOperations::scrollPointer(double deltaY) {
  // NaN and infinity stop here, so the arithmetic below starts from a finite distance.
  if (!std::isfinite(deltaY)) {
    in_.services.log(BluetoothLogCategory::pointer,
                     "[Pointer] scroll ignored because deltaY is non-finite deltaY=" + shortestDecimalText(deltaY));
    return;
  }
  double sensitivity = defaults_.doubleForKey("scrollSensitivity");
  // Zero is replaced by 8, so a setting of 0 gives the default speed and does not switch scrolling
  // off.
  if (sensitivity == 0) sensitivity = 8;
  // The factor runs from 0.125, for a sensitivity of 1 or less including negative ones, to 2.5,
  // for 20 or more. A non-finite setting counts as 1.
  const double factor = !std::isfinite(sensitivity) ? 1
                        : sensitivity <= 1          ? 0.125
                                                    : std::min(sensitivity, 20.0) * 0.125;
  // The sign is reversed: a positive deltaY gives a negative wheel value.
  const double raw = -(factor * deltaY);
  // The value is limited before the cast, because converting a double outside the int8 range is
  // undefined. With factor 2.5 a deltaY of -60 gives 150 and is sent as 127. Fractions are cut
  // towards zero, so a raw value of 0.5 sends a wheel of 0.
  const auto wheel = static_cast<std::int8_t>(raw >= 127 ? 127 : std::trunc(std::max(raw, -128.0)));
  in_.services.log(BluetoothLogCategory::pointer,
                   "[Pointer] scroll deltaY=" + shortestDecimalText(deltaY) + " wheel=" + std::to_string(wheel));
  pointerReports_.sendMouseReport(0, 0, 0, 0, wheel);
}

void HIDPointerOperations::sendPointerButtonReport(std::uint8_t buttons,
                                                   const std::optional<PointerInputMapping>& mapping,
                                                   const std::string& reason) {
  if (transportMode_.isAbsolutePointerTransport()) {
    // An absolute report has to name a position even when only the button changes, so without a
    // mapping the virtual pointer's position is used.
    QPointF at = in_.surface.virtualPointerPoint();
    if (mapping) at = mapping->phonePoint;
    else
      in_.services.log("[PointerABS] " + reason +
                       " has no event mapping; reusing virtual pointer topLeft=" + point(at));
    pointerReports_.sendAbsolutePointerReport(at, buttons, reason);
    return;
  }
  in_.services.log(BluetoothLogCategory::pointer,
                   "[Pointer] " + reason + " using relative mouse button report buttons=" + std::to_string(buttons));
  // Zero motion changes the button where the pointer already is; the mapping plays no part under
  // relative transport.
  pointerReports_.sendMouseReport(buttons, 0, 0, 0, 0);
}

namespace {

// A move of the pointer onto the mouse's point before a tap or on a manual
// realignment: what differs between the two.
struct Alignment {
  // Names the alignment in the log lines.
  const char* label;
  const char* phase;
  // Joined directly to the trigger, hence the space at the end of each text.
  const char* note;
  const char* reasonPrefix;
  // Decides in movePointer whether the delta is measured from the virtual pointer or from the last
  // calibrated point.
  HIDPointerOperations::PointerMoveOrigin origin;
};

// Shared by both alignments. It acts only while the transport mode is enabled and otherwise logs
// that it was skipped, so callers need not check first.
void alignPointerIfNeeded(const Alignment& alignment, HIDPointerOperations& pointer,
                          const BluetoothHIDServices& services, PointerTransportMode& transportMode,
                          QPointF virtualPoint, const PointerInputMapping& mapping, const std::string& trigger) {
  if (!transportMode.enabled()) {
    services.log("[PointerSpike] " + std::string(alignment.label) + " skipped trigger=" + trigger + ": spike disabled");
    return;
  }
  services.log("[PointerSpike] " + std::string(alignment.label) + " trigger=" + trigger +
               " target=" + point(mapping.phonePoint) + " virtualBefore=" + point(virtualPoint) +
               " lastActual=" + point(transportMode.lastCalibrationActualPoint(), "n/a"));
  // Posted before the move, so the visualization gets the virtual and actual points as they were
  // before the alignment.
  transportMode.postPointerTransportVisualization(
      alignment.phase, transportMode.pointerTransportVisualizationSequence(), mapping.phonePoint, mapping.phonePoint,
      virtualPoint, transportMode.lastCalibrationActualPoint(), alignment.note + trigger);
  // Moves with buttons 0, so aligning does not press anything, and lifts a button that is held.
  // Callers must avoid it while a press has to stay down.
  pointer.movePointer(mapping.phonePoint, alignment.reasonPrefix + trigger, 0, alignment.origin);
}

}  // namespace

// Starts from the virtual pointer, trusting the predicted position.
void HIDPointerOperations::positionPointerForDeterministicTapIfNeeded(const PointerInputMapping& mapping,
                                                                      const std::string& trigger) {
  static constexpr Alignment tapPrealign{"deterministic tap positioning", "tapPrealign", "Tap prealign ",
                                         "tap-prealign:", PointerMoveOrigin::predicted};
  alignPointerIfNeeded(tapPrealign, *this, in_.services, transportMode_, in_.surface.virtualPointerPoint(), mapping,
                       trigger);
}

// Starts from the last calibrated actual point when there is one, so that a drifted virtual
// pointer does not carry its error into the new position.
void HIDPointerOperations::realignPointerToCurrentMouseLocationIfNeeded(const PointerInputMapping& mapping,
                                                                        const std::string& trigger) {
  static constexpr Alignment manualRealign{"manual realignment", "manualRealign", "Manual realign ",
                                           "manual-realign:", PointerMoveOrigin::authoritativeActual};
  alignPointerIfNeeded(manualRealign, *this, in_.services, transportMode_, in_.surface.virtualPointerPoint(), mapping,
                       trigger);
}

// ---------------------------------------------------------------- armed absolute tap

void HIDPointerOperations::armAbsoluteTapDown(const std::optional<PointerInputMapping>& mapping, QPointF fallbackPoint,
                                              const std::string& reason) {
  // The mapped point wins; the fallback is used only when the event had no mapping.
  const QPointF at = mapping ? mapping->phonePoint : fallbackPoint;
  // The handle is emptied as the old press is cancelled, so a second arm replaces the first and
  // does not lead to two presses.
  if (auto item = std::exchange(pendingAbsoluteTapDownWorkItem_, nullptr)) item->cancel();
  absoluteTapDownSentAt_.reset();
  // The timer keeps this number. If arming yields 5 and a confirm raises it to 6, a press still
  // carrying 5 finds itself stale and sends nothing.
  const int sequence = ++absoluteTapReleaseSequence_;
  in_.services.log(F("[PointerABS] tap armed reason=%@ point=%@ sequence=%d mapped=%@", reason, point(at), sequence,
                     mapping.has_value()));
  // The pointer goes to the point before the press.
  pointerReports_.sendAbsolutePointerReport(at, 0, reason + "-preposition");
  // The press follows after 12 ms. The callback holds its own copies of the reason and the point,
  // since the caller's references may be gone by then.
  pendingAbsoluteTapDownWorkItem_ = in_.services.after(
      absoluteTapDownDelay, [this, sequence, reason, at] { sendAbsoluteTapDown(sequence, reason, at); });
}

// Runs when the arming delay ends and checks the state again, because the press may have been
// overtaken meanwhile by a newer sequence, a drag, a release on the desktop or a press already
// sent. Each of those cases only logs.
void HIDPointerOperations::sendAbsoluteTapDown(int sequence, const std::string& reason, QPointF at) {
  const std::string skipped = "[PointerABS] tap down skipped reason=" + reason;
  if (sequence != absoluteTapReleaseSequence_) {
    in_.services.log(skipped + F(" branch=stale sequence=%d current=%d", sequence, absoluteTapReleaseSequence_));
  } else if (isDragGestureInProgress_) {
    in_.services.log(skipped + F(" branch=drag-active sequence=%d", sequence));
  } else if (!mouse_.leftPressedForSwipe) {
    in_.services.log(skipped + F(" branch=left-up-before-prepress sequence=%d", sequence));
  } else if (isSwipeButtonDownOnPhone_) {
    in_.services.log(skipped + F(" branch=already-down sequence=%d", sequence));
  } else {
    // The work item has run, so dropping the handle makes hasPendingAbsoluteTapDown report false.
    pendingAbsoluteTapDownWorkItem_.reset();
    isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = true;
    absoluteTapDownSentAt_ = in_.services.now();
    in_.services.log(F("[PointerABS] tap down reason=%@ point=%@ sequence=%d", reason, point(at), sequence));
    pointerReports_.sendAbsolutePointerReport(at, 1, reason + "-down");
  }
}

// Completes a tap whether or not its delayed press has gone out, then schedules the release so
// that the phone sees the button held for at least 45 ms. A press sent at 10.000 and confirmed at
// 10.030 is released about 15 ms later; confirmed at 10.100, the delay is 0.
void HIDPointerOperations::finishArmedAbsoluteTap(const std::optional<PointerInputMapping>& mapping,
                                                  QPointF fallbackPoint, const std::string& reason) {
  const QPointF at = mapping ? mapping->phonePoint : fallbackPoint;
  in_.notifications.postPointerFeedback("tap", at);
  // Cancelled before the check below, so the delayed press cannot follow the one sent here and
  // press twice.
  if (auto item = std::exchange(pendingAbsoluteTapDownWorkItem_, nullptr)) item->cancel();
  const int sequence = ++absoluteTapReleaseSequence_;
  // A click shorter than the arming delay gets here with the button still up, so the press is sent
  // now and the hold counts from this moment.
  if (!isSwipeButtonDownOnPhone_) {
    isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = true;
    absoluteTapDownSentAt_ = in_.services.now();
    in_.services.log(F("[PointerABS] tap down immediate reason=%@ point=%@ sequence=%d", reason, point(at), sequence));
    pointerReports_.sendAbsolutePointerReport(at, 1, reason + "-down");
  }
  // The button stays down at least the minimum hold.
  const double delay = absoluteTapDownSentAt_
                           ? std::max(0.0, *absoluteTapDownSentAt_ + absoluteTapMinimumHold - in_.services.now())
                           : absoluteTapMinimumHold;
  in_.services.log(F("[PointerABS] tap release scheduled reason=%@ delayMs=%d point=%@ sequence=%d", reason,
                     static_cast<long long>(delay * 1000), point(at), sequence));
  // Whole microseconds, rounded up, so that the hold never falls short by a
  // rounding error of the subtraction.
  in_.services.after(std::ceil(delay * 1e6 - 1e-3) / 1e6,
                     [this, sequence, reason, at] { releaseArmedAbsoluteTap(sequence, reason, at); });
}

// Lifts the button after the hold, unless something newer has taken over the press.
void HIDPointerOperations::releaseArmedAbsoluteTap(int sequence, const std::string& reason, QPointF at) {
  const std::string skipped = "[PointerABS] tap release skipped reason=" + reason;
  // A newer arm, confirm, drag or reset has raised the sequence, and this release must not end the
  // press that belongs to it.
  if (sequence != absoluteTapReleaseSequence_) {
    in_.services.log(skipped + F(" branch=stale sequence=%d current=%d", sequence, absoluteTapReleaseSequence_));
    return;
  }
  // During a drag the button belongs to the drag, and finishDragGestureIfNeeded is what lifts it.
  if (isDragGestureInProgress_) {
    in_.services.log(skipped + F(" branch=drag-active sequence=%d", sequence));
    return;
  }
  isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = false;
  absoluteTapDownSentAt_.reset();
  in_.services.log(F("[PointerABS] tap up reason=%@ point=%@ sequence=%d", reason, point(at), sequence));
  pointerReports_.sendAbsolutePointerReport(at, 0, reason + "-up");
}

// Remembers where the press began and then arms the tap there.
void HIDPointerOperations::armAbsoluteLeftPress(const std::optional<PointerInputMapping>& mapping) {
  // Kept so that beginAbsoluteLeftDragIfNeeded can press at this point if the mouse moves before
  // the press has gone out.
  pendingAbsolutePointerDownMapping_ = mapping;
  // Cleared before arming, because sendAbsoluteTapDown skips its press when the button counts as
  // down. The positioning report sent by the arm carries buttons 0, which matches these flags.
  isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = false;
  armAbsoluteTapDown(mapping, in_.surface.virtualPointerPoint(), "tap-armed");
}

// Once the tap is confirmed, the remembered start point is dropped so that a later drag cannot
// begin from it.
void HIDPointerOperations::confirmAbsoluteTap(const std::optional<PointerInputMapping>& mapping) {
  finishArmedAbsoluteTap(mapping, in_.surface.virtualPointerPoint(), "tap-confirmed");
  pendingAbsolutePointerDownMapping_.reset();
}

// ---------------------------------------------------------------- drags

void HIDPointerOperations::startDragGestureIfNeeded(const std::optional<PointerInputMapping>& mapping,
                                                    const std::string& trigger) {
  // The press has turned into a drag, so transport attempts waiting for a tap are cleared first.
  transportMode_.clearPendingPointerTransportTapAttempts("drag began trigger=" + trigger);
  // Together with the raised sequence below, this keeps a delayed press or a scheduled release
  // from acting in the middle of the drag.
  if (auto item = std::exchange(pendingAbsoluteTapDownWorkItem_, nullptr)) item->cancel();
  pendingAbsolutePointerDownMapping_.reset();
  ++absoluteTapReleaseSequence_;
  if (!mapping) {
    in_.services.log("[Mouse] Drag start trigger=" + trigger +
                     " has no valid surface mapping; using current virtual pointer");
  } else if (transportMode_.isAbsolutePointerTransport() && isSwipeButtonDownOnPhone_) {
    in_.services.log("[PointerABS] drag start trigger=" + trigger +
                     " skipping button-up realignment because primary button is already down");
  } else {
    // With the button still up the pointer is first brought under the mouse, so the press below
    // lands where the drag starts.
    realignPointerToCurrentMouseLocationIfNeeded(*mapping, "drag-start-" + trigger);
  }
  didCurrentLeftPressBecomeDrag_ = isDragGestureInProgress_ = true;
  const QPointF at = mapping ? mapping->phonePoint : in_.surface.virtualPointerPoint();
  in_.notifications.postPointerFeedback("dragStart", at);
  in_.notifications.postAutomationInputObserved("pointer", "dragStart", "human-mouse:" + trigger, nullptr,
                                                mapping ? &*mapping : nullptr, at, 1,
                                                {{"mapped", flag(mapping.has_value())}, {"trigger", trigger}});
  // A press sent earlier simply becomes the drag's press; a second one is not sent.
  if (isSwipeButtonDownOnPhone_) {
    in_.services.log("[Mouse] Drag button already down trigger=" + trigger);
    return;
  }
  isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = true;
  absoluteTapDownSentAt_ = in_.services.now();
  sendPointerButtonReport(1, mapping, "drag-button-down:" + trigger);
  in_.services.log("[Mouse] Drag button DOWN trigger=" + trigger);
}

// Starts a drag only under absolute transport, with the desktop's left button down and no drag
// running, so repeated calls during one drag are harmless no-ops. It sends at most the press; the
// move to the mapped point is not sent here.
void HIDPointerOperations::beginAbsoluteLeftDragIfNeeded(const PointerInputMapping& mapping,
                                                         const std::string& trigger) {
  const std::string ignored = "[PointerABS] left-drag start ignored trigger=" + trigger;
  if (!transportMode_.isAbsolutePointerTransport()) return in_.services.log(ignored + ": absolute transport disabled");
  if (!mouse_.leftPressedForSwipe) return in_.services.log(ignored + ": left button not tracked as down");
  if (isDragGestureInProgress_) return in_.services.log(ignored + ": drag already active");
  transportMode_.clearPendingPointerTransportTapAttempts("absolute left drag began trigger=" + trigger);
  if (auto item = std::exchange(pendingAbsoluteTapDownWorkItem_, nullptr)) item->cancel();
  didCurrentLeftPressBecomeDrag_ = isDragGestureInProgress_ = true;
  // Makes the armed tap's timers stale, including a release that was already scheduled.
  ++absoluteTapReleaseSequence_;
  in_.notifications.postPointerFeedback("dragStart", mapping.phonePoint);
  transportMode_.postPointerTransportVisualization(
      "dragStartAbsolute", transportMode_.pointerTransportVisualizationSequence(), mapping.phonePoint,
      mapping.phonePoint, in_.surface.virtualPointerPoint(), transportMode_.lastCalibrationActualPoint(),
      "ABS left-drag start " + trigger);
  // The press lands where the mouse went down, not where the threshold was
  // crossed.
  const PointerInputMapping start = pendingAbsolutePointerDownMapping_.value_or(mapping);
  // Tells the observers whether the drag had to send the press itself because the armed one had
  // not gone out.
  bool recovered = false;
  if (isSwipeButtonDownOnPhone_) {
    in_.services.log("[PointerABS] left-drag start trigger=" + trigger +
                     " continuing existing primary button down at phone=" + point(mapping.phonePoint) +
                     " clamped=" + flag(mapping.wasClampedToSurface));
  } else {
    // With a press at (50,80) and the drag recognised at (58,80), the button goes down at (50,80),
    // so the phone sees the drag begin where the user pressed.
    isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = true;
    absoluteTapDownSentAt_ = in_.services.now();
    in_.services.log("[PointerABS] left-drag start trigger=" + trigger +
                     " sending button down at start=" + point(start.phonePoint) +
                     " firstMove=" + point(mapping.phonePoint) + " clamped=" + flag(mapping.wasClampedToSurface));
    sendPointerButtonReport(1, start, "absolute-left-drag-button-down:" + trigger);
    recovered = true;
  }
  // Cleared only after the start point was copied out, so it serves one drag and no later one.
  pendingAbsolutePointerDownMapping_.reset();
  in_.notifications.postAutomationInputObserved(
      "pointer", "dragStart", "human-mouse-absolute:" + trigger, nullptr, &mapping, std::nullopt, 1,
      {{"wasClampedToSurface", flag(mapping.wasClampedToSurface)}, {"recoveredButtonDown", flag(recovered)}});
}

// Brings the pointer to the end of the drag while the button is still held, so it has to run
// before finishDragGestureIfNeeded sends the release.
bool HIDPointerOperations::sendFinalDragPositionIfNeeded(const std::optional<PointerInputMapping>& mapping,
                                                         const std::string& trigger) {
  if (!mapping) {
    in_.services.log(BluetoothLogCategory::pointer, "[PointerGesture] final drag point unavailable trigger=" + trigger);
    return false;
  }
  const QPointF finalPoint = mapping->phonePoint;
  if (!isFinite(finalPoint)) return false;
  // A point that the geometry check finds needs no resend is skipped. If the virtual pointer is
  // not finite there is nothing to compare with, and the point is sent.
  if (isFinite(in_.surface.virtualPointerPoint()) &&
      !EasyPointerInputGeometry::shouldResendFinalDragPoint(in_.surface.virtualPointerPoint(), finalPoint))
    return false;
  // Both paths keep button 1 pressed; a 0 here would end the drag before its last point.
  if (transportMode_.isAbsolutePointerTransport())
    pointerReports_.sendAbsolutePointerReport(finalPoint, 1, "dragMoveAbsolute-final:" + trigger);
  else movePointer(finalPoint, "drag-final:" + trigger, 1, PointerMoveOrigin::predicted);
  in_.notifications.postPointerFeedback("dragMoveFinal", finalPoint);
  in_.services.log(BluetoothLogCategory::pointer, "[PointerGesture] final drag point sent trigger=" + trigger +
                                                      " point=" + point(finalPoint) +
                                                      " clamped=" + flag(mapping->wasClampedToSurface));
  return true;
}

// Ends the drag and lifts the button if it is down on the phone. Without a mapping the virtual
// pointer's position stands in for the release point.
void HIDPointerOperations::finishDragGestureIfNeeded(const std::string& trigger,
                                                     const std::optional<PointerInputMapping>& mapping) {
  const QPointF at = mapping ? mapping->phonePoint : in_.surface.virtualPointerPoint();
  const PointerInputMapping* mapped = mapping ? &*mapping : nullptr;
  in_.notifications.postPointerFeedback("dragEnd", at);
  // With no button down there is nothing to lift, so only the drag flag is cleared and the end is
  // announced without a report.
  if (!isSwipeButtonDownOnPhone_) {
    isDragGestureInProgress_ = false;
    in_.notifications.postAutomationInputObserved("pointer", "dragEnd", "human-mouse:" + trigger, nullptr, mapped, at,
                                                  0, {{"mapped", flag(mapped)}, {"hadButtonDown", "false"}});
    in_.services.log("[Mouse] Drag finish trigger=" + trigger + " found no phone button down");
    return;
  }
  isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = false;
  absoluteTapDownSentAt_.reset();
  // didCurrentLeftPressBecomeDrag_ stays set, so the press can still be told from a tap until
  // startLeftPress, endLeftPress or clearGestureState resets it.
  isDragGestureInProgress_ = false;
  const bool absolute = transportMode_.isAbsolutePointerTransport();
  if (transportMode_.enabled())
    transportMode_.postPointerTransportVisualization(
        absolute ? "dragEndAbsolute" : "dragEnd", transportMode_.pointerTransportVisualizationSequence(), at,
        mapping ? std::optional(mapping->phonePoint) : std::nullopt, in_.surface.virtualPointerPoint(),
        transportMode_.lastCalibrationActualPoint(), "Drag end " + trigger);
  // Under absolute transport the button is lifted at the mapped point or, failing that, at the
  // virtual pointer; under relative transport it is lifted in place.
  sendPointerButtonReport(0, mapping, "drag-button-up:" + trigger);
  const bool clamped = mapping && mapping->wasClampedToSurface;
  in_.notifications.postAutomationInputObserved(
      "pointer", "dragEnd", "human-mouse:" + trigger, nullptr, mapped, at, 0,
      {{"mapped", flag(mapped)}, {"hadButtonDown", "true"}, {"wasClampedToSurface", flag(clamped)}});
  in_.services.log("[Mouse] Drag button UP trigger=" + trigger + " release=" + point(at) + " mapped=" + flag(mapped) +
                   " clamped=" + flag(clamped));
}

// Leaves the sequence and the button flags alone, so a release already scheduled by
// finishArmedAbsoluteTap can still run.
void HIDPointerOperations::forgetPendingAbsoluteTapDown() {
  if (pendingAbsoluteTapDownWorkItem_) pendingAbsoluteTapDownWorkItem_->cancel();
  pendingAbsoluteTapDownWorkItem_.reset();
  absoluteTapDownSentAt_.reset();
}

void HIDPointerOperations::clearGestureState() {
  didCurrentLeftPressBecomeDrag_ = isDragGestureInProgress_ = isSwipeButtonDownOnPhone_ = isPointerButtonDown_ = false;
  pendingAbsolutePointerDownMapping_.reset();
  forgetPendingAbsoluteTapDown();
  // Makes a release that is already scheduled stale, since the flags it would clear are reset
  // here.
  ++absoluteTapReleaseSequence_;
}

void HIDPointerOperations::startReportSession() { pointerReports_.resetForNewSession(); }

void HIDPointerOperations::stopReportSession() { pointerReports_.dropPendingAbsolute(); }

int HIDPointerOperations::reportCount() const { return pointerReports_.mouseReportCount(); }

bool HIDPointerOperations::relativeReportPending() const { return pointerReports_.pendingRelative().has_value(); }

// Passes the buttons through without touching the gesture flags; keeping those in step is up to
// the caller.
void HIDPointerOperations::moveAbsolute(QPointF phonePoint, std::uint8_t buttons, const std::string& kind) {
  pointerReports_.sendAbsolutePointerReport(phonePoint, buttons, kind);
}

void HIDPointerOperations::moveRelative(QPointF report, std::uint8_t buttons, const std::string& kind, bool dragMove) {
  // The press goes out on its own before the movement, so the whole distance counts as part of the
  // drag.
  if (dragMove && !isSwipeButtonDownOnPhone_) {
    isSwipeButtonDownOnPhone_ = isDragGestureInProgress_ = true;
    pointerReports_.sendMouseReport(1, 0, 0, 0, 0);
    in_.services.log("[Mouse] Drag button DOWN before movement");
  }
  relativeMotion_.sendMouseDeltaWithRemainder(report.x(), report.y(), buttons, kind);
}

QPointF HIDPointerOperations::rotatedRelativeDelta(QPointF delta) {
  return relativeMotion_.rotatedRelativePointerDelta(delta);
}

// Does the reverse of movePointer's division: report units times scale give phone distance. From x
// 300 with a scale of 1.5, a report of 20 leads to 330, which a surface 320 wide limits to 320.
// The surface size must not be negative, as std::clamp needs its lower bound at or below its upper
// one.
void HIDPointerOperations::followRelativeReport(QPointF report) {
  const QPointF from = in_.surface.virtualPointerPoint();
  const QSizeF surface = in_.surface.pointerSurfaceSize();
  in_.surface.setLastPointerReportDelta(report);
  in_.surface.setVirtualPointerPoint(
      {std::clamp(from.x() + transportMode_.scaleX() * report.x(), 0.0, surface.width()),
       std::clamp(from.y() + transportMode_.scaleY() * report.y(), 0.0, surface.height())});
}

void HIDPointerOperations::forgetRelativeRemainder() { relativeMotion_.resetRemainder(); }

// Takes the current buttons along, so a held button can stay down while scrolling, whereas
// scrollPointer reports them as up.
void HIDPointerOperations::scrollWheel(std::uint8_t buttons, std::int8_t wheel) {
  pointerReports_.sendMouseReport(buttons, 0, 0, 0, wheel);
}

void HIDPointerOperations::prepareLeftPress(const DesktopInputEvent& event,
                                            const std::optional<PointerInputMapping>& mapping) {
  if (mapping) {
    // The attempt is captured before the pointer is moved, so it is recorded ahead of the
    // alignment.
    transportMode_.capturePointerTransportAttemptIfNeeded(event, *mapping);
    // Absolute transport needs no alignment here, because arming the tap sends its own positioning
    // report.
    if (!transportMode_.isAbsolutePointerTransport())
      positionPointerForDeterministicTapIfNeeded(*mapping, "leftMouseDown");
  } else if (transportMode_.enabled()) {
    in_.services.log("[PointerSpike] leftDown has no valid input mapping for tap positioning");
  }
}

void HIDPointerOperations::noteLeftRelease(const DesktopInputEvent& event) {
  transportMode_.updatePendingPointerTransportAttemptOnMouseUpIfNeeded(event);
}

void HIDPointerOperations::realignForClutch(const PointerInputMapping& mapping) {
  // Does nothing but log when the transport mode is disabled, which is why that case is handled
  // separately below.
  realignPointerToCurrentMouseLocationIfNeeded(mapping, "rightMouseDown");
  // Without the transport diagnostics nothing moved the phone's pointer:
  // it is taken to be under the mouse.
  if (!transportMode_.enabled()) in_.surface.setVirtualPointerPoint(mapping.phonePoint);
}

bool HIDPointerOperations::transportEnabled() const { return transportMode_.enabled(); }

bool HIDPointerOperations::absoluteTransport() const { return transportMode_.isAbsolutePointerTransport(); }

QPointF HIDPointerOperations::transportScale() const { return {transportMode_.scaleX(), transportMode_.scaleY()}; }

void HIDPointerOperations::logTransportMode() const {
  in_.services.log(F("[PointerTransport] activeVariant=%@ spikeEnabled=%@ absoluteMouseReport=%@ absoluteReportID=%d",
                     transportMode_.variant(), transportMode_.enabled(), transportMode_.isAbsolutePointerTransport(),
                     11));
}

bool HIDPointerOperations::interruptConnected() const { return pointerReports_.interruptConnected(); }

int HIDPointerOperations::writesInFlight() const { return pointerReports_.writesInFlight(); }

}  // namespace velmora
