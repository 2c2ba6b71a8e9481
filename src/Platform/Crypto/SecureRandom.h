#pragma once

#include "Platform/Core/Bytes.h"

namespace velmora {

struct SecureRandom {
  // Cryptographically secure bytes; aborts if the system generator fails,
  // since no caller can continue safely without them.
  static Bytes bytes(std::size_t count);
  static void fill(std::span<std::uint8_t> out);
};

}  // namespace velmora
