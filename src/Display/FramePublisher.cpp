/*
 * Passes pictures from a decoding thread to the main queue at a fixed pace and measures their
 * rate. offer() keeps one waiting frame under a mutex, and the refresh timer swaps it out and
 * hands it to publish(). A second timer closes each rate window, computes the new rate and then
 * checks for staleness. Both timers are one-shot work items that schedule their own successor,
 * holding only a weak pointer, so a pending item does not keep the publisher alive.
 */
#include "Display/FramePublisher.h"

#include "Platform/Queues/DispatchQueue.h"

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
  frameCount_ = 0;
  startedAt_ = mainQueue_.now();
  // Without this cancel, a second start() would leave two chains of rate windows running, each
  // clearing the other's count.
  if (rateTimer_) rateTimer_->cancel();
  scheduleRateWindow();
  if (!refreshTimer_ && timing_.refreshInterval > Duration::zero()) scheduleRefresh();
}

void FramePublisher::stop() {
  startedAt_.reset();
  if (rateTimer_) rateTimer_->cancel();
  rateTimer_.reset();
  if (refreshTimer_) refreshTimer_->cancel();
  refreshTimer_.reset();
}

void FramePublisher::publish(QImage frame) {
  currentFrame_ = std::move(frame);
  lastPublishedAt_ = mainQueue_.now();
  if (!countsArrivals_) ++frameCount_;
  if (onPublished) onPublished(currentFrame_);
}

void FramePublisher::frameArrived(TimePoint at) { lastFrameAt_ = at; }

void FramePublisher::clearFrame() {
  {
    std::lock_guard lock(pendingMutex_);
    pending_.reset();
  }
  currentFrame_ = QImage();
  lastFrameAt_.reset();
}

void FramePublisher::resetRate() {
  frameCount_ = 0;
  currentFPS_ = 0;
}

void FramePublisher::watchStaleness(Duration after, std::function<void(double ageSeconds)> onStale) {
  staleAfter_ = after;
  onStale_ = std::move(onStale);
}

void FramePublisher::checkStaleness() {
  // Before any frame has arrived, the age runs from start(); after stop() and clearFrame() there
  // is no reference and no report.
  auto reference = lastFrameAt_ ? lastFrameAt_ : startedAt_;
  if (!staleAfter_ || !onStale_ || !reference) return;
  const Duration age = mainQueue_.now() - *reference;
  if (age >= *staleAfter_) onStale_(std::chrono::duration<double>(age).count());
}

void FramePublisher::scheduleRefresh() {
  std::weak_ptr<FramePublisher> weak = weak_from_this();
  refreshTimer_ = mainQueue_.asyncAfter(timing_.refreshInterval, [weak] {
    auto self = weak.lock();
    if (!self || !self->refreshTimer_) return;
    self->publishPendingFrame();
    if (self->refreshTimer_) self->scheduleRefresh();
  });
}

void FramePublisher::publishPendingFrame() {
  std::optional<QImage> frame;
  {
    std::lock_guard lock(pendingMutex_);
    // The swap empties the slot under the lock, while publish() and its handler run after the lock
    // is released, so offer() is not held up by drawing.
    frame.swap(pending_);
  }
  if (frame) publish(std::move(*frame));
}

void FramePublisher::scheduleRateWindow() {
  std::weak_ptr<FramePublisher> weak = weak_from_this();
  rateTimer_ = mainQueue_.asyncAfter(timing_.rateWindow, [weak] {
    auto self = weak.lock();
    if (!self || !self->rateTimer_) return;
    // A handler that stops or restarts the publisher ends this window's chain.
    const WorkItemHandle window = self->rateTimer_;
    // Reading and zeroing in one atomic step keeps arrivals that another thread counts meanwhile;
    // they fall into the next window.
    self->currentFPS_ = self->timing_.nextRate(self->currentFPS_, self->frameCount_.exchange(0));
    if (self->onFPSChanged) self->onFPSChanged(self->currentFPS_);
    if (self->rateTimer_ == window) self->checkStaleness();
    if (self->rateTimer_ == window) self->scheduleRateWindow();
  });
}

}  // namespace velmora
