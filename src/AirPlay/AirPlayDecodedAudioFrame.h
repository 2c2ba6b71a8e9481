#pragma once

#include <cstdint>

#include "Platform/Core/Bytes.h"

namespace velmora {

// Decoded PCM: interleaved little-endian Float32, channel after channel
// within each sample frame; pcmBytes holds frameCount x channels x 4 bytes.
struct AirPlayDecodedAudioFrame {
  Bytes pcmBytes;
  std::int64_t frameCount = 0;
  bool operator==(const AirPlayDecodedAudioFrame&) const = default;
};

}  // namespace velmora
