#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Core/Bytes.h"

namespace velmora {

// An arbitrary-precision unsigned integer (OpenSSL BIGNUM underneath).
class BigUnsigned {
 public:
  BigUnsigned();  // zero
  explicit BigUnsigned(std::uint64_t value);
  BigUnsigned(const BigUnsigned& other);
  BigUnsigned& operator=(const BigUnsigned& other);
  BigUnsigned(BigUnsigned&&) noexcept;
  BigUnsigned& operator=(BigUnsigned&&) noexcept;
  ~BigUnsigned();

  static BigUnsigned fromBytes(ByteSpan bigEndian);
  // Hexadecimal digits; blanks and line breaks between them are ignored.
  static std::optional<BigUnsigned> fromHex(std::string_view hex);

  // Minimal big-endian form: zero gives an empty result.
  Bytes toBytes() const;
  // Left-padded with zeros to `width` bytes (never truncated).
  Bytes toBytes(std::size_t width) const;
  // Lower-case digits without leading zeros ("0" for zero).
  std::string toHex() const;

  bool isZero() const;
  std::size_t byteCount() const;

  BigUnsigned operator+(const BigUnsigned& other) const;
  BigUnsigned operator*(const BigUnsigned& other) const;
  // Remainder; a zero modulus gives no value.
  std::optional<BigUnsigned> mod(const BigUnsigned& modulus) const;
  std::optional<BigUnsigned> modExp(const BigUnsigned& exponent, const BigUnsigned& modulus) const;

  std::strong_ordering operator<=>(const BigUnsigned& other) const;
  bool operator==(const BigUnsigned& other) const;

 private:
  void* bn_;
};

}  // namespace velmora
