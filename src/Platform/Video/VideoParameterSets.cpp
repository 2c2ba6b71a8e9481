/*
 * Reads H.264 and HEVC parameter sets far enough to learn the coded size, cropping window, chroma
 * format and luma bit depth, or to give a reason for refusing them. Each reader checks the NAL
 * unit type, strips the emulation-prevention bytes into a local copy and walks that copy with a
 * BitReader. Fields have no fixed offsets, so those before a wanted value must be consumed in
 * order even when their values are dropped. Running out of data does not stop the walk; it sets a
 * sticky flag that the readers test before accepting a result.
 */
#include "Platform/Video/VideoParameterSets.h"

#include <cstdint>
#include <limits>

namespace velmora {

namespace {

constexpr int kMaxPictureDimension = 16384;

// Takes bits from the highest of each byte down. It holds only a reference, so the buffer must
// outlive it, and nothing clears overrun once it is set.
struct BitReader {
  const Bytes& data;
  std::size_t bit = 0;
  bool overrun = false;

  // Past the end this returns 0, not the bits gathered so far, so a zero is real data only while
  // overrun is false.
  std::uint32_t u(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (bit >= data.size() * 8) {
        overrun = true;
        return 0;
      }
      value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
      ++bit;
    }
    return value;
  }
  bool flag() { return u(1) != 0; }
  void skip(int count) { (void)u(count); }

  // Exponential-Golomb code; values beyond 32 bits count as an overrun.
  std::uint32_t ue() {
    // Counts the zeros before the first 1 bit, then reads as many suffix bits. For 00101, zeros is
    // 2 and the suffix 01 is 1, so the result is 4 - 1 + 1 = 4.
    int zeros = 0;
    while (!overrun && u(1) == 0) {
      if (++zeros > 31) {
        overrun = true;
        return 0;
      }
    }
    if (overrun) return 0;
    std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + u(zeros);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      overrun = true;
      return 0;
    }
    return static_cast<std::uint32_t>(value);
  }
  std::int64_t se() {
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }
};

using Failure = std::unexpected<std::string>;

bool isHighProfile(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138: return true;
    default: return false;
  }
}

// Profiles whose SPS the decoder lays out otherwise than the standard: it
// reads 134, 135 and 139 without the high-profile fields and the withdrawn
// 144 with them, so our size would not be the size it allocates.
bool isDisputedProfile(std::uint32_t profile) {
  return profile == 134 || profile == 135 || profile == 139 || profile == 144;
}

// Walks the entries only to find where the list ends. Once next becomes 0, the remaining entries
// carry no bits: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and nothing more is read.
bool skipScalingList(BitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      std::int64_t delta = r.se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return !r.overrun;
}

// profile_tier_level() with its profile present, as the VPS and SPS carry it.
bool skipProfileTierLevel(BitReader& r, std::uint32_t maxSubLayersMinus1) {
  r.skip(88);  // general profile space, tier, profile, compatibility and constraint flags
  r.skip(8);   // general level
  // The flags of all sub-layers come before the data they announce, so they are remembered for the
  // second loop. Callers refuse counts above 6 first, which keeps the indexes in bounds.
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  // Flag pairs are padded to eight, 16 bits in total: a count of 2 means 4 flag bits and 12 of
  // padding. A count of 0 has neither.
  if (maxSubLayersMinus1 > 0)
    for (std::uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  return !r.overrun;
}

// Both SPS readers end here, so a geometry they return has positive coded and shown sizes.
std::expected<void, std::string> checkGeometry(const VideoPictureGeometry& g) {
  if (g.codedWidth <= 0 || g.codedHeight <= 0 || g.codedWidth > kMaxPictureDimension ||
      g.codedHeight > kMaxPictureDimension)
    return Failure("picture size out of range");
  if (g.cropLeft < 0 || g.cropRight < 0 || g.cropTop < 0 || g.cropBottom < 0 || g.width() <= 0 || g.height() <= 0)
    return Failure("cropping window outside the picture");
  return {};
}

}  // namespace

