#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/AesCtr.h"

namespace velmora {

struct AirPlayStreamCipherError {
  enum class Kind { invalidAESKeyLength, invalidAESIVLength, aesCTRCreateFailed, aesCTRUpdateFailed };
  Kind kind;
  std::int64_t value;  // the length found, or the cryptor status

  static AirPlayStreamCipherError invalidAESKeyLength(std::int64_t length) {
    return {Kind::invalidAESKeyLength, length};
  }
  static AirPlayStreamCipherError invalidAESIVLength(std::int64_t length) { return {Kind::invalidAESIVLength, length}; }
  static AirPlayStreamCipherError aesCTRCreateFailed(std::int32_t status) { return {Kind::aesCTRCreateFailed, status}; }
  static AirPlayStreamCipherError aesCTRUpdateFailed(std::int32_t status) { return {Kind::aesCTRUpdateFailed, status}; }

  std::string description() const;
  bool operator==(const AirPlayStreamCipherError&) const = default;
};

// The AES-128 counter-mode keystream of one mirror stream. Video payloads
// are one continuous keystream in arrival order, so the unused tail of the
// last keystream block carries over to the next payload.
class AirPlayAESCTRStream {
 public:
  // Status codes of the cryptor interface, kept so that errors read the same
  // whatever backs the cryptor.
  static constexpr std::int32_t statusParamError = -4300;
  static constexpr std::int32_t statusUnimplemented = -4305;
  static constexpr std::int32_t statusUnspecifiedError = -4308;
  static constexpr std::int32_t statusKeySizeError = -4310;

  // The caller has checked that key and IV are 16 bytes each (see checkKeyMaterial).
  static std::expected<AirPlayAESCTRStream, AirPlayStreamCipherError> create(ByteSpan key, ByteSpan iv);
  // The length checks the caller makes before creating a stream.
  static std::optional<AirPlayStreamCipherError> checkKeyMaterial(ByteSpan key, ByteSpan iv);

  AirPlayAESCTRStream(AirPlayAESCTRStream&&) noexcept = default;
  AirPlayAESCTRStream& operator=(AirPlayAESCTRStream&&) noexcept = default;
  ~AirPlayAESCTRStream();

  // Returns the transformed payload, exactly as long as the input.
  std::expected<Bytes, AirPlayStreamCipherError> crypt(ByteSpan payload);
  // The same transform on a payload buffer the caller owns, without a copy.
  std::expected<void, AirPlayStreamCipherError> cryptInPlace(std::span<std::uint8_t> payload);

  int nextDecryptCount() const { return nextDecryptCount_; }
  std::int64_t packetCount() const { return packetCount_; }

 private:
  explicit AirPlayAESCTRStream(AesCtr cryptor) : cryptor_(std::move(cryptor)) {}
  std::expected<void, AirPlayStreamCipherError> cryptBlock(std::uint8_t* data, std::size_t size);

  std::optional<AesCtr> cryptor_;
  std::array<std::uint8_t, 16> overflowBlock_{};
  int nextDecryptCount_ = 0;
  std::int64_t packetCount_ = 0;
};

}  // namespace velmora
