/*
 * Signs and checks messages with Ed25519: a PrivateKey comes from generate or fromRaw, and the
 * bytes of its publicKey are what verify takes beside the message and signature.
 */
#pragma once

#include <expected>
#include <memory>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

// Ed25519 signatures over raw 32-byte keys.
class Ed25519 {
 public:
  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t signatureSize = 64;

  class PrivateKey {
   public:
    static PrivateKey generate();
    static std::expected<PrivateKey, CryptoError> fromRaw(ByteSpan seed);
    Bytes rawRepresentation() const;
    Bytes publicKey() const;
    Bytes sign(ByteSpan message) const;

   private:
    explicit PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
    // Copies share this key object; the last one releases it.
    std::shared_ptr<void> key_;
  };

  static bool verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);
};

}  // namespace velmora