Bytes VideoParameterSets::rbspFromNALUnit(ByteSpan nal, std::size_t headerBytes) {
  Bytes out;
  if (nal.size() <= headerBytes) return out;
  out.reserve(nal.size() - headerBytes);
  int zeros = 0;
  for (std::size_t i = headerBytes; i < nal.size(); ++i) {
    std::uint8_t b = nal[i];
    // 00 00 03 01 becomes 00 00 01. Dropping the 03 restarts the count, so a second 00 00 03 right
    // behind it is recognised too.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Reading stops after the cropping window. The zeros read past the end of a short unit pass the
// range checks on the way, so the overrun test after the last field is what refuses it.
std::expected<VideoPictureGeometry, std::string> VideoParameterSets::parseH264SPS(ByteSpan nal) {
  if (nal.empty() || (nal[0] & 0x80) || (nal[0] & 0x1F) != 7) return Failure("not an SPS NAL unit");
  Bytes rbsp = rbspFromNALUnit(nal, 1);
  BitReader r{rbsp};
  std::uint32_t profile = r.u(8);
  if (isDisputedProfile(profile)) return Failure("profile not supported");
  r.skip(8);  // constraint flags
  r.skip(8);  // level
  if (r.ue() > 31) return Failure("SPS id out of range");
  VideoPictureGeometry g;
  bool separateColourPlane = false;
  // Other profiles do not carry these fields; reading them anyway would shift everything after.
  // The geometry then keeps its defaults, 4:2:0 and 8 bits.
  if (isHighProfile(profile)) {
    std::uint32_t chroma = r.ue();
    if (chroma > 3) return Failure("chroma format out of range");
    g.chromaFormat = static_cast<int>(chroma);
    if (chroma == 3) separateColourPlane = r.flag();
    std::uint32_t lumaDepth = r.ue(), chromaDepth = r.ue();
    if (lumaDepth > 6 || chromaDepth > 6) return Failure("bit depth out of range");
    g.bitDepthLuma = static_cast<int>(lumaDepth) + 8;
    r.skip(1);  // lossless transform bypass
    if (r.flag()) {
      // Each list has its own presence flag; the first six hold 16 entries, the others 64.
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i)
        if (r.flag() && !skipScalingList(r, i < 6 ? 16 : 64)) return Failure("invalid scaling list");
    }
  }
  if (r.ue() > 12) return Failure("frame number size out of range");
  std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    if (r.ue() > 12) return Failure("picture order count size out of range");
  } else if (pocType == 1) {
    r.skip(1);
    r.se();
    r.se();
    std::uint32_t cycle = r.ue();
    if (cycle > 255) return Failure("picture order count cycle out of range");
    for (std::uint32_t i = 0; i < cycle && !r.overrun; ++i) r.se();
  } else if (pocType > 2) {
    return Failure("picture order count type out of range");
  }
  if (r.ue() > 16) return Failure("reference frame count out of range");
  r.skip(1);  // gaps in frame numbers
  std::uint32_t widthMbs = r.ue(), heightMapUnits = r.ue();
  bool frameMbsOnly = r.flag();
  if (!frameMbsOnly) r.skip(1);
  r.skip(1);  // direct 8x8 inference
  std::uint32_t crop[4] = {};
  if (r.flag())
    for (auto& c : crop) c = r.ue();
  if (r.overrun) return Failure("SPS ends early");
  // Sizes are stored minus one in units of 16 pixels, so 1023 is the largest accepted, giving
  // 16384. Testing before the arithmetic rules out wrap-around; checkGeometry catches a height
  // that doubling takes over the limit.
  if (widthMbs >= kMaxPictureDimension / 16 || heightMapUnits >= kMaxPictureDimension / 16)
    return Failure("picture size out of range");
  g.codedWidth = static_cast<int>(widthMbs + 1) * 16;
  g.codedHeight = static_cast<int>(heightMapUnits + 1) * 16 * (frameMbsOnly ? 1 : 2);
  int chromaArrayType = separateColourPlane ? 0 : g.chromaFormat;
  // Cropping counts chroma samples, and twice as many rows when the stream is not frame-only. For
  // 4:2:0 frames unitY is 2: a coded height of 1088 with a bottom crop of 4 loses 8 rows and shows
  // 1080.
  int unitX = 1, unitY = frameMbsOnly ? 1 : 2;
  if (chromaArrayType != 0) {
    unitX = chromaArrayType == 3 ? 1 : 2;
    unitY *= chromaArrayType == 1 ? 2 : 1;
  }
  // Capping the raw values keeps the casts and products within int: at most 16384 * 4.
  for (auto c : crop)
    if (c > static_cast<std::uint32_t>(kMaxPictureDimension)) return Failure("cropping window outside the picture");
  g.cropLeft = static_cast<int>(crop[0]) * unitX;
  g.cropRight = static_cast<int>(crop[1]) * unitX;
  g.cropTop = static_cast<int>(crop[2]) * unitY;
  g.cropBottom = static_cast<int>(crop[3]) * unitY;
  if (auto ok = checkGeometry(g); !ok) return std::unexpected(ok.error());
  return g;
}

std::expected<void, std::string> VideoParameterSets::checkH264PPS(ByteSpan nal) {
  if (nal.empty() || (nal[0] & 0x80) || (nal[0] & 0x1F) != 8) return Failure("not a PPS NAL unit");
  Bytes rbsp = rbspFromNALUnit(nal, 1);
  BitReader r{rbsp};
  std::uint32_t ppsId = r.ue(), spsId = r.ue();
  if (r.overrun) return Failure("PPS ends early");
  if (ppsId > 255 || spsId > 31) return Failure("PPS id out of range");
  return {};
}

