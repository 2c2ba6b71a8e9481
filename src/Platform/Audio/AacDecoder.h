#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "Platform/Core/Bytes.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velmora {

// libavcodec's native AAC decoder (all the profiles it knows, AAC-ELD among
// them), opened from an MPEG-4 AudioSpecificConfig and fed one raw access
// unit at a time. Output is interleaved little-endian Float32.
class AacDecoder {
 public:
  struct Error {
    int status = 0;  // a libavcodec error code
    std::string message;
  };

  struct Output {
    int status = 0;           // 0, or the libavcodec error of this unit
    std::uint32_t frames = 0;  // sample frames in `pcm`
    Bytes pcm;                 // frames x channelCount() floats
  };

  static std::expected<std::unique_ptr<AacDecoder>, Error> open(ByteSpan audioSpecificConfig, int sampleRate,
                                                                int channelCount);
  ~AacDecoder();
  AacDecoder(const AacDecoder&) = delete;
  AacDecoder& operator=(const AacDecoder&) = delete;

  // Decodes one access unit and keeps at most `maxFrames` frames of what it
  // yields. A unit the decoder took without output gives status 0 and 0 frames.
  Output decode(ByteSpan accessUnit, std::uint32_t maxFrames);

  int channelCount() const { return channelCount_; }
  // The rate the decoder took from the configuration.
  int decodedSampleRate() const;

  static std::string errorText(int status);

 private:
  AacDecoder() = default;
  void appendFrame(const AVFrame& frame, std::uint32_t maxFrames, Output& output) const;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int channelCount_ = 0;
};

}  // namespace velmora
