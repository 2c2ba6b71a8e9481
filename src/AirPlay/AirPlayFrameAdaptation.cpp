/*
 * Turns mirrored video payloads into the form handed on to a decoder: a payload is split into NAL
 * units, and these are joined again behind their parameter sets, each with a four-byte big-endian
 * length. Other functions remember the frame size and parameter sets between packets and fill in
 * the packet header around the joined bytes. The functions keep no state of their own: the stored
 * size, parameter sets and sequence number belong to the caller and are updated through
 * references. Malformed or oversized input comes back as an error value.
 */
#include "AirPlay/AirPlayFrameAdaptation.h"

#include <algorithm>
#include <cmath>

#include <chrono>
#include <cmath>

namespace velmora {

std::string AirPlayFrameAdaptationError::description() const {
  switch (kind) {
    case Kind::malformedConfiguration: return "malformedConfiguration(\"" + text + "\")";
    case Kind::malformedAccessUnit: return "malformedAccessUnit(\"" + text + "\")";
    case Kind::oversizedAccessUnit: return "oversizedAccessUnit(" + std::to_string(byteCount) + ")";
  }
  // Reached only if kind holds none of the values listed above.
  return {};
}

namespace AirPlayFrameAdaptation {

bool isValidSize(const AirPlayMirrorPacket::Size& s) {
  auto ok = [](double v) { return std::isfinite(v) && v > 0 && v <= 8192; };
  return ok(s.width) && ok(s.height);
}

// The units are views into payload, which must outlive them. An empty payload gives an empty list,
// not an error.
std::expected<std::vector<ByteSpan>, AirPlayFrameAdaptationError> lengthPrefixedNALUnits(ByteSpan payload, int size) {
  // A leading start code wins over size, even an invalid one, so 00 00 00 01 is never read as a
  // length of one.
  if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1)
    return MirrorAnnexBParser::nalUnitSpans(payload);
  if (size < 1 || size > 4)
    return std::unexpected(
        AirPlayFrameAdaptationError::malformedAccessUnit("invalid NAL length byte count " + std::to_string(size)));
  std::vector<ByteSpan> units;
  std::size_t o = 0;
  const std::size_t n = payload.size();
  const std::size_t width = static_cast<std::size_t>(size);
  while (o < n) {
    if (n < o + width)
      return std::unexpected(
          AirPlayFrameAdaptationError::malformedAccessUnit("truncated NAL length at offset " + std::to_string(o)));
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < width; ++i) length = length << 8 | payload[o + i];
    std::size_t s = o + width;
    // The check above keeps s within n, so the subtraction cannot wrap, and no sum with a huge
    // length can overflow. With size 2, the bytes 00 03 AA BB CC 00 01 DD give a unit of three
    // bytes at offset 2 and one of one byte at offset 7.
    if (length == 0 || n - s < length)
      return std::unexpected(AirPlayFrameAdaptationError::malformedAccessUnit(
          "invalid NAL length " + std::to_string(length) + " at offset " + std::to_string(s)));
    units.push_back(payload.subspan(s, static_cast<std::size_t>(length)));
    o = s + static_cast<std::size_t>(length);
  }
  return units;
}

// A given size replaces the stored one, as the fallback if it is invalid; without one the stored
// size stays in force.
AirPlayMirrorPacket::Size configurationSize(std::optional<AirPlayMirrorPacket::Size>& stored,
                                            const std::optional<AirPlayMirrorPacket::Size>& given) {
  if (given) {
    stored = isValidSize(*given) ? *given : fallbackSize;
    return *stored;
  }
  if (stored && isValidSize(*stored)) return *stored;
  return fallbackSize;
}

// True only when the stored set changed, so a repeated or absent set reports nothing new. The
// bytes are copied because unit is only a view.
bool adoptParameterSet(std::optional<Bytes>& stored, std::optional<ByteSpan> unit) {
  if (!unit || (stored && std::ranges::equal(*stored, *unit))) return false;
  stored = Bytes(unit->begin(), unit->end());
  return true;
}

std::expected<Bytes, AirPlayFrameAdaptationError> decoderAccessUnit(const std::vector<ByteSpan>& parameterSets,
                                                                    const std::vector<ByteSpan>& units) {
  constexpr std::size_t lengthBytes = 4;
  std::size_t outputSize = 0;
  for (const auto* list : {&parameterSets, &units})
    for (ByteSpan unit : *list) outputSize += lengthBytes + unit.size();
  // Zero means both lists are empty, since even an empty unit counts its four length bytes. Units
  // of 10, 4 and 100 bytes come to 126.
  if (outputSize == 0) return std::unexpected(AirPlayFrameAdaptationError::malformedAccessUnit("empty access unit"));
  // The bound also keeps every length within its four bytes.
  if (outputSize > maximumAccessUnitBytes)
    return std::unexpected(AirPlayFrameAdaptationError::oversizedAccessUnit(static_cast<std::int64_t>(outputSize)));
  Bytes output;
  output.reserve(outputSize);
  for (const auto* list : {&parameterSets, &units})
    for (ByteSpan unit : *list) {
      appendUInt32BE(output, static_cast<std::uint32_t>(unit.size()));
      output.insert(output.end(), unit.begin(), unit.end());
    }
  return output;
}

namespace {
std::uint16_t headerDimension(double v) {
  // NaN would pass through the clamp, and converting it or an out-of-range value to an integer is
  // undefined. 1920.9 becomes 1920.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint16_t>(std::clamp(std::trunc(v), 0.0, 65535.0));
}
}  // namespace

AirPlayAdaptedAccessUnit adaptedAccessUnit(std::uint64_t& sequenceNumber, const AirPlayMirrorPacket& packet,
                                           std::optional<AirPlayMirrorPacket::Size>& frameDimensions, bool keyframe,
                                           bool includesParameterSets, bool formatChanged, Bytes nalUnits,
                                           std::size_t nalCount) {
  // The size is remembered as it came, even if invalid; the fallback then goes into this header
  // only.
  if (packet.sourceDimensions) frameDimensions = packet.sourceDimensions;
  AirPlayMirrorPacket::Size used = frameDimensions && isValidSize(*frameDimensions) ? *frameDimensions : fallbackSize;

  // Raised before use, so a counter starting at 0 numbers its first unit 1.
  ++sequenceNumber;
  std::uint64_t now = wallClockMilliseconds();
  AirPlayAdaptedAccessUnit result;
  auto& h = result.packet.header;
  h.sequenceNumber = sequenceNumber;
  h.presentationTimestampMilliseconds = packet.presentationTimestampMilliseconds.value_or(now);
  h.captureWallClockMilliseconds = now;
  h.encodedWallClockMilliseconds = now;
  h.width = headerDimension(used.width);
  h.height = headerDimension(used.height);
  if (keyframe) h.flags.insert(MirrorH264AccessUnitFlags::keyframe);
  if (includesParameterSets) h.flags.insert(MirrorH264AccessUnitFlags::includesParameterSets);
  if (formatChanged) h.flags.insert(MirrorH264AccessUnitFlags::formatChanged);
  // The size must be read before the move below empties nalUnits.
  h.nalByteCount = static_cast<std::uint32_t>(nalUnits.size());
  result.packet.nalUnits = std::move(nalUnits);
  result.nalCount = static_cast<std::int64_t>(nalCount);
  result.isKeyframe = keyframe;
  result.includesParameterSets = includesParameterSets;
  result.formatChanged = formatChanged;
  return result;
}

// The system clock can be set back, so later calls may return smaller values.
std::uint64_t wallClockMilliseconds() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ms.count());
}

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace AirPlayFrameAdaptation

}  // namespace velmora
