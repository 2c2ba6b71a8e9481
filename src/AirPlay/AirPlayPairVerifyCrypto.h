#pragma once

#include "Platform/Core/Bytes.h"

namespace velmora {

// The AES-CTR key and IV of pair-verify, derived from the X25519 shared
// secret: the first 16 bytes of SHA-512(label || secret).
struct AirPlayPairVerifyCrypto {
  static Bytes aesKey(ByteSpan sharedSecret);
  static Bytes aesIV(ByteSpan sharedSecret);
};

}  // namespace velmora
