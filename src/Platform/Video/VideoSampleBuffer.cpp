/*
 * Builds samples that carry either a copy of compressed bytes in an AVPacket or a shared picture,
 * each with its format description and timestamp. The sample owns its packet and frees it on
 * destruction.
 */
#include "Platform/Video/VideoSampleBuffer.h"

#include "Platform/Video/VideoFormatDescription.h"

#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
}

namespace velmora {

VideoSampleBuffer::Result VideoSampleBuffer::createReady(ByteSpan data,
                                                         std::shared_ptr<const VideoFormatDescription> format,
                                                         VideoSampleTime pts) {
  if (data.empty()) return std::unexpected(-1);
  // Leaves room below the int limit for the padding av_new_packet adds after the payload.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64)) return std::unexpected(-1);
  std::shared_ptr<VideoSampleBuffer> sample(new VideoSampleBuffer());
  // The packet belongs to the sample before its payload is allocated, so the failure return below
  // frees it through the destructor.
  sample->packet_ = av_packet_alloc();
  if (!sample->packet_ || av_new_packet(sample->packet_, static_cast<int>(data.size())) < 0)
    return std::unexpected(VideoStatus::allocationFailed);
  std::memcpy(sample->packet_->data, data.data(), data.size());
  sample->formatDescription_ = std::move(format);
  sample->presentationTimeStamp_ = pts;
  return sample;
}

VideoSampleBuffer::Result VideoSampleBuffer::createForImageBuffer(std::shared_ptr<VideoImageBuffer> image,
                                                                  std::shared_ptr<const VideoFormatDescription> format,
                                                                  VideoSampleTime pts) {
  // Both are required here, whereas createReady stores a null format without complaint.
  if (!image || !format) return std::unexpected(VideoStatus::invalidParameter);
  std::shared_ptr<VideoSampleBuffer> sample(new VideoSampleBuffer());
  sample->imageBuffer_ = std::move(image);
  sample->formatDescription_ = std::move(format);
  sample->presentationTimeStamp_ = pts;
  return sample;
}

VideoSampleBuffer::~VideoSampleBuffer() { av_packet_free(&packet_); }

}  // namespace velmora
