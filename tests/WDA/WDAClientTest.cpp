/*
 * Drives WDAClient over loopback HTTP against Python child processes, checking both what it sends
 * and how it reads the answers. A test starts a Peer, builds a client on its URL, turns callbacks
 * into blocking results through run, then reads back the request the peer recorded. Records come
 * out in the order the peer wrote them, so an earlier one must be consumed before a later one can
 * be checked. The reply tests use a raw server whose headers, status and length are set by
 * arguments, and the last one drives the client's timers from a manual clock.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "Platform/Queues/ManualQueue.h"
#include "WDA/WDAClient.h"
#include "WDAStandIn.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Json = nlohmann::json;

namespace {

// Makes an asynchronous call look synchronous: start receives a completion that fills the local
// result, and waitUntil holds the test for up to 60 s until it does. Callers have to name T, since
// it cannot be deduced from a lambda passed as a std::function.
template <typename T>
WDAClient::Result<T> run(std::function<void(WDAClient::Completion<T>)> start) {
  std::optional<WDAClient::Result<T>> result;
  start([&](WDAClient::Result<T> r) { result = std::move(r); });
  EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
  // The failed expectation above does not end the function, so a made-up transport failure gives
  // the caller something to test instead of an empty optional.
  if (!result) return std::unexpected(WDAClient::Failure{WDAClient::Failure::Kind::transport, {}, "no answer"});
  return std::move(*result);
}

std::string errorOf(const WDAClient::Failure& f) { return f.localizedDescription(); }

// Expected pointer items are built as JSON values rather than text, so key order does not matter
// and 200 compares equal to 200.0.
Json move(int d, double x, double y) { return {{"type", "pointerMove"}, {"duration", d}, {"x", x}, {"y", y}}; }
const Json kDown = {{"type", "pointerDown"}, {"button", 0}};
const Json kUp = {{"type", "pointerUp"}, {"button", 0}};
Json pause(int d) { return {{"type", "pause"}, {"duration", d}}; }
// Wraps one finger's items as a touch pointer source; a pinch needs two of these with different
// ids in the same request.
Json finger(const char* id, Json items) {
  return {{"type", "pointer"}, {"id", id}, {"parameters", {{"pointerType", "touch"}}}, {"actions", items}};
}

}  // namespace

// Commands that act on the device need a session, while the status and source queries work without
// one.
TEST(WDAClientStandIn, WithoutASessionCommandsFailAndSendNothing) {
  Peer peer("wda_server.py");
  auto client = std::make_shared<WDAClient>(peer.url());
  auto tap = run<void>([&](auto done) { client->tap(1, 2, done); });
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().wda, WDAError::noSession());
  auto locked = run<bool>([&](auto done) { client->isLocked(done); });
  ASSERT_FALSE(locked);

  auto status = run<WDAStatus>([&](auto done) { client->status(done); });
  ASSERT_TRUE(status) << errorOf(status.error());
  EXPECT_TRUE(status->value.ready);
  EXPECT_EQ(status->value.message, "WebDriver ready");
  auto source = run<std::string>([&](auto done) { client->accessibilityTree(done); });
  ASSERT_TRUE(source);
  EXPECT_NE(source->find("AppiumAUT"), std::string::npos);
  // The first request the server saw is the status query: the tap never left.
  EXPECT_EQ(peer.request()["path"], "/status");
  EXPECT_EQ(peer.request()["path"], "/source");
}

// When a reply holds two ids, the outer one is used: value A with top-level B gives B. A missing
// or null top-level id falls back to the one inside value.
TEST(WDAClientStandIn, TheTopLevelSessionIdWins) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {{R"({"value":{"sessionId":"A"},"sessionId":"B"})", "B"},
               {R"({"value":{"sessionId":"A"}})", "A"},
               {R"({"value":{"sessionId":"A"},"sessionId":null})", "A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer peer("wda_server.py", {"--session-reply", c.reply});
    auto client = std::make_shared<WDAClient>(peer.url());
    auto id = run<std::string>([&](auto done) { client->createSession(done); });
    ASSERT_TRUE(id) << errorOf(id.error());
    EXPECT_EQ(*id, c.expected);
    // This record is the session creation; it has to be read here so that the next one is the
    // window size query.
    auto request = peer.request();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], Json::parse(R"({"capabilities":{"alwaysMatch":{}}})"));
    auto size = run<QSizeF>([&](auto done) { client->windowSize(done); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, QSizeF(390, 844));
    // The id handed to the caller must also be the one the client keeps for later paths, so the
    // first case asks for /session/B/window/size.
    EXPECT_EQ(peer.request()["path"], std::string("/session/") + c.expected + "/window/size");
  }
}

TEST(WDAClientStandIn, BodiesAsTheServerReadsThem) {
  Peer peer("wda_server.py");
  auto client = std::make_shared<WDAClient>(peer.url());
  ASSERT_TRUE(run<std::string>([&](auto done) { client->createSession(done); }));
  // Drops the record of the session creation; otherwise step 0 would be compared with it and each
  // later step with its predecessor's request.
  peer.request();
  struct Step {
    std::function<void(WDAClient::Completion<void>)> start;
    std::string path;
    Json body;
  };
  const std::string s = "/session/S1";
  // Typed text is expected as one array entry per visible character, not per code point: e with a
  // combining accent followed by a gives two entries, and the seven code points of a flag and a
  // joined family also give two. Empty text is still sent, as an empty array.
  std::vector<Step> steps = {
      {[&](auto d) { client->tap(100.5, 200, d); },
       s + "/actions",
       {{"actions", {finger("finger1", {move(0, 100.5, 200), kDown, pause(50), kUp})}}}},
      {[&](auto d) {
         // The drag's 280 ms include its two holds: 280 less 60 and 20 leaves 200, shared by two
         // moves at 100 each.
         client->drag({{10, 20}, {30, 40}, {50, 60}}, 280, d);
       },
       s + "/actions",
       {{"actions",
         {finger("finger1",
                 {move(0, 10, 20), kDown, pause(60), move(100, 30, 40), move(100, 50, 60), pause(20), kUp})}}}},
      {[&](auto d) {
         // Here 50 less the 80 of holds is negative, so the single move gets the floor of 1
         // instead.
         client->drag({{1, 1}, {2, 2}}, 50, d);
       },
       s + "/actions",  // the budget floors at 1
       {{"actions", {finger("finger1", {move(0, 1, 1), kDown, pause(60), move(1, 2, 2), pause(20), kUp})}}}},
      {[&](auto d) { client->swipe(1, 2, 3, 4, 300, d); },
       s + "/actions",
       {{"actions", {finger("finger1", {move(0, 1, 2), kDown, move(300, 3, 4), kUp})}}}},
      {[&](auto d) {
         client->pinch({1, 1}, {0, 0}, {5, 5}, {9, 9}, 400, d);
       },
       s + "/actions",
       {{"actions",
         {finger("finger1", {move(0, 1, 1), kDown, move(400, 0, 0), kUp}),
          finger("finger2", {move(0, 5, 5), kDown, move(400, 9, 9), kUp})}}}},
      {[&](auto d) { client->typeText("e\u0301a", d); }, s + "/wda/keys", {{"value", {"e\u0301", "a"}}}},
      {[&](auto d) { client->typeText("\U0001F1EB\U0001F1F7\U0001F468\u200D\U0001F469\u200D\U0001F467", d); },
       s + "/wda/keys",
       {{"value", {"\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469\u200D\U0001F467"}}}},
      {[&](auto d) { client->typeText("", d); }, s + "/wda/keys", {{"value", Json::array()}}},
      {[&](auto d) { client->typeKeyWithModifiers("a", 18, d); },
       s + "/wda/keys",
       {{"keys", {{{"key", "a"}, {"modifierFlags", 18}}}}}},
      {[&](auto d) { client->pressButton("volumeUp", d); }, s + "/wda/pressButton", {{"name", "volumeUp"}}},
      {[&](auto d) { client->configureMJPEG(60, 80, 50, d); },
       s + "/appium/settings",
       {{"settings",
         {{"mjpegServerFramerate", 60}, {"mjpegServerScreenshotQuality", 80}, {"mjpegScalingFactor", 50}}}}},
      {[&](auto d) { client->configureH264(75, d); },
       s + "/appium/settings",
       {{"settings", {{"h264ResolutionScale", 75}}}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = run<void>(steps[i].start);
    ASSERT_TRUE(r) << errorOf(r.error());
    // Exactly one record is read per step, so a step that sent two requests would make the
    // following step fail.
    auto request = peer.request();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], steps[i].path);
    EXPECT_EQ(request["body"], steps[i].body);
  }
  // One point or none: nothing is sent, and that is a success.
  ASSERT_TRUE(run<void>([&](auto d) { client->drag({{1, 1}}, 100, d); }));
  // A coordinate that is no number fails before anything is sent.
  auto nan = run<void>([&](auto d) { client->tap(std::nan(""), 1, d); });
  // JSON has no spelling for NaN, so the failure is expected to be of the serialization kind, not
  // a transport one.
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().kind, WDAClient::Failure::Kind::serialization);
  // One wait covers both calls above: a request from the single-point drag or from the NaN tap
  // would show up as a record within these 300 ms.
  EXPECT_TRUE(peer.request(std::chrono::milliseconds(300)).is_null());
}

// A session id is placed in the path as a single percent-encoded segment, whatever characters it
// holds.
TEST(WDAClientStandIn, ASessionIdCannotReRouteARequest) {
  Peer peer("wda_server.py");
  auto client = std::make_shared<WDAClient>(peer.url());
  // An id that is a dot segment is no usable session: nothing is sent.
  client->injectSessionID("..");
  auto dots = run<void>([&](auto d) { client->tap(1, 1, d); });
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().wda, WDAError::noSession());
  // These ids hold a slash, question mark, space, hash and percent sign, which would change the
  // path's meaning if they were copied in raw.
  for (std::string id : {"../status?x=/", "a b#c", "%2F.x"}) {
    SCOPED_TRACE(id);
    client->injectSessionID(id);
    // The result is left unread on purpose: only the path that reached the server matters here.
    run<void>([&](auto d) { client->tap(1, 1, d); });
    std::string path = peer.request()["path"];
    ASSERT_EQ(path.rfind("/session/", 0), 0u) << path;
    // Cuts off the 9 characters of "/session/" and the 8 of "/actions". A path of 26 characters
    // therefore leaves a segment of 9.
    std::string segment = path.substr(9, path.size() - 9 - 8);
    EXPECT_EQ(path.substr(path.size() - 8), "/actions");
    // Decoding once must give back the exact id. For "%2F.x" this means the percent sign itself
    // was encoded, as the segment would otherwise decode to "/.x".
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(segment)).toStdString(), id);
    EXPECT_EQ(segment.find_first_of("/?#"), std::string::npos) << segment;
  }
}

TEST(WDAClientReplies, LengthsStatusesAndBodies) {
  const std::string ok = R"({"value":{"ready":true}})";
  // 16777216 is 16 * 1024 * 1024, the limit in force when the client is built without naming one.
  const std::string tooLarge = "Connection failed: response exceeded 16777216 bytes.";
  // A declared length must be plain decimal digits once surrounding white space is trimmed.
  // Letters, a sign, an empty value or 2^64, which overflows 64 bits, are all reported as too
  // large. With no declared length the limit applies to the bytes that arrive, and the limit
  // itself is still accepted: 16777216 passes and 16777217 fails.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "ok" or the error text's start
  } cases[] = {
      {{"--content-length", " 1024 ", "--size", "1024"}, "ok"},
      {{"--content-length", "12a"}, tooLarge},
      {{"--content-length", ""}, tooLarge},
      {{"--content-length", "\r\n 24"}, "ok"},  // a folded line: the break is trimmed
      {{"--content-length", "-1"}, tooLarge},
      {{"--content-length", "+5"}, tooLarge},
      {{"--content-length", "18446744073709551616"}, tooLarge},
      {{"--content-length", "none"}, "ok"},
      {{"--size", "16777216"}, "ok"},
      {{"--size", "16777217"}, tooLarge},
      {{"--content-length", "none", "--size", "16777216"}, "ok"},
      {{"--content-length", "none", "--size", "16777217"}, tooLarge},
      {{"--status", "404", "--body", R"({"value":{"error":"unknown command"}})"}, "Connection failed: HTTP 404"},
      {{"--status", "302", "--body", ""}, "Connection failed: HTTP 302"},
      {{"--status", "500", "--size", "16777217"}, tooLarge},  // the body is read before the status counts
      {{"--content-length", "100", "--truncate", "10"}, "transport"},
  };
  for (const auto& c : cases) {
    // Brackets keep blanks and empty values visible in a failure message, as in
    // [--content-length][ 1024 ].
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Peer peer("raw_http_server.py", c.args);
    auto client = std::make_shared<WDAClient>(peer.url());
    auto status = run<WDAStatus>([&](auto done) { client->status(done); });
    if (c.expected == "ok") {
      EXPECT_TRUE(status) << errorOf(status.error());
    } else if (c.expected == "transport") {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind, WDAClient::Failure::Kind::transport);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(errorOf(status.error()), c.expected);
    }
  }
  // A command acknowledged with an empty body fails to decode, 2xx or not.
  Peer empty("raw_http_server.py", {"--body", ""});
  auto client = std::make_shared<WDAClient>(empty.url());
  // Supplies a session without a creation exchange, which this server could not answer; without it
  // the tap would fail before being sent.
  client->injectSessionID("S");
  auto tap = run<void>([&](auto d) { client->tap(1, 2, d); });
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error().kind, WDAClient::Failure::Kind::decoding);
}

// Steps a manual clock second by second through an answer that keeps sending but never completes.
TEST(WDAClientReplies, AReplyThatNeverEndsHitsTheDeadline) {
  Peer peer("raw_http_server.py", {"--content-length", "none", "--trickle"});
  auto time = std::make_shared<ManualTimeSource>();
  auto client = std::make_shared<WDAClient>(peer.url(), WDAClient::SessionConfiguration{},
                                            WDAClient::defaultMaximumResponseBytes, nullptr, time);
  std::optional<WDAClient::Result<WDAStatus>> result;
  // The call is made directly, not through run, because the test has to move the clock while the
  // exchange is still open.
  client->status([&](auto r) { result = std::move(r); });
  // A blank arrives in every simulated second, so the silence deadline never
  // fires; the whole-exchange one does, at 30 s.
  waitUntil([] { return false; }, std::chrono::milliseconds(300));
  // Runs 29 times, up to simulated second 29. The 80 ms of real time after each step let a blank
  // arrive and restart the silence timer before the clock moves again.
  for (int second = 1; second < 30; ++second) {
    time->advance(std::chrono::seconds(1));
    waitUntil([] { return false; }, std::chrono::milliseconds(80));
  }
  EXPECT_FALSE(result);
  // This is second 30, the first moment at which the whole exchange may be given up.
  time->advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, WDAClient::Failure::Kind::transport);
}
