#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Core/Bytes.h"

namespace velmora {

// One RTP audio datagram as read from its fixed header, CSRC list and
// header extension (all big-endian).
struct AirPlayAudioRTPPacket {
  std::uint8_t version = 0;
  std::uint8_t payloadType = 0;
  bool marker = false;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  long headerLength = 0;
  Bytes payload;

  bool operator==(const AirPlayAudioRTPPacket&) const = default;

  // Nothing for a datagram too short for its header; version, payload type
  // and SSRC are not checked.
  static std::optional<AirPlayAudioRTPPacket> fromData(ByteSpan data);
  // The payload 00 68 34 00 that marks a packet without audio.
  static const Bytes& noDataMarker();
};

}  // namespace velmora
