#pragma once

#include <expected>

#include "AirPlay/AirPlayAudioPlaybackError.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// AES-128-CBC decryption of one audio RTP payload. Every payload starts
// from the stream's IV; the bytes after the last whole block are sent in
// the clear and copied as they are.
struct AirPlayAudioCryptor {
  static std::expected<Bytes, AirPlayAudioPlaybackError> decryptCBCPayload(ByteSpan payload, ByteSpan key, ByteSpan iv);
};

}  // namespace velmora
