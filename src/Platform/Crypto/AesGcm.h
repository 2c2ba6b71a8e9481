#pragma once

#include <expected>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

// AES-128-GCM with a caller-chosen nonce length (the pairing uses 16 bytes),
// a 16-byte tag and no additional data.
struct AesGcm {
  static constexpr std::size_t keySize = 16;
  static constexpr std::size_t tagSize = 16;

  struct Sealed {
    Bytes ciphertext;
    Bytes tag;
  };

  static std::expected<Sealed, CryptoError> seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext);
  static std::expected<Bytes, CryptoError> open(ByteSpan key, ByteSpan nonce, ByteSpan ciphertext, ByteSpan tag);
};

}  // namespace velmora