// The unit type sits in bits 1 to 6 of a two-byte header, so a first byte of 0x40 gives 32.
std::expected<void, std::string> VideoParameterSets::checkHEVCVPS(ByteSpan nal) {
  if (nal.size() < 2 || (nal[0] & 0x80) || ((nal[0] >> 1) & 0x3F) != 32) return Failure("not a VPS NAL unit");
  Bytes rbsp = rbspFromNALUnit(nal, 2);
  BitReader r{rbsp};
  r.skip(4);  // VPS id
  r.skip(2);  // base layer flags
  r.skip(6);  // layers
  std::uint32_t subLayers = r.u(3);
  r.skip(1);
  if (r.u(16) != 0xFFFF) return Failure("VPS reserved bits are wrong");
  if (subLayers > 6) return Failure("sub-layer count out of range");
  if (!skipProfileTierLevel(r, subLayers)) return Failure("VPS ends early");
  return {};
}

std::expected<VideoPictureGeometry, std::string> VideoParameterSets::parseHEVCSPS(ByteSpan nal) {
  if (nal.size() < 2 || (nal[0] & 0x80) || ((nal[0] >> 1) & 0x3F) != 33) return Failure("not an SPS NAL unit");
  Bytes rbsp = rbspFromNALUnit(nal, 2);
  BitReader r{rbsp};
  r.skip(4);  // VPS id
  std::uint32_t subLayers = r.u(3);
  r.skip(1);
  if (subLayers > 6) return Failure("sub-layer count out of range");
  if (!skipProfileTierLevel(r, subLayers)) return Failure("SPS ends early");
  if (r.ue() > 15) return Failure("SPS id out of range");
  VideoPictureGeometry g;
  std::uint32_t chroma = r.ue();
  if (chroma > 3) return Failure("chroma format out of range");
  g.chromaFormat = static_cast<int>(chroma);
  // The flag is present only for 4:4:4, so the short circuit also decides whether a bit is
  // consumed.
  bool separateColourPlane = chroma == 3 && r.flag();
  std::uint32_t width = r.ue(), height = r.ue();
  std::uint32_t window[4] = {};
  if (r.flag())
    for (auto& w : window) w = r.ue();
  std::uint32_t lumaDepth = r.ue(), chromaDepth = r.ue();
  if (r.overrun) return Failure("SPS ends early");
  if (lumaDepth > 8 || chromaDepth > 8) return Failure("bit depth out of range");
  g.bitDepthLuma = static_cast<int>(lumaDepth) + 8;
  if (width > static_cast<std::uint32_t>(kMaxPictureDimension) ||
      height > static_cast<std::uint32_t>(kMaxPictureDimension))
    return Failure("picture size out of range");
  // Unlike H.264, the size is coded directly in pixels, with no block units or field doubling.
  g.codedWidth = static_cast<int>(width);
  g.codedHeight = static_cast<int>(height);
  int chromaArrayType = separateColourPlane ? 0 : g.chromaFormat;
  int subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  int subHeight = chromaArrayType == 1 ? 2 : 1;
  for (auto w : window)
    if (w > static_cast<std::uint32_t>(kMaxPictureDimension)) return Failure("cropping window outside the picture");
  g.cropLeft = static_cast<int>(window[0]) * subWidth;
  g.cropRight = static_cast<int>(window[1]) * subWidth;
  g.cropTop = static_cast<int>(window[2]) * subHeight;
  g.cropBottom = static_cast<int>(window[3]) * subHeight;
  if (auto ok = checkGeometry(g); !ok) return std::unexpected(ok.error());
  return g;
}

bool VideoParameterSets::fitsDisplay(const VideoPictureGeometry& geometry, int width, int height) {
  auto within = [&](int w, int h) {
    // Multiplying by 4 and 5 expresses the margin without rounding, in 64 bits so it cannot
    // overflow. A 1920 x 1080 display admits up to 2400 x 1350; both sides must fit in the same
    // orientation.
    return std::int64_t{geometry.codedWidth} * 4 <= std::int64_t{w} * 5 &&
           std::int64_t{geometry.codedHeight} * 4 <= std::int64_t{h} * 5;
  };
  return within(width, height) || within(height, width);
}

// Reads just the two ids, testing for overrun first because a cut-off code yields a meaningless
// number.
std::expected<void, std::string> VideoParameterSets::checkHEVCPPS(ByteSpan nal) {
  if (nal.size() < 2 || (nal[0] & 0x80) || ((nal[0] >> 1) & 0x3F) != 34) return Failure("not a PPS NAL unit");
  Bytes rbsp = rbspFromNALUnit(nal, 2);
  BitReader r{rbsp};
  std::uint32_t ppsId = r.ue(), spsId = r.ue();
  if (r.overrun) return Failure("PPS ends early");
  if (ppsId > 63 || spsId > 15) return Failure("PPS id out of range");
  return {};
}

}  // namespace velmora
