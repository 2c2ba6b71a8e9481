// Our AES-128-CTR wrapper against raw OpenSSL EVP on the same 64 KiB buffers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "Platform/Crypto/AesCtr.h"
#include "Platform/Crypto/SecureRandom.h"

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// The cipher is made once before the timed loop, so key setup is not measured and one cipher
// object serves every iteration.
void BM_AesCtrVelmora(benchmark::State& state) {
  velmora::Bytes key = velmora::SecureRandom::bytes(16), iv = velmora::SecureRandom::bytes(16);
  velmora::Bytes buffer = velmora::SecureRandom::bytes(kBufferSize);
  auto cipher = velmora::AesCtr::create(key, iv);
  for (auto _ : state) {
    // The buffer is both input and output, so each iteration transforms what the previous one left
    // in it.
    cipher->processInPlace(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

void BM_AesCtrRawEvp(benchmark::State& state) {
  velmora::Bytes key = velmora::SecureRandom::bytes(16), iv = velmora::SecureRandom::bytes(16);
  velmora::Bytes buffer = velmora::SecureRandom::bytes(kBufferSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Key and IV are set once here; later updates carry the counter on from one buffer to the next.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  for (auto _ : state) {
    int len = 0;
    // CTR is a stream mode without padding, so each update writes as many bytes as it reads and no
    // final call is needed.
    EVP_EncryptUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}

}  // namespace

BENCHMARK(BM_AesCtrVelmora)->MinTime(0.5);
BENCHMARK(BM_AesCtrRawEvp)->MinTime(0.5);
BENCHMARK_MAIN();
