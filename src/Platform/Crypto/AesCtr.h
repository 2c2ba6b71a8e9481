#pragma once

#include <expected>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/CryptoError.h"

namespace velmora {

// AES-128 in counter mode with a 128-bit big-endian counter. The keystream
// carries across calls: feeding a message in pieces gives the same result
// as feeding it whole.
class AesCtr {
 public:
  static constexpr std::size_t keySize = 16;
  static constexpr std::size_t ivSize = 16;

  static std::expected<AesCtr, CryptoError> create(ByteSpan key, ByteSpan iv);
  AesCtr(AesCtr&&) noexcept;
  AesCtr& operator=(AesCtr&&) noexcept;
  ~AesCtr();

  Bytes process(ByteSpan input);
  void processInPlace(std::span<std::uint8_t> data);
  // Output may equal input; both must hold `size` bytes.
  void process(const std::uint8_t* input, std::uint8_t* output, std::size_t size);

 private:
  explicit AesCtr(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;
};

}  // namespace velmora
