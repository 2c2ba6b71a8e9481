#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Audio/AudioFormat.h"

namespace velmora {

// A block of PCM in a given format with a fixed frame capacity. Float32
// buffers expose their samples per channel (deinterleaved) or as one
// interleaved run; other formats expose no float data.
class AudioPCMBuffer {
 public:
  // Nothing when the capacity is 0 or the samples would not fit in memory.
  static std::unique_ptr<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // One pointer per channel for deinterleaved Float32, one pointer for
  // interleaved Float32, none for other formats.
  std::vector<float*> floatChannelData();
  std::vector<const float*> floatChannelData() const;

 private:
  AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<float> floats_;
  std::vector<std::uint8_t> other_;
};

}  // namespace velmora
