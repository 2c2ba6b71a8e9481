/*
 * Sends desktop motion to the phone as relative mouse reports. The usual path adds the fraction
 * left by earlier events, keeps the new fraction and passes the whole counts on to be split into
 * report-sized steps. Each step is written at once or joins the report writer's queue, depending
 * on how busy that writer is. Rotation is a separate call that neither sending method makes, so a
 * caller that needs it must apply it to the delta first.
 */
#include <algorithm>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDPointerReportWriter.h"
#include "Bluetooth/HIDReports.h"
#include "Bluetooth/RelativePointerMotion.h"

namespace velmora {

using namespace hidlog;

namespace {

// Beyond this a delta cannot be counted out in steps; it is dropped like a
// non-finite one.
constexpr double largestStepDelta = 2147483647.0;
constexpr int coalescingWritesInFlightLimit = HIDPointerReportWriter::coalescingWritesInFlightLimit;

}  // namespace

// The remainder of a negative angle is negative in C++, so -90 is lifted to 270 before the switch.
// At 90 degrees a delta of (3,1) becomes (1,-3).
QPointF RelativePointerMotion::rotatedRelativePointerDelta(QPointF delta) {
  int r = in_.surface.rotationDegrees() % 360;
  if (r < 0) r += 360;
  switch (r) {
    case 0: return delta;
    case 90: return {delta.y(), -delta.x()};
    case 180: return {-delta.x(), -delta.y()};
    case 270: return {-delta.y(), delta.x()};
    default:
      in_.services.log(BluetoothLogCategory::pointer,
                       F("[MouseRotation] unsupported rotation=%d; forwarding unrotated delta=%@", r, point(delta)));
      return delta;
  }
}

// Slow motion is summed until it makes a whole count: two events of 0.6 give 0.6, which sends
// nothing, then 1.2, which sends 1 and carries 0.2 on.
void RelativePointerMotion::sendMouseDeltaWithRemainder(double dx, double dy, std::uint8_t buttons,
                                                        const std::string& reason) {
  const std::string prefix = "[Mouse] " + reason;
  if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(mouseDeltaRemainderX_) ||
      !std::isfinite(mouseDeltaRemainderY_)) {
    in_.services.log(prefix + " dropped non-finite delta dx=" + shortestDecimalText(dx) +
                     " dy=" + shortestDecimalText(dy) + " remainder=(" + shortestDecimalText(mouseDeltaRemainderX_) +
                     "," + shortestDecimalText(mouseDeltaRemainderY_) + "); resetting remainder");
    // A NaN or infinity kept here would spoil the sum of each later event, so the carried fraction
    // goes together with the bad delta.
    mouseDeltaRemainderX_ = mouseDeltaRemainderY_ = 0;
    return;
  }
  const double tx = dx + mouseDeltaRemainderX_, ty = dy + mouseDeltaRemainderY_;
  if (!std::isfinite(tx) || !std::isfinite(ty)) {
    in_.services.log(prefix + " dropped non-finite accumulated delta total=(" + shortestDecimalText(tx) + "," +
                     shortestDecimalText(ty) + "); resetting remainder");
    mouseDeltaRemainderX_ = mouseDeltaRemainderY_ = 0;
    return;
  }
  // Truncation toward zero: the remainder keeps the sign of the motion.
  const double wx = std::trunc(tx), wy = std::trunc(ty);
  mouseDeltaRemainderX_ = tx - wx;
  mouseDeltaRemainderY_ = ty - wy;
  const int n = mouse_.eventCount;
  // The first five events and then each 200th are logged; a move of more than 64 counts on either
  // axis is logged as well.
  const bool sampled = n <= 5 || n % 200 == 0;
  if (wx == 0 && wy == 0) {
    if (sampled)
      in_.services.log(prefix + F(" accumulated subpixel delta remainder=(%.3f,%.3f)", mouseDeltaRemainderX_,
                                  mouseDeltaRemainderY_));
    return;
  }
  if (sampled || std::abs(wx) > 64 || std::abs(wy) > 64)
    in_.services.log(prefix + " sending wholeDelta=(" + InputSurfaceDiagnostics::intString(wx) + "," +
                     InputSurfaceDiagnostics::intString(wy) + ")" +
                     F(" remainder=(%.3f,%.3f) buttons=%d", mouseDeltaRemainderX_, mouseDeltaRemainderY_, buttons));
  sendRelativePointerDelta(wx, wy, buttons);
}

void RelativePointerMotion::sendRelativePointerDelta(double dx, double dy, std::uint8_t buttons) {
  // This test comes before the casts below, because converting a non-finite or out-of-range double
  // to an integer is undefined.
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::abs(dx) > largestStepDelta || std::abs(dy) > largestStepDelta) {
    in_.services.log(BluetoothLogCategory::pointer, "[Pointer] relative delta dropped branch=non-finite dx=" +
                                                        shortestDecimalText(dx) + " dy=" + shortestDecimalText(dy));
    return;
  }
  // Halves away from zero.
  auto ix = static_cast<long long>(std::round(dx)), iy = static_cast<long long>(std::round(dy));
  int steps = 0;
  // Both axes are clamped separately and the loop runs until both are used up. With a limit of
  // 127, (300,-10) goes out as (127,-10), (127,0) and (46,0).
  while (ix != 0 || iy != 0) {
    constexpr long long limit = HIDReports::relativeMotionLimit;
    const int sx = static_cast<int>(std::clamp(ix, -limit, limit)),
              sy = static_cast<int>(std::clamp(iy, -limit, limit));
    // Connection and gate are asked again for each step, so a long move stops reaching the phone
    // as soon as either one closes.
    if (!pointerReports_.interruptConnected()) {
      in_.services.log("[Mouse] ERROR: sendMouseReport called but interruptChannel is nil");
    } else if (!in_.gate.allowsPointerReport("MouseReport")) {
      in_.services.log(F("[InputGate] relative mouse report ignored buttons=%d dx=%d dy=%d wheel=0", buttons, sx, sy));
    } else {
      // Motion gathered under the old buttons has to leave first; merged with this step it would
      // count as motion under the new ones.
      if (pointerReports_.pendingRelative() && pointerReports_.pendingRelative()->buttons != buttons)
        pointerReports_.flushPendingCoalescedRelativePointerReportBeforeImmediate("relative-button-state-change");
      // While a report is pending, further steps queue behind it even if the writer is free again,
      // since a direct write would overtake the older motion.
      if (pointerReports_.writesInFlight() > coalescingWritesInFlightLimit || pointerReports_.pendingRelative())
        pointerReports_.queueCoalescedRelativePointerReport(buttons, sx, sy, "relative-move");
      else
        pointerReports_.writeMouseReportImmediately(buttons, static_cast<std::int8_t>(sx), static_cast<std::int8_t>(sy),
                                                    0, 0, F("MouseReport buttons=%d", buttons));
    }
    // A refused step is lost, not retried.
    ix -= sx;
    iy -= sy;
    ++steps;
  }
  const int n = mouse_.eventCount;
  if (!(steps < 2 && n > 5 && n % 200 != 0))
    in_.services.log(BluetoothLogCategory::pointer, F("[Pointer] relative delta sent steps=%d", steps));
}

}  // namespace velmora
