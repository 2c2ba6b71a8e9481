#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "Platform/Audio/AudioPCMBuffer.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

struct AirPlayAudioPCMLayoutCopyError {
  enum class Kind {
    invalidLayout,
    pcmByteCountOverflow,
    pcmByteCountMismatch,
    unsupportedPlaybackFormat,
    frameCapacityTooSmall,
    channelCountMismatch,
    missingFloatChannelData,
  };

  Kind kind;
  // invalidLayout, pcmByteCountOverflow: frames and channels; mismatch:
  // expected and actual; unsupportedPlaybackFormat: the common-format code and
  // interleaving; frameCapacityTooSmall: capacity and requested;
  // channelCountMismatch: buffer channels and requested.
  std::int64_t first = 0;
  std::int64_t second = 0;

  std::string errorDescription() const;
  bool operator==(const AirPlayAudioPCMLayoutCopyError&) const = default;
};

struct AirPlayAudioPCMLayout {
  // Fills a deinterleaved Float32 buffer from interleaved Float32 bytes and
  // sets its frame length; throws nothing into the buffer on an error.
  static std::expected<void, AirPlayAudioPCMLayoutCopyError> copyInterleavedFloat32(ByteSpan pcm,
                                                                                    std::int64_t frameCount,
                                                                                    std::int64_t channelCount,
                                                                                    AudioPCMBuffer& buffer);
};

}  // namespace velmora
