#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Capture/CaptureSampleBuffer.h"

namespace velmora {

// The PCM layout of the cable capture's incoming audio.
struct CableCaptureAudioSourceFormat {
  double sampleRate = 0;
  std::int64_t channelCount = 0;
  std::int64_t bitsPerChannel = 0;
  std::int64_t bytesPerSample = 0;
  std::uint32_t formatFlags = 0;
  bool isFloat = false;
  bool isSignedInteger = false;
  bool isNonInterleaved = false;

  // None without a description, for other than linear PCM, a rate not above
  // 0, no channels or fewer than 8 bits.
  static std::optional<CableCaptureAudioSourceFormat> make(
      const std::optional<CaptureAudioStreamDescription>& formatDescription);

  bool isBigEndian() const { return formatFlags & CaptureAudioStreamDescription::flagIsBigEndian; }
  // The one format the capture pipeline hands over: interleaved 32-bit
  // floats in the host's byte order.
  bool isPlayerSampleFormat() const {
    return isFloat && bitsPerChannel == 32 && !isNonInterleaved &&
           isBigEndian() == (std::endian::native == std::endian::big);
  }
  // Also the identity of the format a playback pipeline was built for.
  std::string diagnosticDescription() const;
  bool operator==(const CableCaptureAudioSourceFormat&) const = default;
};

}  // namespace velmora
