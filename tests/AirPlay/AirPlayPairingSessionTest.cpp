/*
 * Drives AirPlayPairingSession request by request, as a phone would, and checks the status, body,
 * phase, message and PIN that come back. PIN pairing runs from beginPinPairing through challenge,
 * proof and key exchange; pair-verify then takes two steps and ends with a shared secret.
 * PairingTestPhone plays the client and keeps its own keys, so a test can compare both sides.
 * Tests of pauses and rate limits pass in a ManualTimeSource and move it by hand instead of
 * waiting.
 */
#include <gtest/gtest.h>

#include <regex>

#include "AirPlay/AirPlayPairingSession.h"
#include "PairingTestPhone.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;
using Session = AirPlayPairingSession;
using Kind = Session::Phase::Kind;

namespace {

// With the PIN fixed at 7319, a proof made for 9999 is sure to be wrong, and the log check knows
// which digits to look for.
Session fixedPinSession(std::shared_ptr<TimeSource> time = nullptr) {
  return Session([] { return std::string("7319"); }, std::move(time));
}

Session::Result setupPin(Session& session, const PlistValue::Dictionary& body) {
  return session.handlePairSetupPin(pairingRequest("/pair-setup-pin", plistBody(body)));
}

Session::Result verify(Session& session, Bytes body) {
  return session.handlePairVerify(pairingRequest("/pair-verify", std::move(body)));
}

// A rejection carries two texts: reason goes into both the phase and the message, while body is
// the wording sent to the phone. clearPIN says whether the failure also takes the PIN off the
// screen. A rejection checked here must not show a PIN of its own.
void expectRejected(const Session::Result& result, int status, const std::string& reason, const std::string& body,
                    bool clearPIN) {
  EXPECT_EQ(result.response.statusCode, status) << reason;
  EXPECT_EQ(result.response.headers,
            (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(stringFromBytes(result.response.body), body);
  EXPECT_EQ(result.phase, Session::Phase::rejected(reason));
  EXPECT_EQ(result.message, reason);
  EXPECT_EQ(result.shouldClearVisiblePIN, clearPIN);
  EXPECT_FALSE(result.visiblePIN);
}

}  // namespace

TEST(AirPlayPairingSession, DefaultPinIsFourDigits) {
  std::regex fourDigits("[0-9]{4}");
  // If the draw is even, about one PIN in ten starts with a zero, so 200 draws would show it if
  // such a PIN lost its leading digit.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(Session::defaultPinGenerator(), fourDigits));
}

TEST(AirPlayPairingSession, PhaseDescriptions) {
  EXPECT_EQ(Session::Phase::pinSetupChallenge(71).diagnosticDescription(), "pinSetupChallenge(requestBytes=71)");
  EXPECT_EQ(Session::Phase::rejected("pair-verify body too short").diagnosticDescription(),
            "rejected(reason=pair-verify body too short)");
  EXPECT_EQ(Session::Phase::verified().diagnosticDescription(), "verified");
}

// The reply is the bare 32-byte key with no plist around it. The request body counts only by its
// length, which lands in the phase: 0 for an empty body, 7 for seven bytes.
TEST(AirPlayPairingSession, PairSetupReturnsTheReceiverKeyWhateverTheBody) {
  Session first = fixedPinSession();
  auto result = first.handlePairSetup(pairingRequest("/pair-setup", {}));
  EXPECT_EQ(result.response.statusCode, 200);
  EXPECT_EQ(result.response.body, first.receiverPublicKey());
  EXPECT_EQ(result.response.body.size(), 32u);
  EXPECT_EQ(result.response.headers.at("X-Velmora-AirPlay-Phase"), "pair-setup-public-key");
  EXPECT_EQ(result.phase, Session::Phase::setupReceived(0));
  EXPECT_EQ(first.handlePairSetup(pairingRequest("/pair-setup", Bytes(7))).phase, Session::Phase::setupReceived(7));
  // A reset must not change the receiver's key: the next reply has the same 32 bytes as the first.
  // Another session has a key of its own.
  first.reset("test");
  EXPECT_EQ(first.handlePairSetup(pairingRequest("/pair-setup", {})).response.body, result.response.body);
  EXPECT_NE(fixedPinSession().receiverPublicKey(), first.receiverPublicKey());
  EXPECT_EQ(first.receiverPublicKeyHex(), toHex(first.receiverPublicKey()));
}

TEST(AirPlayPairingSession, PinSetupRejections) {
  Session session = fixedPinSession();
  // This request has to come before beginPinPairing, since it is meant to fail for want of a flow.
  // The malformed ones after it must leave the started flow open, which hasPinFlow confirms at the
  // end.
  expectRejected(setupPin(session, {{"method", "pin"}, {"user", "u"}}), 400,
                 "pair-setup-pin challenge arrived before pair-pin-start",
                 "AirPlay pair-pin-start is required before pair-setup-pin", false);

  auto started = session.beginPinPairing();
  EXPECT_EQ(started.visiblePIN, "7319");
  EXPECT_EQ(started.response.headers,
            (std::map<std::string, std::string>{{"X-Velmora-AirPlay-Phase", "pair-pin-started"}}));
  // The method name is compared with case, so "PIN" is not "pin", and the phone's spelling is
  // repeated in the reason but not in the body.
  expectRejected(setupPin(session, {{"method", "PIN"}, {"user", "u"}}), 400,
                 "pair-setup-pin requested unsupported method PIN", "Unsupported AirPlay pair-setup-pin method", false);
  expectRejected(setupPin(session, {{"method", "pin"}}), 400, "pair-setup-pin challenge missing user",
                 "AirPlay pair-setup-pin challenge missing user", false);
  // A public value counts as a proof step only together with "proof". Alone it ends in the same
  // refusal as an empty dictionary.
  expectRejected(setupPin(session, {{"pk", Bytes(256, 1)}}), 400, "pair-setup-pin did not match any supported SRP step",
                 "Unsupported AirPlay pair-setup-pin payload", false);
  expectRejected(setupPin(session, {}), 400, "pair-setup-pin did not match any supported SRP step",
                 "Unsupported AirPlay pair-setup-pin payload", false);
  // An array is a well-formed plist, but its root is of the wrong type. It shares the reason
  // prefix and the body with input that does not parse at all.
  expectRejected(session.handlePairSetupPin(pairingRequest("/pair-setup-pin", Plist::toBinary(PlistValue::Array{}))),
                 400, "pair-setup-pin plist parse failed: AirPlay plist body is not a dictionary",
                 "Malformed AirPlay pair-setup-pin plist", false);
  // Only the start of the message is compared, because what follows is the parser's own wording.
  auto garbage = session.handlePairSetupPin(pairingRequest("/pair-setup-pin", bytesFromString("not a plist")));
  EXPECT_EQ(garbage.response.statusCode, 400);
  EXPECT_TRUE(garbage.message.starts_with("pair-setup-pin plist parse failed: ")) << garbage.message;
  EXPECT_TRUE(session.hasPinFlow());

  // "method" wins over "pk" and "proof".
  auto challenge = setupPin(session, {{"method", "pin"}, {"user", "u"}, {"pk", Bytes(256, 1)}, {"proof", Bytes(20)}});
  EXPECT_EQ(challenge.response.statusCode, 200);
  auto reply = plistOf(challenge.response);
  EXPECT_EQ(reply.at("pk").asData()->size(), 256u);
  EXPECT_EQ(reply.at("salt").asData()->size(), 16u);

  // A key exchange before an accepted proof has no session key: 470, and the PIN goes.
  expectRejected(setupPin(session, {{"epk", Bytes(32)}, {"authTag", Bytes(16)}}), 470,
                 "pair-setup-pin encrypted key exchange failed: SRP session key is not available",
                 "AirPlay encrypted key exchange rejected", true);
  EXPECT_FALSE(session.hasPinFlow());
  // The failed exchange ended the flow. A proof with acceptable lengths therefore finds no
  // challenge to answer and gets 400 for the wrong order, not 470 for a wrong PIN.
  expectRejected(setupPin(session, {{"pk", Bytes(256, 1)}, {"proof", Bytes(20)}}), 400,
                 "pair-setup-pin proof arrived before SRP challenge", "AirPlay SRP challenge has not started", false);
}

// Each stage needs the one before it: the proof uses the salt and public value from the challenge,
// the key exchange uses the session key that the proof settled, and pair-verify accepts the
// signing key only once the exchange is done.
TEST(AirPlayPairingSession, PinPairingThenVerify) {
  Session session = fixedPinSession();
  PairingTestPhone phone;
  auto started = session.beginPinPairing();
  auto challenge = phone.challenge(session);
  EXPECT_EQ(challenge.phase.kind, Kind::pinSetupChallenge);
  auto proof = phone.proof(session, challenge, *started.visiblePIN);
  ASSERT_EQ(proof.response.statusCode, 200) << proof.message;
  EXPECT_EQ(proof.response.headers.at("X-Velmora-AirPlay-Phase"), "pair-setup-pin-proof");
  // The server's proof covers the client's public value, the client's proof and the session key. A
  // match with the phone's own values shows that both sides reached the same key.
  EXPECT_EQ(*plistOf(proof.response).at("proof").asData(),
            AirPlayPinSRPServer::serverProof(phone.clientPublicValue, phone.clientProof, phone.sessionKey));
  auto exchange = phone.keyExchange(session);
  ASSERT_EQ(exchange.response.statusCode, 200) << exchange.message;
  // A finished exchange ends the PIN flow just as a failed one does, so the PIN can leave the
  // screen.
  EXPECT_TRUE(exchange.shouldClearVisiblePIN);
  EXPECT_FALSE(session.hasPinFlow());

  // The receiver sealed its own key with the IV raised by two.
  auto sealed = plistOf(exchange.response);
  Bytes iv = AirPlayPairSetupCrypto::aesIV(phone.sessionKey);
  // Only the last byte moves, and the cast makes it wrap: 0xFF becomes 0x01 with no carry into the
  // byte before it. Adding with a carry would make this test fail whenever the derived IV ends in
  // 0xFE or 0xFF.
  iv.back() = static_cast<std::uint8_t>(iv.back() + 2);
  auto opened = AesGcm::open(AirPlayPairSetupCrypto::aesKey(phone.sessionKey), iv, *sealed.at("epk").asData(),
                             *sealed.at("authTag").asData());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, session.receiverPublicKey());

  auto step1 = phone.verifyStep1(session);
  ASSERT_EQ(step1.response.statusCode, 200) << step1.message;
  EXPECT_EQ(step1.response.body.size(), 96u);
  auto step2 = phone.verifyStep2(session);
  ASSERT_EQ(step2.response.statusCode, 200) << step2.message;
  EXPECT_EQ(step2.phase, Session::Phase::verified());
  EXPECT_EQ(session.verifiedPairingSharedSecret(), phone.sharedSecret);
  // A good step 2 uses up the state of step 1, so a further step 2 is refused as if no step 1 had
  // come.
  expectRejected(phone.verifyStep2(session), 400, "pair-verify step 2 arrived before step 1",
                 "AirPlay pair-verify step 1 has not started", false);
}

// The checks run in a fixed order: at least four bytes, then the first byte as the step (1 for
// step 1, 0 for step 2), then the full length of 68, then whether step 1 was done. Each body here
// passes the checks before the one it is meant to fail.
TEST(AirPlayPairingSession, PairVerifyRejections) {
  Session session = fixedPinSession();
  expectRejected(verify(session, Bytes(3)), 400, "pair-verify body too short", "AirPlay pair-verify body too short",
                 false);
  expectRejected(verify(session, Bytes{1, 9, 9, 9}), 400, "pair-verify step 1 invalid length 4, expected 68",
                 "Invalid AirPlay pair-verify step 1 length", false);
  // Four bytes are far from 68, yet the step is what gets reported, so an unknown step is found
  // before the length is looked at.
  for (std::uint8_t step : {2, 255}) {
    expectRejected(verify(session, Bytes{step, 0, 0, 0}), 400, "pair-verify unsupported step " + std::to_string(step),
                   "Unsupported AirPlay pair-verify step " + std::to_string(step), false);
  }
  expectRejected(verify(session, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 400,
                 "pair-verify step 2 invalid length 10, expected 68", "Invalid AirPlay pair-verify step 2 length",
                 false);
  expectRejected(verify(session, Bytes(68, 0)), 400, "pair-verify step 2 arrived before step 1",
                 "AirPlay pair-verify step 1 has not started", false);
}

TEST(AirPlayPairingSession, PairVerifyTrustsOnlyKeysThatProvedThePin) {
  Session session = fixedPinSession();
  PairingTestPhone stranger;
  // The message is well formed and the key is simply not among the paired ones, hence 470 and not
  // the 400 used for malformed or misplaced requests.
  expectRejected(stranger.verifyStep1(session), 470, "pair-verify step 1 client signing key has not completed pairing",
                 "AirPlay pair-verify client is not paired", false);

  // A key sent in the clear with "/pair-setup" still gets the receiver's key and earns nothing.
  auto setup = session.handlePairSetup(pairingRequest("/pair-setup", stranger.signingKey.publicKey()));
  EXPECT_EQ(setup.response.body, session.receiverPublicKey());
  EXPECT_EQ(stranger.verifyStep1(session).response.statusCode, 470);

  // A reset keeps what the PIN proved.
  PairingTestPhone phone;
  ASSERT_TRUE(phone.pair(session));
  // The reset comes between pairing and verifying, so both steps can succeed only if the trusted
  // key outlives it.
  session.reset("test");
  EXPECT_EQ(phone.verifyStep1(session).response.statusCode, 200);
  EXPECT_EQ(phone.verifyStep2(session).response.statusCode, 200);
}

TEST(AirPlayPairingSession, RemembersOnlyTheNewestSigningKeys) {
  Session session = fixedPinSession();
  // One phone more than the limit, paired in order, so exactly the first one, phones[0], is pushed
  // out.
  std::vector<PairingTestPhone> phones(Session::maximumTrustedSigningKeys + 1);
  for (auto& phone : phones) ASSERT_TRUE(phone.pair(session));
  EXPECT_EQ(phones.front().verifyStep1(session).response.statusCode, 470);
  for (std::size_t i = 1; i < phones.size(); ++i) EXPECT_EQ(phones[i].verifyStep1(session).response.statusCode, 200);

  // Pairing again makes a key the newest, so the oldest of the others goes.
  ASSERT_TRUE(phones[1].pair(session));
  // With a limit of n the list held phones 1 to n. Pairing phones[1] again moves it to the end, so
  // the order is 2 to n, then 1. Adding phones[0] now drops phones[2], while phones[1] stays.
  ASSERT_TRUE(phones.front().pair(session));
  EXPECT_EQ(phones[1].verifyStep1(session).response.statusCode, 200);
  EXPECT_EQ(phones[2].verifyStep1(session).response.statusCode, 470);
}

// The secret is there after a good step 2 and lasts only until a later verify message disturbs it.
// A body that is too short clears it, and so does a valid step 1, so a reader of the secret cannot
// pick up one from an earlier round.
TEST(AirPlayPairingSession, VerifiedSecretDoesNotOutliveAFailureOrANewStep1) {
  Session session = fixedPinSession();
  PairingTestPhone phone;
  ASSERT_TRUE(phone.pair(session));
  ASSERT_EQ(phone.verifyStep1(session).response.statusCode, 200);
  ASSERT_EQ(phone.verifyStep2(session).response.statusCode, 200);
  ASSERT_TRUE(session.verifiedPairingSharedSecret());

  EXPECT_EQ(verify(session, Bytes(3)).response.statusCode, 400);
  EXPECT_FALSE(session.verifiedPairingSharedSecret());

  ASSERT_EQ(phone.verifyStep1(session).response.statusCode, 200);
  ASSERT_EQ(phone.verifyStep2(session).response.statusCode, 200);
  ASSERT_TRUE(session.verifiedPairingSharedSecret());
  ASSERT_EQ(phone.verifyStep1(session).response.statusCode, 200);
  EXPECT_FALSE(session.verifiedPairingSharedSecret());

  // A tampered signature is refused; the same step 1 still takes a good one.
  expectRejected(phone.verifyStep2(session, true), 470, "pair-verify step 2 client signature invalid",
                 "AirPlay pair-verify signature rejected", false);
  EXPECT_FALSE(session.verifiedPairingSharedSecret());
  EXPECT_EQ(phone.verifyStep2(session).response.statusCode, 200);

  // "/pair-pin-start" between the steps drops the verify state.
  ASSERT_EQ(phone.verifyStep1(session).response.statusCode, 200);
  session.beginPinPairing();
  EXPECT_EQ(phone.verifyStep2(session).message, "pair-verify step 2 arrived before step 1");
}

TEST(AirPlayPairingSession, PinStartPausesAfterFiveWrongPinsAndDoubles) {
  // Set up before the session, so that what the session logs from its creation on is captured.
  LogCapture logs;
  auto time = std::make_shared<ManualTimeSource>();
  Session session = fixedPinSession(time);
  PairingTestPhone phone;
  // Runs one whole attempt with a PIN that is not the shown one. When the start itself is refused
  // there is no PIN and no challenge to answer, so that refusal is returned instead. Both kinds of
  // refusal have status 470; the message tells them apart.
  auto wrongProof = [&] {
    auto started = session.beginPinPairing();
    if (!started.visiblePIN) return started;
    return phone.proof(session, phone.challenge(session), "9999");
  };
  for (int i = 0; i < 5; ++i) {
    auto result = wrongProof();
    expectRejected(result, 470, "pair-setup-pin proof rejected: client proof is invalid", "AirPlay SRP proof rejected",
                   true);
  }
  // The fifth wrong proof set off the pause, so this start is refused before any PIN is shown. The
  // clock stands still here, so the full 30 seconds are left.
  auto refused = session.beginPinPairing();
  EXPECT_EQ(refused.response.statusCode, 470);
  EXPECT_EQ(refused.message, "pair-pin-start refused after 5 failed PIN proofs; retry in 30 seconds");
  EXPECT_FALSE(refused.visiblePIN);

  time->advance(std::chrono::seconds(30));
  EXPECT_EQ(wrongProof().response.statusCode, 470);  // the sixth: 60 seconds
  time->advance(std::chrono::seconds(59));
  // 59 of the 60 seconds are over, which leaves 1. Being refused neither adds a failure nor starts
  // the pause again, as the pairing one second later shows.
  EXPECT_EQ(session.beginPinPairing().message, "pair-pin-start refused after 6 failed PIN proofs; retry in 1 seconds");
  time->advance(std::chrono::seconds(1));

  // A right PIN ends the run of failures.
  ASSERT_TRUE(phone.pair(session));
  // Four failures stay one short of a pause, but only because the right PIN set the count back to
  // zero. Added to the six before it they would make ten, and the next start would be refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrongProof().response.statusCode, 470);
  EXPECT_TRUE(session.beginPinPairing().visiblePIN);

  // The PIN the phone tried is never written.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("7319"), std::string::npos) << line;
}

// New PINs come to a host in a burst and then one per interval; a PIN still
// shown is kept at no cost, other hosts are not held back, and a host that
// proves a PIN is no longer counted.
TEST(AirPlayPairingSession, NewPinsAreLimitedInRatePerHost) {
  auto time = std::make_shared<ManualTimeSource>();
  Session session = fixedPinSession(time);
  // The reset ends the flow, so the start that follows has to draw a new PIN and is counted for
  // the host. Without it the session would keep the PIN already shown, and the limit would never
  // be reached.
  auto newPin = [&](const std::string& host) {
    session.reset("the PIN flow ended");
    return session.beginPinPairing(host);
  };
  for (int i = 0; i < Session::newPinsPerHostBurst; ++i) {
    ASSERT_TRUE(newPin("127.0.0.2").visiblePIN) << i;
    EXPECT_TRUE(session.beginPinPairing("127.0.0.2").visiblePIN);  // the same PIN, kept
  }
  auto refused = newPin("127.0.0.2");
  EXPECT_EQ(refused.response.statusCode, 470);
  // A host earns one new PIN back every 12 seconds. After 11 seconds it is still refused, at 12 it
  // gets exactly one, and the next is refused again. The refused try at 11 seconds does not push
  // the wait back.
  EXPECT_EQ(refused.message, "pair-pin-start refused after too many new PINs; retry in 12 seconds");
  EXPECT_FALSE(refused.visiblePIN);
  EXPECT_TRUE(newPin("127.0.0.1").visiblePIN);

  time->advance(std::chrono::seconds(11));
  EXPECT_FALSE(newPin("127.0.0.2").visiblePIN);
  time->advance(std::chrono::seconds(1));
  EXPECT_TRUE(newPin("127.0.0.2").visiblePIN);
  EXPECT_FALSE(newPin("127.0.0.2").visiblePIN);

  // The other host's one PIN is paid for by now: a whole burst again.
  for (int i = 0; i < Session::newPinsPerHostBurst; ++i) ASSERT_TRUE(newPin("127.0.0.1").visiblePIN);
  // This host drew its one PIN 12 seconds ago, a whole interval, so the loop above could take a
  // full burst. The next draw is one too many.
  EXPECT_FALSE(newPin("127.0.0.1").visiblePIN);
}

// One host's wrong PINs pause only that host; wrong PINs from many hosts
// pause everyone past the larger count, and the phone is told they were not its own.
TEST(AirPlayPairingSession, WrongPinsPauseTheirOwnHostAndManyHostsTogetherPauseAll) {
  auto time = std::make_shared<ManualTimeSource>();
  Session session = fixedPinSession(time);
  PairingTestPhone guesser;
  // The host goes with all three requests, so that the PIN start and the wrong proof are counted
  // for the same address.
  auto wrongFrom = [&](const std::string& host) {
    auto started = session.beginPinPairing(host);
    if (!started.visiblePIN) return started;
    auto challenge = session.handlePairSetupPin(guesser.challengeRequest(), host);
    return session.handlePairSetupPin(guesser.proofRequest(challenge.response, "9999"), host);
  };
  for (int i = 0; i < Session::failedProofsBeforePause; ++i) EXPECT_EQ(wrongFrom("10.0.0.9").response.statusCode, 470);
  EXPECT_EQ(session.beginPinPairing("10.0.0.9").message,
            "pair-pin-start refused after 5 failed PIN proofs; retry in 30 seconds");
  EXPECT_TRUE(session.beginPinPairing("10.0.0.2").visiblePIN);

  int failures = Session::failedProofsBeforePause;
  // The count begins with the five failures of 10.0.0.9. Each further host gives at most four, one
  // short of its own pause, so that only the shared count can stop the test. On the way to 20,
  // hosts 10, 11 and 12 bring it to 17 and host 13 adds the last three.
  for (int host = 10; failures < Session::failedProofsBeforeGlobalPause; ++host)
    for (int i = 0; i < 4 && failures < Session::failedProofsBeforeGlobalPause; ++i, ++failures)
      EXPECT_EQ(wrongFrom("10.0.0." + std::to_string(host)).response.statusCode, 470);
  auto refused = session.beginPinPairing("10.0.0.2");
  EXPECT_FALSE(refused.visiblePIN);
  EXPECT_EQ(refused.message, "pair-pin-start refused after 20 wrong PINs from other devices; retry in 30 seconds");
  time->advance(std::chrono::seconds(30));
  PairingTestPhone phone;
  ASSERT_TRUE(phone.pair(session));
}

TEST(AirPlayPairingSession, PinStartPauseStopsGrowingAtFifteenMinutes) {
  auto time = std::make_shared<ManualTimeSource>();
  Session session = fixedPinSession(time);
  PairingTestPhone phone;
  // 30 s doubles to 16 min at the tenth failure; from there on the pause stays at 15 min.
  for (int failure = 1; failure <= 12; ++failure) {
    auto started = session.beginPinPairing();
    ASSERT_TRUE(started.visiblePIN) << failure;
    ASSERT_EQ(phone.proof(session, phone.challenge(session), "9999").response.statusCode, 470);
    // The first four failures bring no pause, so the next round can start without moving the
    // clock.
    if (failure < Session::failedProofsBeforePause) continue;
    // At 14:59 the pauses of failures 5 to 9 are over and a start is accepted, while from the
    // tenth on one second is left. The second added afterwards ends even the longest pause, which
    // the assertion at the top of the next round depends on.
    time->advance(std::chrono::minutes(15) - std::chrono::seconds(1));
    EXPECT_EQ(session.beginPinPairing().response.statusCode, failure >= 10 ? 470 : 200) << failure;
    time->advance(std::chrono::seconds(1));
  }
}

// Asking again during a flow starts it over under the PIN already shown; a
// new PIN is drawn only once the flow has ended.
TEST(AirPlayPairingSession, PinStartDuringAFlowStartsOverUnderTheSamePin) {
  int draws = 0;
  // The first draw gives 1111 and later ones 2222, so the PIN on show tells by itself whether the
  // generator ran again.
  Session session([&] { return ++draws == 1 ? std::string("1111") : std::string("2222"); });
  PairingTestPhone phone;
  session.beginPinPairing();
  auto challenge = phone.challenge(session);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(session.beginPinPairing().visiblePIN, "1111");
  EXPECT_EQ(draws, 1);
  // The PIN is right, but the challenge it answers was dropped when the flow started over. The
  // refusal is therefore 400 for a missing challenge, not 470 for a failed proof, and the PIN
  // stays on screen.
  expectRejected(phone.proof(session, challenge, "1111"), 400, "pair-setup-pin proof arrived before SRP challenge",
                 "AirPlay SRP challenge has not started", false);
  session.reset("test");
  EXPECT_EQ(session.beginPinPairing().visiblePIN, "2222");
}
