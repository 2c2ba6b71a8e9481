/*
 * Carries pointer motion, clicks and wheel turns to the link, and holds motion back while writes
 * pile up. The two send methods choose: a report is written at once, or joins the one pending
 * entry of its kind when more than five writes are in flight or an entry is already waiting. A
 * timer later flushes that entry, and a report that may not wait drains it first, so reports of
 * one kind keep their order. Relative and absolute reports have separate entries and timers but
 * share one report count.
 */
#include "Bluetooth/HIDPointerReportWriter.h"

#include <algorithm>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/HIDReports.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

using namespace hidlog;

namespace {

constexpr int writeSucceeded = 0;
// Affects logging alone: with nine or more unfinished writes the pile-up is logged, but the report
// is still written.
constexpr int backpressureWritesInFlight = 8;

std::string reportHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += (out.empty() ? "" : " ") + hex2(b);
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for most negative values,
  // which a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The flags are cleared too, since one left set would keep the next queued motion from getting a
// timer. Timers already started are not cancelled: such a timer finds an empty entry and returns,
// or flushes newer motion a little early.
void HIDPointerReportWriter::resetForNewSession() {
  mouseReportCount_ = 0;
  pendingAbsolute_.reset();
  pendingRelative_.reset();
  pendingAbsoluteFlushScheduled_ = pendingRelativeFlushScheduled_ = false;
  coalescedAbsolutePointerReportCount_ = coalescedRelativePointerReportCount_ = 0;
}

void HIDPointerReportWriter::dropPendingAbsolute() {
  pendingAbsolute_.reset();
  pendingAbsoluteFlushScheduled_ = false;
}

void HIDPointerReportWriter::dropPendingRelative() {
  pendingRelative_.reset();
  pendingRelativeFlushScheduled_ = false;
}

// The last step for relative motion, sent directly or out of the queue. Channel and gate are asked
// again because a flush comes after a delay in which either may have changed. A report refused
// here is dropped and not counted.
void HIDPointerReportWriter::writeMouseReportImmediately(std::uint8_t buttons, std::int8_t dx, std::int8_t dy,
                                                         std::int8_t dz, std::int8_t wheel, const std::string& source) {
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[Mouse] ERROR: writeMouseReportImmediately called but interruptChannel is nil");
    return;
  }
  if (!in_.gate.allowsPointerReport("MouseReport")) {
    in_.services.log(
        F("[InputGate] relative mouse report ignored buttons=%d dx=%d dy=%d wheel=%d", buttons, dx, dy, wheel));
    return;
  }
  const auto report = HIDReports::relativeMouse(buttons, dx, dy, dz, wheel);
  // Counted before the write, so failed writes are included and the failure line can name the same
  // number.
  const int n = ++mouseReportCount_;
  if (n <= 10 || n % 100 == 0)
    in_.services.log(
        F("[Mouse] Report #%d: [%@] btns=%d dx=%d dy=%d wheel=%d", n, reportHex(report), buttons, dx, dy, wheel));
  if (in_.reports.interruptWritesInFlight() > backpressureWritesInFlight)
    logInterruptBackpressureIfNeeded("relative-mouse");
  const int status = in_.reports.writeInterruptReport(report, source);
  if (status != writeSucceeded) in_.services.log(F("[Mouse] writeAsync FAILED: %d (report #%d)", status, n));
}

