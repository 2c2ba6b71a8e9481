/*
 * Finds HEVC parameter sets in several configuration layouts and adapts length-prefixed access
 * units with them. Parsing tries one layout after another and takes the first that yields VPS, SPS
 * and PPS; only then are the adapter's fields replaced. The NAL length size stored there decides
 * how later access units are split. In-band sets are adopted before the output is built, so a
 * keyframe gets the newest ones.
 */
#include "AirPlay/AirPlayHEVCFrameAdapter.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

using Error = AirPlayFrameAdaptationError;
using namespace AirPlayFrameAdaptation;

// The type is six bits above the lowest bit of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33,
// 0x44 gives 34 and 0x26 gives 19. The unit must not be empty.
int hevcType(ByteSpan unit) { return (unit[0] >> 1) & 0x3F; }


// Matches only the four-byte start code. The same bytes are also a 4-byte length of 1, so a match
// alone doesn't prove Annex B.
bool startsWithStartCode(ByteSpan p) { return p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Views into the units; the last unit of each kind wins.
struct Sets {
  std::optional<ByteSpan> vps, sps, pps;
};

Sets parameterSets(const std::vector<ByteSpan>& units) {
  Sets sets;
  for (ByteSpan unit : units) {
    switch (hevcType(unit)) {
      case 32: sets.vps = unit; break;
      case 33: sets.sps = unit; break;
      case 34: sets.pps = unit; break;
      default: break;
    }
  }
  return sets;
}

}  // namespace

