/*
 * Settles the codec in stages: a packet of another type gets no codec, a known option value
 * decides alone, and otherwise the payload's shape is tried, HEVC before H.264. Each result
 * carries a label for the rule that matched.
 */
#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "AirPlay/AirPlayMirrorPacket.h"

namespace velmora {

AirPlayMirrorVideoCodecDecision AirPlayMirrorPacket::codecConfigurationVideoCodecDecision(
    std::optional<ByteSpan> payload) const {
  using C = AirPlayMirrorVideoCodec;
  if (payloadType != 1) return {C::unknown, "not-codec-configuration"};
  switch (payloadOption) {
    case 0x0116: return {C::h264, "option-wire-h264-config"};
    case 0x011E: return {C::hevc, "option-wire-hevc-config"};
    case 0x0156: return {C::h264, "option-wire-h264-stop"};
    case 0x015E: return {C::hevc, "option-wire-hevc-stop"};
    // The values above with their two bytes swapped: 0x0116 becomes 0x1601.
    case 0x1601:
    case 0x5601: return {C::h264, "option-reversed-h264-compat"};
    case 0x1E01:
    case 0x5E01: return {C::hevc, "option-reversed-hevc-compat"};
    default: break;
  }
  // With no payload to inspect the answer is H.264, the same as for a payload neither adapter
  // recognises.
  if (!payload) return {C::h264, "default-h264"};
  if (AirPlayHEVCFrameAdapter::payloadLooksLikeConfiguration(*payload)) return {C::hevc, "payload-hevc-signature"};
  if (AirPlayH264FrameAdapter::payloadLooksLikeConfiguration(*payload)) return {C::h264, "payload-h264-signature"};
  return {C::h264, "default-h264"};
}

}  // namespace velmora
