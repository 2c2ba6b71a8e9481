#pragma once

#include <expected>
#include <memory>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

// X25519 key agreement over raw 32-byte keys.
class X25519 {
 public:
  static constexpr std::size_t keySize = 32;

  class PrivateKey {
   public:
    static PrivateKey generate();
    static std::expected<PrivateKey, CryptoError> fromRaw(ByteSpan scalar);
    Bytes rawRepresentation() const;
    Bytes publicKey() const;
    // Fails for a malformed peer key and for a low-order point (all-zero secret).
    std::expected<Bytes, CryptoError> sharedSecret(ByteSpan peerPublicKey) const;

   private:
    explicit PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
    std::shared_ptr<void> key_;
  };
};

}  // namespace velmora
