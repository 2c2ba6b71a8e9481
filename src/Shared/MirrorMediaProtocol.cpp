/*
 * Splits coded video into NAL units and converts the mirror stream's payloads to and from JSON.
 * The Annex B helpers all build on nalUnitSpans, which yields only non-empty units, so they read a
 * unit's first byte without a check. The length-prefixed form goes through spans in the same way
 * before it is rewritten as Annex B. On the JSON side each fromJSON reads its fields through take
 * and gives nullopt as soon as a required one is missing or has the wrong type.
 */
#include "Shared/MirrorMediaProtocol.h"

#include <QByteArray>
#include <cstring>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using nlohmann::json;

// Copies a field only if it is there with the right JSON type; otherwise `out` keeps its value and
// the result is false.
template <typename T>
bool take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return false;
  } else {
    // A number written as 30.0 is a float to the JSON library and is refused here, while a double
    // field accepts a plain 30.
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// The HEVC type sits in the six bits below the top bit: 0x26 gives 19.
int hevcType(std::uint8_t first) { return (first >> 1) & 0x3F; }

}  // namespace

// The spans point into `data`, which must outlive them. Bytes before the first start code are
// dropped, and input without a start code gives no units. Example: 00 00 00 01 67 42 00 00 01 68
// gives the units 67 42 and 68.
std::vector<ByteSpan> MirrorAnnexBParser::nalUnitSpans(ByteSpan data) {
  std::vector<ByteSpan> units;
  const std::size_t n = data.size();
  if (n < 4) return units;
  // Every start code ends in the byte 1, so memchr finds the candidates and
  // only those are looked at: a byte-by-byte scan cost more than the rest
  // of an access unit's handling. The first code wins where codes overlap,
  // and a zero before "00 00 01" makes it a four-byte code.
  const std::uint8_t* bytes = data.data();
  std::size_t unitBegin = 0;  // past the last start code; 0 before the first
  bool started = false;
  // A code's 1 has two zeros before it, so it cannot come earlier than index 2; this also keeps
  // `one - 2` from wrapping.
  std::size_t searchFrom = 2;
  while (searchFrom < n) {
    const void* found = std::memchr(bytes + searchFrom, 1, n - searchFrom);
    if (!found) break;
    const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
    const std::size_t at = one - 2;
    if (at < unitBegin || bytes[at] != 0 || bytes[at + 1] != 0) {
      searchFrom = one + 1;
      continue;
    }
    // At most one extra zero is counted into the code; zeros before that stay at the end of the
    // previous unit. The test against unitBegin keeps the look back inside the current unit.
    const std::size_t codeBegin = at > unitBegin && bytes[at - 1] == 0 ? at - 1 : at;
    // Two start codes in a row have nothing between them and add no unit; callers rely on this
    // when they read unit[0].
    if (started && codeBegin > unitBegin) units.push_back(data.subspan(unitBegin, codeBegin - unitBegin));
    started = true;
    unitBegin = one + 1;
    // The next code's two zeros must lie after this code, so its 1 is at least two bytes further
    // on.
    searchFrom = unitBegin + 2;
  }
  if (started && n > unitBegin) units.push_back(data.subspan(unitBegin, n - unitBegin));
  return units;
}

std::vector<Bytes> MirrorAnnexBParser::extractNALUnits(ByteSpan data) {
  std::vector<Bytes> out;
  for (ByteSpan unit : nalUnitSpans(data)) out.emplace_back(unit.begin(), unit.end());
  return out;
}

// First bytes 0x40, 0x42 and 0x44 give types 32, 33 and 34. When a type occurs more than once, the
// last one wins.
MirrorAnnexBParser::HEVCParameterSets MirrorAnnexBParser::hevcParameterSets(ByteSpan annexB) {
  HEVCParameterSets sets;
  for (ByteSpan unit : nalUnitSpans(annexB)) {
    switch (hevcType(unit[0])) {
      case 32: sets.vps = Bytes(unit.begin(), unit.end()); break;
      case 33: sets.sps = Bytes(unit.begin(), unit.end()); break;
      case 34: sets.pps = Bytes(unit.begin(), unit.end()); break;
      default: break;
    }
  }
  return sets;
}

// Reads the type from the low five bits, as H.264 has it (0x65 gives 5), so it does not fit HEVC
// data.
bool MirrorAnnexBParser::containsNALType(std::uint8_t type, ByteSpan annexB) {
  for (ByteSpan unit : nalUnitSpans(annexB))
    if ((unit[0] & 0x1F) == type) return true;
  return false;
}

