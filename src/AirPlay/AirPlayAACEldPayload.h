#pragma once

#include <vector>

#include "Platform/Core/Bytes.h"

namespace velmora {

// Turns one decrypted audio payload into the AAC-ELD access units that the
// decoders take: a whole access unit, or an RFC 3640 AU-header section
// (13-bit sizes, 3-bit indices) whose units get the sync byte 0x8C in front
// when they do not begin with a frame-start byte.
struct AirPlayAACEldPayload {
  static std::vector<Bytes> normalizedFrames(ByteSpan payload, long compressionType);

  static bool isFrameStartByte(std::uint8_t byte);
  static constexpr std::uint8_t syncPrefix = 0x8C;

 private:
  static std::vector<Bytes> extractFrames(ByteSpan data, long compressionType);
  static Bytes stripAirPlaySyncByteIfNeeded(ByteSpan data, long compressionType);
  static Bytes withSyncPrefixIfNeeded(Bytes frame);
};

// Every byte after the first; empty for an empty buffer.
Bytes dropFirstData(ByteSpan data);

}  // namespace velmora
