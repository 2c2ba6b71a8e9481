#pragma once

#include <optional>
#include <string>

namespace velmora {

// The audio pipeline's published state: "waiting", "decoding", "live",
// "dropping", "stopped", "error", "unsupported", or the sink's "no-output".
struct AirPlayAudioPlaybackSnapshot {
  std::string state;
  long receivedPackets = 0;
  long decodedPackets = 0;
  long droppedPackets = 0;
  double bufferedMilliseconds = 0;
  double sampleRate = 0;
  long channelCount = 0;
  std::optional<std::string> lastDropReason;

  bool operator==(const AirPlayAudioPlaybackSnapshot&) const = default;
};

}  // namespace velmora
