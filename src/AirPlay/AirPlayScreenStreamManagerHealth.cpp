// Health and error publication, the frame rate and the once-a-second stale
// check of the session manager.
#include "AirPlay/AirPlayScreenStreamManager.h"

#include <cmath>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& airPlayLog() { return VelmoraLogger::airPlay(); }

double secondsBetween(TimePoint earlier, TimePoint later) {
  return std::chrono::duration<double>(later - earlier).count();
}

std::string optionalSeconds(std::optional<double> value) {
  return value ? formatLogMessage("%.2f", {*value}) : std::string("nil");
}

}  // namespace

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
    self.assign(self.streamHealth_, AirPlayStreamHealth::failed(message), &AirPlayScreenStreamManager::streamHealthChanged);
  });
}

void AirPlayScreenStreamManager::recordFPSFrame(TimePoint now) {
  fpsFrameTimestamps_.push_back(now);
  std::erase_if(fpsFrameTimestamps_, [now](TimePoint t) { return secondsBetween(t, now) > 1.0; });
}

void AirPlayScreenStreamManager::updateFPS() {
  TimePoint now = time_->now();
  std::erase_if(fpsFrameTimestamps_, [now](TimePoint t) { return secondsBetween(t, now) > 1.0; });
  double next = static_cast<double>(fpsFrameTimestamps_.size());
  if (std::abs(currentFPS_ - next) > 0.1)
    airPlayLog().info("[AirPlayFPS] update previous=%.1f next=%.1f frames=%ld", currentFPS_, next, receivedFrameCount_);
  assign(currentFPS_, next, &AirPlayScreenStreamManager::currentFPSChanged);
}

void AirPlayScreenStreamManager::logStaleDecision(const std::string& branch, std::optional<double> frameAge,
                                                  std::optional<double> packetAge) {
  if (lastStaleDecisionBranch_ == branch) return;
  lastStaleDecisionBranch_ = branch;
  airPlayLog().debug(
      "[AirPlayHealth] stale check branch=%{public}s health=%{public}s lastFrameAge=%{public}s "
      "mirrorPacketAge=%{public}s threshold=%.0f",
      branch, streamHealth_.diagnosticDescription(), optionalSeconds(frameAge), optionalSeconds(packetAge),
      staleFrameThresholdSeconds);
}

void AirPlayScreenStreamManager::updateStaleState() {
  using Kind = AirPlayStreamHealth::Kind;
  if (streamHealth_.kind != Kind::receivingVideo && streamHealth_.kind != Kind::videoIdle) {
    logStaleDecision("NOT_ACTIVE_VIDEO_SESSION", std::nullopt, std::nullopt);
    return;
  }
  if (!lastFrameReceivedAt_) {
    logStaleDecision("NO_FRAME_TIMESTAMP", std::nullopt, std::nullopt);
    return;
  }
  TimePoint now = time_->now();
  double frameAge = secondsBetween(*lastFrameReceivedAt_, now);
  if (frameAge <= staleFrameThresholdSeconds) {
    logStaleDecision("FRAME_FRESH", frameAge, std::nullopt);
    return;
  }
  std::optional<double> packetAge;
  if (lastMirrorPacketReceivedAt_) packetAge = secondsBetween(*lastMirrorPacketReceivedAt_, now);
  if (!packetAge) {
    airPlayLog().error("[AirPlayHealth] stale candidate branch=NO_MIRROR_ACTIVITY_TIMESTAMP lastFrameAge=%.2f "
                       "threshold=%.0f",
                       frameAge, staleFrameThresholdSeconds);
  } else if (*packetAge > staleFrameThresholdSeconds) {
    airPlayLog().error("[AirPlayHealth] stale candidate branch=MIRROR_ACTIVITY_STALE lastFrameAge=%.2f "
                       "mirrorPacketAge=%.2f threshold=%.0f",
                       frameAge, *packetAge, staleFrameThresholdSeconds);
  } else {
    // Mirror packets still arrive, but no frame has for a while.
    if (frameAge < idleFrameOverlayThresholdSeconds) {
      logStaleDecision("MIRROR_ACTIVITY_WITHOUT_VIDEO_BELOW_IDLE_THRESHOLD", frameAge, packetAge);
      return;
    }
    if (streamHealth_.kind != Kind::videoIdle) {
      auto next = AirPlayStreamHealth::videoIdle(frameAge);
      airPlayLog().error(
          "[AirPlayHealth] video idle inferred branch=MIRROR_ACTIVITY_WITHOUT_VIDEO lastFrameAge=%.2f "
          "mirrorPacketAge=%.2f staleThreshold=%.0f idleThreshold=%.0f nextHealth=%{public}s",
          frameAge, *packetAge, staleFrameThresholdSeconds, idleFrameOverlayThresholdSeconds,
          next.diagnosticDescription());
      assign(streamHealth_, next, &AirPlayScreenStreamManager::streamHealthChanged);
    } else {
      logStaleDecision("AIRPLAY_VIDEO_IDLE_STILL_INFERRED", frameAge, packetAge);
    }
    assign(statusMessage_, "AirPlay idle", &AirPlayScreenStreamManager::statusMessageChanged);
    return;
  }
  auto next = AirPlayStreamHealth::stale(frameAge);
  airPlayLog().error("[AirPlayHealth] stale detected branch=NO_RECENT_FRAME_OR_MIRROR_ACTIVITY lastFrameAge=%.2f "
                     "mirrorPacketAge=%.2f nextHealth=%{public}s",
                     frameAge, packetAge.value_or(-1), next.diagnosticDescription());
  assign(streamHealth_, next, &AirPlayScreenStreamManager::streamHealthChanged);
  assign(statusMessage_, "AirPlay video stale", &AirPlayScreenStreamManager::statusMessageChanged);
}

void AirPlayScreenStreamManager::clearDecodedVideoStateOnMain(const std::string& reason) {
  std::string size = lastFrameSize_ ? formatLogMessage("%.1fx%.1f", {lastFrameSize_->width(), lastFrameSize_->height()})
                                    : std::string("nil");
  airPlayLog().info("[AirPlayManager] clearing decoded video state reason=%{public}s framePresent=%{bool}d "
                    "currentFPS=%.1f fpsSamples=%ld lastFrameSize=%{public}s",
                    reason, currentFrame_.has_value(), currentFPS_, fpsFrameTimestamps_.size(), size);
  // The session queue starts a new quality window when it sees this move.
  videoQualitySampleResetGeneration_.fetch_add(1);
  currentFrame_.reset();
  currentFrameSequenceNumber_.reset();
  emit framePublished(QImage());
  assign(currentFPS_, 0.0, &AirPlayScreenStreamManager::currentFPSChanged);
  fpsFrameTimestamps_.clear();
  lastFrameReceivedAt_.reset();
  assign(lastFrameSize_, std::optional<QSizeF>(), &AirPlayScreenStreamManager::lastFrameSizeChanged);
}

}  // namespace velmora
