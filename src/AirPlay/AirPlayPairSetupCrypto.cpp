/*
 * Hashes a label followed by a secret and keeps 16 bytes, the size of an AES-128 key or block; the
 * differing labels set key and IV apart.
 */
#include "AirPlay/AirPlayPairSetupCrypto.h"

#include "Platform/Crypto/Sha512.h"

namespace velmora {

Bytes airPlayPairingDerivation(std::string_view label, ByteSpan sharedSecret) {
  Sha512 digest;
  digest.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  digest.update(sharedSecret);
  Bytes out = digest.finalize();
  // SHA-512 yields 64 bytes, so this shortens the digest.
  out.resize(16);
  return out;
}

Bytes AirPlayPairSetupCrypto::aesKey(ByteSpan sharedSecret) {
  return airPlayPairingDerivation("Pair-Setup-AES-Key", sharedSecret);
}

Bytes AirPlayPairSetupCrypto::aesIV(ByteSpan sharedSecret) {
  return airPlayPairingDerivation("Pair-Setup-AES-IV", sharedSecret);
}

}  // namespace velmora
