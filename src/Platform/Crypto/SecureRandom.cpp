/*
 * Draws random bytes from OpenSSL; bytes sizes a buffer and has fill write it.
 */
#include "Platform/Crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace velmora {

void SecureRandom::fill(std::span<std::uint8_t> out) {
  // An empty span needs no draw.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes SecureRandom::bytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

}  // namespace velmora
