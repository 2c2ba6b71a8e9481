#pragma once

#include <expected>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

// AES-128-CBC without padding: the input must be a whole number of blocks.
struct AesCbc {
  static constexpr std::size_t keySize = 16;
  static constexpr std::size_t blockSize = 16;

  static std::expected<Bytes, CryptoError> encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext);
  static std::expected<Bytes, CryptoError> decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext);
};

}  // namespace velmora
