#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Core/Bytes.h"

namespace velmora {

// Media types shared by the frame adapters, the video decoder, the AirPlay
// audio pipeline and the older phone-broadcast receiver shells.

struct MirrorH264AccessUnitFlags {
  std::uint16_t rawValue = 0;

  static constexpr std::uint16_t keyframe = 0x0001;
  static constexpr std::uint16_t includesParameterSets = 0x0002;
  static constexpr std::uint16_t formatChanged = 0x0004;

  bool contains(std::uint16_t member) const { return (rawValue & member) == member; }
  void insert(std::uint16_t member) { rawValue |= member; }
  void remove(std::uint16_t member) { rawValue &= static_cast<std::uint16_t>(~member); }
  bool operator==(const MirrorH264AccessUnitFlags&) const = default;
};

struct MirrorH264AccessUnitHeader {
  std::uint64_t sequenceNumber = 0;
  std::uint64_t presentationTimestampMilliseconds = 0;
  std::uint64_t captureWallClockMilliseconds = 0;
  std::uint64_t encodedWallClockMilliseconds = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  MirrorH264AccessUnitFlags flags;
  std::uint32_t nalByteCount = 0;
  bool operator==(const MirrorH264AccessUnitHeader&) const = default;

  static constexpr std::size_t byteSize = 42;
};

struct MirrorH264AccessUnitPacket {
  MirrorH264AccessUnitHeader header;
  // The access unit's NAL units in stream order, each behind its 4-byte
  // big-endian length: the one form from the frame adapter to the decoder.
  Bytes nalUnits;
  bool operator==(const MirrorH264AccessUnitPacket&) const = default;
};

struct MirrorH264ConfigPayload {
  std::string event;
  std::int64_t sequence = 0;
  std::string codec;
  std::string profile;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t timescale = 0;
  std::int64_t bitrate = 0;
  std::int64_t targetFPS = 0;
  std::int64_t keyframeIntervalFrames = 0;
  std::string spsBase64;
  std::string ppsBase64;
  double timestamp = 0;
  bool operator==(const MirrorH264ConfigPayload&) const = default;

  bool isUsableForDecoding() const;
  nlohmann::json toJSON() const;
  // Every one of the thirteen keys is required.
  static std::optional<MirrorH264ConfigPayload> fromJSON(const nlohmann::json& json);
};

struct MirrorH264Constants {
  static constexpr std::array<std::uint8_t, 4> annexBStartCode{0x00, 0x00, 0x00, 0x01};
};

struct MirrorAnnexBParser {
  struct HEVCParameterSets {
    std::optional<Bytes> vps;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
  };

  // NAL units without their start codes, in stream order.
  static std::vector<Bytes> extractNALUnits(ByteSpan data);
  static HEVCParameterSets hevcParameterSets(ByteSpan annexB);
  static bool containsNALType(std::uint8_t type, ByteSpan annexB);
  static bool containsHEVCRandomAccessPicture(ByteSpan annexB);

  // The same splitting without copies: each span points into `data`.
  static std::vector<ByteSpan> nalUnitSpans(ByteSpan data);
};

// NAL units behind 4-byte big-endian lengths, as an access unit carries them.
struct MirrorLengthPrefixedNALUnits {
  // The units of `data`, each pointing into it; none unless every length is
  // above zero and the last unit ends exactly at the end.
  static std::vector<ByteSpan> spans(ByteSpan data);
  // The same units behind 4-byte start codes, as a dump file keeps them.
  static Bytes annexB(ByteSpan data);
};

void appendUInt32BE(Bytes& buffer, std::uint32_t value);

struct BroadcastVideoOrientationSnapshot {
  std::int64_t deviceOrientationRaw = 0;
  std::string deviceOrientationName;
  std::optional<std::int64_t> videoOrientationRaw;
  std::optional<std::string> videoOrientationName;
  std::int64_t frameWidth = 0;
  std::int64_t frameHeight = 0;
  double timestamp = 0;
  bool operator==(const BroadcastVideoOrientationSnapshot&) const = default;

  static std::string cgImageOrientationName(std::int64_t rawValue);
  nlohmann::json toJSON() const;
  static std::optional<BroadcastVideoOrientationSnapshot> fromJSON(const nlohmann::json& json);
};

enum class BroadcastActiveVideoCodec { unknown, jpeg, h264 };
std::string toString(BroadcastActiveVideoCodec codec);
std::optional<BroadcastActiveVideoCodec> broadcastActiveVideoCodecFromRawValue(std::string_view raw);

enum class BroadcastAudioCommonFormat { pcmFloat32, pcmInt16 };
std::string toString(BroadcastAudioCommonFormat format);
std::optional<BroadcastAudioCommonFormat> broadcastAudioCommonFormatFromRawValue(std::string_view raw);

struct BroadcastAudioFormatPayload {
  std::string event;
  std::int64_t sequence = 0;
  std::string source;
  double sampleRate = 0;
  std::int64_t channelCount = 0;
  BroadcastAudioCommonFormat commonFormat = BroadcastAudioCommonFormat::pcmFloat32;
  bool isInterleaved = false;
  double timestamp = 0;
  bool operator==(const BroadcastAudioFormatPayload&) const = default;

  nlohmann::json toJSON() const;
  static std::optional<BroadcastAudioFormatPayload> fromJSON(const nlohmann::json& json);
};

struct AudioJitterBufferState {
  double targetMilliseconds = 80;
  double capMilliseconds = 250;
  double bufferedMilliseconds = 0;
  bool operator==(const AudioJitterBufferState&) const = default;
};

struct BroadcastPacketSequenceTracker {
  std::optional<std::uint64_t> lastSequenceNumber;
  bool operator==(const BroadcastPacketSequenceTracker&) const = default;
};

struct BroadcastPacketEnvelope {
  static constexpr std::array<std::uint8_t, 4> magic{0x53, 0x50, 0x52, 0x4B};  // "SPRK"
};

// Standard Base64 without line breaks; decoding accepts no whitespace.
std::string base64Encode(ByteSpan data);
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace velmora
