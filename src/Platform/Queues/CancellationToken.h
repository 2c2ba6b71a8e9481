#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The cancellation of one asynchronous run of steps on a queue. Cancelling
// ends its waits early; each step asks `isCancelled()` where it may stop.
// Used on one queue only.
class CancellationToken : public std::enable_shared_from_this<CancellationToken> {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_; }
  // Runs `then` on `queue` once `delay` has passed, or soon after a cancel,
  // whichever comes first; exactly once.
  void sleep(DispatchQueue& queue, Duration delay, std::function<void()> then);

 private:
  struct Wait {
    DispatchQueue* queue;
    WorkItemHandle timer;
    std::function<void()> then;
  };
  bool cancelled_ = false;
  std::vector<std::shared_ptr<Wait>> waits_;
};

}  // namespace velmora
