// Mirror payload decryption against raw OpenSSL EVP AES-128-CTR over the same
// run of payloads: uneven sizes, so that the keystream carry between payloads
// is exercised as it is on a real stream.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "AirPlay/AirPlayStreamCipher.h"
#include "Platform/Crypto/SecureRandom.h"

namespace {

// Typical mirror payloads: small P-frames, a few larger ones, one key frame.
// (A payload shorter than the carried keystream is logged as an anomaly, so
// none is this short.)
const std::vector<std::size_t> kPayloadSizes = {4093, 18211, 731, 60017, 19, 250001, 33333, 1500, 12345, 97};

struct Payloads {
  Payloads() {
    for (std::size_t size : kPayloadSizes) {
      buffers.push_back(velmora::SecureRandom::bytes(size));
      total += size;
    }
  }
  std::vector<velmora::Bytes> buffers;
  std::size_t total = 0;
};

void BM_MirrorPayloadDecryptVelmora(benchmark::State& state) {
  velmora::Bytes key = velmora::SecureRandom::bytes(16), iv = velmora::SecureRandom::bytes(16);
  Payloads payloads;
  auto stream = velmora::AirPlayAESCTRStream::create(key, iv);
  if (!stream) {
    state.SkipWithError("stream creation failed");
    return;
  }
  for (auto _ : state) {
    for (auto& payload : payloads.buffers) {
      auto result = stream->cryptInPlace(payload);
      benchmark::DoNotOptimize(result);
      benchmark::DoNotOptimize(payload.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payloads.total));
}

void BM_MirrorPayloadDecryptRawEvp(benchmark::State& state) {
  velmora::Bytes key = velmora::SecureRandom::bytes(16), iv = velmora::SecureRandom::bytes(16);
  Payloads payloads;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  for (auto _ : state) {
    for (auto& payload : payloads.buffers) {
      int len = 0;
      EVP_EncryptUpdate(ctx, payload.data(), &len, payload.data(), static_cast<int>(payload.size()));
      benchmark::DoNotOptimize(payload.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payloads.total));
}

}  // namespace

BENCHMARK(BM_MirrorPayloadDecryptVelmora)->MinTime(0.5);
BENCHMARK(BM_MirrorPayloadDecryptRawEvp)->MinTime(0.5);
BENCHMARK_MAIN();
