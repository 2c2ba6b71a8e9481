#include "App/RunningSources.h"

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Display/BroadcastScreenStreamManager.h"
#include "Display/IOSScreenCaptureManager.h"

namespace velmora {

RunningSources::RunningSources(std::shared_ptr<AirPlayScreenStreamManager> airPlay,
                               std::shared_ptr<IOSScreenCaptureManager> capture,
                               std::shared_ptr<BroadcastScreenStreamManager> broadcast)
    : airPlay_(std::move(airPlay)), capture_(std::move(capture)), broadcast_(std::move(broadcast)) {}

RunningSources::~RunningSources() = default;

std::optional<PreviewPresencePort::Receiver> RunningSources::airPlay() const {
  if (!airPlay_) return std::nullopt;
  return Receiver{airPlay_->currentFrame(), airPlay_->isClientConnected(), airPlay_->isAdvertising()};
}

std::optional<PreviewPresencePort::Receiver> RunningSources::broadcast() const {
  if (!broadcast_) return std::nullopt;
  return Receiver{broadcast_->currentFrame(), broadcast_->isClientConnected(), broadcast_->isListening()};
}

std::optional<PreviewPresencePort::Capture> RunningSources::capture() const {
  if (!capture_) return std::nullopt;
  return Capture{capture_->currentFrame(), capture_->isCapturing()};
}

std::shared_ptr<VideoSource> RunningSources::cableSource() const { return capture_; }

std::string RunningSources::cableStatusText() const { return capture_ ? capture_->statusMessage() : std::string(); }

void RunningSources::stopCapture(const std::string& reason) const {
  if (capture_) capture_->stopCapture(reason, true);
}

void RunningSources::stopAirPlay() const {
  if (airPlay_) airPlay_->stop();
}

}  // namespace velmora
