/*
 * Spreads interleaved Float32 PCM over the separate channel arrays of a playback buffer. Every
 * check runs before the first write, so a refused copy leaves the buffer as it was, and the error
 * carries the two numbers that errorDescription() puts into words.
 */
#include "AirPlay/AirPlayAudioPCMLayout.h"

#include <cstring>

namespace velmora {

// The meaning of first and second depends on the kind, so a new kind needs its own case here; a
// value outside the enum gives an empty text.
std::string AirPlayAudioPCMLayoutCopyError::errorDescription() const {
  using std::to_string;
  switch (kind) {
    case Kind::invalidLayout: return "invalid layout frames=" + to_string(first) + " channels=" + to_string(second);
    case Kind::pcmByteCountOverflow:
      return "PCM byte count overflow frames=" + to_string(first) + " channels=" + to_string(second);
    case Kind::pcmByteCountMismatch:
      return "PCM byte count mismatch expected=" + to_string(first) + " actual=" + to_string(second);
    case Kind::unsupportedPlaybackFormat:
      return "unsupported playback format common=" + to_string(first) + " interleaved=" + (second ? "true" : "false");
    case Kind::frameCapacityTooSmall:
      return "frame capacity too small capacity=" + to_string(first) + " requested=" + to_string(second);
    case Kind::channelCountMismatch:
      return "channel count mismatch bufferChannels=" + to_string(first) + " requested=" + to_string(second);
    case Kind::missingFloatChannelData: return "missing Float32 channel data";
  }
  return {};
}

std::expected<void, AirPlayAudioPCMLayoutCopyError> AirPlayAudioPCMLayout::copyInterleavedFloat32(
    ByteSpan pcm, std::int64_t frameCount, std::int64_t channelCount, AudioPCMBuffer& buffer) {
  using Error = AirPlayAudioPCMLayoutCopyError;
  // Zero frames are accepted; with empty PCM the call then just sets the frame length to 0.
  if (frameCount < 0 || channelCount < 1)
    return std::unexpected(Error{Error::Kind::invalidLayout, frameCount, channelCount});
  std::int64_t samples = 0, bytes = 0;
  // The byte count is computed with overflow checks because the size comparison below relies on
  // it: 480 stereo frames give 960 samples and 3840 bytes.
  if (__builtin_mul_overflow(frameCount, channelCount, &samples) || __builtin_mul_overflow(samples, 4, &bytes))
    return std::unexpected(Error{Error::Kind::pcmByteCountOverflow, frameCount, channelCount});
  if (static_cast<std::int64_t>(pcm.size()) != bytes)
    return std::unexpected(Error{Error::Kind::pcmByteCountMismatch, bytes, static_cast<std::int64_t>(pcm.size())});
  const AudioFormat& format = buffer.format();
  if (format.commonFormat != AudioFormat::CommonFormat::pcmFormatFloat32 || format.interleaved) {
    return std::unexpected(Error{Error::Kind::unsupportedPlaybackFormat, static_cast<std::int64_t>(format.commonFormat),
                                 format.interleaved});
  }
  if (static_cast<std::int64_t>(buffer.frameCapacity()) < frameCount)
    return std::unexpected(Error{Error::Kind::frameCapacityTooSmall, buffer.frameCapacity(), frameCount});
  // The buffer may have more channels than the PCM; the extra ones are not written.
  if (static_cast<std::int64_t>(format.channelCount) < channelCount)
    return std::unexpected(Error{Error::Kind::channelCountMismatch, format.channelCount, channelCount});
  auto channels = buffer.floatChannelData();
  if (channels.size() < static_cast<std::size_t>(channelCount))
    return std::unexpected(Error{Error::Kind::missingFloatChannelData});
  for (std::int64_t i = 0; i < frameCount; ++i) {
    for (std::int64_t c = 0; c < channelCount; ++c) {
      // Sample c of frame i starts at byte (i * channelCount + c) * 4, so in stereo the right
      // sample of frame 1 is at byte 12. Copying bytes avoids reading a float from an address that
      // may not be aligned for one.
      std::memcpy(channels[static_cast<std::size_t>(c)] + i, pcm.data() + (i * channelCount + c) * 4, 4);
    }
  }
  buffer.setFrameLength(static_cast<std::uint32_t>(frameCount));
  return {};
}

}  // namespace velmora
