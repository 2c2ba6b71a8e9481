/*
 * Builds descriptions of video samples from H.264 or HEVC parameter sets, or from a decoded image.
 * Both parameter-set factories check the sets, take the picture geometry from the SPS and then
 * serialise the sets into the configuration record in extradata_. The image factory fills in the
 * geometry alone, so its result has no codec and an empty record. Input that fails a check yields
 * invalidParameter and no object.
 */
#include "Platform/Video/VideoFormatDescription.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Platform/Video/VideoImageBuffer.h"

namespace velmora {

namespace {

void appendUInt16BE(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

bool validLengthSize(int n) { return n == 1 || n == 2 || n == 4; }

}  // namespace

VideoFormatDescription::Result VideoFormatDescription::createFromH264ParameterSets(const std::vector<ByteSpan>& sets,
                                                                                   int nalUnitHeaderLength) {
  if (sets.size() != 2 || !validLengthSize(nalUnitHeaderLength)) return std::unexpected(VideoStatus::invalidParameter);
  ByteSpan sps = sets[0], pps = sets[1];
  // The record copies SPS bytes 1 to 3, so a shorter SPS would be read past its end. Lengths are
  // stored in 16 bits, which caps each set at 0xFFFF bytes.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF)
    return std::unexpected(VideoStatus::invalidParameter);
  auto geometry = VideoParameterSets::parseH264SPS(sps);
  if (!geometry || !VideoParameterSets::checkH264PPS(pps)) return std::unexpected(VideoStatus::invalidParameter);

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<VideoFormatDescription> d(new VideoFormatDescription());
  d->codec_ = VideoCodecType::h264;
  d->geometry_ = *geometry;
  // AVC decoder configuration record: version, profile, compatibility, level,
  // length size, one SPS, one PPS.
  Bytes& x = d->extradata_;
  // The low two bits of the fifth byte hold the length size minus one: 4 gives 0xFC | 3 = 0xFF.
  x = {1, sps[1], sps[2], sps[3], static_cast<std::uint8_t>(0xFC | (nalUnitHeaderLength - 1)), 0xE1};
  appendUInt16BE(x, sps.size());
  x.insert(x.end(), sps.begin(), sps.end());
  x.push_back(1);
  appendUInt16BE(x, pps.size());
  x.insert(x.end(), pps.begin(), pps.end());
  return d;
}

VideoFormatDescription::Result VideoFormatDescription::createFromHEVCParameterSets(const std::vector<ByteSpan>& sets,
                                                                                   int nalUnitHeaderLength) {
  if (sets.size() != 3 || !validLengthSize(nalUnitHeaderLength)) return std::unexpected(VideoStatus::invalidParameter);
  for (ByteSpan set : sets)
    if (set.size() < 3 || set.size() > 0xFFFF) return std::unexpected(VideoStatus::invalidParameter);
  auto geometry = VideoParameterSets::parseHEVCSPS(sets[1]);
  if (!geometry || !VideoParameterSets::checkHEVCVPS(sets[0]) || !VideoParameterSets::checkHEVCPPS(sets[2]))
    return std::unexpected(VideoStatus::invalidParameter);

  std::shared_ptr<VideoFormatDescription> d(new VideoFormatDescription());
  d->codec_ = VideoCodecType::hevc;
  d->geometry_ = *geometry;
  // HEVC decoder configuration record: the general profile, tier and level
  // are the twelve bytes that follow the SPS's first byte.
  Bytes rbsp = VideoParameterSets::rbspFromNALUnit(sets[1], 2);
  Bytes& x = d->extradata_;
  x.push_back(1);
  // A short SPS is filled up with zeros, because the fields after these twelve bytes sit at fixed
  // offsets.
  for (std::size_t i = 1; i <= 12; ++i) x.push_back(i < rbsp.size() ? rbsp[i] : 0);
  x.insert(x.end(), {0xF0, 0x00, 0xFC});
  x.push_back(static_cast<std::uint8_t>(0xFC | geometry->chromaFormat));
  // Depth is stored as its excess over 8, so 10-bit video gives 0xF8 | 2 = 0xFA.
  x.push_back(static_cast<std::uint8_t>(0xF8 | (geometry->bitDepthLuma - 8)));
  x.push_back(static_cast<std::uint8_t>(0xF8 | (geometry->bitDepthLuma - 8)));
  x.insert(x.end(), {0x00, 0x00});
  x.push_back(static_cast<std::uint8_t>(0x08 | (nalUnitHeaderLength - 1)));
  x.push_back(3);
  const std::uint8_t types[3] = {32, 33, 34};
  // The order of `types` must match the VPS, SPS, PPS order of `sets`. Each array holds one NAL
  // unit: a type byte (32 becomes 0xA0), a 16-bit count of 1, a 16-bit length and the unit itself.
  for (int i = 0; i < 3; ++i) {
    x.push_back(static_cast<std::uint8_t>(0x80 | types[i]));
    appendUInt16BE(x, 1);
    appendUInt16BE(x, sets[i].size());
    x.insert(x.end(), sets[i].begin(), sets[i].end());
  }
  return d;
}

// An image without a frame reports a size of 0 x 0 and is refused here.
VideoFormatDescription::Result VideoFormatDescription::createForImageBuffer(const VideoImageBuffer& image) {
  if (image.width() <= 0 || image.height() <= 0) return std::unexpected(VideoStatus::invalidParameter);
  std::shared_ptr<VideoFormatDescription> d(new VideoFormatDescription());
  auto clean = image.cleanRect();
  d->geometry_.codedWidth = image.width();
  d->geometry_.codedHeight = image.height();
  d->geometry_.cropLeft = static_cast<int>(clean.x);
  d->geometry_.cropTop = static_cast<int>(clean.y);
  // The geometry wants margins, not a rectangle: a 1088-line image whose clean rectangle starts at
  // 0 and is 1080 high gets a cropBottom of 8.
  d->geometry_.cropRight = image.width() - static_cast<int>(clean.x + clean.width);
  d->geometry_.cropBottom = image.height() - static_cast<int>(clean.y + clean.height);
  return d;
}

}  // namespace velmora
