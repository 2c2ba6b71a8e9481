/*
 * Keeps one OpenSSL context for an object's lifetime, so the counter and any partly used keystream
 * block carry over between calls. Both the copying and the in-place form end in the pointer
 * version of `process`.
 */
#include "Platform/Crypto/AesCtr.h"

#include <openssl/evp.h>

#include <climits>

namespace velmora {

std::expected<AesCtr, CryptoError> AesCtr::create(ByteSpan key, ByteSpan iv) {
  if (key.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  if (iv.size() != ivSize) return std::unexpected(CryptoError::invalidNonce);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(CryptoError::operationFailed);
  }
  return AesCtr(ctx);
}

// The source is left null, so only one object frees the context; a moved-from object may only be
// destroyed or assigned to.
AesCtr::AesCtr(AesCtr&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

AesCtr& AesCtr::operator=(AesCtr&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

AesCtr::~AesCtr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void AesCtr::process(const std::uint8_t* input, std::uint8_t* output, std::size_t size) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  while (size > 0) {
    // OpenSSL takes an int length. 3 GiB goes as three chunks of 1073741823 bytes and a last one
    // of 3.
    int chunk = size > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(size);
    int len = 0;
    EVP_EncryptUpdate(ctx, output, &len, input, chunk);
    input += chunk;
    output += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

Bytes AesCtr::process(ByteSpan input) {
  Bytes out(input.size());
  process(input.data(), out.data(), input.size());
  return out;
}

void AesCtr::processInPlace(std::span<std::uint8_t> data) { process(data.data(), data.data(), data.size()); }

}  // namespace velmora
