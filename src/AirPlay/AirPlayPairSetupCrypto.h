#pragma once

#include "Platform/Core/Bytes.h"

namespace velmora {

// The AES-GCM key and IV of the PIN pairing's public-key exchange, derived
// from the SRP session key: the first 16 bytes of SHA-512(label || secret).
struct AirPlayPairSetupCrypto {
  static Bytes aesKey(ByteSpan sharedSecret);
  static Bytes aesIV(ByteSpan sharedSecret);
};

// Shared by both derivation families.
Bytes airPlayPairingDerivation(std::string_view label, ByteSpan sharedSecret);

}  // namespace velmora
