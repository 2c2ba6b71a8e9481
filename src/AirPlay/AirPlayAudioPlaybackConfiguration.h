#pragma once

#include <optional>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

// The parameters of one AirPlay audio stream. The key and IV never appear
// in a log line or an event; only their byte counts do.
struct AirPlayAudioPlaybackConfiguration {
  Bytes key;
  Bytes iv;
  long compressionType = 8;
  std::optional<long> audioFormat;
  long samplesPerFrame = 480;
  double sampleRate = 44100;
  long channelCount = 2;
  std::optional<long> remoteControlPort;

  bool operator==(const AirPlayAudioPlaybackConfiguration&) const = default;
  std::string diagnosticDescription() const;
};

}  // namespace velmora
