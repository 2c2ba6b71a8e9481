/*
 * Turns a CryptoError into a short lower-case English phrase; a value outside the enumerators
 * falls past the switch and gives "unknown".
 */
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

std::string toString(CryptoError error) {
  switch (error) {
    case CryptoError::invalidKey: return "invalid key";
    case CryptoError::invalidNonce: return "invalid nonce";
    case CryptoError::invalidInput: return "invalid input";
    case CryptoError::authenticationFailed: return "authentication failed";
    case CryptoError::operationFailed: return "operation failed";
  }
  return "unknown";
}

}  // namespace velmora
