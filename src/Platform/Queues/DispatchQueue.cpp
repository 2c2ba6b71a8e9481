/*
 * Deferred work goes through the queue's time source, where a null constructor argument selects
 * the system one.
 */
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

DispatchQueue::DispatchQueue(std::shared_ptr<TimeSource> time) : time_(time ? std::move(time) : TimeSource::system()) {}

WorkItemHandle DispatchQueue::asyncAfter(Duration delay, std::function<void()> work) {
  auto item = std::make_shared<WorkItem>();
  time_->schedule(*this, delay, item, std::move(work));
  return item;
}

}  // namespace velmora
