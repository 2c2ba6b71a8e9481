/*
 * Work waits in a locked deque until runPending takes it out, one item at a time. While an item
 * runs, `runner_` holds the running thread's id, which is what isCurrent compares.
 */
#include "Platform/Queues/ManualQueue.h"

#include <QObject>

namespace velmora {

ManualQueue::ManualQueue(std::string label, std::shared_ptr<TimeSource> time)
    : DispatchQueue(std::move(time)), label_(std::move(label)), context_(std::make_unique<QObject>()) {}

ManualQueue::~ManualQueue() = default;

void ManualQueue::async(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
}

void ManualQueue::sync(const std::function<void()>& work) {
  // Earlier async work runs first, which keeps submission order.
  runPending();
  auto was = runner_.exchange(std::this_thread::get_id());
  work();
  runner_ = was;
}

QObject* ManualQueue::context() { return context_.get(); }

std::size_t ManualQueue::runPending() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> next;
    {
      // The lock ends before `next` runs, so work can call async without deadlock.
      std::lock_guard lock(mutex_);
      if (work_.empty()) break;
      next = std::move(work_.front());
      work_.pop_front();
    }
    auto was = runner_.exchange(std::this_thread::get_id());
    next();
    // Restoring the previous id keeps nested runs correct.
    runner_ = was;
    ++count;
  }
  return count;
}

std::size_t ManualQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

}  // namespace velmora
