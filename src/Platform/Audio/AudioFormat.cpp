/*
 * Checks the shape of PCM audio before a format is built and gives the byte size of one sample.
 */
#include "Platform/Audio/AudioFormat.h"

#include <cmath>

namespace velmora {

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                             bool interleaved) {
  // NaN needs the isfinite() test, because NaN <= 0 is false and would pass.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channelCount == 0 || channelCount > 64) return std::nullopt;
  return AudioFormat{commonFormat, sampleRate, channelCount, interleaved};
}

std::uint32_t AudioFormat::bytesPerSample() const {
  switch (commonFormat) {
    case CommonFormat::pcmFormatFloat32:
    case CommonFormat::pcmFormatInt32: return 4;
    case CommonFormat::pcmFormatFloat64: return 8;
    case CommonFormat::pcmFormatInt16: return 2;
    // 0 means the size is unknown, so code that multiplies by it must handle 0.
    case CommonFormat::otherFormat: return 0;
  }
  return 0;
}

}  // namespace velmora
