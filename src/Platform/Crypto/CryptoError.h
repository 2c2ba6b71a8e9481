/*
 * Names the failure kinds that crypto calls return through std::expected.
 */
#pragma once

#include <string>

namespace velmora {

enum class CryptoError {
  invalidKey,
  invalidNonce,
  invalidInput,
  authenticationFailed,
  operationFailed,
};

std::string toString(CryptoError error);

}  // namespace velmora
