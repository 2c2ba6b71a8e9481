#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverControlSession.h"
#include "AirPlay/PairingTestPhone.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The control session alone: a receiver that records what it was asked and told.
struct ControlSessionFixture final : AirPlayReceiverControlSession::Receiver {
  bool mediaActive() const override { return mediaIsActive; }
  bool mirroring() const override { return mirrors; }
  std::optional<NetworkHost> mediaClientHost() const override { return mediaHost; }
  AirPlayReceiverControlSession::ReceiverDescription describeReceiver() const override {
    return {{}, 60, AirPlayReceiverDisplayConfiguration::fromStoredQuality(std::nullopt)};
  }
  void receiverInfoAnswered(const AirPlayReceiverDisplayConfiguration&, int) override { served.push_back("info"); }
  void showMediaPlaybackStatus(const std::string& text) override { served.push_back("status " + text); }
  void answerSetup(const AirPlayControlRequest&, bool fromVerifiedConnection,
                   AirPlayReceiverControlSession::Respond respond) override {
    served.push_back(fromVerifiedConnection ? "setup verified" : "setup");
    respond({200, "OK", {}, {}});
  }
  void tearDownSession(const std::string&) override { served.push_back("teardown"); }
  void tearDownAudioStream(const std::string&) override { served.push_back("teardown audio"); }
  void tearDownMirrorStream(const std::string&) override { served.push_back("teardown mirror"); }
  void noteAudioMode(const AirPlayControlRequest&) override { served.push_back("audioMode"); }
  void markClientVerified(std::uint64_t connection) override { verified.push_back(connection); }
  void markClientAwaitingPIN(std::uint64_t) override { ++awaitingPIN; }
  bool claimControlSlot(std::uint64_t) override { return false; }
  void showPairingStep(const AirPlayPairingSession::Result& result, const std::string&) override {
    shown.push_back(result);
  }
  void reportHealth(const AirPlayStreamHealth& value, const std::string&) override { health.push_back(value); }
  void reportError(const std::string& message, const std::string&) override { errors.push_back(message); }

  AirPlayControlResponse send(AirPlayControlRequest request, std::uint64_t connection) {
    std::optional<AirPlayControlResponse> reply;
    session.handle(request, {"127.0.0.1", 50000, connection}, [&](AirPlayControlResponse r) { reply = std::move(r); });
    EXPECT_TRUE(reply) << request.method << " " << request.path << " got no reply";
    return reply.value_or(AirPlayControlResponse{0, "", {}, {}});
  }
  AirPlayControlResponse send(const std::string& method, const std::string& path, std::uint64_t connection) {
    AirPlayControlRequest request;
    request.method = method;
    request.path = path;
    request.protocolVersion = "RTSP/1.0";
    return send(request, connection);
  }

  // PIN pairing and pair-verify of `phone` on `connection`; true when every step passed.
  bool verify(PairingTestPhone& phone, std::uint64_t connection) {
    if (send("POST", "/pair-pin-start", connection).statusCode != 200) return false;
    auto challenge = send(phone.challengeRequest(), connection);
    if (send(phone.proofRequest(challenge, "0427"), connection).statusCode != 200) return false;
    if (send(phone.keyExchangeRequest(), connection).statusCode != 200) return false;
    auto step1 = send(phone.verifyStep1Request(), connection);
    phone.readVerifyStep1(step1);
    return send(phone.verifyStep2Request(), connection).statusCode == 200;
  }

  bool mediaIsActive = false;
  bool mirrors = false;
  std::optional<NetworkHost> mediaHost;
  std::vector<std::string> served;
  std::vector<std::uint64_t> verified;
  int awaitingPIN = 0;
  std::vector<AirPlayPairingSession::Result> shown;
  std::vector<AirPlayStreamHealth> health;
  std::vector<std::string> errors;
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  AirPlayReceiverControlSession session{[] { return std::string("0427"); }, clock, *this};
};

}  // namespace

