/*
 * Seals and opens whole messages with AES-128-GCM, using a fresh context for each call and keeping
 * the tag apart from the ciphertext. No additional authenticated data is fed in, so the tag covers
 * the ciphertext alone.
 */
#include "Platform/Crypto/AesGcm.h"

#include <openssl/evp.h>

namespace velmora {

namespace {

// Frees the context on every return path; callers test `ctx` for null before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Works in three steps: cipher and direction, then nonce length, then key and nonce. The final -1
// keeps the direction already chosen.
bool initialise(EVP_CIPHER_CTX* ctx, bool encrypt, ByteSpan key, ByteSpan nonce) {
  // The IV length must be set before the IV itself: GCM defaults to 12 bytes.
  return EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) == 1;
}

}  // namespace

// The caller must never repeat a nonce under the same key, as GCM then loses its protection.
std::expected<AesGcm::Sealed, CryptoError> AesGcm::seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext) {
  if (key.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  if (nonce.empty()) return std::unexpected(CryptoError::invalidNonce);
  CipherCtx c;
  if (!c.ctx || !initialise(c.ctx, true, key, nonce)) return std::unexpected(CryptoError::operationFailed);
  Sealed out;
  out.ciphertext.resize(plaintext.size());
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.ctx, out.ciphertext.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::operationFailed);
  int finalLen = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out.ciphertext.data() + len, &finalLen) != 1)
    return std::unexpected(CryptoError::operationFailed);
  // The tag exists only after the final step, so it is fetched last.
  out.tag.resize(tagSize);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tagSize, out.tag.data()) != 1)
    return std::unexpected(CryptoError::operationFailed);
  return out;
}

std::expected<Bytes, CryptoError> AesGcm::open(ByteSpan key, ByteSpan nonce, ByteSpan ciphertext, ByteSpan tag) {
  if (key.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  if (nonce.empty()) return std::unexpected(CryptoError::invalidNonce);
  if (tag.size() != tagSize) return std::unexpected(CryptoError::invalidInput);
  CipherCtx c;
  if (!c.ctx || !initialise(c.ctx, false, key, nonce)) return std::unexpected(CryptoError::operationFailed);
  Bytes plain(ciphertext.size());
  int len = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return std::unexpected(CryptoError::operationFailed);
  // The control call takes a non-const pointer, hence the copy.
  Bytes tagCopy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tagSize, tagCopy.data()) != 1)
    return std::unexpected(CryptoError::operationFailed);
  int finalLen = 0;
  // The tag is compared here, so until this succeeds `plain` is unverified; on a mismatch it is
  // wiped and not returned.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &finalLen) != 1) {
    secureWipe(plain);
    return std::unexpected(CryptoError::authenticationFailed);
  }
  return plain;
}

}  // namespace velmora
