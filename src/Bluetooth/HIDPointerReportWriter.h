#pragma once

#include <QPointF>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDPointerReportObserver.h"

namespace velmora {

// The pointer's reports on their way to the link: a relative or absolute
// report goes out at once, or, while the link's writes back up, waits as the
// one pending report of its kind (relative motion summed, an absolute point
// replaced) until a write completes or a short timer flushes it. Owns the
// pending reports, their flush timers, the report counts and the throttle of
// the backpressure log line.
class HIDPointerReportWriter {
 public:
  struct PendingAbsolutePointerReport {
    QPointF point;
    std::uint8_t buttons = 0;
    std::string reason;
    double createdAt = 0;
    int replacedCount = 1;
  };
  // dx and dy hold the whole sum; a flush sends it in steps of at most 127.
  struct PendingRelativePointerReport {
    int dx = 0, dy = 0;
    std::uint8_t buttons = 0;
    std::string reason;
    double createdAt = 0;
    int mergedCount = 1;
  };
  static constexpr int coalescingWritesInFlightLimit = 5;
  static constexpr double coalescedFlushDelay = 1.0 / 120.0;

  // What the writer's log lines read from the rest of the input side.
  struct Hooks {
    // Every absolute report is logged while pointer-transport mode drives the
    // pointer without live movement.
    std::function<bool()> logEveryAbsoluteReport;
  };

  HIDPointerReportWriter(const HIDInputContext& input, HIDPointerReportObserver& observer,
                         const DesktopMouseState& mouse, Hooks hooks)
      : in_(input), observer_(observer), mouse_(mouse), hooks_(std::move(hooks)) {}

  void writeMouseReportImmediately(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz,
                                   std::int8_t wheel, const std::string& source);
  void writeAbsolutePointerReportImmediately(QPointF point, std::uint8_t buttons, const std::string& reason);
  static bool shouldCoalesceAbsolutePointerReport(std::string_view reason);
  void sendAbsolutePointerReport(QPointF point, std::uint8_t buttons, const std::string& reason);
  void sendMouseReport(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel);
  void queueCoalescedAbsolutePointerReport(QPointF point, std::uint8_t buttons, const std::string& reason);
  void flushPendingCoalescedAbsolutePointerReport(const std::string& reason);
  void flushPendingCoalescedAbsolutePointerReportBeforeImmediate(const std::string& reason);
  void scheduleCoalescedAbsolutePointerFlush(const std::string& reason);
  void queueCoalescedRelativePointerReport(std::uint8_t buttons, int dx, int dy, const std::string& reason);
  void flushPendingCoalescedRelativePointerReport(const std::string& reason);
  void flushPendingCoalescedRelativePointerReportBeforeImmediate(const std::string& reason);
  void scheduleCoalescedRelativePointerFlush(const std::string& reason);
  void logInterruptBackpressureIfNeeded(const std::string& source);

  // A new passthrough session starts with nothing pending and no counts.
  void resetForNewSession();
  // Drops the pending absolute report unsent.
  void dropPendingAbsolute();
  // Drops the pending relative report unsent.
  void dropPendingRelative();

  int mouseReportCount() const { return mouseReportCount_; }
  // The link as the pointer path reads it: whether reports can go out, and
  // how many of its writes are still unconfirmed.
  bool interruptConnected() const;
  int writesInFlight() const;
  const std::optional<PendingRelativePointerReport>& pendingRelative() const { return pendingRelative_; }
  const std::optional<PendingAbsolutePointerReport>& pendingAbsolute() const { return pendingAbsolute_; }

 private:
  void writeRelativeChunks(const PendingRelativePointerReport& report, const std::string& source);

  const HIDInputContext in_;
  HIDPointerReportObserver& observer_;
  const DesktopMouseState& mouse_;
  Hooks hooks_;
  int mouseReportCount_ = 0;
  double lastInterruptBackpressureLogAt_ = 0;
  int suppressedInterruptBackpressureLogCount_ = 0;
  std::optional<PendingAbsolutePointerReport> pendingAbsolute_;
  bool pendingAbsoluteFlushScheduled_ = false;
  int coalescedAbsolutePointerReportCount_ = 0;
  std::optional<PendingRelativePointerReport> pendingRelative_;
  bool pendingRelativeFlushScheduled_ = false;
  int coalescedRelativePointerReportCount_ = 0;
};

}  // namespace velmora