bool MirrorAnnexBParser::containsHEVCRandomAccessPicture(ByteSpan annexB) {
  for (ByteSpan unit : nalUnitSpans(annexB)) {
    int t = hevcType(unit[0]);
    // Types 16 to 21 are HEVC's BLA, IDR and CRA pictures, where decoding can start.
    if (t >= 16 && t <= 21) return true;
  }
  return false;
}

// All or nothing: one bad length discards the units already found. An empty result therefore means
// either empty or malformed input.
std::vector<ByteSpan> MirrorLengthPrefixedNALUnits::spans(ByteSpan data) {
  std::vector<ByteSpan> units;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return {};
    // Each byte is widened before the shift, since a byte promoted to int could reach the sign bit
    // when shifted by 24.
    const std::size_t length =
        std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 | std::size_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    // Compared with the bytes that remain rather than by adding to `at`, so a huge length cannot
    // overflow the sum.
    if (length == 0 || length > data.size() - at) return {};
    units.push_back(data.subspan(at, length));
    at += length;
  }
  return units;
}

Bytes MirrorLengthPrefixedNALUnits::annexB(ByteSpan data) {
  const auto& code = MirrorH264Constants::annexBStartCode;
  Bytes out;
  out.reserve(data.size());
  // Malformed input yields no spans and so an empty result, not a partly converted one.
  for (ByteSpan unit : spans(data)) {
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Shifts out the highest byte first, whatever the host's byte order: 0x01020304 appends 01 02 03
// 04.
void appendUInt32BE(Bytes& buffer, std::uint32_t value) {
  buffer.push_back(static_cast<std::uint8_t>(value >> 24));
  buffer.push_back(static_cast<std::uint8_t>(value >> 16));
  buffer.push_back(static_cast<std::uint8_t>(value >> 8));
  buffer.push_back(static_cast<std::uint8_t>(value));
}

std::string base64Encode(ByteSpan data) {
  QByteArray raw(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
  return raw.toBase64().toStdString();
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Without this option Qt skips invalid characters; with it they fail the whole text.
  auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return Bytes(result.decoded.begin(), result.decoded.end());
}

// Decodes both parameter sets on each call just to test them, so text that is not valid base64
// makes the payload unusable.
bool MirrorH264ConfigPayload::isUsableForDecoding() const {
  if (codec != "h264" || width <= 0 || height <= 0) return false;
  auto sps = base64Decode(spsBase64);
  auto pps = base64Decode(ppsBase64);
  return sps && !sps->empty() && pps && !pps->empty();
}

nlohmann::json MirrorH264ConfigPayload::toJSON() const {
  return json{{"event", event},         {"sequence", sequence},
              {"codec", codec},         {"profile", profile},
              {"width", width},         {"height", height},
              {"timescale", timescale}, {"bitrate", bitrate},
              {"targetFPS", targetFPS}, {"keyframeIntervalFrames", keyframeIntervalFrames},
              {"spsBase64", spsBase64}, {"ppsBase64", ppsBase64},
              {"timestamp", timestamp}};
}

// Checks presence and type only; whether the values can be used is for isUsableForDecoding. Keys
// it does not know are ignored.
std::optional<MirrorH264ConfigPayload> MirrorH264ConfigPayload::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  MirrorH264ConfigPayload p;
  bool ok = take(j, "event", p.event) && take(j, "sequence", p.sequence) && take(j, "codec", p.codec) &&
            take(j, "profile", p.profile) && take(j, "width", p.width) && take(j, "height", p.height) &&
            take(j, "timescale", p.timescale) && take(j, "bitrate", p.bitrate) && take(j, "targetFPS", p.targetFPS) &&
            take(j, "keyframeIntervalFrames", p.keyframeIntervalFrames) && take(j, "spsBase64", p.spsBase64) &&
            take(j, "ppsBase64", p.ppsBase64) && take(j, "timestamp", p.timestamp);
  if (!ok) return std::nullopt;
  return p;
}

// The numbers follow the EXIF orientation values, 1 to 8.
std::string BroadcastVideoOrientationSnapshot::cgImageOrientationName(std::int64_t rawValue) {
  switch (rawValue) {
    case 1: return "up";
    case 2: return "upMirrored";
    case 3: return "down";
    case 4: return "downMirrored";
    case 5: return "leftMirrored";
    case 6: return "right";
    case 7: return "rightMirrored";
    case 8: return "left";
    default: return "unknown";
  }
}

nlohmann::json BroadcastVideoOrientationSnapshot::toJSON() const {
  json j{{"deviceOrientationRaw", deviceOrientationRaw},
         {"deviceOrientationName", deviceOrientationName},
         {"frameWidth", frameWidth},
         {"frameHeight", frameHeight},
         {"timestamp", timestamp}};
  // An absent optional leaves its key out, which fromJSON reads back as absent.
  if (videoOrientationRaw) j["videoOrientationRaw"] = *videoOrientationRaw;
  if (videoOrientationName) j["videoOrientationName"] = *videoOrientationName;
  return j;
}

std::optional<BroadcastVideoOrientationSnapshot> BroadcastVideoOrientationSnapshot::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  BroadcastVideoOrientationSnapshot s;
  if (!(take(j, "deviceOrientationRaw", s.deviceOrientationRaw) &&
        take(j, "deviceOrientationName", s.deviceOrientationName) && take(j, "frameWidth", s.frameWidth) &&
        take(j, "frameHeight", s.frameHeight) && take(j, "timestamp", s.timestamp)))
    return std::nullopt;
  // A missing key and a null both mean absent, but a value of the wrong type rejects the whole
  // snapshot. The contains test must come first, because operator[] on a const object needs an
  // existing key.
  if (j.contains("videoOrientationRaw") && !j["videoOrientationRaw"].is_null()) {
    std::int64_t raw = 0;
    // Read into a plain integer first, as take has no case for optionals.
    if (!take(j, "videoOrientationRaw", raw)) return std::nullopt;
    s.videoOrientationRaw = raw;
  }
  if (j.contains("videoOrientationName") && !j["videoOrientationName"].is_null()) {
    std::string name;
    if (!take(j, "videoOrientationName", name)) return std::nullopt;
    s.videoOrientationName = name;
  }
  return s;
}

std::string toString(BroadcastActiveVideoCodec codec) {
  switch (codec) {
    case BroadcastActiveVideoCodec::unknown: return "unknown";
    case BroadcastActiveVideoCodec::jpeg: return "jpeg";
    case BroadcastActiveVideoCodec::h264: return "h264";
  }
  return "unknown";
}

// "unknown" is itself a valid raw value; other unlisted strings give nullopt.
std::optional<BroadcastActiveVideoCodec> broadcastActiveVideoCodecFromRawValue(std::string_view raw) {
  for (auto c : {BroadcastActiveVideoCodec::unknown, BroadcastActiveVideoCodec::jpeg, BroadcastActiveVideoCodec::h264})
    if (toString(c) == raw) return c;
  return std::nullopt;
}

std::string toString(BroadcastAudioCommonFormat format) {
  return format == BroadcastAudioCommonFormat::pcmFloat32 ? "pcmFloat32" : "pcmInt16";
}

std::optional<BroadcastAudioCommonFormat> broadcastAudioCommonFormatFromRawValue(std::string_view raw) {
  if (raw == "pcmFloat32") return BroadcastAudioCommonFormat::pcmFloat32;
  if (raw == "pcmInt16") return BroadcastAudioCommonFormat::pcmInt16;
  return std::nullopt;
}

nlohmann::json BroadcastAudioFormatPayload::toJSON() const {
  return json{{"event", event},
              {"sequence", sequence},
              {"source", source},
              {"sampleRate", sampleRate},
              {"channelCount", channelCount},
              {"commonFormat", toString(commonFormat)},
              {"isInterleaved", isInterleaved},
              {"timestamp", timestamp}};
}

std::optional<BroadcastAudioFormatPayload> BroadcastAudioFormatPayload::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  BroadcastAudioFormatPayload p;
  // The format travels as a name, so it is read as text here and turned into the enum once the
  // other fields are in.
  std::string format;
  if (!(take(j, "event", p.event) && take(j, "sequence", p.sequence) && take(j, "source", p.source) &&
        take(j, "sampleRate", p.sampleRate) && take(j, "channelCount", p.channelCount) &&
        take(j, "commonFormat", format) && take(j, "isInterleaved", p.isInterleaved) &&
        take(j, "timestamp", p.timestamp)))
    return std::nullopt;
  auto f = broadcastAudioCommonFormatFromRawValue(format);
  // A name that is not recognised fails the payload instead of leaving the default format in
  // place.
  if (!f) return std::nullopt;
  p.commonFormat = *f;
  return p;
}

}  // namespace velmora
