/*
 * Checks the SRP server behind PIN pairing against references from outside it: the RFC 5054
 * vectors, OpenSSL's copy of the 2048-bit group, and a client worked out step by step here. The
 * server takes a user, PIN, salt and private value and offers a public value. A good client proof
 * makes it return its own proof and hold a session key, which the key exchange after it needs. The
 * define has to stand before the OpenSSL headers, because OpenSSL 3 marks its SRP functions as
 * deprecated.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/srp.h>

#include "AirPlay/AirPlayPinSRPServer.h"
#include "PairingTestPhone.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Server = AirPlayPinSRPServer;

namespace {

// Takes hex with or without spaces. The result is dereferenced unchecked, so this is only for
// constants known to be valid hex.
BigUnsigned big(const std::string& hex) { return *BigUnsigned::fromHex(hex); }

// RFC 5054, Appendix A (1024-bit group) and Appendix B (test vectors).
const Server::Group& rfc5054Group1024() {
  static const Server::Group group{big("EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C"
                                       "9C256576 D674DF74 96EA81D3 383B4813 D692C6E0 E0D5D8E2 50B98BE4"
                                       "8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29"
                                       "7BCF1885 C529F566 660E57EC 68EDBC3C 05726CC0 2FD4CBF4 976EAA9A"
                                       "FD5138FE 8376435B 9FC61D2F C0EB06E3"),
                                   BigUnsigned(2)};
  return group;
}
const Bytes vectorSalt = unhex("BEB25379 D1A8581E B5A72767 3A2441EE");
// Despite the similar names these are different things: vectorB is the server's private value,
// kept as bytes, and vectorA is the client's public value.
const Bytes vectorB = unhex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
const BigUnsigned vectorA =
    big("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E"
        "0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261"
        "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B");

Bytes pad256(const BigUnsigned& value) { return value.toBytes(256); }

}  // namespace

TEST(AirPlayPinSRPServer, Rfc5054AppendixBVectors) {
  const auto& group = rfc5054Group1024();
  EXPECT_EQ(Server::multiplier(group), big("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
  EXPECT_EQ(Server::passwordPrivateKey("alice", "password123", vectorSalt),
            big("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
  // The vectors belong to the 1024-bit group, so it is passed in here; the other tests leave it
  // out and get the 2048-bit pairing group. The public key is as wide as the group, 1024 / 8 = 128
  // bytes.
  Server server("alice", "password123", vectorSalt, vectorB, group);
  EXPECT_EQ(server.verifier(),
            big("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 0E379BA4"
                "729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C"
                "1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB"));
  EXPECT_EQ(server.serverPublicValue(),
            big("BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652"
                "236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F"
                "9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58"));
  EXPECT_EQ(server.serverPublicKey().size(), 128u);
  BigUnsigned u = Server::scramblingParameter(vectorA, server.serverPublicValue(), group);
  EXPECT_EQ(u, big("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));
  // The server's way to the shared secret uses the client's public value, the verifier, u and its
  // own private value. The password is not needed at this point.
  EXPECT_EQ(Server::premasterSecret(vectorA, server.verifier(), u, BigUnsigned::fromBytes(vectorB), group),
            big("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A"
                "6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200"
                "210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A"));
}

TEST(AirPlayPinSRPServer, PairingGroupIsOpenSSLsRfc5054Group) {
  const SRP_gN* reference = SRP_get_default_gN("2048");
  ASSERT_NE(reference, nullptr);
  char* prime = BN_bn2hex(reference->N);
  // BN_bn2hex allocates the string, and the caller has to free it. EXPECT is used rather than
  // ASSERT so that a mismatch does not return before the free below.
  EXPECT_EQ(Server::groupPrime(), big(prime));
  OPENSSL_free(prime);
  EXPECT_EQ(Server::groupGenerator(), BigUnsigned(2));
  EXPECT_EQ(Server::groupPrime().byteCount(), 256u);
}

TEST(AirPlayPinSRPServer, ClientValuesAreCheckedInOrder) {
  Server server("phone", "1234", unhex("11223344556677889900aabbccddeeff"), Bytes(32, 0x42));
  Bytes proof(20, 0);
  struct Case {
    Bytes a;
    Bytes proof;
    AirPlayPairingError error;
  };
  // Each row passes the checks ahead of the one it fails: length of the public value, length of
  // the proof, the value modulo N, then the proof itself. An empty value counts as zero and N is
  // zero modulo N. SRP has to refuse both, since they would make the shared secret zero whatever
  // the PIN is.
  const Case cases[] = {
      {Bytes(257, 1), proof, AirPlayPairingError::invalidClientPublicKeyLength(257)},
      {Bytes(256, 1), Bytes(19), AirPlayPairingError::invalidClientProofLength(19)},
      {{}, proof, AirPlayPairingError::invalidClientPublicKey()},
      {pad256(Server::groupPrime()), proof, AirPlayPairingError::invalidClientPublicKey()},
      {Bytes(256, 1), proof, AirPlayPairingError::invalidClientProof()},
  };
  for (const auto& c : cases) {
    auto result = server.verify(c.a, c.proof);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().errorDescription();
  }
  // All rows ran against the same server, so this shows that none of the failed attempts left a
  // key behind.
  EXPECT_FALSE(server.sessionKey());
  auto exchange = server.completePairSetup(Bytes(32), Bytes(16), Bytes(32));
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error(), AirPlayPairingError::missingSessionKey());
  // The session key is missing here as well, yet the length is reported, so lengths are checked
  // before the key.
  EXPECT_EQ(server.completePairSetup(Bytes(31), Bytes(16), Bytes(32)).error(),
            AirPlayPairingError::invalidEncryptedPublicKeyLength(31));
  EXPECT_EQ(server.completePairSetup(Bytes(32), Bytes(12), Bytes(32)).error(),
            AirPlayPairingError::invalidAuthenticationTagLength(12));
}

TEST(AirPlayPinSRPServer, AClientValueAboveThePrimeIsTakenAsSent) {
  // A + N: the same value modulo N, padded to 256 bytes in u and minimal in M1.
  Bytes salt = unhex("0102030405060708090a0b0c0d0e0f10");
  Server server("phone", "0042", salt, SecureRandom::bytes(32));
  const auto& group = Server::Group::rfc5054Group2048();
  // A draw whose A + N still fits the 256 bytes that the length check allows.
  BigUnsigned a, bigA;
  // Adding N can push the value to 257 bytes, which verify refuses for its length, so the draw is
  // repeated until the sum fits.
  do {
    a = BigUnsigned::fromBytes(SecureRandom::bytes(32));
    bigA = *group.generator.modExp(a, group.prime) + group.prime;
  } while (bigA.byteCount() > 256);
  BigUnsigned x = Server::passwordPrivateKey("phone", "0042", salt);
  BigUnsigned u = Server::scramblingParameter(bigA, server.serverPublicValue());
  BigUnsigned kgx = *(Server::multiplier() * *group.generator.modExp(x, group.prime)).mod(group.prime);
  // The server's public value is k * g^x + g^b. Taking off kgx leaves g^b, and adding N - kgx
  // instead of subtracting kgx keeps the number from going below zero.
  BigUnsigned base = *(server.serverPublicValue() + PairingTestPhone::minus(group.prime, kgx)).mod(group.prime);
  // The client raises g^b to a + u * x, while the server raises A * v^u to b. Both come to g^(b *
  // (a + u * x)) modulo N, so the two session keys must be equal.
  Bytes key = Server::sessionKey(*base.modExp(a + u * x, group.prime));
  Bytes m1 = Server::clientProof("phone", salt, bigA, server.serverPublicValue(), key);

  auto m2 = server.verify(bigA.toBytes(), m1);
  ASSERT_TRUE(m2) << m2.error().errorDescription();
  // The proofs are hashed over bigA as it was sent. Reduced modulo N it would give the same power
  // but other hash input, and m1 would be refused.
  EXPECT_EQ(*m2, Server::serverProof(bigA, m1, key));
  EXPECT_EQ(server.sessionKey(), key);
  EXPECT_EQ(key.size(), 40u);
  // The lengths are right and a session key is now present, so the message gets as far as AES-GCM.
  // It was not sealed with this key, so its tag is refused.
  auto bad = server.completePairSetup(Bytes(32), Bytes(16), Bytes(32));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AirPlayPairingError::Kind::aesGCMFailed);
  EXPECT_EQ(bad.error().errorDescription(), "AES-GCM failed: authentication failed");
}

TEST(AirPlayPinSRPServer, Helpers) {
  // Padding adds zero bytes but never cuts: zero becomes 256 zero bytes, and a 257-byte value
  // keeps its full width.
  EXPECT_EQ(Server::paddedData(BigUnsigned(), 256), Bytes(256, 0));
  Bytes wide(257, 0xAB);
  EXPECT_EQ(Server::paddedData(BigUnsigned::fromBytes(wide), 256), wide);
  EXPECT_TRUE(Server::constantTimeEquals({}, {}));
  // Different lengths are unequal even when the shorter input is the start of the longer one.
  EXPECT_FALSE(Server::constantTimeEquals(Bytes{1}, Bytes{1, 0}));
  EXPECT_FALSE(Server::constantTimeEquals(Bytes{1, 2}, Bytes{1, 3}));
  // A length of zero has no first byte to keep from being zero and must give an empty result. For
  // 16 bytes the first byte is redrawn or set so that it is not zero, which a plain random byte
  // would be once in 256 draws on average.
  EXPECT_TRUE(Server::randomNonZeroPrefixedData(0)->empty());
  for (int i = 0; i < 64; ++i) EXPECT_NE(Server::randomNonZeroPrefixedData(16)->front(), 0);
}
