#pragma once

#include "AirPlay/AirPlayFrameAdaptation.h"

namespace velmora {

// Turns the mirror sender's H.264 configuration (an avcC record) and its
// length-prefixed access units into the decoder's configuration payload and
// access units (NAL units behind 4-byte lengths, the parameter sets before a
// keyframe). A value type: its owner keeps it and mutates it on its one
// serial queue.
struct AirPlayH264FrameAdapter {
  using AdaptationError = AirPlayFrameAdaptationError;
  using AdaptedAccessUnit = AirPlayAdaptedAccessUnit;

  std::optional<Bytes> spsData;
  std::optional<Bytes> ppsData;
  int nalLengthByteCount = 4;
  std::optional<AirPlayMirrorPacket::Size> frameDimensions;
  std::uint64_t sequenceNumber = 0;

  // Nothing changes unless the whole record reads.
  std::expected<MirrorH264ConfigPayload, AdaptationError> applyConfigurationPayload(
      ByteSpan payload, std::optional<AirPlayMirrorPacket::Size> dimensions);
  // In-band SPS and PPS replace the stored ones even when adapting then fails.
  std::expected<AdaptedAccessUnit, AdaptationError> adaptAccessUnitPayload(ByteSpan payload,
                                                                           const AirPlayMirrorPacket& packet);
  static bool payloadLooksLikeConfiguration(ByteSpan payload);
};

}  // namespace velmora
