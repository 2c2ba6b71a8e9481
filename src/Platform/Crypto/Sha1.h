/*
 * Hashes data to 20 bytes: pass the pieces to update in order, then call finalize.
 */
#pragma once

#include "Platform/Core/Bytes.h"

namespace velmora {

// SHA-1, one-shot or incremental.
class Sha1 {
 public:
  static constexpr std::size_t digestSize = 20;
  Sha1();
  ~Sha1();
  // A copy would free ctx_ twice.
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(ByteSpan data);
  Bytes finalize();
  static Bytes hash(ByteSpan data);

 private:
  void* ctx_;
};

}  // namespace velmora