TEST(AirPlayReceiverControlSession, RoutesEachRequestToItsAnswer) {
  struct Case {
    std::string method, path;
    int status;
    std::optional<std::string> served;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "*", 200, std::nullopt},
      {"GET", "/info", 200, "info"},
      {"GET", "/server-info", 200, "info"},
      {"GET", "/info?x=1", 200, "info"},
      {"POST", "/reverse", 101, std::nullopt},
      {"SETUP", "rtsp://127.0.0.1/1", 200, "setup"},
      {"RECORD", "rtsp://127.0.0.1/1", 200, std::nullopt},
      // Without text/parameters there is nothing to read a name from.
      {"GET_PARAMETER", "rtsp://127.0.0.1/1", 451, std::nullopt},
      {"SET_PARAMETER", "rtsp://127.0.0.1/1", 200, std::nullopt},
      {"FLUSH", "rtsp://127.0.0.1/1", 200, std::nullopt},
      {"POST", "/feedback", 200, std::nullopt},
      {"POST", "/audioMode", 200, "audioMode"},
      {"PUT", "/setProperty?forwardEndTime", 200, "status setProperty forwardEndTime"},
      {"GET", "/setProperty", 404, std::nullopt},
      {"POST", "/info", 404, std::nullopt},
      {"BREW", "/coffee", 404, std::nullopt},
      // Only the connection that verified may end its session.
      {"TEARDOWN", "rtsp://127.0.0.1/1", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ControlSessionFixture f;
    f.session.clientReady(1);
    EXPECT_EQ(f.send(c.method, c.path, 1).statusCode, c.status);
    EXPECT_EQ(f.served, c.served ? std::vector<std::string>{*c.served} : std::vector<std::string>{});
  }
}

// A connection that does not hold the control slot may ask and pair-verify,
// no more; a PIN step of its own shows the user nothing.
TEST(AirPlayReceiverControlSession, ACandidateBesideTheHolderChangesNothing) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"POST", "/pair-pin-start"},
      {"POST", "/pair-setup-pin"},
      {"SETUP", "rtsp://127.0.0.1/1"},
      {"RECORD", "rtsp://127.0.0.1/1"},
      {"SET_PARAMETER", "rtsp://127.0.0.1/1"},
      {"PUT", "/setProperty"},
      {"TEARDOWN", "rtsp://127.0.0.1/1"},
  };
  ControlSessionFixture f;
  f.session.clientReady(1);
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(method + " " + path);
    auto reply = f.send(method, path, 2);
    EXPECT_EQ(reply.statusCode, method == "TEARDOWN" ? 400 : 470);
  }
  EXPECT_EQ(f.send("GET", "/info", 2).statusCode, 200);
  EXPECT_EQ(f.served, std::vector<std::string>{"info"});
  EXPECT_TRUE(f.shown.empty());
  EXPECT_TRUE(f.health.empty());
  EXPECT_EQ(f.awaitingPIN, 0);
  EXPECT_EQ(f.session.pairing().phase(), AirPlayPairingSession::Phase::idle());
}

TEST(AirPlayReceiverControlSession, APinPairingShowsThePinAndOutlivesTheSessionsEnd) {
  ControlSessionFixture f;
  f.session.clientReady(1);
  ASSERT_EQ(f.send("POST", "/pair-pin-start", 1).statusCode, 200);
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0].visiblePIN, "0427");
  EXPECT_EQ(f.awaitingPIN, 1);
  EXPECT_EQ(f.health, std::vector<AirPlayStreamHealth>{AirPlayStreamHealth::pairing()});
  EXPECT_TRUE(f.session.pinPairingInProgress());
  f.session.sessionEnded();
  EXPECT_TRUE(f.session.pinPairingInProgress());

  // A refused step is the user's to see, and ends the flow.
  AirPlayControlRequest noUser = pairingRequest("/pair-setup-pin", plistBody({{"method", "pin"}}));
  EXPECT_GE(f.send(noUser, 1).statusCode, 400);
  EXPECT_EQ(f.errors.size(), 1u);
  EXPECT_FALSE(f.session.pinPairingInProgress());

  ASSERT_EQ(f.send("POST", "/pair-pin-start", 1).statusCode, 200);
  f.session.resetPairing("test");
  EXPECT_FALSE(f.session.pinPairingInProgress());
}

