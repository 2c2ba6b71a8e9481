/*
 * Reads an H.264 configuration record into stored parameter sets and a NAL length size, then uses
 * them to adapt access units. A configuration should come first, since the length size it sets
 * decides how later payloads are split. Access units can also bring new parameter sets, which are
 * adopted before the output is built, so a keyframe goes out with the newest ones. Errors come
 * back as values, and the caller must serialize calls on one adapter.
 */
#include "AirPlay/AirPlayH264FrameAdapter.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

using Error = AirPlayFrameAdaptationError;
using namespace AirPlayFrameAdaptation;


// Reads `count` entries of a 2-byte length and that many bytes, keeping the first.
std::expected<std::optional<Bytes>, Error> readEntries(ByteSpan p, std::size_t& at, std::size_t count,
                                                       const char* kind) {
  // Entries after the first are still checked and stepped over, so that `at` ends just past the
  // list, where the caller reads on.
  std::optional<Bytes> first;
  for (std::size_t i = 0; i < count; ++i) {
    if (p.size() < at + 2)
      return std::unexpected(
          Error::malformedConfiguration(std::string("missing ") + kind + " length at index " + std::to_string(i)));
    // The length is big-endian: bytes 00 1C give 28, and `at` then moves on by 30.
    std::size_t length = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
    if (length == 0 || p.size() < at + 2 + length)
      return std::unexpected(Error::malformedConfiguration(std::string("invalid ") + kind + " length " +
                                                           std::to_string(length) + " at index " + std::to_string(i)));
    if (!first)
      first = Bytes(p.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    p.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return first;
}

}  // namespace

std::expected<MirrorH264ConfigPayload, AirPlayFrameAdaptationError> AirPlayH264FrameAdapter::applyConfigurationPayload(
    ByteSpan p, std::optional<AirPlayMirrorPacket::Size> dimensions) {
  // Seven bytes cover the fixed reads at indexes 4 and 5; what follows is bounds-checked as it is
  // reached.
  if (p.size() < 7)
    return std::unexpected(
        Error::malformedConfiguration("configuration payload too short: " + std::to_string(p.size())));
  // The low two bits hold the length size minus one: 0xFF gives 4.
  int lengthSize = (p[4] & 3) + 1;
  // Only the low five bits are the count, so 0xE1 means one SPS. The PPS count further on uses its
  // whole byte.
  std::size_t spsCount = p[5] & 0x1F;
  if (spsCount == 0) return std::unexpected(Error::malformedConfiguration("missing SPS"));
  std::size_t at = 6;
  auto sps = readEntries(p, at, spsCount, "SPS");
  if (!sps) return std::unexpected(sps.error());
  if (at >= p.size()) return std::unexpected(Error::malformedConfiguration("missing PPS count"));
  std::size_t ppsCount = p[at];
  if (ppsCount == 0) return std::unexpected(Error::malformedConfiguration("missing PPS"));
  ++at;
  auto pps = readEntries(p, at, ppsCount, "PPS");
  if (!pps) return std::unexpected(pps.error());
  if (!*sps || !*pps)
    return std::unexpected(Error::malformedConfiguration("configuration did not contain usable SPS/PPS"));

  // Stored only now that both lists have been read, so a bad record leaves the earlier sets and
  // length size in use.
  spsData = **sps;
  ppsData = **pps;
  nalLengthByteCount = lengthSize;
  AirPlayMirrorPacket::Size size = configurationSize(frameDimensions, dimensions);

  MirrorH264ConfigPayload config;
  config.event = "videoCodecConfig";
  config.sequence = static_cast<std::int64_t>(sequenceNumber);
  config.codec = "h264";
  config.profile = "high";
  config.width = static_cast<std::int64_t>(size.width);
  config.height = static_cast<std::int64_t>(size.height);
  config.timescale = 1000;
  config.bitrate = 10000000;
  config.targetFPS = 60;
  config.keyframeIntervalFrames = 60;
  config.spsBase64 = base64Encode(*spsData);
  config.ppsBase64 = base64Encode(*ppsData);
  config.timestamp = wallClockSeconds();
  return config;
}

std::expected<AirPlayAdaptedAccessUnit, AirPlayFrameAdaptationError> AirPlayH264FrameAdapter::adaptAccessUnitPayload(
    ByteSpan payload, const AirPlayMirrorPacket& packet) {
  auto units = lengthPrefixedNALUnits(payload, nalLengthByteCount);
  if (!units) return std::unexpected(units.error());
  if (units->empty()) return std::unexpected(Error::malformedAccessUnit("no NAL units"));

  std::optional<ByteSpan> inBandSPS, inBandPPS;
  bool idrSlice = false;
  for (ByteSpan unit : *units) {
    // The low five bits are the NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS) and 0x65 is 5 (IDR
    // slice). If a type repeats, the last unit wins.
    int type = unit[0] & 0x1F;
    if (type == 7) inBandSPS = unit;
    if (type == 8) inBandPPS = unit;
    if (type == 5) idrSlice = true;
  }
  const bool inBandSets = inBandSPS || inBandPPS;
  bool formatChanged = adoptParameterSet(spsData, inBandSPS);
  // The call stands left of || so that it always runs. The other way round, a changed SPS would
  // short-circuit it and the new PPS would not be stored.
  formatChanged = adoptParameterSet(ppsData, inBandPPS) || formatChanged;
  // An IDR slice makes this a keyframe even when the packet header doesn't say so.
  bool keyframe = packet.isIDR() || idrSlice;
  // A keyframe that arrives before both sets are known still goes out, without them in front.
  bool prepend = keyframe && spsData && ppsData;

  std::vector<ByteSpan> prepended;
  // These are views into the stored sets, which must not change until the output is built.
  if (prepend) prepended = {*spsData, *ppsData};
  auto output = decoderAccessUnit(prepended, *units);
  if (!output) return std::unexpected(output.error());

  return adaptedAccessUnit(sequenceNumber, packet, frameDimensions, keyframe, prepend || inBandSets, formatChanged,
                           std::move(*output), units->size());
}

bool AirPlayH264FrameAdapter::payloadLooksLikeConfiguration(ByteSpan payload) {
  // Runs the real parser on a throwaway adapter, so the test and the parsing can't disagree and no
  // live state is touched.
  AirPlayH264FrameAdapter probe;
  return probe.applyConfigurationPayload(payload, std::nullopt).has_value();
}

}  // namespace velmora
