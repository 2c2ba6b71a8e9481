/*
 * Checks the key derivations, counter-mode cipher, byte increment, plist encoding and error texts
 * that pairing rests on. The derivations and the cipher are compared with values that a python3
 * process computes from the same hex inputs, so a mistake made in both directions of the C++ code
 * still shows. The rest is compared with fixed values. The cipher test needs Python's cryptography
 * package.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayAESCTR.h"
#include "AirPlay/AirPlayPairSetupCrypto.h"
#include "AirPlay/AirPlayPairVerifyCrypto.h"
#include "AirPlay/AirPlayPairingSession.h"
#include "AirPlay/AirPlayPinSRPServer.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Returns the first line the program prints, without its newline; output with no newline comes
// back whole, as find then gives npos. A failed run is recorded with its stderr but does not stop
// the test, so the caller still goes on to its comparison.
std::string python3(const std::string& program) {
  CommandResult r = runCommand({python(), "-c", program});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

const Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
const Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

}  // namespace

TEST(AirPlayPairingCrypto, DerivationsMatchPythonsSha512) {
  Bytes secret = unhex("5a58303928d1f1a3547838e72a4864cdd6ff665749c6edc4b61ffbc3723313ea");
  // The label is hashed in front of the secret, and the first 32 hex digits of the SHA-512, 16
  // bytes, are kept. The order of the labels must match the order in which the C++ results are
  // joined below.
  std::string expected =
      python3("import hashlib\n"
              "s=bytes.fromhex('" +
              hexOf(secret) +
              "')\n"
              "print(' '.join(hashlib.sha512(l.encode()+s).hexdigest()[:32] for l in "
              "['Pair-Setup-AES-Key','Pair-Setup-AES-IV','Pair-Verify-AES-Key','Pair-Verify-AES-IV']))");
  EXPECT_EQ(hexOf(AirPlayPairSetupCrypto::aesKey(secret)) + " " + hexOf(AirPlayPairSetupCrypto::aesIV(secret)) + " " +
                hexOf(AirPlayPairVerifyCrypto::aesKey(secret)) + " " + hexOf(AirPlayPairVerifyCrypto::aesIV(secret)),
            expected);
  // An empty secret still gives 16 bytes, and since the label is hashed as well, the setup and
  // verify keys differ even then.
  EXPECT_EQ(AirPlayPairSetupCrypto::aesKey({}).size(), 16u);
  EXPECT_NE(AirPlayPairSetupCrypto::aesKey({}), AirPlayPairVerifyCrypto::aesKey({}));
}

TEST(AirPlayPairingCrypto, CounterModeFromAnyOffsetMatchesPythonCryptography) {
  Bytes input = bytesFromString("the phone's signature, sixty-four bytes or any other length at all");
  // The Python side has no skip, so it encrypts that many zero bytes first and cuts them off. 37
  // is 2 * 16 + 5 and starts inside a block, while 64 starts exactly on a block boundary.
  for (int skip : {0, 37, 64}) {
    std::string expected = python3("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                                   "e=Cipher(algorithms.AES(bytes.fromhex('" +
                                   hexOf(key) + "')),modes.CTR(bytes.fromhex('" + hexOf(iv) +
                                   "'))).encryptor()\n"
                                   "print(e.update(bytes(" +
                                   std::to_string(skip) + ")+bytes.fromhex('" + hexOf(input) + "'))[" +
                                   std::to_string(skip) + ":].hex())");
    auto output = AirPlayAESCTR::crypt(input, key, iv, skip);
    ASSERT_TRUE(output);
    EXPECT_EQ(hexOf(*output), expected) << "skip " << skip;
    // Counter mode XORs the input with a key stream, so the same call with the same skip also
    // decrypts.
    EXPECT_EQ(*AirPlayAESCTR::crypt(*output, key, iv, skip), input);
  }
  EXPECT_EQ(*AirPlayAESCTR::crypt(input, key, iv, -5), *AirPlayAESCTR::crypt(input, key, iv, 0));
  EXPECT_TRUE(AirPlayAESCTR::crypt({}, key, iv, 64)->empty());
  // AES has no empty key, so this must come back as an error value. Only the start of the text is
  // compared, which leaves the status number open.
  auto badKey = AirPlayAESCTR::crypt(input, Bytes{}, iv, 0);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().kind, AirPlayPairingError::Kind::aesCTRFailed);
  EXPECT_TRUE(badKey.error().errorDescription().starts_with("AES-CTR failed with status "));
}

// 01 FF becomes 01 00, where a carry would give 02 00. An empty buffer has no last byte and must
// be left alone.
TEST(AirPlayPairingCrypto, IncrementLastByteWrapsWithoutCarry) {
  Bytes bytes = {0x01, 0xFF};
  AirPlayPinSRPServer::incrementLastByte(bytes);
  EXPECT_EQ(bytes, (Bytes{0x01, 0x00}));
  Bytes empty;
  AirPlayPinSRPServer::incrementLastByte(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(AirPlayPairingCrypto, EmptyDictionaryEncodesAsABinaryPlist) {
  Bytes encoded = AirPlayPairingSession::encodePlistDictionary({});
  EXPECT_EQ(stringFromBytes(Bytes(encoded.begin(), encoded.begin() + 8)), "bplist00");
  auto parsed = Plist::parse(encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, PlistValue(PlistValue::Dictionary{}));
}

TEST(AirPlayPairingError, Descriptions) {
  using E = AirPlayPairingError;
  // The session builds rejection reasons from these texts, as in "pair-setup-pin proof rejected:
  // client proof is invalid", so rewording one changes those messages too.
  const std::pair<E, std::string> cases[] = {
      {E::secureRandomFailed(-25), "secure random failed with status -25"},
      {E::invalidClientPublicKeyLength(257), "client public key length 257 is invalid"},
      {E::invalidClientProofLength(19), "client proof length 19 is invalid"},
      {E::invalidEncryptedPublicKeyLength(31), "encrypted public key length 31 is invalid"},
      {E::invalidAuthenticationTagLength(12), "authentication tag length 12 is invalid"},
      {E::aesGCMFailed("x"), "AES-GCM failed: x"},
      {E::aesCTRFailed(1), "AES-CTR failed with status 1"},
      {E::nonDictionaryPlist(), "AirPlay plist body is not a dictionary"},
      {E::invalidClientPublicKey(), "client public key is invalid"},
      {E::invalidClientProof(), "client proof is invalid"},
      {E::missingSessionKey(), "SRP session key is not available"},
      {E::invalidEncryptedPublicKey(), "encrypted client public key is invalid"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
}
