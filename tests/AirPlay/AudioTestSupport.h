/*
 * Supplies input and measurements for audio tests. The fixture is split into access units, which
 * can be encrypted with a fixed key and wrapped in RTP packets; decoded PCM bytes become floats,
 * are split by channel, and are then measured as a tone or compared with an ideal sine. The
 * functions keep no state, so they can be combined in any order.
 */
#pragma once

// Helpers shared by the audio tests of this folder: the AAC-ELD fixture,
// RTP packet building and a tone measurement.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/AesCbc.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

namespace velmora::test::audio {

inline std::string fixturePath(const std::string& name) { return velmora::test::fixturesDir() + "/aac-eld/" + name; }

// The 404 access units of the FDK-made stream (1 kHz left, 440 Hz right, 44.1 kHz, 480 samples).
inline std::vector<Bytes> fixtureAccessUnits() {
  std::string raw = readFile(fixturePath("eld44100_480.raw"));
  std::vector<Bytes> units;
  std::size_t at = 0;
  while (at + 2 <= raw.size()) {
    // Each unit follows its length, stored as two bytes with the low one first: e0 01 gives 0xe0 +
    // 0x100 = 480. The casts keep a char of 0x80 or more from being sign-extended.
    std::size_t n = static_cast<std::uint8_t>(raw[at]) | static_cast<std::uint8_t>(raw[at + 1]) << 8;
    at += 2;
    units.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                       raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return units;
}

inline Bytes testKey() { return unhex("000102030405060708090a0b0c0d0e0f"); }
inline Bytes testIV() { return unhex("f0e0d0c0b0a090807060504030201000"); }

// AES-128-CBC over the whole blocks, the tail in the clear: what a sender does.
inline Bytes encryptPayload(ByteSpan plain, const Bytes& key = testKey(), const Bytes& iv = testIV()) {
  // A 40-byte payload gives 32: two blocks are encrypted and the last 8 bytes stay as copied.
  // Under 16 bytes nothing is encrypted. The size never changes.
  std::size_t aligned = plain.size() / 16 * 16;
  Bytes out(plain.begin(), plain.end());
  if (aligned) {
    auto enc = AesCbc::encrypt(key, iv, plain.first(aligned));
    std::copy(enc->begin(), enc->end(), out.begin());
  }
  return out;
}

// Builds the fixed 12-byte header, with numbers in network byte order, and appends the payload.
// The default 0x80 means RTP version 2 without padding, extension or contributing sources.
inline Bytes rtpPacket(std::uint16_t seq, std::uint32_t timestamp, ByteSpan payload, std::uint8_t byte0 = 0x80,
                       std::uint8_t payloadType = 96) {
  Bytes p{byte0,
          payloadType,
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(timestamp >> 24),
          static_cast<std::uint8_t>(timestamp >> 16),
          static_cast<std::uint8_t>(timestamp >> 8),
          static_cast<std::uint8_t>(timestamp),
          0x12,
          0x34,
          0x56,
          0x78};
  p.resize(12 + payload.size());
  if (!payload.empty()) std::memcpy(p.data() + 12, payload.data(), payload.size());
  return p;
}

inline std::vector<float> floatsOf(ByteSpan pcm) {
  std::vector<float> samples(pcm.size() / 4);
  // Copied rather than cast, because the byte span need not be aligned for floats. Bytes after the
  // last whole float are dropped.
  std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
  return samples;
}

inline std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int channel) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

struct ToneMeasure {
  double rms = 0;
  double frequency = 0;  // from zero crossings
};

inline ToneMeasure measureTone(const std::vector<float>& x, double sampleRate) {
  ToneMeasure m;
  if (x.size() < 2) return m;
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum += double{x[i]} * x[i];
    // Zero counts as positive, so a sample that is exactly zero cannot add a second crossing to
    // one sign change.
    if (i && ((x[i - 1] < 0) != (x[i] < 0))) ++crossings;
  }
  m.rms = std::sqrt(sum / static_cast<double>(x.size()));
  // A sine changes sign twice per period, hence the halving: 2000 crossings within one second give
  // 1000 Hz.
  m.frequency = crossings / 2.0 / (static_cast<double>(x.size()) / sampleRate);
  return m;
}

// SNR in dB of `decoded` against a sine of the given frequency and
// amplitude, at the best delay within `maxDelay` samples.
inline double sineSNR(const std::vector<float>& decoded, double frequency, double amplitude, double sampleRate,
                      std::size_t skip, std::size_t length, std::size_t maxDelay) {
  double best = -1000;
  // The delay of the decoded signal is not known beforehand, so each whole-sample delay is tried
  // and the best ratio wins. Noise at a hundredth of the signal's power gives 20 dB. Callers need
  // skip >= maxDelay, since i - delay is unsigned.
  for (std::size_t delay = 0; delay <= maxDelay; ++delay) {
    double signal = 0, noise = 0;
    for (std::size_t i = skip; i < skip + length && i < decoded.size(); ++i) {
      double ref = amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i - delay) / sampleRate);
      signal += ref * ref;
      noise += (decoded[i] - ref) * (decoded[i] - ref);
    }
    if (noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
  }
  return best;
}

// 8000 on the 16-bit scale, expressed in the float range of -1 to 1: about 0.244.
constexpr double kFixtureAmplitude = 8000.0 / 32768.0;

}  // namespace velmora::test::audio
