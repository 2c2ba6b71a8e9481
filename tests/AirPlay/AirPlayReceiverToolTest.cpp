#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "AirPlay/AirPlayPairingSession.h"
#include "support/AvahiService.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

std::string toolPath() { return velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool"; }

std::vector<std::string> healthOf(const json& events) {
  std::vector<std::string> health;
  for (const auto& event : events)
    if (event.value("event", "") == "health") health.push_back(event["health"]);
  return health;
}

}  // namespace

TEST(AirPlayReceiverTool, AnswersOverLoopbackAndEndsCleanlyOnSigterm) {
  ServiceProcess tool({toolPath()}, ServiceProcess::Options{});
  auto first = tool.readLine();
  ASSERT_TRUE(first);
  json hello = json::parse(*first);
  ASSERT_TRUE(hello.contains("controlPort")) << *first;
  std::string port = std::to_string(hello["controlPort"].get<int>());

  CommandResult r = runCommand({"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:" + port + "/info?x=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_NE(r.out.find("Content-Type: application/x-apple-binary-plist\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\nbplist00"), std::string::npos);

  velmora::test::signalProcess(tool.pid(), SIGTERM);
  std::vector<json> events;
  while (auto line = tool.readLine()) events.push_back(json::parse(*line));
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_TRUE(event.contains("event")) << event.dump();
  EXPECT_EQ(events.back(), (json{{"event", "stopped"}}));
  EXPECT_EQ(healthOf(events).back(), "idle");
  EXPECT_EQ(tool.waitForExit(), 0);
}

// A python3 phone starts the tool, reads its receiver information, pairs with
// the PIN the tool prints, verifies and leaves.
TEST(AirPlayReceiverTool, APhoneFetchesInfoPairsWithThePrintedPinAndLeaves) {
  CommandResult r = runCommand({python(), sourcePath("tests/peers/airplay_phone.py"), "tool", toolPath()}, {},
                               std::chrono::seconds(90));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json session = json::parse(r.out);
  ASSERT_FALSE(session.contains("error")) << r.out;
  EXPECT_EQ(session["info"]["status"], 200);
  EXPECT_EQ(session["info"]["keys"].size(), 13u);
  EXPECT_EQ(session["info"]["pk"].get<std::string>().size(), 64u);
  EXPECT_EQ(session["pinPairing"], json({200, 200}));
  EXPECT_EQ(session["verify"], json({200, 200}));
  EXPECT_EQ(session["exit"], 0);
  auto health = healthOf(session["events"]);
  EXPECT_EQ(health, (std::vector<std::string>{"advertising", "waitingForPhone", "pairing", "waitingForPhone", "idle"}))
      << r.out;
  bool pinShown = false, pinCleared = false;
  for (const auto& event : session["events"]) {
    if (event["event"] == "pin") pinShown = true;
    if (event["event"] == "pinCleared" && pinShown) pinCleared = true;
  }
  EXPECT_TRUE(pinShown && pinCleared);
}

// With "--bonjour" the tool publishes both services with its control port;
// the Avahi daemon runs confined to a namespace of its own.
TEST(AirPlayReceiverTool, PublishesBothServicesThroughAvahi) {
  AvahiService avahi;
  ASSERT_TRUE(avahi.ready()) << avahi.failure();
  ServiceProcess tool({toolPath(), "--bonjour"}, ServiceProcess::Options{});
  auto first = tool.readLine();
  ASSERT_TRUE(first);
  int port = json::parse(*first)["controlPort"];
  auto airPlay = avahi.waitForService("_airplay._tcp", "Velmora");
  ASSERT_TRUE(airPlay);
  EXPECT_EQ(airPlay->port, port);
  EXPECT_EQ(airPlay->txt["features"], "0x5A7FFFF7,0x41E");
  EXPECT_EQ(airPlay->txt["pk"].size(), 64u);
  bool raop = false;
  for (const auto& service : avahi.browse("_raop._tcp"))
    if (service.name.ends_with("@Velmora") && service.port == port) raop = true;
  EXPECT_TRUE(raop);
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  EXPECT_EQ(tool.waitForExit(), 0);
  EXPECT_TRUE(avahi.waitForServiceGone("_airplay._tcp", "Velmora"));
}

// ---- Hostile senders, each followed by a well-formed request that must
// still be answered (tests/peers/hostile_sender.py).

namespace {

json hostile(std::initializer_list<std::string> cases) {
  std::vector<std::string> command{python(), sourcePath("tests/peers/hostile_sender.py"), toolPath()};
  command.insert(command.end(), cases);
  CommandResult r = runCommand(command, {}, std::chrono::seconds(240));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json out = json::parse(r.out.empty() ? "{}" : r.out);
  for (const auto& name : cases) {
    EXPECT_FALSE(out[name].contains("error")) << name << ": " << out[name].dump();
    EXPECT_EQ(out[name]["servesAfterwards"], true) << name;
  }
  EXPECT_EQ(out["exit"], 0) << r.out;
  return out;
}

}  // namespace

TEST(AirPlayReceiverTool, RefusesHostileBodiesAndBoundsRepliesAndPairing) {
  json out = hostile({"bodies", "parameters", "pipelined", "pairing"});

  // Every route answers a hostile property list as it answers a body that is
  // none; the long but honest array is read, and quickly.
  ASSERT_EQ(out["bodies"].size(), 6u) << out["bodies"].dump();  // five routes and servesAfterwards
  for (const auto& [route, replies] : out["bodies"].items()) {
    if (route == "servesAfterwards") continue;
    for (const char* name : {"deepBinary", "sharedSubtrees", "cycle", "deepXml"})
      EXPECT_EQ(replies[name]["sameAsUnparseable"], true) << route << " " << name << ": " << replies[name].dump();
    EXPECT_EQ(replies["manyReferences"]["status"], replies["unparseable"]["status"]) << route;
  }
  EXPECT_EQ(out["parameters"]["status"], 200);
  EXPECT_EQ(out["parameters"]["body"], "volume: 0.000000\r\n");

  // Reading stopped while replies piled up, and nothing was lost.
  EXPECT_EQ(out["pipelined"]["stoppedReading"], true) << out["pipelined"].dump();
  EXPECT_EQ(out["pipelined"]["answered"], out["pipelined"]["sent"]);

  // A key sent in the clear earns no trust, and streams wait for pair-verify.
  EXPECT_EQ(out["pairing"]["pairSetup"], 200);
  EXPECT_EQ(out["pairing"]["receiverKeyBytes"], 32);
  EXPECT_EQ(out["pairing"]["verify"], json({470, nullptr}));
  EXPECT_EQ(out["pairing"]["streamSetup"]["status"], 470);
  EXPECT_EQ(out["pairing"]["streamSetup"]["body"],
            "AirPlay streams require a verified pairing on this control connection");
}

// Half a request holds its connection for ten seconds at most, however
// slowly it keeps trickling in, and another phone is served beside it.
TEST(AirPlayReceiverTool, AHalfRequestLosesTheSlotAfterTenSeconds) {
  json out = hostile({"half"});
  EXPECT_EQ(out["half"]["secondPhoneServedWhileHeld"], true);
  ASSERT_TRUE(out["half"]["closedAfterSeconds"].is_number()) << out.dump();
  EXPECT_GE(out["half"]["closedAfterSeconds"].get<double>(), 9.5);
  EXPECT_LE(out["half"]["closedAfterSeconds"].get<double>(), 14.0);
}

// A connection that says nothing, or says OPTIONS and then nothing, never
// keeps a phone waiting: the phone is served beside it at once, and while
// the phone stays the quiet one is closed at its ten-second deadline;
// alone, one that never verified a pairing is closed after thirty.
TEST(AirPlayReceiverTool, AQuietConnectionGivesWayToTheNextPhoneAndIsClosedInTheEnd) {
  json out = hostile({"idle"});
  const json& idle = out["idle"];
  for (const std::string name : {"silent", "options"}) {
    ASSERT_TRUE(idle[name + "ThenPhoneServedAfter"].is_number()) << name << ": " << idle.dump();
    EXPECT_LT(idle[name + "ThenPhoneServedAfter"].get<double>(), 1.5) << name;
    ASSERT_TRUE(idle[name + "ClosedAfterSeconds"].is_number()) << name << ": " << idle.dump();
    EXPECT_LE(idle[name + "ClosedAfterSeconds"].get<double>(), 11.0) << name;
    EXPECT_EQ(idle[name + "PhoneServedAfterwards"], true) << name;
  }
  ASSERT_TRUE(idle["loneClosedAfterSeconds"].is_number()) << idle.dump();
  EXPECT_GE(idle["loneClosedAfterSeconds"].get<double>(), 29.0);
}

// A stranger on another host that keeps the slot busy, and takes it again
// whenever it loses it, never keeps a phone from pairing with its PIN.
TEST(AirPlayReceiverTool, AStrangerHoldingTheSlotBusyNeverKeepsAPhoneFromPairing) {
  json out = hostile({"held"});
  EXPECT_EQ(out["held"]["pinPairing"], json({200, 200})) << out.dump();
  EXPECT_EQ(out["held"]["verify"], json({200, 200})) << out.dump();
}

// A stranger that asks for a PIN on connection after connection, leaving
// each PIN flow before it proves a PIN, gets a handful of PINs shown, not
// one per ask, and the phone on its own host then pairs at once.
TEST(AirPlayReceiverTool, PINsOnDemandAreLimitedPerHost) {
  json out = hostile({"pins"});
  const json& pins = out["pins"];
  ASSERT_TRUE(pins.contains("pinsShown")) << pins.dump();
  // The burst, and one more for each interval the asks took.
  using Pairing = velmora::AirPlayPairingSession;
  const double interval = std::chrono::duration<double>(Pairing::newPinInterval).count();
  const int bound = Pairing::newPinsPerHostBurst + 1 + static_cast<int>(pins["seconds"].get<double>() / interval);
  EXPECT_LE(pins["pinsShown"].get<int>(), bound) << pins.dump();
  EXPECT_LE(pins["answered"].get<int>(), bound) << pins.dump();
  EXPECT_EQ(pins["pinPairing"], json({200, 200})) << pins.dump();
  EXPECT_EQ(pins["verify"], json({200, 200})) << pins.dump();
}

// Strangers that connect, ask OPTIONS or /info and leave cost the receiver a few
// bytes of log each, none of the memory a stream warms, and change nothing
// the user sees.
TEST(AirPlayReceiverTool, StrangersWhoNeverPairCostNearlyNoLogAndNoStreamMemory) {
  json out = hostile({"strangers"});
  const json& strangers = out["strangers"];
  ASSERT_TRUE(strangers.contains("served")) << strangers.dump();
  EXPECT_EQ(strangers["served"], strangers["rounds"]);
  EXPECT_EQ(strangers["shownPairing"], 1) << strangers.dump();  // the phone's own
  EXPECT_LE(strangers["logBytesPerConnection"].get<double>(), 100.0) << strangers.dump();
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps freed memory resident
  EXPECT_LE(strangers["peakMemoryRiseKB"].get<long>(), 20 * 1024) << strangers.dump();
#endif
}

// A phone that closes and connects again at once is served on its first try.
TEST(AirPlayReceiverTool, APhoneThatReconnectsAtOnceIsServed) {
  json out = hostile({"reconnect"});
  EXPECT_EQ(out["reconnect"]["servedAtOnce"], out["reconnect"]["rounds"]) << out.dump();
}

// 950 KB of headers, then the body a byte at a time: answered once whole.
TEST(AirPlayReceiverTool, ABodyTrickledAfterLargeHeadersIsAnswered) {
  json out = hostile({"trickle"});
  EXPECT_GT(out["trickle"]["headBytes"].get<int>(), 900000) << out.dump();
  EXPECT_EQ(out["trickle"]["status"], 200) << out.dump();
  EXPECT_EQ(out["trickle"]["body"], "volume: 0.000000\r\n");
}
