// SHA-1 and SHA-512 share one EVP-based implementation.
#include <openssl/evp.h>

#include <stdexcept>

#include "Platform/Crypto/Sha1.h"
#include "Platform/Crypto/Sha512.h"

namespace velmora {

namespace {

// Throws rather than return an unready context, so a constructed Sha1 or Sha512 can take update at
// once.
EVP_MD_CTX* newDigest(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

// md must be the algorithm the context was created with: it sizes the buffer (20 bytes for SHA-1,
// 64 for SHA-512) and restarts the context, so the next update begins a new message.
Bytes finishDigest(void* ctx, const EVP_MD* md) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  Bytes out(EVP_MD_get_size(md));
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, out.data(), &len);
  out.resize(len);
  EVP_DigestInit_ex(c, md, nullptr);  // ready for reuse
  return out;
}

}  // namespace

Sha1::Sha1() : ctx_(newDigest(EVP_sha1())) {}
Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha1::update(ByteSpan data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
Bytes Sha1::finalize() { return finishDigest(ctx_, EVP_sha1()); }
// A local object serves each call, so one-shot hashes do not disturb an incremental one in
// progress.
Bytes Sha1::hash(ByteSpan data) {
  Sha1 h;
  h.update(data);
  return h.finalize();
}

Sha512::Sha512() : ctx_(newDigest(EVP_sha512())) {}
Sha512::~Sha512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha512::update(ByteSpan data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
Bytes Sha512::finalize() { return finishDigest(ctx_, EVP_sha512()); }
Bytes Sha512::hash(ByteSpan data) {
  Sha512 h;
  h.update(data);
  return h.finalize();
}

}  // namespace velmora
