/*
 * Reads an RTP datagram into its header fields and payload, taking each size from the bytes before
 * it and checking it against the datagram before going on.
 */
#include "AirPlay/AirPlayAudioRTPPacket.h"

namespace velmora {

namespace {
std::uint16_t be16(ByteSpan d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }
std::uint32_t be32(ByteSpan d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}
}  // namespace

std::optional<AirPlayAudioRTPPacket> AirPlayAudioRTPPacket::fromData(ByteSpan data) {
  if (data.size() < 12) return std::nullopt;
  AirPlayAudioRTPPacket packet;
  packet.version = data[0] >> 6;
  const bool extension = (data[0] & 0x10) != 0;
  const std::size_t csrcCount = data[0] & 0x0F;
  packet.marker = (data[1] & 0x80) != 0;
  packet.payloadType = data[1] & 0x7F;
  packet.sequenceNumber = be16(data, 2);
  packet.timestamp = be32(data, 4);
  packet.ssrc = be32(data, 8);
  // Each CSRC entry takes 4 bytes, and an extension adds 4 bytes plus as many 32-bit words as its
  // length field states. Two entries and an extension of 3 words give 12 + 8 + 4 + 12 = 36.
  std::size_t headerLength = 12 + 4 * csrcCount;
  if (extension) {
    if (data.size() < headerLength + 4) return std::nullopt;
    headerLength += 4 + 4 * std::size_t{be16(data, headerLength + 2)};
  }
  // A datagram that ends exactly with its header passes, with an empty payload.
  if (data.size() < headerLength) return std::nullopt;
  packet.headerLength = static_cast<long>(headerLength);
  packet.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(headerLength), data.end());
  return packet;
}

const Bytes& AirPlayAudioRTPPacket::noDataMarker() {
  static const Bytes marker{0x00, 0x68, 0x34, 0x00};
  return marker;
}

}  // namespace velmora
