#include "WDA/AutoUnlockGate.h"

#include "Platform/Queues/MainQueue.h"

namespace velmora {

AutoUnlockGate::Hold::~Hold() {
  auto start = std::move(state_->pending);
  auto dropped = std::move(state_->pendingDropped);
  state_->pending = nullptr;
  state_->pendingDropped = nullptr;
  if (!start || outcome_ == Outcome::unlocked) {
    state_->busy = false;
    if (dropped) MainQueue::shared().async(std::move(dropped));
    return;
  }
  // The gate stays closed from this end to the kept request's start, so
  // nothing can slip in between; the start is posted so that the ended
  // sequence's own callback runs first.
  auto next = std::make_shared<Hold>(state_);
  MainQueue::shared().async([start = std::move(start), next]() mutable { start(std::move(next)); });
}

AutoUnlockGate::Entry AutoUnlockGate::enter(Start start, std::function<void()> dropped) {
  if (!state_->busy) {
    state_->busy = true;
    start(std::make_shared<Hold>(state_));
    return Entry::started;
  }
  if (state_->pending) return Entry::refused;
  state_->pending = std::move(start);
  state_->pendingDropped = std::move(dropped);
  return Entry::queued;
}

}  // namespace velmora
