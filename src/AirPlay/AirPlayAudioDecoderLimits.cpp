/*
 * Checks stream formats against fixed ranges and sizes a decoder's output for two access units of
 * 32-bit samples.
 */
#include "AirPlay/AirPlayAudioDecoderLimits.h"

#include "Utilities/LogFormat.h"

#include <charconv>
#include <cmath>

namespace velmora {

std::string AirPlayAudioDecoderLimits::describe(double value) { return shortestDecimalText(value); }

std::optional<std::string> AirPlayAudioDecoderLimits::invalidFormatReason(double sampleRate, long channelCount) {
  // NaN compares false with both bounds, so the finiteness test has to catch it.
  if (!std::isfinite(sampleRate) || sampleRate < minimumSampleRate || sampleRate > maximumSampleRate)
    return "sampleRate=" + describe(sampleRate);
  if (channelCount < minimumChannelCount || channelCount > maximumChannelCount)
    return "channels=" + std::to_string(channelCount);
  return std::nullopt;
}

std::optional<AirPlayAudioDecoderLimits::OutputBufferShape> AirPlayAudioDecoderLimits::outputBufferShape(
    long samplesPerFrame, long channelCount) {
  if (channelCount < minimumChannelCount || channelCount > maximumChannelCount) return std::nullopt;
  // An unknown frame size is treated as 480 samples. For stereo that gives 960 frames and 7680
  // bytes, as 8 * 2 * 480 does below; sizes above 4096 are capped at 4096.
  if (samplesPerFrame < 1) return OutputBufferShape{960, channelCount * 3840, 480};
  if (samplesPerFrame > 4096) return OutputBufferShape{8192, channelCount * 32768, 4096};
  return OutputBufferShape{2 * samplesPerFrame, 8 * channelCount * samplesPerFrame,
                           static_cast<std::uint32_t>(samplesPerFrame)};
}

}  // namespace velmora
