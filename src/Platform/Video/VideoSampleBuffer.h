#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "Platform/Core/Bytes.h"

struct AVPacket;

namespace velmora {

class VideoFormatDescription;
class VideoImageBuffer;

struct VideoSampleTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0: invalid
  bool isValid() const { return timescale > 0; }
  static VideoSampleTime invalid() { return {}; }
  bool operator==(const VideoSampleTime&) const = default;
};

// One sample with its description and time: either coded data for a
// decoder session, or a decoded image for display.
class VideoSampleBuffer {
 public:
  using Result = std::expected<std::shared_ptr<VideoSampleBuffer>, std::int32_t>;

  // Copies `data` once into decoder-ready storage.
  static Result createReady(ByteSpan data, std::shared_ptr<const VideoFormatDescription> formatDescription,
                            VideoSampleTime presentationTimeStamp);
  // Shares the image, does not copy it.
  static Result createForImageBuffer(std::shared_ptr<VideoImageBuffer> imageBuffer,
                                     std::shared_ptr<const VideoFormatDescription> formatDescription,
                                     VideoSampleTime presentationTimeStamp);
  ~VideoSampleBuffer();

  const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return formatDescription_; }
  VideoSampleTime presentationTimeStamp() const { return presentationTimeStamp_; }
  const AVPacket* packet() const { return packet_; }

 private:
  VideoSampleBuffer() = default;

  std::shared_ptr<const VideoFormatDescription> formatDescription_;
  VideoSampleTime presentationTimeStamp_;
  std::shared_ptr<VideoImageBuffer> imageBuffer_;
  AVPacket* packet_ = nullptr;
};

}  // namespace velmora
