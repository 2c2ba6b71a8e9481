/*
 * Checks an AES-128 counter-mode stream cipher by feeding it payloads cut at arbitrary points and
 * comparing the joined output with published vectors, the openssl command and a one-shot AesCtr
 * call. A stream keeps its keystream position between calls, so pieces must go through one object
 * in order, and decrypting needs a fresh stream with the same key and IV. nextDecryptCount() tells
 * how many keystream bytes of the current block are still unused.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "AirPlay/AirPlayStreamCipher.h"
#include "Platform/Crypto/AesCtr.h"
#include "Platform/Crypto/SecureRandom.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::runCommand;
using velmora::test::unhex;

namespace {

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
const Bytes kNistKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistCounter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const Bytes kNistPlain = unhex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = unhex("874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
                                "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee");

// Uses EXPECT because gtest's fatal ASSERT macros cannot appear in a function that returns a
// value.
AirPlayAESCTRStream makeStream(const Bytes& key, const Bytes& iv) {
  auto stream = AirPlayAESCTRStream::create(key, iv);
  EXPECT_TRUE(stream.has_value());
  return std::move(*stream);
}

// Runs `input` through a stream in pieces of the given sizes; returns the
// concatenated output and the carry left after each piece.
std::pair<Bytes, std::vector<int>> cryptInPieces(AirPlayAESCTRStream& stream, const Bytes& input,
                                                 const std::vector<std::size_t>& pieces) {
  Bytes out;
  std::vector<int> carries;
  std::size_t at = 0;
  // The sizes must not add up to more than input.size(), since a subspan past the end is
  // undefined. The carry is read before the next piece moves it.
  for (std::size_t n : pieces) {
    auto piece = stream.crypt(ByteSpan(input).subspan(at, n));
    EXPECT_TRUE(piece.has_value());
    EXPECT_EQ(piece->size(), n);
    out.insert(out.end(), piece->begin(), piece->end());
    carries.push_back(stream.nextDecryptCount());
    at += n;
  }
  return {out, carries};
}

}  // namespace

// After n bytes in total the carry is (16 - n % 16) % 16. With {20, 30, 14}, the first 20 take one
// block and 4 bytes of the next, leaving 12; the 30 use those 12, a whole block and 2 more,
// leaving 14; the last 14 use them up.
TEST(AirPlayAESCTRStream, MatchesNistCounterModeVectorsWhateverThePieces) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<int> carries;
  };
  const Case cases[] = {
      {{64}, {0}},
      {{20, 30, 14}, {12, 14, 0}},
      {{20, 5, 7, 32}, {12, 7, 0, 0}},   // 5 bytes from the carry alone, then exactly the rest of it
      {{0, 15, 0, 1, 48}, {0, 1, 1, 0, 0}},
      {{16, 17, 31}, {0, 15, 0}},
  };
  for (const auto& c : cases) {
    auto stream = makeStream(kNistKey, kNistCounter);
    auto [out, carries] = cryptInPieces(stream, kNistPlain, c.pieces);
    EXPECT_EQ(test::hexOf(out), test::hexOf(kNistCipher)) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(carries, c.carries) << ::testing::PrintToString(c.pieces);
    // Empty pieces count too: {0, 15, 0, 1, 48} must give 5.
    EXPECT_EQ(stream.packetCount(), static_cast<std::int64_t>(c.pieces.size()));
  }
}

// The 69713 bytes span 4358 blocks, so the random last counter byte wraps within the first 256 and
// the carry runs through the 0xFF bytes into byte 7. A counter of only 64 bits would part from
// openssl there.
TEST(AirPlayAESCTRStream, MatchesOpensslOverTheConcatenatedPayloads) {
  Bytes key = SecureRandom::bytes(16), iv = SecureRandom::bytes(16);
  // Uneven payloads as a stream delivers them, including an empty one and
  // one shorter than the carried keystream.
  const std::vector<std::size_t> pieces = {20, 30, 0, 5, 4093, 1, 16, 65536 + 3, 9};
  Bytes plain = SecureRandom::bytes(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}));
  // A counter near the top of its range shows that the whole 128-bit block counts up.
  iv[8] = iv[9] = iv[10] = iv[11] = iv[12] = iv[13] = iv[14] = 0xFF;

  auto r = runCommand({"openssl", "enc", "-aes-128-ctr", "-K", toHex(key), "-iv", toHex(iv)}, stringFromBytes(plain));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto stream = makeStream(key, iv);
  auto [out, carries] = cryptInPieces(stream, plain, pieces);
  EXPECT_EQ(stringFromBytes(out), r.out);
}

TEST(AirPlayAESCTRStream, CryptOfItsOwnOutputWithAFreshStreamRestoresTheInput) {
  Bytes key = SecureRandom::bytes(16), iv = SecureRandom::bytes(16);
  Bytes plain = SecureRandom::bytes(1000);
  auto encrypt = makeStream(key, iv);
  auto [cipher, unused] = cryptInPieces(encrypt, plain, {333, 667});
  // Without this, a crypt that merely copied its input would pass the round trip.
  EXPECT_NE(cipher, plain);
  auto decrypt = makeStream(key, iv);
  // Decrypting splits at 500 where encrypting split at 333, so the two sides need not agree on
  // piece boundaries.
  Bytes inPlace = cipher;
  ASSERT_TRUE(decrypt.cryptInPlace(std::span(inPlace).first(500)).has_value());
  ASSERT_TRUE(decrypt.cryptInPlace(std::span(inPlace).subspan(500)).has_value());
  EXPECT_EQ(inPlace, plain);
}

TEST(AirPlayAESCTRStream, EmptyPayloadCountsButLeavesTheKeystreamWhereItWas) {
  Bytes key = SecureRandom::bytes(16), iv = SecureRandom::bytes(16);
  Bytes plain = SecureRandom::bytes(40);
  auto reference = AesCtr::create(key, iv)->process(plain);

  auto stream = makeStream(key, iv);
  auto first = stream.crypt(ByteSpan(plain).first(20));
  auto empty = stream.crypt({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(stream.packetCount(), 2);
  EXPECT_EQ(stream.nextDecryptCount(), 12);
  // These 20 bytes take the 12 carried ones and 8 from the third block.
  auto rest = stream.crypt(ByteSpan(plain).subspan(20));
  Bytes joined = concat({*first, *rest});
  EXPECT_EQ(joined, reference);
}

// AES itself allows 24- and 32-byte keys, but this stream takes 16 only. checkKeyMaterial()
// returns the error, so an empty optional means the lengths are accepted.
TEST(AirPlayAESCTRStream, KeyMaterialOfTheWrongLengthIsRefusedWithTheLengthFound) {
  const Bytes key16(16), iv16(16);
  struct Case {
    std::size_t keyLength, ivLength;
    std::string description;
  };
  const Case cases[] = {
      {24, 16, "AES key length 24 is invalid"},
      {32, 16, "AES key length 32 is invalid"},
      {16, 12, "AES IV length 12 is invalid"},
  };
  for (const auto& c : cases) {
    auto error = AirPlayAESCTRStream::checkKeyMaterial(Bytes(c.keyLength), Bytes(c.ivLength));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), c.description);
  }
  EXPECT_FALSE(AirPlayAESCTRStream::checkKeyMaterial(key16, iv16).has_value());
  auto refused = AirPlayAESCTRStream::create(Bytes(24), iv16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AirPlayStreamCipherError::Kind::aesCTRCreateFailed);
}
