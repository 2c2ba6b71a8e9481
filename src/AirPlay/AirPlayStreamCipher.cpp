/*
 * Decrypts mirror payloads with AES in counter mode as one unbroken keystream. Each payload first
 * uses the keystream bytes left from the last block, then whole blocks, then a padded final block
 * whose unused tail is kept. Payloads must therefore pass through one stream object once each and
 * in arrival order, since a skipped or repeated one shifts all that follow.
 */
#include "AirPlay/AirPlayStreamCipher.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& airPlayLog() {
  static const Logger& logger = VelmoraLogger::airPlay();
  return logger;
}

}  // namespace

std::string AirPlayStreamCipherError::description() const {
  switch (kind) {
    case Kind::invalidAESKeyLength: return "AES key length " + std::to_string(value) + " is invalid";
    case Kind::invalidAESIVLength: return "AES IV length " + std::to_string(value) + " is invalid";
    case Kind::aesCTRCreateFailed: return "AES-CTR create failed with status " + std::to_string(value);
    case Kind::aesCTRUpdateFailed: return "AES-CTR update failed with status " + std::to_string(value);
  }
  return {};
}

std::optional<AirPlayStreamCipherError> AirPlayAESCTRStream::checkKeyMaterial(ByteSpan key, ByteSpan iv) {
  if (key.size() != AesCtr::keySize)
    return AirPlayStreamCipherError::invalidAESKeyLength(static_cast<std::int64_t>(key.size()));
  if (iv.size() != AesCtr::ivSize)
    return AirPlayStreamCipherError::invalidAESIVLength(static_cast<std::int64_t>(iv.size()));
  return std::nullopt;
}

std::expected<AirPlayAESCTRStream, AirPlayStreamCipherError> AirPlayAESCTRStream::create(ByteSpan key, ByteSpan iv) {
  auto cryptor = AesCtr::create(key, iv);
  if (!cryptor) {
    // The general status stands unless the error names the key or the nonce.
    std::int32_t status = statusUnspecifiedError;
    if (cryptor.error() == CryptoError::invalidKey) status = statusKeySizeError;
    if (cryptor.error() == CryptoError::invalidNonce) status = statusParamError;
    return std::unexpected(AirPlayStreamCipherError::aesCTRCreateFailed(status));
  }
  return AirPlayAESCTRStream(std::move(*cryptor));
}

// Leftover keystream would reveal the payload bytes it covers, so it is wiped with a call the
// compiler does not optimize away.
AirPlayAESCTRStream::~AirPlayAESCTRStream() { OPENSSL_cleanse(overflowBlock_.data(), overflowBlock_.size()); }

std::expected<void, AirPlayStreamCipherError> AirPlayAESCTRStream::cryptBlock(std::uint8_t* data, std::size_t size) {
  if (!cryptor_) return std::unexpected(AirPlayStreamCipherError::aesCTRCreateFailed(statusUnimplemented));
  cryptor_->process(data, data, size);
  return {};
}

std::expected<Bytes, AirPlayStreamCipherError> AirPlayAESCTRStream::crypt(ByteSpan payload) {
  Bytes output(payload.begin(), payload.end());
  auto result = cryptInPlace(output);
  if (!result) return std::unexpected(result.error());
  return output;
}

// Works in place. From a fresh start, 20 bytes take one full block and 4 bytes of the next,
// leaving 12. A 5-byte payload then uses 5 of those, leaving 7. A 30-byte payload uses the 7, one
// full block and 7 bytes more, leaving 9.
std::expected<void, AirPlayStreamCipherError> AirPlayAESCTRStream::cryptInPlace(std::span<std::uint8_t> data) {
  ++packetCount_;
  const std::size_t n = data.size();
  if (n == 0) {
    airPlayLog().debug("[AirPlayStreamCipher] aes-ctr branch=EMPTY packet=%ld", packetCount_);
    return {};
  }

  const std::size_t p = static_cast<std::size_t>(nextDecryptCount_);
  const std::size_t carried = std::min(n, p);
  // The p unused bytes sit at the end of the block, so with 12 left reading starts at index 4.
  for (std::size_t i = 0; i < carried; ++i) data[i] ^= overflowBlock_[16 - p + i];

  // The payload fits in the leftover, so the cipher must not advance. When n equals p the code
  // goes on with nothing remaining and ends with a count of 0.
  if (n < p) {
    nextDecryptCount_ = static_cast<int>(p - n);
    airPlayLog().error(
        "[AirPlayStreamCipher] aes-ctr branch=OVERFLOW_ONLY packet=%ld inputBytes=%ld pendingOverflow=%ld "
        "consumedOverflow=%ld nextOverflow=%ld",
        packetCount_, n, p, n, nextDecryptCount_);
    return {};
  }

  const std::size_t r = n - p;
  const std::size_t f = (r / 16) * 16;
  if (r >= 16) {
    if (auto ok = cryptBlock(data.data() + p, f); !ok) return ok;
  }

  const std::size_t t = r - f;
  int next = 0;
  if (t > 0) {
    // Zero padding makes the bytes after the first t come out as pure keystream, ready for the
    // next payload.
    std::array<std::uint8_t, 16> block{};
    std::copy(data.end() - static_cast<std::ptrdiff_t>(t), data.end(), block.begin());
    if (auto ok = cryptBlock(block.data(), block.size()); !ok) return ok;
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(t),
              data.end() - static_cast<std::ptrdiff_t>(t));
    // The first t bytes hold output, not keystream, but the next read starts at index t and passes
    // over them.
    overflowBlock_ = block;
    OPENSSL_cleanse(block.data(), block.size());
    next = static_cast<int>(16 - t);
  }
  nextDecryptCount_ = next;
  airPlayLog().debug(
      "[AirPlayStreamCipher] aes-ctr branch=STANDARD_PACKET packet=%ld inputBytes=%ld pendingOverflow=%ld "
      "fullBlockBytes=%ld restBytes=%ld nextOverflow=%ld",
      packetCount_, n, p, f, t, nextDecryptCount_);
  return {};
}

}  // namespace velmora
