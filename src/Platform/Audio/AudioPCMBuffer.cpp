/*
 * Allocates zeroed sample storage for one block of PCM and hands out pointers into it. Float32
 * samples go to floats_, which floatChannelData() exposes, and other formats get plain bytes in
 * other_.
 */
#include "Platform/Audio/AudioPCMBuffer.h"

#include <algorithm>

namespace velmora {

namespace {
// 2^26 samples (256 MiB of floats) is far beyond any audio block we schedule.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 26;
}  // namespace

std::unique_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0 || format.channelCount == 0) return nullptr;
  // Multiplied in 64 bits so that the product cannot wrap; two channels allow up to 33,554,432
  // frames.
  if (std::uint64_t{frameCapacity} * format.channelCount > kMaxSamples) return nullptr;
  return std::unique_ptr<AudioPCMBuffer>(new AudioPCMBuffer(format, frameCapacity));
}

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  std::size_t samples = std::size_t{frameCapacity} * format.channelCount;
  // A format of unknown sample size reports 0 bytes and is given one byte per sample here.
  if (format.commonFormat == AudioFormat::CommonFormat::pcmFormatFloat32) floats_.assign(samples, 0.0f);
  else other_.assign(samples * std::max<std::uint32_t>(format.bytesPerSample(), 1), 0);
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

std::vector<float*> AudioPCMBuffer::floatChannelData() {
  std::vector<float*> out;
  if (floats_.empty()) return out;
  if (format_.interleaved) {
    out.push_back(floats_.data());
  } else {
    // Channels lie a full capacity apart, whatever the frame length: with capacity 480, channel 1
    // starts at sample 480.
    for (std::uint32_t c = 0; c < format_.channelCount; ++c)
      out.push_back(floats_.data() + std::size_t{c} * frameCapacity_);
  }
  return out;
}

std::vector<const float*> AudioPCMBuffer::floatChannelData() const {
  auto mutableData = const_cast<AudioPCMBuffer*>(this)->floatChannelData();
  return {mutableData.begin(), mutableData.end()};
}

}  // namespace velmora
