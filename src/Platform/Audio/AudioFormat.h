#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// The shape of PCM audio as a player or an output device sees it.
struct AudioFormat {
  // Numbered like the common-format codes that appear in our log lines.
  enum class CommonFormat : unsigned long {
    otherFormat = 0,
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
  };

  CommonFormat commonFormat = CommonFormat::pcmFormatFloat32;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;

  // No format for a rate that is not finite and positive, or for 0 or more than 64 channels.
  static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                         bool interleaved);
  std::uint32_t bytesPerSample() const;
};

}  // namespace velmora
