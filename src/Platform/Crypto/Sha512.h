/*
 * Hashes data to 64 bytes: pass the pieces to update in order, then call finalize.
 */
#pragma once

#include "Platform/Core/Bytes.h"

namespace velmora {

// SHA-512, one-shot or incremental.
class Sha512 {
 public:
  static constexpr std::size_t digestSize = 64;
  Sha512();
  ~Sha512();
  // A copy would free ctx_ twice.
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(ByteSpan data);
  Bytes finalize();
  static Bytes hash(ByteSpan data);

 private:
  void* ctx_;
};

}  // namespace velmora