// RECORD changes what the user sees only from the connection that verified.
TEST(AirPlayReceiverControlSession, RecordFromAnUnverifiedConnectionShowsNothing) {
  ControlSessionFixture f;
  PairingTestPhone phone;
  f.session.clientReady(1);
  EXPECT_EQ(f.send("RECORD", "rtsp://127.0.0.1/1", 1).statusCode, 200);
  EXPECT_TRUE(f.health.empty());
  ASSERT_TRUE(f.verify(phone, 1));
  f.health.clear();
  EXPECT_EQ(f.send("RECORD", "rtsp://127.0.0.1/1", 1).statusCode, 200);
  EXPECT_EQ(f.health, std::vector<AirPlayStreamHealth>{AirPlayStreamHealth::settingUp()});
}

// The pair-verify secret belongs to the connection that verified: it goes
// when another takes the control slot, and a guest's steps leave it alone.
TEST(AirPlayReceiverControlSession, TheVerifiedSecretStaysWithItsConnection) {
  ControlSessionFixture f;
  PairingTestPhone phone;
  f.session.clientReady(1);
  ASSERT_TRUE(f.verify(phone, 1));
  EXPECT_EQ(f.verified, std::vector<std::uint64_t>{1});
  EXPECT_EQ(f.session.verifiedSharedSecret(), phone.sharedSecret);
  EXPECT_TRUE(f.session.verifiedSessionLive());
  EXPECT_EQ(f.send("SETUP", "rtsp://127.0.0.1/1", 1).statusCode, 200);
  EXPECT_EQ(f.served.back(), "setup verified");

  // Only the verified connection from the media's host may tear down.
  f.mediaHost = NetworkHost::fromText("127.0.0.1");
  EXPECT_EQ(f.send("TEARDOWN", "rtsp://127.0.0.1/1", 1).statusCode, 200);
  f.mediaHost = NetworkHost::fromText("127.0.0.2");
  EXPECT_EQ(f.send("TEARDOWN", "rtsp://127.0.0.1/1", 1).statusCode, 400);

  // A candidate's failed pair-verify leaves the holder's secret as it was.
  PairingTestPhone stranger;
  auto step1 = f.send(stranger.verifyStep1Request(), 2);
  EXPECT_EQ(step1.statusCode, 470);
  EXPECT_EQ(f.session.verifiedSharedSecret(), phone.sharedSecret);
  EXPECT_TRUE(f.errors.empty());

  // A new connection in the slot is a guest next to the live session.
  f.session.clientReady(3);
  EXPECT_EQ(f.session.verifiedSharedSecret(), std::nullopt);
  f.mediaIsActive = true;
  EXPECT_TRUE(f.session.verifiedSessionLive());
  EXPECT_EQ(f.send("SET_PARAMETER", "rtsp://127.0.0.1/1", 3).statusCode, 470);
  EXPECT_EQ(f.send("SETUP", "rtsp://127.0.0.1/1", 3).statusCode, 200);
  EXPECT_EQ(f.served.back(), "setup");
  // Over the phone's live picture no PIN is shown, to a guest or anyone.
  f.mirrors = true;
  const auto shownBefore = f.shown.size();
  EXPECT_EQ(f.send("POST", "/pair-pin-start", 3).statusCode, 470);
  EXPECT_EQ(f.send("POST", "/pair-pin-start", 4).statusCode, 470);
  EXPECT_EQ(f.shown.size(), shownBefore);
  f.mirrors = false;

  // The phone verifying anew beside the slot's holder takes the session over,
  // under the receiver identity the phone paired with, whatever another
  // candidate sends between its steps.
  const Bytes identity = f.session.receiverPublicKey();
  phone.readVerifyStep1(f.send(phone.verifyStep1Request(), 4));
  EXPECT_EQ(f.send(stranger.verifyStep1Request(), 5).statusCode, 470);
  EXPECT_EQ(f.send(phone.verifyStep2Request(), 4).statusCode, 200);
  EXPECT_EQ(f.session.pairing().receiverPublicKey(), identity);
  EXPECT_EQ(f.session.receiverPublicKey(), identity);
  EXPECT_EQ(f.verified, (std::vector<std::uint64_t>{1, 4}));
  f.session.clientReady(4);
  EXPECT_EQ(f.session.verifiedSharedSecret(), phone.sharedSecret);

  f.session.sessionEnded();
  EXPECT_EQ(f.session.verifiedSharedSecret(), std::nullopt);
  EXPECT_FALSE(f.session.verifiedSessionLive());
}
