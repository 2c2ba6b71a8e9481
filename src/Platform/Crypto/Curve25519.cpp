// Ed25519 and X25519 share the raw-key EVP_PKEY plumbing.
#include <openssl/evp.h>

#include "Platform/Crypto/Ed25519.h"
#include "Platform/Crypto/X25519.h"

namespace velmora {

namespace {

// Takes ownership of the key. Copies of a PrivateKey share this one EVP_PKEY, and the last copy
// frees it through the deleter.
std::shared_ptr<void> wrap(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Returns a key that the caller must free, which wrap does for both curves. A failure at any step
// leaves key null, so the single test after the context is freed covers them all.
EVP_PKEY* generateKey(int type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  if (!key) throw std::bad_alloc();
  return key;
}

Bytes rawPrivate(void* key) {
  Bytes out(32);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = out.size();
  EVP_PKEY_get_raw_private_key(static_cast<EVP_PKEY*>(key), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes rawPublic(void* key) {
  Bytes out(32);
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key), out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace

Ed25519::PrivateKey Ed25519::PrivateKey::generate() { return PrivateKey(wrap(generateKey(EVP_PKEY_ED25519))); }

std::expected<Ed25519::PrivateKey, CryptoError> Ed25519::PrivateKey::fromRaw(ByteSpan seed) {
  // Only the 32-byte seed is accepted, not the 64-byte form that appends the public key; OpenSSL
  // derives the public key from the seed.
  if (seed.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) return std::unexpected(CryptoError::invalidKey);
  return PrivateKey(wrap(key));
}

Bytes Ed25519::PrivateKey::rawRepresentation() const { return rawPrivate(key_.get()); }
Bytes Ed25519::PrivateKey::publicKey() const { return rawPublic(key_.get()); }

Bytes Ed25519::PrivateKey::sign(ByteSpan message) const {
  Bytes sig(signatureSize);
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestSign, with no update calls.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::bad_alloc();
  return sig;
}

// Gives the same false for a wrong length, an unusable key and a signature that does not match, so
// callers cannot tell these apart.
bool Ed25519::verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
  if (publicKey.size() != keySize || signature.size() != signatureSize) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Each call is compared with 1 because OpenSSL reports errors as zero or negative values, and a
  // negative one would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

X25519::PrivateKey X25519::PrivateKey::generate() { return PrivateKey(wrap(generateKey(EVP_PKEY_X25519))); }

// Any 32 bytes can serve as the scalar, since X25519 fixes the required bits during the
// multiplication itself.
std::expected<X25519::PrivateKey, CryptoError> X25519::PrivateKey::fromRaw(ByteSpan scalar) {
  if (scalar.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  if (!key) return std::unexpected(CryptoError::invalidKey);
  return PrivateKey(wrap(key));
}

Bytes X25519::PrivateKey::rawRepresentation() const { return rawPrivate(key_.get()); }
Bytes X25519::PrivateKey::publicKey() const { return rawPublic(key_.get()); }

// Returns the raw curve output; no key derivation is applied to it here.
std::expected<Bytes, CryptoError> X25519::PrivateKey::sharedSecret(ByteSpan peerPublicKey) const {
  if (peerPublicKey.size() != keySize) return std::unexpected(CryptoError::invalidKey);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size());
  if (!peer) return std::unexpected(CryptoError::invalidKey);
  Bytes secret(32);
  size_t len = secret.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_.get()), nullptr);
  // OpenSSL refuses low-order peer points (an all-zero result) in derive.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == 32;
  // Both temporaries are freed before ok is examined, so success and failure release the same
  // objects.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return std::unexpected(CryptoError::invalidKey);
  return secret;
}

}  // namespace velmora
