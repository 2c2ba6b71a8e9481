#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayStreamHealth.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

// The receiver's frame rate over the last second and its once-a-second
// judgement of a stream that stopped sending pictures: the arrival of the
// last shown frame and of the last mirror packet, and the stale branch last
// logged. Main thread only; every time comes from the caller's clock.
class AirPlayReceiverHealthModel {
 public:
  static constexpr double staleFrameThresholdSeconds = 3;
  static constexpr double idleFrameOverlayThresholdSeconds = 60;

  // What a stale check changes: the health when it moves, and the status text.
  struct StaleChange {
    std::optional<AirPlayStreamHealth> health;
    std::string statusMessage;
    bool operator==(const StaleChange&) const = default;
  };

  // A frame shown at `now`: it counts towards the frame rate and is fresh.
  void frameShown(TimePoint now);
  // Mirror packets arrived, the newest at `at`.
  void mirrorPacketsArrived(TimePoint at);
  // The stream's packets are gone (a reset or a teardown of the stream).
  void forgetMirrorActivity();
  // No picture is shown any more: no frame time and no frames to count.
  void forgetFrames();
  // Back to a receiver that has seen nothing.
  void reset();

  // The frames shown in the second before `now`; older ones are dropped.
  double framesPerSecond(TimePoint now);
  std::size_t frameSampleCount() const { return frameTimestamps_.size(); }

  // The change the stale check makes to `current` at `now`, if any.
  std::optional<StaleChange> checkStaleness(const AirPlayStreamHealth& current, TimePoint now);

  std::optional<TimePoint> lastFrameAt() const { return lastFrameAt_; }
  std::optional<TimePoint> lastMirrorPacketAt() const { return lastMirrorPacketAt_; }

 private:
  void logStaleDecision(const AirPlayStreamHealth& current, const std::string& branch, std::optional<double> frameAge,
                        std::optional<double> packetAge);

  std::vector<TimePoint> frameTimestamps_;
  std::optional<TimePoint> lastFrameAt_;
  std::optional<TimePoint> lastMirrorPacketAt_;
  std::optional<std::string> lastStaleDecisionBranch_;
};

}  // namespace velmora
