#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/VideoParameterSets.h"

namespace velmora {

class VideoImageBuffer;

enum class VideoCodecType { h264, hevc };

// Status numbers of the video layer. They keep the values the decoder's
// status texts have always shown, so that a status reads the same in every
// log and report.
namespace VideoStatus {
constexpr std::int32_t noError = 0;
constexpr std::int32_t invalidParameter = -12712;    // parameter sets no decoder can use
constexpr std::int32_t invalidSession = -12903;      // the session was invalidated
constexpr std::int32_t allocationFailed = -12904;
constexpr std::int32_t decoderNotFound = -12906;
constexpr std::int32_t badData = -12909;             // the decoder refused or lost the frame
constexpr std::int32_t decoderMalfunction = -12911;
}  // namespace VideoStatus

// What a stream's samples are: the codec with its parameter sets (carried
// to libavcodec as an avcC or hvcC record), or the layout of decoded images.
class VideoFormatDescription {
 public:
  using Result = std::expected<std::shared_ptr<const VideoFormatDescription>, std::int32_t>;

  // Parameter sets in order (SPS, PPS / VPS, SPS, PPS), each one whole NAL
  // unit; samples then carry NAL units behind big-endian lengths of
  // `nalUnitHeaderLength` bytes (1, 2 or 4).
  static Result createFromH264ParameterSets(const std::vector<ByteSpan>& parameterSets, int nalUnitHeaderLength);
  static Result createFromHEVCParameterSets(const std::vector<ByteSpan>& parameterSets, int nalUnitHeaderLength);
  static Result createForImageBuffer(const VideoImageBuffer& imageBuffer);

  // Absent for a description of decoded images.
  std::optional<VideoCodecType> codec() const { return codec_; }
  // Coded size and the cropping window; for images the buffer and its clean rectangle.
  int width() const { return geometry_.width(); }
  int height() const { return geometry_.height(); }
  int codedWidth() const { return geometry_.codedWidth; }
  int codedHeight() const { return geometry_.codedHeight; }
  // The decoder configuration record handed to libavcodec.
  const Bytes& extradata() const { return extradata_; }

 private:
  VideoFormatDescription() = default;

  std::optional<VideoCodecType> codec_;
  VideoPictureGeometry geometry_;
  Bytes extradata_;
};

}  // namespace velmora
