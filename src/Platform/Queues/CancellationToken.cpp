/*
 * Cancellation takes each pending wait's callback and queues it at once instead of leaving it to
 * the timer. Timer and cancel both move `then` out of the shared Wait, so whichever comes first
 * runs it.
 */
#include "Platform/Queues/CancellationToken.h"

#include <algorithm>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

void CancellationToken::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto waits = std::move(waits_);
  waits_.clear();
  for (auto& wait : waits) {
    wait->timer->cancel();
    if (auto then = std::move(wait->then)) wait->queue->async(std::move(then));
  }
}

void CancellationToken::sleep(DispatchQueue& queue, Duration delay, std::function<void()> then) {
  if (cancelled_) {
    queue.async(std::move(then));
    return;
  }
  auto wait = std::make_shared<Wait>(Wait{&queue, nullptr, std::move(then)});
  // Weak references let a pending timer keep neither the token nor the wait alive.
  std::weak_ptr<CancellationToken> weak = weak_from_this();
  std::weak_ptr<Wait> weakWait = wait;
  wait->timer = queue.asyncAfter(delay, [weak, weakWait] {
    auto w = weakWait.lock();
    if (!w || !w->then) return;
    auto then = std::move(w->then);
    w->then = nullptr;
    // The wait leaves the list before `then` runs.
    if (auto self = weak.lock()) std::erase_if(self->waits_, [&](const std::shared_ptr<Wait>& x) { return x == w; });
    then();
  });
  waits_.push_back(std::move(wait));
}

}  // namespace velmora