void HIDPointerReportWriter::writeAbsolutePointerReportImmediately(QPointF p, std::uint8_t buttons,
                                                                   const std::string& reason) {
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[PointerABS] ERROR: sendAbsolutePointerReport called but interruptChannel is nil reason=" +
                     reason);
    return;
  }
  if (!in_.gate.allowsPointerReport("PointerABS")) {
    in_.services.log("[InputGate] absolute pointer report ignored reason=" + reason);
    return;
  }
  const double width = in_.surface.pointerSurfaceSize().width(), height = in_.surface.pointerSurfaceSize().height();
  // The size divides both coordinates, so it must be finite and positive. The finite test is
  // needed beside the comparison because NaN <= 0 is false and would pass.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    in_.services.log("[PointerABS] ERROR: invalid pointer surface size=" +
                     InputSurfaceDiagnostics::pairString(width, height) + " reason=" + reason);
    return;
  }
  // Clamped again because a queued point may meet a surface that has changed since it was queued.
  const QPointF clamped = in_.surface.clampPhonePointToSurface(p);
  const std::uint16_t x = HIDReports::absolutePointerLogicalValue(clamped.x(), width);
  const std::uint16_t y = HIDReports::absolutePointerLogicalValue(clamped.y(), height);
  const auto report = HIDReports::absolutePointer(buttons, x, y);
  // The observer hears of the report before the write and whatever its outcome, in phone points
  // rather than logical units.
  observer_.absolutePointerReportWritten(clamped);
  const int n = ++mouseReportCount_;
  if (n <= 10 || n % 100 == 0 || hooks_.logEveryAbsoluteReport())
    in_.services.log(F(
        "[PointerABS] Report #%d reason=%@ bytes=[%@] buttons=%d phoneTopLeft=%@ logical=(%d,%d) surface=%@", n, reason,
        reportHex(report), buttons, point(clamped), x, y, InputSurfaceDiagnostics::pairString(width, height)));
  if (in_.reports.interruptWritesInFlight() > backpressureWritesInFlight)
    logInterruptBackpressureIfNeeded("absolute-pointer");
  const int status = in_.reports.writeInterruptReport(report, "PointerABS " + reason);
  if (status != writeSucceeded)
    in_.services.log(F("[PointerABS] writeAsync FAILED: %d (report #%d) reason=%@", status, n, reason));
}


// Decides from the reason text alone, so rewording a reason can change how its report is sent.
// Case is ignored: "Drag" may wait, while "drag-end" goes out at once, because "drag" must be the
// whole text.
bool HIDPointerReportWriter::shouldCoalesceAbsolutePointerReport(std::string_view reason) {
  const std::string r = lowered(reason);
  return r.find("moveabsolute") != std::string::npos || r == "drag" || r.starts_with("trackpad-swipe");
}

void HIDPointerReportWriter::sendAbsolutePointerReport(QPointF p, std::uint8_t buttons, const std::string& reason) {
  const QPointF clamped = in_.surface.clampPhonePointToSurface(p);
  const bool coalescable = shouldCoalesceAbsolutePointerReport(reason);
  // A waiting point is enough to queue the new one, even when the link has caught up. Written
  // directly, the new point would overtake the old one, and the later flush would pull the pointer
  // back.
  if (coalescable && (in_.reports.interruptWritesInFlight() > coalescingWritesInFlightLimit || pendingAbsolute_)) {
    // Keeps the two low button bits, so 5 is queued as 1.
    queueCoalescedAbsolutePointerReport(clamped, buttons & 3, reason);
    return;
  }
  if (!coalescable) flushPendingCoalescedAbsolutePointerReportBeforeImmediate(reason);
  writeAbsolutePointerReportImmediately(clamped, buttons, reason);
}

