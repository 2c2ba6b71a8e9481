/*
 * Applies the derivation shared with pair-setup under labels of its own, so the same secret gives
 * different values here.
 */
#include "AirPlay/AirPlayPairVerifyCrypto.h"

#include "AirPlay/AirPlayPairSetupCrypto.h"

namespace velmora {

Bytes AirPlayPairVerifyCrypto::aesKey(ByteSpan sharedSecret) {
  return airPlayPairingDerivation("Pair-Verify-AES-Key", sharedSecret);
}

Bytes AirPlayPairVerifyCrypto::aesIV(ByteSpan sharedSecret) {
  return airPlayPairingDerivation("Pair-Verify-AES-IV", sharedSecret);
}

}  // namespace velmora
