#include "Display/FramePublisher.h"

#include "Platform/DispatchQueue.h"

namespace velmora {

FramePublisher::FramePublisher(DispatchQueue& mainQueue, Timing timing)
    : mainQueue_(mainQueue), timing_(std::move(timing)) {}

FramePublisher::~FramePublisher() { stop(); }

void FramePublisher::offer(QImage frame) {
  std::lock_guard lock(pendingMutex_);
  pending_ = std::move(frame);
}

void FramePublisher::countArrivals() { countsArrivals_ = true; }

void FramePublisher::countArrival() { ++frameCount_; }

void FramePublisher::start() {
  std::lock_guard lock(lock_);
  frameCount_ = 0;
  startedAt_ = mainQueue_.now();
  if (rateTimer_) rateTimer_->cancel();
  scheduleRateWindow();
  if (!refreshTimer_ && timing_.refreshInterval > Duration::zero()) scheduleRefresh();
}

void FramePublisher::stop() {
  std::lock_guard lock(lock_);
  startedAt_.reset();
  ++rateChain_;
  ++refreshChain_;
  if (rateTimer_) rateTimer_->cancel();
  rateTimer_.reset();
  if (refreshTimer_) refreshTimer_->cancel();
  refreshTimer_.reset();
}

void FramePublisher::publish(QImage frame) {
  std::lock_guard lock(lock_);
  currentFrame_ = std::move(frame);
  lastPublishedAt_ = mainQueue_.now();
  if (!countsArrivals_) ++frameCount_;
  if (onPublished) onPublished(currentFrame_);
}

void FramePublisher::frameArrived(TimePoint at) {
  std::lock_guard lock(lock_);
  lastFrameAt_ = at;
}

void FramePublisher::clearFrame() {
  {
    std::lock_guard lock(pendingMutex_);
    pending_.reset();
  }
  std::lock_guard lock(lock_);
  currentFrame_ = QImage();
  lastFrameAt_.reset();
}

void FramePublisher::resetRate() {
  std::lock_guard lock(lock_);
  frameCount_ = 0;
  currentFPS_ = 0;
}

void FramePublisher::watchStaleness(Duration after, std::function<void(double ageSeconds)> onStale) {
  std::lock_guard lock(lock_);
  staleAfter_ = after;
  onStale_ = std::move(onStale);
}

void FramePublisher::checkStaleness() {
  auto reference = lastFrameAt_ ? lastFrameAt_ : startedAt_;
  if (!staleAfter_ || !onStale_ || !reference) return;
  const Duration age = mainQueue_.now() - *reference;
  if (age >= *staleAfter_) onStale_(std::chrono::duration<double>(age).count());
}

// With the lock held, as is all the timers' work below.
void FramePublisher::scheduleRefresh() {
  std::weak_ptr<FramePublisher> weak = weak_from_this();
  refreshTimer_ = mainQueue_.asyncAfter(timing_.refreshInterval, [weak, chain = refreshChain_] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->lock_);
    if (self->refreshChain_ != chain) return;
    self->publishPendingFrame();
    if (self->refreshChain_ == chain) self->scheduleRefresh();
  });
}

void FramePublisher::publishPendingFrame() {
  std::optional<QImage> frame;
  {
    std::lock_guard lock(pendingMutex_);
    frame.swap(pending_);
  }
  if (frame) publish(std::move(*frame));
}

void FramePublisher::scheduleRateWindow() {
  std::weak_ptr<FramePublisher> weak = weak_from_this();
  rateTimer_ = mainQueue_.asyncAfter(timing_.rateWindow, [weak, chain = ++rateChain_] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->lock_);
    // A handler that stops or restarts the publisher ends this window's chain.
    if (self->rateChain_ != chain) return;
    self->currentFPS_ = self->timing_.nextRate(self->currentFPS_, self->frameCount_.exchange(0));
    if (self->onFPSChanged) self->onFPSChanged(self->currentFPS_);
    if (self->rateChain_ == chain) self->checkStaleness();
    if (self->rateChain_ == chain) self->scheduleRateWindow();
  });
}

}  // namespace velmora
