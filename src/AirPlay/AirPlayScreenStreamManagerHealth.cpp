// Health and error publication, and the frame rate and stale check the
// health model judges, published by the session manager.
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"

#include <cmath>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

void AirPlayScreenStreamManager::publishHealth(const AirPlayStreamHealth& health, const std::string& trigger) {
  onMain([health, trigger](AirPlayScreenStreamManager& self) {
    if (self.streamHealth_ == health) {
      airPlayLog().info("[AirPlayHealth] unchanged health=%{public}s trigger=%{public}s",
                        health.diagnosticDescription(), trigger);
      return;
    }
    airPlayLog().info("[AirPlayHealth] transition from=%{public}s to=%{public}s trigger=%{public}s",
                      self.streamHealth_.diagnosticDescription(), health.diagnosticDescription(), trigger);
    self.assign(self.streamHealth_, health, &AirPlayScreenStreamManager::streamHealthChanged);
  });
}

void AirPlayScreenStreamManager::publishError(const std::string& message, const std::string& trigger) {
  airPlayLog().error("[AirPlayError] trigger=%{public}s reason=%{public}s", trigger, message);
  onMain([message](AirPlayScreenStreamManager& self) {
    self.assign(self.lastError_, std::optional<std::string>(message), &AirPlayScreenStreamManager::lastErrorChanged);
    self.assign(self.statusMessage_, message, &AirPlayScreenStreamManager::statusMessageChanged);
    self.assign(self.streamHealth_, AirPlayStreamHealth::failed(message),
                &AirPlayScreenStreamManager::streamHealthChanged);
  });
}

void AirPlayScreenStreamManager::updateFPS() {
  double next = health_.framesPerSecond(time_->now());
  const double change = std::abs(currentFPS_ - next);
  // A live stream's rate wanders by a frame or two every second: only a
  // start, a stop or a real change is worth the default log.
  const bool notable = change >= 5 || currentFPS_ == 0 || next == 0;
  if (change > 0.1)
    airPlayLog().log(notable ? LogLevel::info : LogLevel::debug,
                     "[AirPlayFPS] update previous=%.1f next=%.1f frames=%ld", currentFPS_, next, receivedFrameCount_);
  assign(currentFPS_, next, &AirPlayScreenStreamManager::currentFPSChanged);
}

void AirPlayScreenStreamManager::updateStaleState() {
  auto change = health_.checkStaleness(streamHealth_, time_->now());
  if (!change) return;
  if (change->health) assign(streamHealth_, *change->health, &AirPlayScreenStreamManager::streamHealthChanged);
  assign(statusMessage_, change->statusMessage, &AirPlayScreenStreamManager::statusMessageChanged);
}

void AirPlayScreenStreamManager::clearDecodedVideoStateOnMain(const std::string& reason) {
  std::string size = lastFrameSize_ ? formatLogMessage("%.1fx%.1f", lastFrameSize_->width(), lastFrameSize_->height())
                                    : std::string("nil");
  airPlayLog().info("[AirPlayManager] clearing decoded video state reason=%{public}s framePresent=%{bool}d "
                    "currentFPS=%.1f fpsSamples=%ld lastFrameSize=%{public}s",
                    reason, currentFrame_.has_value(), currentFPS_, health_.frameSampleCount(), size);
  // The session queue starts a new quality window when it sees this move.
  video_->openNewQualityWindow();
  currentFrame_.reset();
  currentFrameSequenceNumber_.reset();
  emit framePublished(QImage());
  assign(currentFPS_, 0.0, &AirPlayScreenStreamManager::currentFPSChanged);
  health_.forgetFrames();
  assign(lastFrameSize_, std::optional<QSizeF>(), &AirPlayScreenStreamManager::lastFrameSizeChanged);
}

}  // namespace velmora