void HIDPointerReportWriter::sendMouseReport(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz,
                                             std::int8_t wheel) {
  // Checked before queueing, so motion made while reports are barred is not stored up and released
  // later as a jump.
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[Mouse] ERROR: sendMouseReport called but interruptChannel is nil");
    return;
  }
  if (!in_.gate.allowsPointerReport("MouseReport")) {
    in_.services.log(
        F("[InputGate] relative mouse report ignored buttons=%d dx=%d dy=%d wheel=%d", buttons, dx, dy, wheel));
    return;
  }
  // Wheel turns, dz and reports without motion, such as a bare button change, are not summed. They
  // drain the waiting motion and go out whatever the number of writes in flight, so a click falls
  // where the pointer had got to.
  if (wheel != 0 || dz != 0 || (dx == 0 && dy == 0)) {
    flushPendingCoalescedRelativePointerReportBeforeImmediate("critical-mouse-report");
  } else {
    // A sum carries one button byte. If 10 moved with no button were merged with 5 moved under
    // button 1, all 15 would count as a drag, so the older motion goes out first.
    if (pendingRelative_ && pendingRelative_->buttons != buttons)
      flushPendingCoalescedRelativePointerReportBeforeImmediate("relative-button-state-change");
    if (in_.reports.interruptWritesInFlight() > coalescingWritesInFlightLimit || pendingRelative_) {
      queueCoalescedRelativePointerReport(buttons, dx, dy, "relative-move");
      return;
    }
  }
  writeMouseReportImmediately(buttons, dx, dy, dz, wheel, F("MouseReport buttons=%d", buttons));
}

void HIDPointerReportWriter::queueCoalescedAbsolutePointerReport(QPointF p, std::uint8_t buttons,
                                                                 const std::string& reason) {
  // Counts the points folded into this entry, itself included: three queued in a row give 3. The
  // time is the newest point's, whereas a relative sum keeps the time of its first move.
  const int replaced = pendingAbsolute_ ? pendingAbsolute_->replacedCount + 1 : 1;
  pendingAbsolute_ = PendingAbsolutePointerReport{p, buttons, reason, in_.services.now(), replaced};
  const int n = ++coalescedAbsolutePointerReportCount_;
  if (n < 6 || n % 240 == 0)
    in_.services.log(BluetoothLogCategory::pointer,
                     F("[PointerABSPerf] coalesced movement count=%d inFlight=%d buttons=%d reason=%@ point=%@", n,
                       in_.reports.interruptWritesInFlight(), buttons, reason, point(p)));
  scheduleCoalescedAbsolutePointerFlush("queue-" + reason);
}

void HIDPointerReportWriter::queueCoalescedRelativePointerReport(std::uint8_t buttons, int dx, int dy,
                                                                 const std::string& reason) {
  const int sumX = dx + (pendingRelative_ ? pendingRelative_->dx : 0);
  const int sumY = dy + (pendingRelative_ ? pendingRelative_->dy : 0);
  // Opposite moves can cancel, as 5 and then -5 do. The entry is dropped, so no empty report goes
  // out and the next move is not queued on its account.
  if (sumX == 0 && sumY == 0) {
    pendingRelative_.reset();
    return;
  }
  // The whole sum is kept: the phone's pointer must travel as far as the
  // virtual pointer did, so motion beyond one report goes out in further ones.
  if (pendingRelative_) {
    pendingRelative_->dx = sumX;
    pendingRelative_->dy = sumY;
    pendingRelative_->buttons = buttons;
    pendingRelative_->reason = reason;
    ++pendingRelative_->mergedCount;
  } else {
    pendingRelative_ = PendingRelativePointerReport{sumX, sumY, buttons, reason, in_.services.now(), 1};
  }
  const int n = ++coalescedRelativePointerReportCount_;
  if (n < 6 || n % 240 == 0)
    in_.services.log(BluetoothLogCategory::pointer,
                     F("[MousePerf] coalesced relative movement count=%d inFlight=%d buttons=%d delta=(%d,%d)", n,
                       in_.reports.interruptWritesInFlight(), buttons, sumX, sumY));
  scheduleCoalescedRelativePointerFlush("queue-" + reason);
}

void HIDPointerReportWriter::scheduleCoalescedAbsolutePointerFlush(const std::string& reason) {
  // One timer serves whatever is queued during its delay of about 8.3 ms, so steady motion does
  // not postpone the flush.
  if (pendingAbsoluteFlushScheduled_) return;
  pendingAbsoluteFlushScheduled_ = true;
  in_.services.after(coalescedFlushDelay, [this, reason] {
    // Cleared before the flush, not after: a flush that finds the link still busy schedules
    // another timer, and with the flag set that call would return and leave the point waiting.
    pendingAbsoluteFlushScheduled_ = false;
    flushPendingCoalescedAbsolutePointerReport(reason);
  });
}

