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

void FramePublisher::start() {
  frameCount_ = 0;
  if (rateTimer_) rateTimer_->cancel();
  scheduleRateWindow();
  if (!refreshTimer_) scheduleRefresh();
}

void FramePublisher::stop() {
  if (rateTimer_) rateTimer_->cancel();
  rateTimer_.reset();
  if (refreshTimer_) refreshTimer_->cancel();
  refreshTimer_.reset();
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
    frame.swap(pending_);
  }
  if (!frame) return;
  currentFrame_ = std::move(*frame);
  lastPublishedAt_ = mainQueue_.now();
  ++frameCount_;
  if (onPublished) onPublished(currentFrame_);
}

void FramePublisher::scheduleRateWindow() {
  std::weak_ptr<FramePublisher> weak = weak_from_this();
  rateTimer_ = mainQueue_.asyncAfter(timing_.rateWindow, [weak] {
    auto self = weak.lock();
    if (!self || !self->rateTimer_) return;
    self->currentFPS_ = self->timing_.nextRate(self->currentFPS_, self->frameCount_);
    self->frameCount_ = 0;
    if (self->onFPSChanged) self->onFPSChanged(self->currentFPS_);
    if (self->rateTimer_) self->scheduleRateWindow();
  });
}

}  // namespace velmora
