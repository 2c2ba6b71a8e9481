#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The stream formats the audio path accepts and the output room of one
// decoder fill (twice the frames of one access unit).
struct AirPlayAudioDecoderLimits {
  struct OutputBufferShape {
    std::int64_t frameCapacity = 0;
    std::int64_t byteCapacity = 0;
    std::uint32_t packetCount = 0;
    bool operator==(const OutputBufferShape&) const = default;
  };

  static constexpr double minimumSampleRate = 8000;
  static constexpr double maximumSampleRate = 384000;
  static constexpr long minimumChannelCount = 1;
  static constexpr long maximumChannelCount = 8;

  // Nothing for an accepted format, else "sampleRate=..." or "channels=...".
  static std::optional<std::string> invalidFormatReason(double sampleRate, long channelCount);
  static std::optional<OutputBufferShape> outputBufferShape(long samplesPerFrame, long channelCount);
  // A 64-bit float in its shortest round-trip form, with ".0" on whole numbers ("7999.0", "nan", "inf").
  static std::string describe(double value);
};

}  // namespace velmora
