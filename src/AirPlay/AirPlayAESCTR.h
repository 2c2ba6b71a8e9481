#pragma once

#include <expected>

#include "AirPlay/AirPlayPairingError.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// AES-128 in counter mode from any offset of the keystream.
struct AirPlayAESCTR {
  // The input XORed with the keystream of (key, iv) from byte `skipBytes`
  // on; encryption and decryption alike. A negative skip counts as none.
  // On failure the status is the crypto layer's error, numbered from 1.
  static std::expected<Bytes, AirPlayPairingError> crypt(ByteSpan input, ByteSpan key, ByteSpan iv,
                                                         std::int64_t skipBytes);
};

}  // namespace velmora
