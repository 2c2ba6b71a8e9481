#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Queues/TimeSource.h"

class QObject;

namespace velmora {

// A serial executor: the main queue, a named SerialQueue thread, or a
// ManualQueue in tests. Work submitted with async runs in submission order.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::shared_ptr<TimeSource> time);
  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  virtual void async(std::function<void()> work) = 0;
  // Runs `work` and waits for it; runs inline when called on this queue.
  virtual void sync(const std::function<void()>& work) = 0;
  virtual bool isCurrent() const = 0;
  virtual const std::string& label() const = 0;
  // A QObject living on this queue's thread: the parent and timer context for
  // sockets and timers that belong to the queue.
  virtual QObject* context() = 0;
  // Test helper: returns once all work submitted so far (and work it
  // submitted in turn to this queue) has run.
  virtual void drain() = 0;

  WorkItemHandle asyncAfter(Duration delay, std::function<void()> work);
  TimePoint now() const { return time_->now(); }
  TimeSource& timeSource() const { return *time_; }
  const std::shared_ptr<TimeSource>& timeSourcePtr() const { return time_; }
  void setTimeSource(std::shared_ptr<TimeSource> time) { time_ = std::move(time); }

 protected:
  std::shared_ptr<TimeSource> time_;
};

}  // namespace velmora
