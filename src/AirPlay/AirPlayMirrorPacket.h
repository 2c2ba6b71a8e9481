#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Bytes.h"

namespace velmora {

enum class AirPlayMirrorVideoCodec { h264, hevc, unknown };
std::string toString(AirPlayMirrorVideoCodec codec);  // the raw value
std::optional<AirPlayMirrorVideoCodec> airPlayMirrorVideoCodecFromRawValue(std::string_view raw);

// Which codec a codec-configuration packet announces, and the rule that said so.
struct AirPlayMirrorVideoCodecDecision {
  AirPlayMirrorVideoCodec codec = AirPlayMirrorVideoCodec::unknown;
  std::string branch;
  bool operator==(const AirPlayMirrorVideoCodecDecision&) const = default;
};

// One parsed 128-byte mirror packet header (all fields little-endian).
struct AirPlayMirrorPacket {
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };

  static constexpr std::size_t headerSize = 128;

  std::int64_t payloadSize = 0;
  std::uint16_t rawPayloadType = 0;
  int payloadType = 0;
  std::uint16_t payloadOption = 0;
  std::optional<std::uint64_t> ntpTimestamp;
  std::optional<std::uint64_t> presentationTimestampMilliseconds;
  std::optional<Size> sourceDimensions;
  std::optional<Size> renderDimensions;

  bool operator==(const AirPlayMirrorPacket&) const = default;

  // No packet unless the data is exactly 128 bytes; any 128 bytes parse.
  static std::optional<AirPlayMirrorPacket> fromHeaderData(ByteSpan headerData);

  bool isIDR() const { return payloadType == 0 && rawPayloadType == 0x1000; }
  std::string diagnosticDescription() const;
  // The option decides first, the payload's form second.
  AirPlayMirrorVideoCodecDecision codecConfigurationVideoCodecDecision(std::optional<ByteSpan> payload) const;

 private:
  static std::uint64_t readUInt64LE(ByteSpan data, std::size_t offset);
  static float readFloat32LE(ByteSpan data, std::size_t offset);
};

}  // namespace velmora
