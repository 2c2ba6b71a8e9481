/*
 * Maps each error kind to a fixed message. The kinds that report a status or a byte count show the
 * number, and aesGCMFailed adds its own text; the others ignore both fields.
 */
#include "AirPlay/AirPlayPairingError.h"

namespace velmora {

std::string AirPlayPairingError::errorDescription() const {
  std::string n = std::to_string(number);
  switch (kind) {
    case Kind::secureRandomFailed: return "secure random failed with status " + n;
    case Kind::invalidClientPublicKeyLength: return "client public key length " + n + " is invalid";
    case Kind::invalidClientProofLength: return "client proof length " + n + " is invalid";
    case Kind::invalidEncryptedPublicKeyLength: return "encrypted public key length " + n + " is invalid";
    case Kind::invalidAuthenticationTagLength: return "authentication tag length " + n + " is invalid";
    case Kind::aesGCMFailed: return "AES-GCM failed: " + text;
    case Kind::aesCTRFailed: return "AES-CTR failed with status " + n;
    case Kind::nonDictionaryPlist: return "AirPlay plist body is not a dictionary";
    case Kind::invalidClientPublicKey: return "client public key is invalid";
    case Kind::invalidClientProof: return "client proof is invalid";
    case Kind::missingSessionKey: return "SRP session key is not available";
    case Kind::invalidEncryptedPublicKey: return "encrypted client public key is invalid";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers that
  // check switches can point out a kind that lacks its message.
  return {};
}

}  // namespace velmora