void HIDPointerReportWriter::scheduleCoalescedRelativePointerFlush(const std::string& reason) {
  if (pendingRelativeFlushScheduled_) return;
  pendingRelativeFlushScheduled_ = true;
  in_.services.after(coalescedFlushDelay, [this, reason] {
    pendingRelativeFlushScheduled_ = false;
    flushPendingCoalescedRelativePointerReport(reason);
  });
}

void HIDPointerReportWriter::flushPendingCoalescedAbsolutePointerReport(const std::string& reason) {
  // A true result means the flush was handed on to run as the lambda, so this call ends. The
  // reason is captured by value because it must outlast the call.
  if (in_.services.redispatchedToMain("flushPendingCoalescedAbsolutePointerReport",
                                      [this, reason] { flushPendingCoalescedAbsolutePointerReport(reason); }))
    return;
  if (!pendingAbsolute_) return;
  // The point stays pending, open to replacement by a newer one, and is tried again after another
  // delay.
  if (in_.reports.interruptWritesInFlight() > coalescingWritesInFlightLimit) {
    scheduleCoalescedAbsolutePointerFlush("backpressure-" + reason);
    return;
  }
  auto report = *std::exchange(pendingAbsolute_, std::nullopt);
  const int n = coalescedAbsolutePointerReportCount_;
  if (report.replacedCount > 1 || n < 6 || n % 240 == 0)
    in_.services.log(
        BluetoothLogCategory::pointer,
        F("[PointerABSPerf] flushing coalesced movement reason=%@ originalReason=%@ ageMs=%d replaced=%d inFlight=%d "
          "point=%@ buttons=%d",
          reason, report.reason, static_cast<long long>((in_.services.now() - report.createdAt) * 1000),
          report.replacedCount, in_.reports.interruptWritesInFlight(), point(report.point), report.buttons));
  writeAbsolutePointerReportImmediately(report.point, report.buttons, report.reason + "-coalesced");
}

// The rest of a sum larger than one report follows in further reports, in order.
void HIDPointerReportWriter::writeRelativeChunks(const PendingRelativePointerReport& report,
                                                 const std::string& source) {
  // Writes the whole sum without regard to the writes in flight, because the report that forced
  // the drain must follow all of it. A dx of 300 goes out as 127, 127 and 46.
  for (const auto& [x, y] : HIDReports::relativeMotionSteps(report.dx, report.dy))
    writeMouseReportImmediately(report.buttons, static_cast<std::int8_t>(x), static_cast<std::int8_t>(y), 0, 0, source);
}

// Sends one step at a time, unlike the drain before an immediate report, so a large sum does not
// flood a link that has just caught up. (300, -50) goes out as (127, -50), (127, 0) and (46, 0) if
// no new motion joins in between.
void HIDPointerReportWriter::flushPendingCoalescedRelativePointerReport(const std::string& reason) {
  if (in_.services.redispatchedToMain("flushPendingCoalescedRelativePointerReport",
                                      [this, reason] { flushPendingCoalescedRelativePointerReport(reason); }))
    return;
  if (!pendingRelative_) return;
  if (in_.reports.interruptWritesInFlight() > coalescingWritesInFlightLimit) {
    scheduleCoalescedRelativePointerFlush("backpressure-" + reason);
    return;
  }
  auto report = *pendingRelative_;
  const int n = coalescedRelativePointerReportCount_;
  if (report.mergedCount > 1 || n < 6 || n % 240 == 0)
    in_.services.log(
        BluetoothLogCategory::pointer,
        F("[MousePerf] flushing coalesced relative movement reason=%@ ageMs=%d merged=%d inFlight=%d buttons=%d "
          "delta=(%d,%d)",
          reason, static_cast<long long>((in_.services.now() - report.createdAt) * 1000), report.mergedCount,
          in_.reports.interruptWritesInFlight(), report.buttons, report.dx, report.dy));
  // One report per flush; what is left over stays pending for the next.
  const int x = HIDReports::relativeMotionStep(report.dx), y = HIDReports::relativeMotionStep(report.dy);
  pendingRelative_->dx -= x;
  pendingRelative_->dy -= y;
  // An entry left at (0, 0) would still count as pending and send the next move into the queue.
  if (pendingRelative_->dx == 0 && pendingRelative_->dy == 0) pendingRelative_.reset();
  else scheduleCoalescedRelativePointerFlush("remainder-" + reason);
  writeMouseReportImmediately(report.buttons, static_cast<std::int8_t>(x), static_cast<std::int8_t>(y), 0, 0,
                              "MouseReport " + report.reason + "-coalesced");
}

