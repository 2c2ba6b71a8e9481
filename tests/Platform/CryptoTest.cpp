/*
 * Checks the cryptographic primitives and the big-number arithmetic against fixed answers, and
 * against openssl or Python run as child processes where another implementation serves as the
 * reference. Inputs and expectations are mostly hex text: unhex turns it into bytes and hexOf
 * turns results back, so a mismatch prints readably. Bad input is expected to come back as an
 * empty or error result, which the tests provoke with wrong lengths, changed bits and a zero
 * modulus. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "Platform/Crypto/AesCbc.h"
#include "Platform/Crypto/AesCtr.h"
#include "Platform/Crypto/AesGcm.h"
#include "Platform/Crypto/BigUnsigned.h"
#include "Platform/Crypto/Ed25519.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Crypto/Sha1.h"
#include "Platform/Crypto/Sha512.h"
#include "Platform/Crypto/X25519.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::hexOf;
using velmora::test::python;
using velmora::test::runCommand;
using velmora::test::unhex;

namespace {

// Runs a python3 snippet (with python3-cryptography) and returns its stdout, trimmed.
std::string pythonSays(const std::string& code) {
  auto r = runCommand({python(), "-c", code});
  // An ASSERT would not compile here, since it returns void from a function that returns a string.
  // After a failure the caller goes on with whatever was printed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace

TEST(Digests, MatchTheFips180Examples) {
  struct Case {
    // An empty digest means that the message is not checked with that algorithm.
    std::string message, sha1, sha512;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
       "80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1", ""},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
       "stu",
       "",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6d"
       "d26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    if (!c.sha1.empty()) {
      EXPECT_EQ(hexOf(Sha1::hash(bytesFromString(c.message))), c.sha1);
    }
    if (!c.sha512.empty()) {
      EXPECT_EQ(hexOf(Sha512::hash(bytesFromString(c.message))), c.sha512);
    }
  }
  // The one-million-"a" example, fed incrementally.
  Sha1 incremental;
  // 1,000 updates of 1,000 bytes make the million. SHA-1 works in 64-byte blocks, so the first
  // update fills 15 of them and leaves 40 bytes that must be carried into the next call.
  Bytes chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) incremental.update(chunk);
  EXPECT_EQ(hexOf(incremental.finalize()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Ed25519, SignsAndVerifiesTheRfc8032Section71Vectors) {
  struct Case {
    std::string secret, publicKey, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519::PrivateKey::fromRaw(unhex(c.secret));
    ASSERT_TRUE(key);
    EXPECT_EQ(hexOf(key->publicKey()), c.publicKey);
    // Ed25519 signing is deterministic, with no random input, so the signature can be compared
    // byte for byte.
    EXPECT_EQ(hexOf(key->sign(unhex(c.message))), c.signature);
    // Verification takes its key and signature from the table, not from the calls above, so an
    // error shared by signing and verifying cannot hide.
    EXPECT_TRUE(Ed25519::verify(unhex(c.publicKey), unhex(c.message), unhex(c.signature)));
    Bytes tampered = unhex(c.signature);
    // Flips one bit in the first half of the signature; in the first case byte 10 goes from e2 to
    // e3.
    tampered[10] ^= 1;
    EXPECT_FALSE(Ed25519::verify(unhex(c.publicKey), unhex(c.message), tampered));
  }
  // A private key is 32 bytes, so one byte less must be refused.
  EXPECT_FALSE(Ed25519::PrivateKey::fromRaw(Bytes(31)));
  // The signature has its proper 64 bytes, which leaves the short public key as a reason to refuse
  // on length alone.
  EXPECT_FALSE(Ed25519::verify(Bytes(31), {}, Bytes(64)));
}

TEST(X25519, AgreesOnTheRfc7748Section61SharedSecretAndRefusesLowOrderPoints) {
  auto alice = X25519::PrivateKey::fromRaw(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519::PrivateKey::fromRaw(unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hexOf(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same value.
  EXPECT_EQ(hexOf(alice->sharedSecret(bob->publicKey()).value()), shared);
  EXPECT_EQ(hexOf(bob->sharedSecret(alice->publicKey()).value()), shared);
  // This point yields an all-zero secret whatever the private key is, so an empty result is
  // required instead of a value.
  EXPECT_FALSE(alice->sharedSecret(Bytes(32, 0)));  // the all-zero point
  EXPECT_FALSE(alice->sharedSecret(Bytes(31, 9)));
}

TEST(AesCbc, MatchesSp80038aF21AndDecryptsBack) {
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  // The hex contains spaces, which unhex has to skip for the text to give four 16-byte blocks.
  const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  // 64 bytes go in and 64 come out: encrypt adds no padding block of its own.
  EXPECT_EQ(hexOf(AesCbc::encrypt(key, iv, plain).value()), cipher);
  EXPECT_EQ(AesCbc::decrypt(key, iv, unhex(cipher)).value(), plain);
  // 15 bytes are not a whole number of 16-byte blocks.
  EXPECT_EQ(AesCbc::decrypt(key, iv, Bytes(15)).error(), CryptoError::invalidInput);
  // The 64-byte input has a valid length for decryption, so the error must come from the key,
  // which is one byte short of the smallest AES size.
  EXPECT_EQ(AesCbc::decrypt(Bytes(15), iv, plain).error(), CryptoError::invalidKey);
}

TEST(AesCtr, MatchesSp80038aF51WhenFedInUnevenPieces) {
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // The last byte is ff, so the step to the second block already carries: feff becomes ff00.
  const Bytes counter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                             "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  auto whole = AesCtr::create(key, counter);
  EXPECT_EQ(hexOf(whole->process(plain)), cipher);
  // The splits fall before, on and after the 16-byte block edge. After 20 bytes, 12 bytes of the
  // second keystream block are unused, and the next call must start with those, not with a fresh
  // block.
  for (std::size_t first : {1u, 15u, 16u, 17u, 20u, 33u}) {
    auto pieces = AesCtr::create(key, counter);
    Bytes out = pieces->process(ByteSpan(plain).first(first));
    Bytes rest = pieces->process(ByteSpan(plain).subspan(first));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(hexOf(out), cipher) << "split at " << first;
  }
  // The counter has to be a full 16-byte block; a 12-byte nonce is not extended.
  EXPECT_FALSE(AesCtr::create(key, Bytes(12)));
}

TEST(AesCtr, CounterCarriesAcrossThe64BitBoundaryLikeOpenSslEnc) {
  // A counter whose low 64 bits are all ones: a 64-bit counter would wrap, a
  // 128-bit one carries into the upper half.
  const std::string keyHex = "000102030405060708090a0b0c0d0e0f";
  const std::string ivHex = "0011223344556677ffffffffffffffff";
  // 50 bytes need four counter blocks. The first uses the IV as given, and the second must use
  // 0011223344556678 followed by eight zero bytes.
  Bytes plain(50);
  // The cast wraps the values: index 36 gives 252, index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  auto r = runCommand({"openssl", "enc", "-aes-128-ctr", "-K", keyHex, "-iv", ivHex}, stringFromBytes(plain));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto ours = AesCtr::create(unhex(keyHex), unhex(ivHex));
  // The cut lies inside the second block, the first one after the carry, so leftover keystream and
  // carry are tested together.
  Bytes out = ours->process(ByteSpan(plain).first(20));
  Bytes rest = ours->process(ByteSpan(plain).subspan(20));
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(hexOf(out), hexOf(bytesFromString(r.out)));
}

TEST(AesGcm, MatchesTheGcmSpecificationAndPythonWithSixteenByteNonces) {
  // The published GCM test cases 1 and 2 (96-bit IV, all-zero key).
  Bytes zeroKey(16, 0);
  // With no plaintext the tag is the only output to compare.
  auto tc1 = AesGcm::seal(zeroKey, Bytes(12, 0), {});
  EXPECT_EQ(hexOf(tc1->tag), "58e2fccefa7e3061367f1d57a4e7455a");
  auto tc2 = AesGcm::seal(zeroKey, Bytes(12, 0), Bytes(16, 0));
  EXPECT_EQ(hexOf(tc2->ciphertext), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hexOf(tc2->tag), "ab6e47d42cec13bdf53a67b21257bddf");

  // The pairing's 16-byte nonces, against python3-cryptography.
  const std::string key = "feffe9928665731c6d6a8f9467308308";
  // GCM uses a 12-byte nonce directly but derives the starting counter by hashing for other
  // lengths, a path the two cases above do not reach.
  const std::string nonce = "cafebabefacedbaddecaf88800000001";
  const std::string plain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72";
  std::string expected =
      pythonSays("from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                 "print(AESGCM(bytes.fromhex('" +
                 key + "')).encrypt(bytes.fromhex('" + nonce + "'), bytes.fromhex('" + plain + "'), None).hex())");
  auto sealed = AesGcm::seal(unhex(key), unhex(nonce), unhex(plain));
  ASSERT_TRUE(sealed);
  // Python returns the ciphertext with the tag appended, so ours are joined in that order.
  EXPECT_EQ(hexOf(sealed->ciphertext) + hexOf(sealed->tag), expected);

  auto opened = AesGcm::open(unhex(key), unhex(nonce), sealed->ciphertext, sealed->tag);
  EXPECT_EQ(hexOf(opened.value()), plain);
  Bytes badTag = sealed->tag;
  // One changed tag bit must make open report an error instead of plaintext.
  badTag[0] ^= 0x80;
  EXPECT_EQ(AesGcm::open(unhex(key), unhex(nonce), sealed->ciphertext, badTag).error(),
            CryptoError::authenticationFailed);
}

TEST(BigUnsigned, ArithmeticAgreesWithPython) {
  const std::string base = "123456789abcdef0fedcba9876543210";
  const std::string exponent = "deadbeefcafebabe";
  const std::string modulus = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff61";
  auto b = BigUnsigned::fromHex(base).value();
  auto e = BigUnsigned::fromHex(exponent).value();
  auto m = BigUnsigned::fromHex(modulus).value();
  // Python's %x prints lowercase without leading zeros, so toHex must do the same for the strings
  // to match.
  std::string expected = pythonSays("b,e,m=0x" + base + ",0x" + exponent + ",0x" + modulus +
                                    "\nprint('%x %x %x %x' % (pow(b,e,m), (b*e)%m, b+e, (b*b*b)%e))");
  // The product b * e is shorter than the modulus, so mod must return it unchanged, while b * b *
  // b is far longer than e and needs real reduction.
  std::string ours = b.modExp(e, m)->toHex() + " " + (b * e).mod(m)->toHex() + " " + (b + e).toHex() + " " +
                     (b * b * b).mod(e)->toHex();
  EXPECT_EQ(ours, expected);
}

TEST(BigUnsigned, ByteFormsAndEdgeCases) {
  auto v = BigUnsigned::fromBytes(unhex("0000010203"));
  EXPECT_EQ(hexOf(v.toBytes()), "010203");  // minimal form drops leading zeros
  // A requested length pads with zeros in front, restoring the five bytes that went in.
  EXPECT_EQ(hexOf(v.toBytes(5)), "0000010203");
  EXPECT_TRUE(BigUnsigned().isZero());
  // Zero has no significant byte, so its minimal form is empty, not a single 00.
  EXPECT_TRUE(BigUnsigned().toBytes().empty());
  // A zero modulus gives an empty result here and in modExp below.
  EXPECT_FALSE(v.mod(BigUnsigned()));
  EXPECT_FALSE(v.modExp(v, BigUnsigned()));
  // Whitespace between digits is ignored, but another non-hex character, such as the g below,
  // makes the parse fail.
  EXPECT_EQ(BigUnsigned::fromHex("01 02\n03")->toBytes(), unhex("010203"));
  EXPECT_FALSE(BigUnsigned::fromHex("12g4"));
  EXPECT_LT(BigUnsigned(5), BigUnsigned(6));
  // Modular exponentiation with an even modulus still works.
  EXPECT_EQ(BigUnsigned(3).modExp(BigUnsigned(4), BigUnsigned(10)), BigUnsigned(1));
  BigUnsigned moved = std::move(v);
  EXPECT_TRUE(v.isZero());  // NOLINT: a moved-from value is zero, not dangling
}

TEST(SecureRandom, GivesFreshBytesOfTheAskedLength) {
  Bytes a = SecureRandom::bytes(32), b = SecureRandom::bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two random 32-byte values match with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecureRandom::bytes(0).empty());
}
