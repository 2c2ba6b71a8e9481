/*
 * Computes the client's half of an SRP PIN pairing and of an X25519 pair-verify. Each step leaves
 * state for the next: the proof stores the session key that seals the key exchange, and the first
 * verify step makes the agreement key and stores the server's, from which the second derives the
 * shared secret. The steps must therefore run in that order. Each can be run against a session
 * directly or taken as a bare request.
 */
#pragma once

// A phone's side of PIN pairing and pair-verify, in-process, for the state
// rules of the pairing session. The python3 phone under tests/peers checks
// the same exchanges with an independent implementation.
#include <gtest/gtest.h>

#include "AirPlay/AirPlayAESCTR.h"
#include "AirPlay/AirPlayPairSetupCrypto.h"
#include "AirPlay/AirPlayPairVerifyCrypto.h"
#include "AirPlay/AirPlayPairingSession.h"
#include "Platform/Crypto/AesGcm.h"
#include "Platform/Crypto/SecureRandom.h"

namespace velmora::test {

inline AirPlayControlRequest pairingRequest(std::string path, Bytes body) {
  AirPlayControlRequest request;
  request.method = "POST";
  request.path = std::move(path);
  request.protocolVersion = "RTSP/1.0";
  request.body = std::move(body);
  return request;
}

inline Bytes plistBody(const PlistValue::Dictionary& dictionary) {
  return AirPlayPairingSession::encodePlistDictionary(dictionary);
}

// A body that does not parse, or whose root is not a dictionary, gives an empty dictionary.
inline PlistValue::Dictionary plistOf(const AirPlayControlResponse& response) {
  auto parsed = Plist::parse(response.body);
  return parsed && parsed->asDictionary() ? *parsed->asDictionary() : PlistValue::Dictionary{};
}

struct PairingTestPhone {
  using Session = AirPlayPairingSession;
  using Group = AirPlayPinSRPServer::Group;

  // Made once per object: the key sealed during pairing is the one that pair-verify presents and
  // signs with. A second object acts as a different phone.
  Ed25519::PrivateKey signingKey = Ed25519::PrivateKey::generate();
  std::string user = "Velmora-Test-Phone";

  Session::Result challenge(Session& session) { return session.handlePairSetupPin(challengeRequest()); }

  // The proof for a challenge reply, computed with `pin`.
  Session::Result proof(Session& session, const Session::Result& challengeReply, const std::string& pin) {
    return session.handlePairSetupPin(proofRequest(challengeReply.response, pin));
  }

  Session::Result keyExchange(Session& session) { return session.handlePairSetupPin(keyExchangeRequest()); }

  // PIN pairing from "/pair-pin-start" on; true when every step succeeded.
  bool pair(Session& session) {
    // The PIN is taken from the session's own result, as a user would read it off the screen;
    // without a visible PIN there is nothing to prove.
    auto started = session.beginPinPairing();
    if (!started.visiblePIN) return false;
    auto c = challenge(session);
    auto p = proof(session, c, *started.visiblePIN);
    if (p.response.statusCode != 200) return false;
    return keyExchange(session).response.statusCode == 200;
  }

  Session::Result verifyStep1(Session& session) {
    auto result = session.handlePairVerify(verifyStep1Request());
    readVerifyStep1(result.response);
    return result;
  }

  // Step 2; `tamper` flips one bit of the signature before it is sealed.
  Session::Result verifyStep2(Session& session, bool tamper = false) {
    return session.handlePairVerify(verifyStep2Request(tamper));
  }

  // The same steps as requests, for a receiver that takes whole requests.
  AirPlayControlRequest challengeRequest() const {
    return pairingRequest("/pair-setup-pin", plistBody({{"method", "pin"}, {"user", user}}));
  }

