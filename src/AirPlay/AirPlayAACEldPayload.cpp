/*
 * Splits one audio payload into separate AAC-ELD units, each beginning with a frame start byte or
 * with syncPrefix. Empty payloads and the no-data marker give no units. Otherwise a leading byte
 * is removed if only the rest can be recognised, and the result is kept whole or cut along its AU
 * headers. extractFrames serves both as the probe for that removal and as the final splitter, so
 * one payload may be parsed up to three times and log the same finding more than once.
 */
#include "AirPlay/AirPlayAACEldPayload.h"
#include "AirPlay/AirPlayLog.h"

#include <algorithm>

#include "AirPlay/AirPlayAudioRTPPacket.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Every payload line but the debug ones comes from a peer's packet: they
// share one limit.
PeerLogLimit& payloadLines() {
  static PeerLogLimit limit;
  return limit;
}

bool isNoDataMarker(ByteSpan data) { return std::ranges::equal(data, AirPlayAudioRTPPacket::noDataMarker()); }

}  // namespace

// The empty case returns early because begin() + 1 would otherwise lie past the end.
Bytes dropFirstData(ByteSpan data) {
  if (data.empty()) return {};
  return Bytes(data.begin() + 1, data.end());
}

// The accepted values are not one range: 0x83 to 0x8B and 0x8F are rejected.
bool AirPlayAACEldPayload::isFrameStartByte(std::uint8_t byte) {
  switch (byte) {
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x8C:
    case 0x8D:
    case 0x8E: return true;
    default: return false;
  }
}

std::vector<Bytes> AirPlayAACEldPayload::normalizedFrames(ByteSpan payload, long compressionType) {
  const auto& log = airPlayLog();
  if (payload.empty()) {
    log.debug("[AirPlayAACEldPayload] normalize branch=EMPTY");
    return {};
  }
  if (isNoDataMarker(payload)) {
    log.debug("[AirPlayAACEldPayload] normalize branch=NO_DATA_MARKER");
    return {};
  }
  Bytes stripped = stripAirPlaySyncByteIfNeeded(payload, compressionType);
  if (stripped.empty()) {
    log.debug("[AirPlayAACEldPayload] normalize branch=STRIPPED_EMPTY");
    return {};
  }
  // No clash with AU headers is possible: at most 32 headers are accepted, so the first byte of a
  // valid header section is never above 0x02.
  if (isFrameStartByte(stripped.front())) {
    log.debug("[AirPlayAACEldPayload] normalize branch=WHOLE_AAC_ELD bytes=%ld", stripped.size());
    std::vector<Bytes> whole;
    whole.push_back(std::move(stripped));
    return whole;
  }
  std::vector<Bytes> frames = extractFrames(stripped, compressionType);
  if (frames.empty()) {
    payloadLines().log(log, LogLevel::error,
                       "[AirPlayAACEldPayload] normalize branch=NO_FRAMES payloadBytes=%ld strippedBytes=%ld ct=%ld",
                       payload.size(), stripped.size(), compressionType);
    return {};
  }
  log.debug("[AirPlayAACEldPayload] normalize branch=AU_HEADERS frames=%ld payloadBytes=%ld strippedBytes=%ld",
            frames.size(), payload.size(), stripped.size());
  std::vector<Bytes> result;
  for (auto& frame : frames) {
    if (frame.empty()) continue;
    // A unit that extractFrames returned whole because it starts with 0x20 also gets its prefix
    // here.
    result.push_back(withSyncPrefixIfNeeded(std::move(frame)));
  }
  return result;
}

// Removes the first byte only if the data is unrecognisable with it and recognisable without it.
// For 05 00 10 00 10 AA BB the leading 0x0500 means 80 headers, which is refused; without the 05
// there is one header and a 2-byte unit, so the byte goes.
Bytes AirPlayAACEldPayload::stripAirPlaySyncByteIfNeeded(ByteSpan data, long compressionType) {
  const auto& log = airPlayLog();
  if (data.size() < 2) {
    log.debug("[AirPlayAACEldPayload] strip-sync branch=TOO_SHORT bytes=%ld", data.size());
    return Bytes(data.begin(), data.end());
  }
  if (isFrameStartByte(data[0]) || data[0] == 0x20) {
    log.debug("[AirPlayAACEldPayload] strip-sync branch=ALREADY_FRAME first=0x%02X", data[0]);
    return Bytes(data.begin(), data.end());
  }
  if (!extractFrames(data, compressionType).empty()) {
    log.debug("[AirPlayAACEldPayload] strip-sync branch=AU_HEADERS_WITHOUT_SYNC bytes=%ld", data.size());
    return Bytes(data.begin(), data.end());
  }
  Bytes dropped = dropFirstData(data);
  if ((!dropped.empty() && isFrameStartByte(dropped.front())) || !extractFrames(dropped, compressionType).empty()) {
    payloadLines().log(
        log, LogLevel::info,
        "[AirPlayAACEldPayload] strip-sync branch=REMOVED_SYNC_STATUS originalBytes=%ld strippedBytes=%ld", data.size(),
        dropped.size());
    return dropped;
  }
  log.debug("[AirPlayAACEldPayload] strip-sync branch=UNCHANGED bytes=%ld", data.size());
  return Bytes(data.begin(), data.end());
}

