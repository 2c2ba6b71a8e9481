/*
 * Gathers the AirPlay, cable and broadcast managers behind small read interfaces and forwards stop
 * requests to them. Each manager may be null, in which case its query returns nothing and its stop
 * does nothing. Most answers are read from the managers on demand; only the fact that a phone
 * stopped mirroring has to be remembered, by a watch that follows health changes from construction
 * on.
 */
#include "App/RunningSources.h"

#include <QObject>

#include "AirPlay/AirPlayReceiverAdvertiser.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Display/BroadcastScreenStreamManager.h"
#include "Display/IOSScreenCaptureManager.h"

namespace velmora {

// Shared with the signal handler, which updates it, while airPlay() reads it.
struct RunningSources::AirPlayWatch {
  AirPlayStreamHealth::Kind last = AirPlayStreamHealth::Kind::idle;
  bool stopped = false;
};

RunningSources::RunningSources(std::shared_ptr<AirPlayScreenStreamManager> airPlay,
                               std::shared_ptr<IOSScreenCaptureManager> capture,
                               std::shared_ptr<BroadcastScreenStreamManager> broadcast)
    : airPlay_(std::move(airPlay)), capture_(std::move(capture)), broadcast_(std::move(broadcast)) {
  if (!airPlay_) return;
  airPlayWatch_ = std::make_shared<AirPlayWatch>();
  // Starts from the current health, so the first change is compared with the real previous state
  // and not with idle.
  airPlayWatch_->last = airPlay_->state().streamHealth.kind;
  airPlayWatchContext_ = std::make_unique<QObject>();
  AirPlayScreenStreamManager* manager = airPlay_.get();
  // The context object ties the connection to this instance: destroying it disconnects the
  // handler, even if the manager lives on elsewhere. The handler holds the manager as a raw
  // pointer, so it does not keep it alive.
  QObject::connect(manager, &AirPlayScreenStreamManager::stateChanged, airPlayWatchContext_.get(),
                   [watch = airPlayWatch_, manager] {
                     const auto now = manager->state().streamHealth.kind;
                     // An empty result means that this change says nothing about mirroring, so the
                     // earlier verdict stands.
                     if (auto stopped = AirPlayStreamHealth::mirroringStoppedAfter(watch->last, now))
                       watch->stopped = *stopped;
                     watch->last = now;
                   });
}

// Defined here because destroying the context needs the complete QObject type, which the header
// only declares.
RunningSources::~RunningSources() = default;

std::optional<PreviewPresencePort::Receiver> RunningSources::airPlay() const {
  if (!airPlay_) return std::nullopt;
  Receiver r{airPlay_->currentFrame(), airPlay_->state().isClientConnected, airPlay_->state().isAdvertising};
  // A phone gone silent leaves its last picture in the receiver: it is no preview.
  r.stoppedMirroring = airPlayWatch_->stopped;
  // Drops the picture from this answer only; the manager's own frame is not touched.
  if (r.stoppedMirroring) r.frame.reset();
  const AirPlayStreamHealth& health = airPlay_->state().streamHealth;
  // A reason is passed on only while the receiver is not advertising and its failure concerns the
  // announcement. Other failures leave the problem text empty.
  if (!r.isListening && health.kind == AirPlayStreamHealth::Kind::failed &&
      AirPlayReceiverAdvertiser::isAnnouncementFailure(health.reason))
    r.problem = health.reason;
  return r;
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