// Skips the in-flight limit, since the caller's report follows directly and this point must
// precede it. The timer is left running and copes with an empty entry.
void HIDPointerReportWriter::flushPendingCoalescedAbsolutePointerReportBeforeImmediate(const std::string& reason) {
  if (!pendingAbsolute_) return;
  auto report = *std::exchange(pendingAbsolute_, std::nullopt);
  in_.services.log(
      BluetoothLogCategory::pointer,
      F("[PointerABSPerf] draining coalesced movement before critical report reason=%@ originalReason=%@ ageMs=%d "
        "replaced=%d inFlight=%d point=%@ buttons=%d",
        reason, report.reason, static_cast<long long>((in_.services.now() - report.createdAt) * 1000),
        report.replacedCount, in_.reports.interruptWritesInFlight(), point(report.point), report.buttons));
  writeAbsolutePointerReportImmediately(report.point, report.buttons, report.reason + "-before-" + reason);
}

void HIDPointerReportWriter::flushPendingCoalescedRelativePointerReportBeforeImmediate(const std::string& reason) {
  if (!pendingRelative_) return;
  auto report = *std::exchange(pendingRelative_, std::nullopt);
  in_.services.log(
      BluetoothLogCategory::pointer,
      F("[MousePerf] draining coalesced relative movement before critical report reason=%@ ageMs=%d merged=%d "
        "inFlight=%d buttons=%d delta=(%d,%d)",
        reason, static_cast<long long>((in_.services.now() - report.createdAt) * 1000), report.mergedCount,
        in_.reports.interruptWritesInFlight(), report.buttons, report.dx, report.dy));
  writeRelativeChunks(report, "MouseReport " + report.reason + "-before-" + reason);
}

// Logs at most once a second. After a line at 10.0, calls at 10.2 and 10.5 stay silent and one at
// 11.1 logs suppressed=2; the counter includes the present call, hence the 1 taken off.
void HIDPointerReportWriter::logInterruptBackpressureIfNeeded(const std::string& source) {
  ++suppressedInterruptBackpressureLogCount_;
  const double now = in_.services.now();
  if (now - lastInterruptBackpressureLogAt_ < 1.0) return;
  in_.services.log(BluetoothLogCategory::pointer,
                   F("[MousePerf] interrupt writes backing up source=%@ inFlight=%d reports=%d events=%d suppressed=%d",
                     source, in_.reports.interruptWritesInFlight(), mouseReportCount_, mouse_.eventCount,
                     suppressedInterruptBackpressureLogCount_ - 1));
  lastInterruptBackpressureLogAt_ = now;
  suppressedInterruptBackpressureLogCount_ = 0;
}

bool HIDPointerReportWriter::interruptConnected() const { return in_.reports.hasInterruptChannel(); }

int HIDPointerReportWriter::writesInFlight() const { return in_.reports.interruptWritesInFlight(); }

}  // namespace velmora