// Reads a 16-bit header length in bits, then one 16-bit header per unit, then the units back to
// back. In 00 20 00 10 00 08 AA BB CC, 32 bits mean two headers, with sizes 2 and 1, giving AA BB
// and CC. An empty result tells the callers that the data does not have this layout.
std::vector<Bytes> AirPlayAACEldPayload::extractFrames(ByteSpan data, long compressionType) {
  const auto& log = airPlayLog();
  if (data.empty() || isNoDataMarker(data)) {
    log.debug("[AirPlayAACEldPayload] extract branch=EMPTY_OR_NO_DATA bytes=%ld ct=%ld", data.size(), compressionType);
    return {};
  }
  if (isFrameStartByte(data[0]) || data[0] == 0x20) {
    log.debug("[AirPlayAACEldPayload] extract branch=WHOLE_FRAME bytes=%ld first=0x%02X", data.size(), data[0]);
    std::vector<Bytes> whole;
    whole.emplace_back(data.begin(), data.end());
    return whole;
  }
  if (data.size() < 4) {
    log.debug("[AirPlayAACEldPayload] extract branch=TOO_SHORT bytes=%ld", data.size());
    return {};
  }
  const long headerBits = data[0] << 8 | data[1];
  const long frameCount = headerBits / 16;
  if (frameCount < 1 || frameCount > 32) {
    payloadLines().log(
        log, LogLevel::error,
        "[AirPlayAACEldPayload] extract branch=INVALID_FRAME_COUNT frameCount=%ld headerBits=%ld bytes=%ld", frameCount,
        headerBits, data.size());
    return {};
  }
  const std::size_t headerBytes = 2 + 2 * static_cast<std::size_t>(frameCount);
  // Equality is refused too, since at least one unit byte must follow the headers.
  if (data.size() <= headerBytes) {
    payloadLines().log(
        log, LogLevel::error,
        "[AirPlayAACEldPayload] extract branch=TRUNCATED_HEADERS frameCount=%ld headerBytes=%ld bytes=%ld", frameCount,
        headerBytes, data.size());
    return {};
  }
  std::vector<Bytes> frames;
  std::size_t offset = headerBytes;
  for (long index = 0; index < frameCount; ++index) {
    const std::size_t at = 2 + 2 * static_cast<std::size_t>(index);
    const long auHeader = data[at] << 8 | data[at + 1];
    // The upper 13 bits are the size in bytes, at most 8191; the low three bits are ignored.
    const std::size_t size = static_cast<std::size_t>(auHeader >> 3);
    if (size == 0) {
      payloadLines().log(log, LogLevel::error,
                         "[AirPlayAACEldPayload] extract branch=ZERO_FRAME index=%ld auHeader=%ld", index, auHeader);
      break;
    }
    if (offset + size > data.size()) {
      payloadLines().log(
          log, LogLevel::error,
          "[AirPlayAACEldPayload] extract branch=TRUNCATED_FRAME index=%ld frameLength=%ld offset=%ld bytes=%ld", index,
          size, offset, data.size());
      // Stops without discarding the units already cut, so a shortened payload still yields its
      // complete leading ones. Later units cannot be located, as each offset depends on the sizes
      // before it.
      break;
    }
    frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(offset),
                        data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    offset += size;
  }
  log.debug("[AirPlayAACEldPayload] extract branch=OK requestedFrames=%ld parsedFrames=%ld bytes=%ld", frameCount,
            frames.size(), data.size());
  return frames;
}

// Takes the unit by value, so one that needs no prefix is handed back without copying its bytes.
// An empty unit stays empty and does not become a lone prefix byte.
Bytes AirPlayAACEldPayload::withSyncPrefixIfNeeded(Bytes frame) {
  const auto& log = airPlayLog();
  if (frame.empty() || isFrameStartByte(frame.front())) {
    log.debug("[AirPlayAACEldPayload] sync-prefix branch=ALREADY_PRESENT bytes=%ld", frame.size());
    return frame;
  }
  Bytes prefixed;
  prefixed.reserve(frame.size() + 1);
  prefixed.push_back(syncPrefix);
  prefixed.insert(prefixed.end(), frame.begin(), frame.end());
  log.debug("[AirPlayAACEldPayload] sync-prefix branch=PREPENDED originalBytes=%ld outputBytes=%ld", frame.size(),
            prefixed.size());
  return prefixed;
}

}  // namespace velmora