std::optional<std::size_t> AirPlayHEVCFrameAdapter::findASCII(std::string_view text, ByteSpan payload) {
  // An empty text counts as not found, where std::search would report a match at offset 0.
  if (text.empty() || payload.size() < text.size()) return std::nullopt;
  auto it = std::search(payload.begin(), payload.end(), text.begin(), text.end(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  if (it == payload.end()) return std::nullopt;
  return static_cast<std::size_t>(it - payload.begin());
}

// Walks arrays made of a type byte, a 2-byte count and that many length-prefixed units, and keeps
// the first unit of each kind. With an array count it stops at that number or when fewer than 3
// bytes are left; without one it stops once all three sets are found. Either way all three are
// required.
std::optional<AirPlayHEVCFrameAdapter::ParsedConfiguration> AirPlayHEVCFrameAdapter::parseHVCCArrays(
    ByteSpan p, std::int64_t start, std::optional<int> arrayCount, int nalLengthByteCount, const std::string& branch) {
  if (start < 0 || p.size() < static_cast<std::size_t>(start) + 3) return std::nullopt;
  std::optional<Bytes> taken[3];
  std::size_t o = static_cast<std::size_t>(start);
  int arraysRead = 0;
  auto all = [&] { return taken[0] && taken[1] && taken[2]; };
  // The subtraction can't wrap, because `o` only moves past bytes already checked to be there.
  while (p.size() - o >= 3 && (!arrayCount || arraysRead < *arrayCount)) {
    // The low six bits are the type: the header A0 00 01 announces one unit of type 32.
    int type = p[o] & 0x3F;
    std::size_t n = static_cast<std::size_t>(p[o + 1] << 8 | p[o + 2]);
    if (n == 0) return std::nullopt;
    o += 3;
    for (std::size_t i = 0; i < n; ++i) {
      if (p.size() - o < 2) return std::nullopt;
      std::size_t length = static_cast<std::size_t>(p[o] << 8 | p[o + 1]);
      if (length == 0 || p.size() - o - 2 < length) return std::nullopt;
      // Units of other types are skipped, but their lengths must still fit the payload.
      if (type >= 32 && type <= 34 && !taken[type - 32])
        taken[type - 32] = Bytes(p.begin() + static_cast<std::ptrdiff_t>(o + 2),
                                 p.begin() + static_cast<std::ptrdiff_t>(o + 2 + length));
      o += 2 + length;
    }
    ++arraysRead;
    // With no count there is no telling where the arrays end, so bytes after the third set must
    // not be read as another array.
    if (!arrayCount && all()) break;
  }
  if (!all()) return std::nullopt;
  return ParsedConfiguration{*taken[0], *taken[1], *taken[2], nalLengthByteCount, branch};
}

std::optional<AirPlayHEVCFrameAdapter::ParsedConfiguration> AirPlayHEVCFrameAdapter::parseHVCCRecord(
    ByteSpan p, std::int64_t offset, const std::string& branch) {
  // The fixed part of an hvcC record is 23 bytes. Its first byte is the version, the low two bits
  // of byte 21 are the NAL length size minus one, and byte 22 is the number of arrays.
  if (offset < 0 || p.size() < static_cast<std::size_t>(offset) + 23) return std::nullopt;
  std::size_t r = static_cast<std::size_t>(offset);
  if (p[r] != 1 || p[r + 22] == 0) return std::nullopt;
  return parseHVCCArrays(p, offset + 23, p[r + 22], (p[r + 21] & 3) + 1, branch);
}

std::optional<AirPlayHEVCFrameAdapter::ParsedConfiguration> AirPlayHEVCFrameAdapter::parseLengthPrefixedParameterSets(
    ByteSpan p) {
  auto units = lengthPrefixedNALUnits(p, 4);
  if (!units) return std::nullopt;
  Sets sets = parameterSets(*units);
  if (!sets.vps || !sets.sps || !sets.pps) return std::nullopt;
  // The units are views into the payload, so they are copied for a result that may outlive it.
  auto owned = [](ByteSpan unit) { return Bytes(unit.begin(), unit.end()); };
  return ParsedConfiguration{owned(*sets.vps), owned(*sets.sps), owned(*sets.pps), 4, "length-prefixed-parameter-sets"};
}

std::expected<AirPlayHEVCFrameAdapter::ParsedConfiguration, AirPlayFrameAdaptationError>
AirPlayHEVCFrameAdapter::parseConfigurationPayload(ByteSpan p) {
  // Start codes that don't yield all three sets aren't an error yet; the other layouts are still
  // tried.
  if (startsWithStartCode(p)) {
    auto sets = MirrorAnnexBParser::hevcParameterSets(p);
    if (sets.vps && sets.sps && sets.pps) return ParsedConfiguration{*sets.vps, *sets.sps, *sets.pps, 4, "annexB"};
  }
  if (auto parsed = parseHVCCRecord(p, 0, "hvcC-record-at-zero")) return *parsed;
  // The record starts right after the four tag characters. Only the first occurrence of the tag is
  // tried.
  if (auto tag = findASCII("hvcC", p))
    if (auto parsed = parseHVCCRecord(p, static_cast<std::int64_t>(*tag) + 4, "hvcC-box")) return *parsed;
  // The window is as long as the text, so this matches only at bytes 4 to 7. The arrays are then
  // read from offset 117 with no count, which needs at least 120 bytes, and the length size is
  // taken as 4.
  if (p.size() >= 8 && findASCII("hvc1", p.subspan(4, 4)))
    if (auto parsed = parseHVCCArrays(p, 117, std::nullopt, 4, "hvc1-sample-entry")) return *parsed;
  if (auto parsed = parseLengthPrefixedParameterSets(p)) return *parsed;
  return std::unexpected(
      Error::malformedConfiguration("missing HEVC VPS/SPS/PPS payloadBytes=" + std::to_string(p.size())));
}

std::expected<AirPlayHEVCConfigPayload, AirPlayFrameAdaptationError> AirPlayHEVCFrameAdapter::applyConfigurationPayload(
    ByteSpan payload, std::optional<AirPlayMirrorPacket::Size> dimensions) {
  auto parsed = parseConfigurationPayload(payload);
  if (!parsed) return std::unexpected(parsed.error());
  // Reached only after a full parse, so a payload that fails leaves the previous configuration in
  // force.
  vpsData = parsed->vps;
  spsData = parsed->sps;
  ppsData = parsed->pps;
  nalLengthByteCount = parsed->nalLengthByteCount;
  lastConfigurationBranch = parsed->branch;
  AirPlayMirrorPacket::Size size = configurationSize(frameDimensions, dimensions);
  AirPlayHEVCConfigPayload config;
  config.sequence = static_cast<std::int64_t>(sequenceNumber);
  config.width = static_cast<std::int64_t>(size.width);
  config.height = static_cast<std::int64_t>(size.height);
  config.targetFPS = 60;
  config.vps = *vpsData;
  config.sps = *spsData;
  config.pps = *ppsData;
  config.nalLengthByteCount = nalLengthByteCount;
  return config;
}

std::expected<AirPlayAdaptedAccessUnit, AirPlayFrameAdaptationError> AirPlayHEVCFrameAdapter::adaptAccessUnitPayload(
    ByteSpan payload, const AirPlayMirrorPacket& packet) {
  auto units = lengthPrefixedNALUnits(payload, nalLengthByteCount);
  if (!units) return std::unexpected(units.error());
  if (units->empty()) return std::unexpected(Error::malformedAccessUnit("no NAL units"));

  Sets inBand = parameterSets(*units);
  bool formatChanged = adoptParameterSet(vpsData, inBand.vps);
  // Each adopt call comes before || so that a change already seen doesn't keep the next set from
  // being stored.
  formatChanged = adoptParameterSet(spsData, inBand.sps) || formatChanged;
  formatChanged = adoptParameterSet(ppsData, inBand.pps) || formatChanged;
  bool randomAccess = false, inBandSets = false;
  for (ByteSpan unit : *units) {
    int type = hevcType(unit);
    // Types 16 to 21 are the random access pictures (BLA, IDR and CRA), so a CRA picture counts as
    // a keyframe as well as an IDR.
    if (type >= 16 && type <= 21) randomAccess = true;
    if (type >= 32 && type <= 34) inBandSets = true;
  }
  bool keyframe = packet.isIDR() || randomAccess;
  bool prepend = keyframe && vpsData && spsData && ppsData;

  std::vector<ByteSpan> prepended;
  // Views into the stored sets, in VPS, SPS, PPS order; the adopt calls must come first so that
  // they show the new data.
  if (prepend) prepended = {*vpsData, *spsData, *ppsData};
  auto output = decoderAccessUnit(prepended, *units);
  if (!output) return std::unexpected(output.error());

  return adaptedAccessUnit(sequenceNumber, packet, frameDimensions, keyframe, prepend || inBandSets, formatChanged,
                           std::move(*output), units->size());
}

bool AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(ByteSpan p) {
  // Either tag is enough here, without parsing what follows, so a true answer doesn't promise that
  // applyConfigurationPayload will succeed.
  if (p.size() >= 8 && findASCII("hvc1", p.subspan(4, 4))) return true;
  if (findASCII("hvcC", p)) return true;
  if (startsWithStartCode(p)) {
    auto sets = MirrorAnnexBParser::hevcParameterSets(p);
    // Decides at once for start-coded payloads, while parseConfigurationPayload would go on to the
    // other layouts.
    return sets.vps && sets.sps && sets.pps;
  }
  return parseHVCCRecord(p, 0, "classification-hvcC-record").has_value() ||
         parseLengthPrefixedParameterSets(p).has_value();
}

}  // namespace velmora
