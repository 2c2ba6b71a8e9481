#include <gtest/gtest.h>

#include <algorithm>

#include <QTcpServer>

#include "WDA/ClassicAutoUnlock.h"
#include "WDA/InputTranslator.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "WDAStandIn.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* kUnlock = "com.tamsel.Velmora.Unlock";
const char* kTranslator = "com.velmora.InputTranslator";

std::uint16_t closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// A phone whose lock answers are `locked`, with an input socket that is
// connected unless `connectSocket` is false.
struct Phone {
  Peer peer;
  std::shared_ptr<WDAClient> client;
  std::shared_ptr<WDAInputSocket> socket;
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();

  explicit Phone(const std::string& locked, bool connectSocket = true, std::vector<std::string> extra = {})
      : peer("wda_server.py", withLocked(locked, std::move(extra))), client(std::make_shared<WDAClient>(peer.url())) {
    client->injectSessionID("S1");
    socket = std::make_shared<WDAInputSocket>("127.0.0.1", connectSocket ? peer.inputPort : closedPort());
    if (connectSocket) {
      socket->connect();
      EXPECT_TRUE(waitUntil([&] { return socket->isConnected(); }));
    }
  }
  ~Phone() { socket->disconnect(); }
  static std::vector<std::string> withLocked(const std::string& locked, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--input", "--locked", locked});
    return extra;
  }

  // Runs the sequence to its end on the manual clock: time moves only while
  // a wait is pending.
  void finish(const bool& done) {
    while (!done) {
      ASSERT_TRUE(waitUntil([&] { return done || time->pendingTimerCount() > 0; })) << "the sequence stalled";
      if (!done) time->advance(500ms);
    }
  }
  // The HTTP requests the stand-in saw, in order, as "METHOD path"; the
  // socket lines (which may overtake them) go to `socketLines`.
  std::vector<std::string> socketLines;
  std::vector<std::string> requests() {
    std::vector<std::string> seen;
    for (Json r = peer.request(500ms); !r.is_null(); r = peer.request(500ms)) {
      if (r["method"] == "SOCKET") socketLines.push_back(r["body"].dump());
      else seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return seen;
  }
};

TunnelPortCheck ownPort(bool own) {
  return [own](std::uint16_t) { return own; };
}

}  // namespace

TEST(ClassicAutoUnlockStandIn, PerformAutoUnlockOutcomes) {
  const std::string locked = "GET /session/S1/wda/locked", home = "POST /session/S1/wda/pressButton";
  const std::string typed = R"({"type":"keys","value":["4","8","1","5"]})";
  struct Case {
    const char* answers;
    bool ownTunnel;
    std::vector<std::string> requests;  // HTTP; "typed" stands for the passcode on the socket
    std::vector<std::string> tail;  // the log lines after the first query's
  } cases[] = {
      {"false", true, {locked}, {"[AutoUnlock] device already unlocked — skipping"}},
      {"true,false",
       true,
       {locked, home, home, typed, locked},
       {"[AutoUnlock] device IS locked — pressing home to wake screen",
        "[AutoUnlock] home pressed (1st), waiting 1s...", "[AutoUnlock] home pressed (2nd), waiting 500ms...",
        "[AutoUnlock] sending passcode digits via sendKeys...", "[AutoUnlock] passcode sent, waiting 1s for unlock...",
        "[AutoUnlock] re-checking lock state...", "[AutoUnlock] SUCCESS — device unlocked"}},
      {"true",
       true,
       {locked, home, home, typed, locked},
       {"[AutoUnlock] device IS locked — pressing home to wake screen",
        "[AutoUnlock] home pressed (1st), waiting 1s...", "[AutoUnlock] home pressed (2nd), waiting 500ms...",
        "[AutoUnlock] sending passcode digits via sendKeys...", "[AutoUnlock] passcode sent, waiting 1s for unlock...",
        "[AutoUnlock] re-checking lock state...", "[AutoUnlock] STILL LOCKED — wrong passcode? Not retrying."}},
      // A failing second query ends with the error line alone.
      {"true,fail", true, {locked, home, home, typed, locked}, {}},
      // A port that is not Velmora's tunnel never sees the passcode.
      {"true",
       false,
       {locked, home, home},
       {"[AutoUnlock] device IS locked — pressing home to wake screen",
        "[AutoUnlock] home pressed (1st), waiting 1s...", "[AutoUnlock] home pressed (2nd), waiting 500ms...",
        "[AutoUnlock] sending passcode digits via sendKeys...",
        "[AutoUnlock] input port " + std::string("PORT") + " is not Velmora's tunnel — passcode not sent"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.answers) + (c.ownTunnel ? " own" : " foreign"));
    Phone phone(c.answers);
    LogCapture logs;
    bool done = false;
    ClassicAutoUnlock::performAutoUnlock(phone.client, phone.socket, "4815", ownPort(c.ownTunnel), phone.time,
                                         [&] { done = true; });
    phone.finish(done);
    std::vector<std::string> http;
    std::copy_if(c.requests.begin(), c.requests.end(), std::back_inserter(http),
                 [&](const std::string& r) { return r != typed; });
    EXPECT_EQ(phone.requests(), http);
    EXPECT_EQ(phone.socketLines, std::vector<std::string>(http.size() == c.requests.size() ? 0 : 1, typed));
    auto lines = logs.messages(kUnlock);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[AutoUnlock] performAutoUnlock called, passcode length=4, socketConnected=true");
    EXPECT_EQ(lines[1], "[AutoUnlock] calling GET /wda/locked...");
    if (std::string(c.answers) == "true,fail") {
      EXPECT_TRUE(lines.back().starts_with("[AutoUnlock] ERROR: ")) << lines.back();
      EXPECT_EQ(
          std::count_if(lines.begin(), lines.end(),
                        [](const std::string& l) { return l.find("SUCCESS") != l.npos || l.find("STILL") != l.npos; }),
          0);
      continue;
    }
    EXPECT_EQ(lines[2], std::string("[AutoUnlock] isLocked returned: ") +
                            (std::string(c.answers).starts_with("true") ? "true" : "false"));
    for (auto& expected : c.tail)
      if (auto at = expected.find("PORT"); at != std::string::npos)
        expected.replace(at, 4, std::to_string(phone.peer.inputPort));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), c.tail);
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("4815"), std::string::npos) << line;
  }
}

