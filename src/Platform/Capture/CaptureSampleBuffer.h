#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"

struct _GstSample;

namespace velmora {

// The stream description of an audio buffer, in the platform's terms: a
// format identifier ("lpcm" for linear PCM), and for PCM its flags.
struct CaptureAudioStreamDescription {
  static constexpr std::uint32_t linearPCM = 0x6c70636d;  // "lpcm"
  static constexpr std::uint32_t flagIsFloat = 1, flagIsBigEndian = 2, flagIsSignedInteger = 4, flagIsPacked = 8,
                                 flagIsNonInterleaved = 32;

  std::uint32_t formatID = 0;
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t formatFlags = 0;
};

// One block of an audio buffer: all channels (interleaved) or one channel.
struct CaptureAudioBlock {
  const std::uint8_t* data = nullptr;
  std::uint32_t byteSize = 0;
};

// One buffer of a capture session, shared and never copied. A video buffer
// maps its BGRA picture for as long as it lives.
class CaptureSampleBuffer {
 public:
  enum class Kind { video, audio };

  // Takes a new reference to the sample.
  static std::shared_ptr<CaptureSampleBuffer> make(_GstSample* sample, Kind kind);
  // A video buffer that carries no picture.
  static std::shared_ptr<CaptureSampleBuffer> withoutImage();
  // An audio buffer holding a copy of `bytes` described by the GStreamer
  // caps `caps` (for stand-ins); none when the caps do not parse.
  static std::shared_ptr<CaptureSampleBuffer> makeAudio(const std::string& caps, std::span<const std::uint8_t> bytes);
  ~CaptureSampleBuffer();
  CaptureSampleBuffer(const CaptureSampleBuffer&) = delete;
  CaptureSampleBuffer& operator=(const CaptureSampleBuffer&) = delete;

  Kind kind() const { return kind_; }
  bool hasImage() const { return data_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  const std::uint8_t* data() const { return data_; }
  std::optional<double> presentationTimeSeconds() const { return presentationTimeSeconds_; }
  // The image orientation attached to the buffer (1 to 8); GStreamer
  // sources attach none.
  std::optional<std::int64_t> orientationAttachment() const { return orientationAttachment_; }
  void setOrientationAttachment(std::optional<std::int64_t> value) { orientationAttachment_ = value; }
  _GstSample* sample() const { return sample_; }

  // A deep copy of the picture; a null image when there is none.
  QImage makeImage() const;

  CaptureMediaType mediaType() const {
    return kind_ == Kind::audio ? CaptureMediaType::audio : CaptureMediaType::video;
  }
  // Audio: the stream description of the buffer's format, none without a
  // format; audio formats other than raw PCM carry their own identifier and
  // no flags.
  std::optional<CaptureAudioStreamDescription> audioStreamDescription() const { return audioDescription_; }
  // Frames in the buffer; a trailing partial frame counts as one.
  std::int64_t numSamples() const { return numSamples_; }
  // The blocks of PCM: one for interleaved audio, one per channel otherwise.
  const std::vector<CaptureAudioBlock>& audioBlocks() const { return audioBlocks_; }

 private:
  CaptureSampleBuffer() = default;

  Kind kind_ = Kind::video;
  _GstSample* sample_ = nullptr;
  void* map_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int bytesPerRow_ = 0;
  std::optional<double> presentationTimeSeconds_;
  std::optional<std::int64_t> orientationAttachment_;
  std::optional<CaptureAudioStreamDescription> audioDescription_;
  std::int64_t numSamples_ = 0;
  std::vector<CaptureAudioBlock> audioBlocks_;
  void* audioMap_ = nullptr;
  void* audioBufferMap_ = nullptr;

  void mapAudio();
};

}  // namespace velmora