  AirPlayControlRequest proofRequest(const AirPlayControlResponse& challengeReply, const std::string& pin) {
    auto reply = plistOf(challengeReply);
    Bytes salt = *reply.at("salt").asData();
    BigUnsigned b = BigUnsigned::fromBytes(*reply.at("pk").asData());
    const Group& group = Group::rfc5054Group2048();
    // A fresh secret exponent for each proof, so two proofs with the same PIN still differ.
    BigUnsigned a = BigUnsigned::fromBytes(SecureRandom::bytes(32));
    BigUnsigned bigA = *group.generator.modExp(a, group.prime);
    // This is the only place the PIN enters. A wrong one changes x, and through it the shared
    // value, the session key and the proof.
    BigUnsigned x = AirPlayPinSRPServer::passwordPrivateKey(user, pin, salt);
    BigUnsigned k = AirPlayPinSRPServer::multiplier();
    BigUnsigned u = AirPlayPinSRPServer::scramblingParameter(bigA, b);
    BigUnsigned kgx = *(k * *group.generator.modExp(x, group.prime)).mod(group.prime);
    // (B - k g^x) mod N without a subtraction: B + (N - k g^x).
    BigUnsigned base = *(b + minus(group.prime, kgx)).mod(group.prime);
    // In SRP the server's B is k*g^x + g^b, so the base is g^b and the result is g^(b*(a + u*x)),
    // the value the server reaches from its own side. It matches only if both used the same PIN
    // and salt.
    BigUnsigned s = *base.modExp(a + u * x, group.prime);
    sessionKey = AirPlayPinSRPServer::sessionKey(s);
    clientProof = AirPlayPinSRPServer::clientProof(user, salt, bigA, b, sessionKey);
    clientPublicValue = bigA;
    // The width is fixed at 256 bytes, the size of the 2048-bit prime, so leading zeros are kept.
    return pairingRequest("/pair-setup-pin", plistBody({{"pk", bigA.toBytes(256)}, {"proof", clientProof}}));
  }

  AirPlayControlRequest keyExchangeRequest() const {
    Bytes key = AirPlayPairSetupCrypto::aesKey(sessionKey);
    Bytes iv = AirPlayPairSetupCrypto::aesIV(sessionKey);
    // GCM accepts a message only under the exact IV it was sealed with, so the derived IV must be
    // raised before sealing, not after.
    AirPlayPinSRPServer::incrementLastByte(iv);
    auto sealed = *AesGcm::seal(key, iv, signingKey.publicKey());
    return pairingRequest("/pair-setup-pin", plistBody({{"epk", sealed.ciphertext}, {"authTag", sealed.tag}}));
  }

  AirPlayControlRequest verifyStep1Request() {
    // Each attempt gets a new agreement key, which replaces the last one; step 2 must answer the
    // reply to this very request.
    agreement = X25519::PrivateKey::generate();
    return pairingRequest("/pair-verify", concat({Bytes{1, 0, 0, 0}, agreement.publicKey(), signingKey.publicKey()}));
  }

  void readVerifyStep1(const AirPlayControlResponse& response) {
    // The server's public key is the first 32 bytes; the rest of the body is not looked at. After
    // a failed reply the earlier key stays in place.
    if (response.statusCode == 200) serverPublicKey = Bytes(response.body.begin(), response.body.begin() + 32);
  }

  AirPlayControlRequest verifyStep2Request(bool tamper = false) {
    sharedSecret = *agreement.sharedSecret(serverPublicKey);
    // The phone's key comes first, then the server's. As both are signed, the signature is good
    // for this exchange alone.
    Bytes signature = signingKey.sign(concat({agreement.publicKey(), serverPublicKey}));
    // Flipped before encryption, so the message still has the right length and key, and only the
    // signature itself is wrong.
    if (tamper) signature[10] ^= 0x01;
    Bytes sealed = *AirPlayAESCTR::crypt(signature, AirPlayPairVerifyCrypto::aesKey(sharedSecret),
                                         AirPlayPairVerifyCrypto::aesIV(sharedSecret), 64);
    return pairingRequest("/pair-verify", concat({Bytes{0, 0, 0, 0}, sealed}));
  }

  // n - value for value < n: the big-integer layer has no subtraction.
  static BigUnsigned minus(const BigUnsigned& n, const BigUnsigned& value) {
    // Both numbers are padded to 256 bytes, most significant first, so equal indexes have equal
    // weight.
    Bytes a = n.toBytes(256), b = value.toBytes(256), out(256);
    int borrow = 0;
    for (int i = 255; i >= 0; --i) {
      // Schoolbook subtraction from the last byte up. For 0x0100 - 0x01 the last byte gives -1,
      // stored as 255 with a borrow; the next gives 1 - 0 - 1 = 0, so the result is 0x00ff.
      int d = a[i] - b[i] - borrow;
      borrow = d < 0;
      out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    return BigUnsigned::fromBytes(out);
  }

  Bytes sessionKey;
  // Neither the proof nor the public value below is read by a later step here; they remain
  // available to the tests.
  Bytes clientProof;
  BigUnsigned clientPublicValue;
  X25519::PrivateKey agreement = X25519::PrivateKey::generate();
  Bytes serverPublicKey;
  Bytes sharedSecret;
};

}  // namespace velmora::test
