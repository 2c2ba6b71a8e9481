/*
 * Keeps the times of shown frames and of the last mirror packet, and derives from them a frame
 * rate and a verdict on a silent stream. frameShown and mirrorPacketsArrived feed the times in;
 * checkStaleness compares them with the caller's clock and returns a change for the caller to
 * apply, since no health is stored here. Old frames without recent packets lead to stale after 3
 * seconds, while old frames with recent packets lead to idle only after 60.
 */
#include "AirPlay/AirPlayReceiverHealthModel.h"

#include "AirPlay/AirPlayLog.h"

namespace velmora {

namespace {

double secondsBetween(TimePoint earlier, TimePoint later) {
  return std::chrono::duration<double>(later - earlier).count();
}

std::string optionalSeconds(std::optional<double> value) {
  return value ? formatLogMessage("%.2f", *value) : std::string("nil");
}

}  // namespace

void AirPlayReceiverHealthModel::frameShown(TimePoint now) {
  lastFrameAt_ = now;
  // Forgetting the branch lets the next check log its decision again, even if it is the same one
  // as before this frame.
  lastStaleDecisionBranch_.reset();
  frameTimestamps_.push_back(now);
  // Trimming here too keeps the list to about one second of frames when nobody asks for the rate.
  // A frame exactly 1.0 seconds old still counts.
  std::erase_if(frameTimestamps_, [now](TimePoint t) { return secondsBetween(t, now) > 1.0; });
}

void AirPlayReceiverHealthModel::mirrorPacketsArrived(TimePoint at) { lastMirrorPacketAt_ = at; }

// The frame times stay, so a video stream whose last frame is old is then judged as having no
// mirror activity.
void AirPlayReceiverHealthModel::forgetMirrorActivity() {
  lastMirrorPacketAt_.reset();
  lastStaleDecisionBranch_.reset();
}

void AirPlayReceiverHealthModel::forgetFrames() {
  frameTimestamps_.clear();
  lastFrameAt_.reset();
}

void AirPlayReceiverHealthModel::reset() {
  forgetFrames();
  forgetMirrorActivity();
}

// The window is one second long, so the number of samples left is already the rate: 30 timestamps
// give 30.0.
double AirPlayReceiverHealthModel::framesPerSecond(TimePoint now) {
  std::erase_if(frameTimestamps_, [now](TimePoint t) { return secondsBetween(t, now) > 1.0; });
  return static_cast<double>(frameTimestamps_.size());
}

void AirPlayReceiverHealthModel::logStaleDecision(const AirPlayStreamHealth& current, const std::string& branch,
                                                  std::optional<double> frameAge, std::optional<double> packetAge) {
  // Repeated checks log a branch only when it differs from the last one logged, so the ages shown
  // are those of the first check that took it.
  if (lastStaleDecisionBranch_ == branch) return;
  lastStaleDecisionBranch_ = branch;
  airPlayLog().debug("[AirPlayHealth] stale check branch=%{public}s health=%{public}s lastFrameAge=%{public}s "
                     "mirrorPacketAge=%{public}s threshold=%.0f",
                     branch, current.diagnosticDescription(), optionalSeconds(frameAge), optionalSeconds(packetAge),
                     staleFrameThresholdSeconds);
}

std::optional<AirPlayReceiverHealthModel::StaleChange> AirPlayReceiverHealthModel::checkStaleness(
    const AirPlayStreamHealth& current, TimePoint now) {
  using Kind = AirPlayStreamHealth::Kind;
  const Logger& log = airPlayLog();
  if (current.kind != Kind::receivingVideo && current.kind != Kind::videoIdle) {
    logStaleDecision(current, "NOT_ACTIVE_VIDEO_SESSION", std::nullopt, std::nullopt);
    return std::nullopt;
  }
  if (!lastFrameAt_) {
    logStaleDecision(current, "NO_FRAME_TIMESTAMP", std::nullopt, std::nullopt);
    return std::nullopt;
  }
  double frameAge = secondsBetween(*lastFrameAt_, now);
  // The limit is inclusive: a frame exactly 3 seconds old is still fresh.
  if (frameAge <= staleFrameThresholdSeconds) {
    logStaleDecision(current, "FRAME_FRESH", frameAge, std::nullopt);
    return std::nullopt;
  }
  std::optional<double> packetAge;
  if (lastMirrorPacketAt_) packetAge = secondsBetween(*lastMirrorPacketAt_, now);
  if (!packetAge) {
    log.error("[AirPlayHealth] stale candidate branch=NO_MIRROR_ACTIVITY_TIMESTAMP lastFrameAge=%.2f "
              "threshold=%.0f",
              frameAge, staleFrameThresholdSeconds);
  } else if (*packetAge > staleFrameThresholdSeconds) {
    log.error("[AirPlayHealth] stale candidate branch=MIRROR_ACTIVITY_STALE lastFrameAge=%.2f "
              "mirrorPacketAge=%.2f threshold=%.0f",
              frameAge, *packetAge, staleFrameThresholdSeconds);
  } else {
    // Mirror packets still arrive, but no frame has for a while.
    if (frameAge < idleFrameOverlayThresholdSeconds) {
      logStaleDecision(current, "MIRROR_ACTIVITY_WITHOUT_VIDEO_BELOW_IDLE_THRESHOLD", frameAge, packetAge);
      return std::nullopt;
    }
    // The health is filled in only on the way into idle. While the stream is already idle it stays
    // empty, and the change carries just the status text.
    StaleChange change{std::nullopt, "AirPlay idle"};
    if (current.kind != Kind::videoIdle) {
      auto next = AirPlayStreamHealth::videoIdle(frameAge);
      log.error("[AirPlayHealth] video idle inferred branch=MIRROR_ACTIVITY_WITHOUT_VIDEO lastFrameAge=%.2f "
                "mirrorPacketAge=%.2f staleThreshold=%.0f idleThreshold=%.0f nextHealth=%{public}s",
                frameAge, *packetAge, staleFrameThresholdSeconds, idleFrameOverlayThresholdSeconds,
                next.diagnosticDescription());
      change.health = next;
    } else {
      logStaleDecision(current, "AIRPLAY_VIDEO_IDLE_STILL_INFERRED", frameAge, packetAge);
    }
    return change;
  }
  // Both the missing and the old packet time end up here, also for an idle stream whose packets
  // then stop.
  auto next = AirPlayStreamHealth::stale(frameAge);
  // In this line a packet age of -1 means that no packet time is known.
  log.error("[AirPlayHealth] stale detected branch=NO_RECENT_FRAME_OR_MIRROR_ACTIVITY lastFrameAge=%.2f "
            "mirrorPacketAge=%.2f nextHealth=%{public}s",
            frameAge, packetAge.value_or(-1), next.diagnosticDescription());
  return StaleChange{next, "AirPlay video stale"};
}

}  // namespace velmora
