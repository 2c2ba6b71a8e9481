// Health and error publication, and the frame rate and stale check the
// health model judges, published by the session manager.
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"

#include <cmath>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

void AirPlayScreenStreamManager::publishHealth(const AirPlayStreamHealth& health, const std::string& trigger) {
  onMain([health, trigger](AirPlayScreenStreamManager& self) {
    if (self.state_.streamHealth == health) {
      airPlayLog().info("[AirPlayHealth] unchanged health=%{public}s trigger=%{public}s",
                        health.diagnosticDescription(), trigger);
      return;
    }
    airPlayLog().info("[AirPlayHealth] transition from=%{public}s to=%{public}s trigger=%{public}s",
                      self.state_.streamHealth.diagnosticDescription(), health.diagnosticDescription(), trigger);
    self.assign(self.state_.streamHealth, health);
  });
}

void AirPlayScreenStreamManager::publishError(const std::string& message, const std::string& trigger) {
  airPlayLog().error("[AirPlayError] trigger=%{public}s reason=%{public}s", trigger, message);
  onMain([message](AirPlayScreenStreamManager& self) {
    self.assign(self.state_.lastError, std::optional<std::string>(message));
    self.assign(self.state_.statusMessage, message);
    self.assign(self.state_.streamHealth, AirPlayStreamHealth::failed(message));
  });
}

void AirPlayScreenStreamManager::updateFPS() {
  double next = health_.framesPerSecond(time_->now());
  const double change = std::abs(state_.currentFPS - next);
  // A live stream's rate wanders by a frame or two every second: only a
  // start, a stop or a real change is worth the default log.
  const bool notable = change >= 5 || state_.currentFPS == 0 || next == 0;
  if (change > 0.1)
    airPlayLog().log(notable ? LogLevel::info : LogLevel::debug,
                     "[AirPlayFPS] update previous=%.1f next=%.1f frames=%ld", state_.currentFPS, next,
                     receivedFrameCount_);
  assign(state_.currentFPS, next);
}

void AirPlayScreenStreamManager::updateStaleState() {
  auto change = health_.checkStaleness(state_.streamHealth, time_->now());
  if (!change) return;
  if (change->health) assign(state_.streamHealth, *change->health);
  assign(state_.statusMessage, change->statusMessage);
}

void AirPlayScreenStreamManager::clearDecodedVideoStateOnMain(const std::string& reason) {
  std::string size = state_.lastFrameSize
                         ? formatLogMessage("%.1fx%.1f", state_.lastFrameSize->width(), state_.lastFrameSize->height())
                         : std::string("nil");
  airPlayLog().info("[AirPlayScreenStreamManager] clearing decoded video state reason=%{public}s framePresent=%{bool}d "
                    "currentFPS=%.1f fpsSamples=%ld lastFrameSize=%{public}s",
                    reason, currentFrame_.has_value(), state_.currentFPS, health_.frameSampleCount(), size);
  // The session queue starts a new quality window when it sees this move.
  video_->openNewQualityWindow();
  currentFrame_.reset();
  currentFrameSequenceNumber_.reset();
  emit framePublished(QImage());
  assign(state_.currentFPS, 0.0);
  health_.forgetFrames();
  assign(state_.lastFrameSize, std::optional<QSizeF>());
}

}  // namespace velmora
