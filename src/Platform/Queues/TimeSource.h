#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class DispatchQueue;

// A cancellable unit of deferred work, as returned by asyncAfter.
class WorkItem {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  // The timer facility's release of its timer, run by a cancel on the
  // timer's own thread, so that cancelled timers do not pile up until due.
  void setRelease(std::function<void()> release);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> release_;
};
using WorkItemHandle = std::shared_ptr<WorkItem>;

// The monotonic clock and timer facility that every queue reads. Production
// code uses the system one; tests substitute ManualTimeSource so that timeouts
// and throttles are exercised without sleeping.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
  // Runs `work` on `queue` once `delay` has passed, unless `item` was cancelled.
  virtual void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) = 0;

  static std::shared_ptr<TimeSource> system();
};

class ManualTimeSource : public TimeSource {
 public:
  explicit ManualTimeSource(TimePoint start = TimePoint{} + std::chrono::hours(1));

  TimePoint now() const override;
  void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) override;

  // Moves time forward, firing due timers in deadline order. Each fired
  // timer's queue is drained before the next one fires, so timers that
  // schedule further timers inside the window fire too.
  void advance(Duration by);
  std::size_t pendingTimerCount() const;

 private:
  struct Pending {
    TimePoint deadline;
    std::uint64_t order;
    DispatchQueue* queue;
    WorkItemHandle item;
    std::function<void()> work;
  };
  mutable std::mutex mutex_;
  TimePoint now_;
  std::uint64_t nextOrder_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace velmora
