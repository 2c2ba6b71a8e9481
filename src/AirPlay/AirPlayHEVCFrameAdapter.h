/*
 * Declares the adapter that carries HEVC stream state from a configuration payload to the access
 * units after it. Applying a configuration fills the parameter sets and length size; adapting an
 * access unit reads them and may replace the sets with in-band ones. The private parsers are
 * static and return their findings, so trying a layout changes no state.
 */
#pragma once

#include "AirPlay/AirPlayFrameAdaptation.h"
#include "Shared/AirPlayHEVCConfigPayload.h"

namespace velmora {

// The HEVC counterpart of the H.264 frame adapter: finds VPS, SPS and PPS in
// whichever container the sender's configuration uses, and turns
// length-prefixed HEVC access units into the decoder's access units.
struct AirPlayHEVCFrameAdapter {
  using AdaptationError = AirPlayFrameAdaptationError;
  using AdaptedAccessUnit = AirPlayAdaptedAccessUnit;

  std::optional<Bytes> vpsData;
  std::optional<Bytes> spsData;
  std::optional<Bytes> ppsData;
  // Splits access units; stays 4 until a configuration says otherwise.
  int nalLengthByteCount = 4;
  std::optional<AirPlayMirrorPacket::Size> frameDimensions;
  // Names the layout that the last accepted configuration matched.
  std::string lastConfigurationBranch = "none";
  std::uint64_t sequenceNumber = 0;

  // On failure the stored configuration is unchanged.
  std::expected<AirPlayHEVCConfigPayload, AdaptationError> applyConfigurationPayload(
      ByteSpan payload, std::optional<AirPlayMirrorPacket::Size> dimensions);
  // In-band sets stay stored even if building the output then fails.
  std::expected<AdaptedAccessUnit, AdaptationError> adaptAccessUnitPayload(ByteSpan payload,
                                                                           const AirPlayMirrorPacket& packet);
  static bool payloadLooksLikeConfiguration(ByteSpan payload);

 private:
  struct ParsedConfiguration {
    Bytes vps, sps, pps;
    int nalLengthByteCount = 4;
    std::string branch;
  };
  static std::expected<ParsedConfiguration, AdaptationError> parseConfigurationPayload(ByteSpan payload);
  static std::optional<ParsedConfiguration> parseHVCCRecord(ByteSpan payload, std::int64_t recordOffset,
                                                            const std::string& branch);
  // An absent arrayCount means reading until all three sets are found.
  static std::optional<ParsedConfiguration> parseHVCCArrays(ByteSpan payload, std::int64_t startOffset,
                                                            std::optional<int> arrayCount, int nalLengthByteCount,
                                                            const std::string& branch);
  static std::optional<ParsedConfiguration> parseLengthPrefixedParameterSets(ByteSpan payload);
  static std::optional<std::size_t> findASCII(std::string_view text, ByteSpan payload);
};

}  // namespace velmora