// A request lost on the way to the phone (its connection closed with no
// reply) does not end the unlock: the client asks the lock query once more,
// and a wake-up press the server never took is sent again.
TEST(ClassicAutoUnlockStandIn, ALostQueryIsAskedAgainAndAnUntakenPressSentAgain) {
  const std::string locked = "GET /session/S1/wda/locked", home = "POST /session/S1/wda/pressButton";
  Phone phone("drop,true,false", true, {"--drop-presses", "1"});
  LogCapture logs;
  bool done = false;
  ClassicAutoUnlock::performAutoUnlock(phone.client, phone.socket, "4815", ownPort(true), phone.time,
                                       [&] { done = true; });
  phone.finish(done);
  // The dropped query is seen; the dropped press is not (the server never took it).
  EXPECT_EQ(phone.requests(), (std::vector<std::string>{locked, locked, home, home, locked}));
  const auto lines = logs.messages(kUnlock);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[AutoUnlock] SUCCESS — device unlocked");
  auto count = [](const std::vector<std::string>& in, const std::string& start) {
    return std::count_if(in.begin(), in.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_EQ(count(lines, "[AutoUnlock] home press not taken, sending it again: "), 1);
  EXPECT_EQ(count(logs.messages(), "[WDAClient] GET /session/S1/wda/locked failed: "), 1);
}

// One unlock at a time: a request made while one runs waits for its end and
// then starts only if the phone is still locked; a third is refused.
TEST(ClassicAutoUnlockStandIn, OneUnlockAtATimePerConnection) {
  const std::string typed = R"({"type":"keys","value":["4","8","1","5"]})";
  const std::string home = R"({"name":"home","type":"button"})";
  struct Case {
    const char* answers;
    std::vector<std::string> socketLines;
    const char* lastLine;
    bool queuedRan;
  } cases[] = {
      // The first unlocks the phone: the queued request has nothing to do.
      {"true,false", {home, typed}, "[AutoUnlock] the phone was unlocked meanwhile — queued request dropped", false},
      // The first leaves it locked: the queued one runs after it, not beside it.
      {"true,true,true,false", {home, typed, typed}, "[AutoUnlock] SUCCESS — device unlocked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    Phone phone(c.answers);
    LogCapture logs;
    AutoUnlockEnvironment environment{[] { return true; }, [](auto done) { done(std::optional<std::string>("4815")); },
                                      ownPort(true), phone.time};
    InputTranslator translator(phone.client, CoordinateMapper{{390, 844}, {390, 844}}, phone.socket, nullptr, 8,
                               environment);
    bool first = false, second = false, third = false;
    ClassicAutoUnlock::performAutoUnlock(phone.client, phone.socket, "4815", ownPort(true), phone.time,
                                         [&] { first = true; });
    ClassicAutoUnlock::performAutoUnlock(phone.client, phone.socket, "4815", ownPort(true), phone.time,
                                         [&] { second = true; });
    EXPECT_FALSE(second) << "a request made while one runs is kept";
    // The translator's Home press goes out; with one request kept, its unlock is refused at once.
    translator.handleCommand("home", [&] { third = true; });
    EXPECT_TRUE(third);
    phone.finish(first);
    phone.finish(second);
    phone.requests();
    EXPECT_EQ(phone.socketLines, c.socketLines);
    EXPECT_TRUE(logs.contains("[AutoUnlock] an unlock is already running — request queued"));
    EXPECT_TRUE(logs.contains("[AutoUnlock] an unlock is already running and another is queued — request dropped"));
    const auto lines = logs.messages(kUnlock);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    // A queued sequence begins only after the first has ended.
    const auto begun = std::count(lines.begin(), lines.end(),
                                  "[AutoUnlock] performAutoUnlock called, passcode length=4, socketConnected=true");
    EXPECT_EQ(begun, c.queuedRan ? 2 : 1);
    if (c.queuedRan) {
      const auto stillLocked =
          std::find(lines.begin(), lines.end(), "[AutoUnlock] STILL LOCKED — wrong passcode? Not retrying.");
      ASSERT_NE(stillLocked, lines.end());
      EXPECT_NE(std::find(stillLocked, lines.end(),
                          "[AutoUnlock] performAutoUnlock called, passcode length=4, socketConnected=true"),
                lines.end());
    }
    EXPECT_FALSE(phone.client->unlockGate().isBusy());

    // Once both have ended, the gate lets the next one straight in.
    bool again = false;
    ClassicAutoUnlock::performAutoUnlock(phone.client, phone.socket, "4815", ownPort(true), phone.time,
                                         [&] { again = true; });
    EXPECT_TRUE(phone.client->unlockGate().isBusy());
    phone.finish(again);
    EXPECT_FALSE(phone.client->unlockGate().isBusy());
  }
}

TEST(ClassicAutoUnlockStandIn, TranslatorHomeRunsItsOwnSequence) {
  {
    // Switched off: Home is pressed and the guard stops the rest.
    Phone phone("true");
    LogCapture logs;
    InputTranslator translator(
        phone.client, CoordinateMapper{{390, 844}, {390, 844}}, nullptr, nullptr, 8,
        AutoUnlockEnvironment{[] { return false; }, [](auto done) { done(std::optional<std::string>("1")); },
                              ownPort(true), phone.time});
    bool done = false;
    translator.handleCommand("home", [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(logs.messages(kTranslator),
              (std::vector<std::string>{"[AutoUnlock] home command detected — checking auto-unlock",
                                        "[AutoUnlock] guard check: enabled=false hasPasscode=true hasSocket=false "
                                        "socketConnected=false",
                                        "[AutoUnlock] guard failed — aborting"}));
    EXPECT_EQ(phone.requests(), std::vector<std::string>{"POST /session/S1/wda/pressButton"});
  }
  {
    // On, with a socket that exists but is not connected: the sequence runs,
    // the passcode is lost and the phone stays locked.
    Phone phone("true", false);
    LogCapture logs;
    InputTranslator translator(
        phone.client, CoordinateMapper{{390, 844}, {390, 844}}, phone.socket, nullptr, 8,
        AutoUnlockEnvironment{[] { return true; }, [](auto done) { done(std::optional<std::string>("0000")); },
                              ownPort(true), phone.time});
    bool done = false;
    translator.handleCommand("home", [&] { done = true; });
    phone.finish(done);
    EXPECT_EQ(
        logs.messages(kTranslator),
        (std::vector<std::string>{
            "[AutoUnlock] home command detected — checking auto-unlock",
            "[AutoUnlock] guard check: enabled=true hasPasscode=true hasSocket=true socketConnected=false",
            "[AutoUnlock] waiting 1s for lock screen to settle...", "[AutoUnlock] calling isLocked()...",
            "[AutoUnlock] isLocked returned: true", "[AutoUnlock] device IS locked — pressing home for passcode UI",
            "[AutoUnlock] home pressed, waiting 500ms...", "[AutoUnlock] sending passcode digits...",
            "[AutoUnlock] passcode sent, waiting 1s...", "[AutoUnlock] STILL LOCKED — not retrying"}));
    const std::string home = "POST /session/S1/wda/pressButton", locked = "GET /session/S1/wda/locked";
    // The home command and the first lock check go out on their own, one
    // second apart on the phone's clock, which this test runs at once: either
    // may reach the phone first. The unlock's home press and check follow.
    auto requests = phone.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::sort(requests.begin(), requests.begin() + 2);
    EXPECT_EQ(requests, (std::vector<std::string>{locked, home, home, locked}));
  }
}

// The passcode is read without waiting: a keyring that takes its time
// holds no one, and the sequence goes on (here: ends) once it answers.
TEST(ClassicAutoUnlockStandIn, WaitsForThePasscodeWithoutHoldingItsCaller) {
  std::function<void(std::optional<std::string>)> answer;
  AutoUnlockEnvironment environment{[] { return true; }, [&](auto done) { answer = std::move(done); }, ownPort(true),
                                    nullptr};
  bool done = false;
  ClassicAutoUnlock::afterHomeCommand(nullptr, nullptr, environment, [&] { done = true; });
  ASSERT_TRUE(answer) << "the passcode was not asked for";
  EXPECT_FALSE(done);
  answer(std::nullopt);
  EXPECT_TRUE(done);
}
