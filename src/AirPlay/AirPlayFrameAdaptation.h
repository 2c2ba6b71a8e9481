#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayMirrorPacket.h"
#include "Platform/Core/Bytes.h"
#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

// What the H.264 and HEVC frame adapters share: their error, their result
// for one video payload, the NAL-unit splitter and the picture-size rule.
struct AirPlayFrameAdaptationError {
  enum class Kind { malformedConfiguration, malformedAccessUnit, oversizedAccessUnit };
  Kind kind = Kind::malformedAccessUnit;
  std::string text;             // malformedConfiguration, malformedAccessUnit
  std::int64_t byteCount = 0;   // oversizedAccessUnit
  bool operator==(const AirPlayFrameAdaptationError&) const = default;

  static AirPlayFrameAdaptationError malformedConfiguration(std::string text) {
    return {Kind::malformedConfiguration, std::move(text), 0};
  }
  static AirPlayFrameAdaptationError malformedAccessUnit(std::string text) {
    return {Kind::malformedAccessUnit, std::move(text), 0};
  }
  static AirPlayFrameAdaptationError oversizedAccessUnit(std::int64_t bytes) {
    return {Kind::oversizedAccessUnit, {}, bytes};
  }

  // The case name and its value, as logs show it: malformedConfiguration("missing SPS").
  std::string description() const;
};

struct AirPlayAdaptedAccessUnit {
  MirrorH264AccessUnitPacket packet;
  std::int64_t nalCount = 0;
  bool isKeyframe = false;
  bool includesParameterSets = false;
  bool formatChanged = false;
  bool operator==(const AirPlayAdaptedAccessUnit&) const = default;
};

namespace AirPlayFrameAdaptation {

constexpr std::size_t maximumAccessUnitBytes = 0x200000;  // 2 MiB of output per access unit
constexpr AirPlayMirrorPacket::Size fallbackSize{390, 844};

bool isValidSize(const AirPlayMirrorPacket::Size& size);

// Splits a payload of NAL units behind big-endian lengths; one that begins
// with a 4-byte start code is taken as Annex B. The units point into `payload`.
std::expected<std::vector<ByteSpan>, AirPlayFrameAdaptationError> lengthPrefixedNALUnits(ByteSpan payload,
                                                                                         int lengthByteCount);

// The configuration's picture size: a given size is stored when valid and
// replaced by the fallback otherwise; without one the stored size serves.
AirPlayMirrorPacket::Size configurationSize(std::optional<AirPlayMirrorPacket::Size>& stored,
                                            const std::optional<AirPlayMirrorPacket::Size>& given);

// Stores an in-band parameter set when it differs from the stored one;
// true when the stored set changed.
bool adoptParameterSet(std::optional<Bytes>& stored, std::optional<ByteSpan> unit);

// One access unit as the decoder takes it: each of `parameterSets` (empty
// when they are not prepended) and then each of `units`, behind its 4-byte
// big-endian length. Refused when empty or larger than maximumAccessUnitBytes.
std::expected<Bytes, AirPlayFrameAdaptationError> decoderAccessUnit(const std::vector<ByteSpan>& parameterSets,
                                                                    const std::vector<ByteSpan>& units);

// The adapted unit of one video payload: the next sequence number, the
// packet's presentation time (the wall clock when it has none), the picture
// size (the packet's, else the last one seen, else the fallback) and the flags.
// `frameDimensions` keeps the last size a packet gave.
AirPlayAdaptedAccessUnit adaptedAccessUnit(std::uint64_t& sequenceNumber, const AirPlayMirrorPacket& packet,
                                           std::optional<AirPlayMirrorPacket::Size>& frameDimensions, bool keyframe,
                                           bool includesParameterSets, bool formatChanged, Bytes nalUnits,
                                           std::size_t nalCount);

std::uint64_t wallClockMilliseconds();
double wallClockSeconds();

}  // namespace AirPlayFrameAdaptation

}  // namespace velmora
