/*
 * Decodes the fixed-size header of a mirror packet and prints it for diagnostics. fromHeaderData
 * checks the length once, and the little-endian readers rely on that, since they do no range
 * checks of their own. The payload type then picks which optional fields are filled: sizes for
 * type 1, timestamps for type 0, neither for other types.
 */
#include "AirPlay/AirPlayMirrorPacket.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace velmora {

std::string toString(AirPlayMirrorVideoCodec codec) {
  switch (codec) {
    case AirPlayMirrorVideoCodec::h264: return "h264";
    case AirPlayMirrorVideoCodec::hevc: return "hevc";
    case AirPlayMirrorVideoCodec::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<AirPlayMirrorVideoCodec> airPlayMirrorVideoCodecFromRawValue(std::string_view raw) {
  for (auto c : {AirPlayMirrorVideoCodec::h264, AirPlayMirrorVideoCodec::hevc, AirPlayMirrorVideoCodec::unknown})
    if (toString(c) == raw) return c;
  return std::nullopt;
}

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more moved up by 24 would not
// fit a signed int.
std::uint32_t readUInt32LE(ByteSpan d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

std::uint16_t readUInt16LE(ByteSpan d, std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); }

// NaN and infinity fail here too, so a size accepted by the parser converts to an integer in
// sizeText without overflow.
bool validDimension(double v) { return std::isfinite(v) && v > 0 && v <= 8192; }

std::string sizeText(const std::optional<AirPlayMirrorPacket::Size>& s) {
  if (!s) return "nil";
  return std::to_string(static_cast<long long>(s->width)) + "x" + std::to_string(static_cast<long long>(s->height));
}

}  // namespace

std::uint64_t AirPlayMirrorPacket::readUInt64LE(ByteSpan d, std::size_t at) {
  return static_cast<std::uint64_t>(readUInt32LE(d, at)) | static_cast<std::uint64_t>(readUInt32LE(d, at + 4)) << 32;
}

float AirPlayMirrorPacket::readFloat32LE(ByteSpan d, std::size_t at) {
  return std::bit_cast<float>(readUInt32LE(d, at));
}

std::optional<AirPlayMirrorPacket> AirPlayMirrorPacket::fromHeaderData(ByteSpan d) {
  if (d.size() != headerSize) return std::nullopt;
  AirPlayMirrorPacket p;
  p.payloadSize = readUInt32LE(d, 0);
  p.rawPayloadType = readUInt16LE(d, 4);
  // The low byte of the raw type: bytes 00 10 give raw type 0x1000 and payload type 0, the pair
  // isIDR looks for.
  p.payloadType = d[4];
  p.payloadOption = readUInt16LE(d, 6);
  if (p.payloadType == 1) {
    double sw = readFloat32LE(d, 40), sh = readFloat32LE(d, 44);
    double rw = readFloat32LE(d, 56), rh = readFloat32LE(d, 60);
    // Width and height stand or fall together; one bad value leaves that size unset, but the
    // packet still parses.
    if (validDimension(sw) && validDimension(sh)) p.sourceDimensions = Size{sw, sh};
    if (validDimension(rw) && validDimension(rh)) p.renderDimensions = Size{rw, rh};
  } else if (p.payloadType == 0) {
    std::uint64_t ntp = readUInt64LE(d, 8);
    p.ntpTimestamp = ntp;
    // The upper half counts seconds, the lower half fractions of one: 0x80000000 gives 2147483648
    // * 1000 / 4294967295 = 500 ms. The product stays below 2^42, so it cannot overflow.
    p.presentationTimestampMilliseconds = (ntp >> 32) * 1000 + ((ntp & 0xFFFFFFFFull) * 1000) / 4294967295ull;
  }
  return p;
}

std::string AirPlayMirrorPacket::diagnosticDescription() const {
  char raw[8], option[8];
  std::snprintf(raw, sizeof raw, "%04X", rawPayloadType);
  std::snprintf(option, sizeof option, "%04X", payloadOption);
  std::string pts = presentationTimestampMilliseconds ? std::to_string(*presentationTimestampMilliseconds) : "nil";
  return "type=" + std::to_string(payloadType) + " rawType=0x" + raw + " bytes=" + std::to_string(payloadSize) +
         " option=0x" + option + " ptsMs=" + pts + " source=" + sizeText(sourceDimensions) +
         " render=" + sizeText(renderDimensions) + " idr=" + (isIDR() ? "true" : "false");
}

}  // namespace velmora
