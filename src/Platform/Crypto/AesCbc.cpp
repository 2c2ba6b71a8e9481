/*
 * Encrypts and decrypts through one shared routine that differs only in the direction flag given
 * to OpenSSL. Sizes are checked first, so a wrong key, IV or input length gets its own error.
 */
#include "Platform/Crypto/AesCbc.h"

#include <openssl/evp.h>

namespace velmora {

namespace {

std::expected<Bytes, CryptoError> run(bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan input) {
  if (key.size() != AesCbc::keySize) return std::unexpected(CryptoError::invalidKey);
  if (iv.size() != AesCbc::blockSize) return std::unexpected(CryptoError::invalidNonce);
  if (input.size() % AesCbc::blockSize != 0) return std::unexpected(CryptoError::invalidInput);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(input.size());
  int len = 0, finalLen = 0;
  // With padding off, 32 bytes in give 32 out, so `out` needs no spare block. The chain stops at
  // the first failure, a null context included, and empty input skips the update.
  bool ok =
      ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      (input.empty() || EVP_CipherUpdate(ctx, out.data(), &len, input.data(), static_cast<int>(input.size())) == 1) &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &finalLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(CryptoError::operationFailed);
  return out;
}

}  // namespace

std::expected<Bytes, CryptoError> AesCbc::encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext) {
  return run(true, key, iv, plaintext);
}

std::expected<Bytes, CryptoError> AesCbc::decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext) {
  return run(false, key, iv, ciphertext);
}

}  // namespace velmora
