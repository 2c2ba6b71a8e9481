/*
 * Runs the AirPlay screen stream manager through a harness and checks what it publishes. A
 * scripted phone sends real control requests over loopback, fake publishers record what would be
 * announced over Bonjour, and a hand-driven clock fires the timers. Work passes through a session
 * queue and the main queue before it shows in the manager's state, so a test settles the harness,
 * or drains the main queue, before it reads. The phone's script is a JSON array of actions, and
 * its replies come back as JSON in the same order. Most publication tests also have to report the
 * end of the fake's two services by hand, because a republication waits for both.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AirPlay/AirPlayStreamHealth.h"
#include "AirPlay/ReceiverSessionHarness.h"
#include "Platform/Core/PopulatedMemory.h"

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Health = AirPlayStreamHealth;
using Harness = ReceiverSessionHarness;


using Probe = AirPlayScreenStreamManagerTestProbe;

namespace {

// Joins the three parts with single spaces, giving for example "RTSP/1.0 200 OK". The reply must
// hold all three keys with these types: a const json has no fallback for a missing key, and get
// throws on a wrong type.
std::string statusLine(const json& reply) {
  return reply["protocol"].get<std::string>() + " " + std::to_string(reply["status"].get<int>()) + " " +
         reply["reason"].get<std::string>();
}

// Gives the body's text, or an empty string when the body has none. A binary reply such as the
// /info plist therefore also reads as empty, and the routing table relies on that.
std::string text(const json& reply) { return reply["body"].value("text", std::string()); }

// The extra object carries what differs from a plain request: here the tests use headers, body,
// protocol and cseq.
json request(std::string method, std::string path, json extra = json::object()) {
  return Harness::request(std::move(method), std::move(path), std::move(extra));
}

json act(const std::string& name, json value = json::object()) { return Harness::action(name, std::move(value)); }

// The PIN passed in is the right one even for a failing pairing; the wrongPin flag is what makes
// the phone's proof be refused, with status 470 instead of 200.
json pinPairing(const std::string& pin, bool wrongPin = false) {
  json value = json::object();
  value["pin"] = pin;
  value["wrongPin"] = wrongPin;
  return act("pin-pairing", value);
}

// Holds the phone's script, and with it its connection, until the test writes the file. That lets
// a test look at the state while the phone is still connected.
json waitFile(const std::filesystem::path& path) {
  json value = json::object();
  value["path"] = path.string();
  return act("wait-file", value);
}

// Every value a published property took, in order.
template <typename Read>
struct Recorder {
  // The callback captures this, so a recorder has to stay at one address; its QObject member
  // already rules out copying and moving. The manager is held by reference and must outlive the
  // recorder.
  template <typename Field>
  Recorder(AirPlayScreenStreamManager& m, Field field, Read read) {
    // Values are added by change callbacks alone, so the value the property had at construction is
    // not in the list.
    test::onStateValue(&m, field, &context, [this, &m, read] { values.push_back(read(m)); });
  }
  QObject context;
  std::vector<decltype(std::declval<Read>()(std::declval<AirPlayScreenStreamManager&>()))> values;
};

// Wraps the reader in std::function so that the recorder's type can be written out, and returns it
// by pointer so that its address stays fixed.
auto healthRecorder(AirPlayScreenStreamManager& m) {
  return std::make_unique<Recorder<std::function<std::string(AirPlayScreenStreamManager&)>>>(
      m, &AirPlayReceiverState::streamHealth,
      [](AirPlayScreenStreamManager& x) { return x.state().streamHealth.diagnosticDescription(); });
}

}  // namespace

// The status text hides the details, while the diagnostic text and equality keep them: an idle
// stream at 60 and one at 61 differ although the text carries no number. The frame age is rounded
// to one decimal, so 3.456 becomes 3.5.
TEST(AirPlayStreamHealth, TextsAndEquality) {
  EXPECT_EQ(Health::videoIdle(60).statusText(), "AirPlay: Idle");
  EXPECT_EQ(Health::stale(3.456).diagnosticDescription(), "stale(lastFrameAge=3.5)");
  EXPECT_EQ(Health::failed("timeout").diagnosticDescription(), "failed(reason=timeout)");
  EXPECT_EQ(Health::disconnected("x").statusText(), "AirPlay: Disconnected");
  EXPECT_EQ(Health::videoIdle(60), Health::videoIdle(60));
  EXPECT_NE(Health::videoIdle(60), Health::videoIdle(61));
  EXPECT_NE(Health::failed("a"), Health::failed("b"));
}

// Covers the state set by construction alone, before any start. The settle comes before the checks
// for a port, publishers and timers so that work wrongly queued by the constructor would have run
// and be seen.
TEST(AirPlayScreenStreamManager, NewManagerAdvertisesTheStoredQualityAndStartsNothing) {
  struct Case {
    std::optional<PlistValue> stored;
    QSizeF size;
    std::string quality;
  };
  // No stored value, an unknown word and a value of the wrong type all end as "high" with 2560 by
  // 1440; of these cases, just "balanced" gives the smaller 1920 by 1080.
  for (const auto& c : std::vector<Case>{{std::nullopt, {2560, 1440}, "high"},
                                         {PlistValue("balanced"), {1920, 1080}, "balanced"},
                                         {PlistValue("ultra"), {2560, 1440}, "high"},
                                         {PlistValue(7), {2560, 1440}, "high"}}) {
    Harness h(withQuality(c.stored));
    auto& m = *h.manager;
    EXPECT_EQ(m.state().statusMessage, "AirPlay idle");
    EXPECT_EQ(m.state().streamHealth, Health::idle());
    EXPECT_EQ(m.state().advertisedMaximumFPS, 60);
    EXPECT_EQ(m.state().advertisedDisplaySize, c.size);
    EXPECT_EQ(m.state().advertisedAirPlayQuality, c.quality);
    EXPECT_FALSE(m.state().h264DumpPath);
    h.settle();
    EXPECT_FALSE(m.state().controlPort);
    EXPECT_TRUE(h.publishers.empty());
    EXPECT_EQ(h.clock->pendingTimerCount(), 0u);
  }
}

// The path comes from the environment and is read here before any settle, so it has to be set in
// the constructor. No picture is sent, hence a byte count of zero while the path outlives the
// stop.
TEST(AirPlayScreenStreamManager, DumpPathShowsFromConstructionAndSurvivesStop) {
  TempDir dir;
  auto path = dir / "mirror.h264";
  Harness::Setup setup;
  setup.environment = {{"VELMORA_AIRPLAY_H264_DUMP", "1"}, {"VELMORA_AIRPLAY_H264_DUMP_PATH", path.string()}};
  Harness h(setup);
  ASSERT_EQ(h.manager->state().h264DumpPath, path.string());
  h.startAndWaitForListener();
  h.manager->stop();
  h.settle();
  EXPECT_EQ(h.manager->state().h264DumpPath, path.string());
  EXPECT_EQ(h.manager->state().h264DumpBytes, 0);
}

// Sends the whole table as one script on one connection, then checks reply by reply. Rows share
// state, so their order matters: the volume one row sets is what a later row reads back.
TEST(AirPlayScreenStreamManager, RoutesEveryRequestAsTheTableSays) {
  Harness h;
  h.startAndWaitForListener();
  // The port is known only once the listener is up, so it is read after the wait. The table needs
  // it for a request whose target is a full rtsp address.
  auto port = std::to_string(*h.manager->state().controlPort);
  // Later requests and the end of the session overwrite these properties, so each value is
  // recorded as it passes instead of being read at the end.
  std::vector<std::string> mediaStatus, health;
  // Declared after the vectors, so it is destroyed before them.
  QObject context;
  test::onStateValue(h.manager.get(), &AirPlayReceiverState::mediaPlaybackStatus, &context,
                     [&] { mediaStatus.push_back(h.manager->state().mediaPlaybackStatus); });
  test::onStateValue(h.manager.get(), &AirPlayReceiverState::streamHealth, &context,
                     [&] { health.push_back(h.manager->state().streamHealth.diagnosticDescription()); });
  struct Route {
    json action;
    std::string status;
    // Left out, the body is not looked at. An empty string is still a check: the reply must carry
    // no text.
    std::optional<std::string> body = std::nullopt;  // checked when given
    std::map<std::string, std::string> headers = {};
  };
  std::string unsupported = "Unsupported AirPlay control request ";
  // Method and path are matched by case, so "get" and "/Info" are refused, while the content type
  // matches in any case and with a charset added. The volume starts at 0, and setting -20.5 makes
  // the later query answer -20.500000. Names split by a bare line feed get an empty answer, unlike
  // those split by CRLF. Bytes that are not UTF-8 are refused for text/parameters but accepted as
  // octet-stream. Add new rows before the last two, because the check for a missing CSeq finds its
  // row by counting from the end.
  const std::vector<Route> routes = {
      {request("OPTIONS", "*"),
       "RTSP/1.0 200 OK",
       "",
       {{"Public",
         "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER, GET, POST"}}},
      {request("OPTIONS", "/anything"), "RTSP/1.0 200 OK"},
      {request("ANNOUNCE", "rtsp://127.0.0.1/x"),
       "RTSP/1.0 404 Not Found",
       unsupported + "ANNOUNCE /x",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {request("PAUSE", "*"), "RTSP/1.0 404 Not Found", unsupported + "PAUSE *"},
      {request("GET", "/info?txtAirPlay=1"),
       "RTSP/1.0 200 OK",
       "",
       {{"Content-Type", "application/x-apple-binary-plist"}}},
      {request("GET", "rtsp://127.0.0.1:" + port + "/info"), "RTSP/1.0 200 OK"},
      {request("GET", "/Info"), "RTSP/1.0 404 Not Found", unsupported + "GET /Info"},
      {request("get", "/info"), "RTSP/1.0 404 Not Found", unsupported + "get /info"},
      {request("POST", "/info"), "RTSP/1.0 404 Not Found", unsupported + "POST /info"},
      {request("GET", "/pair-setup"), "RTSP/1.0 404 Not Found", unsupported + "GET /pair-setup"},
      {request("PUT", "/feedback?x=1"), "RTSP/1.0 404 Not Found", unsupported + "PUT /feedback"},
      {request("POST", "/reverse", {{"protocol", "HTTP/1.1"}}),
       "HTTP/1.1 101 Switching Protocols",
       "",
       {{"Connection", "Upgrade"}, {"Upgrade", "PTTH/1.0"}, {"Server", "AirPlay/220.68"}}},
      {request("POST", "/reverse", {{"protocol", "HTTP/1.1"}, {"headers", {{"Upgrade", "PTTH/2.0"}}}}),
       "HTTP/1.1 101 Switching Protocols",
       "",
       {{"Upgrade", "PTTH/2.0"}}},
      {request("TEARDOWN", "*"), "RTSP/1.0 400 Bad Request", "The AirPlay session does not belong to this connection"},
      {request("RECORD", "*"),
       "RTSP/1.0 200 OK",
       "",
       {{"Audio-Jack-Status", "connected; type=analog"}, {"Audio-Latency", "0"}}},
      {request("FLUSH", "*", {{"headers", {{"RTP-Info", "seq=1"}}}}), "RTSP/1.0 200 OK"},
      {request("POST", "/feedback"), "RTSP/1.0 200 OK"},
      {request("POST", "/audioMode", {{"body", {{"plist", {{"audioMode", "default"}}}}}}), "RTSP/1.0 200 OK"},
      {request("GET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "Text/Parameters; charset=utf-8"}}}, {"body", {{"text", "volume\r\n"}}}}),
       "RTSP/1.0 200 OK",
       "volume: 0.000000\r\n",
       {{"Content-Type", "text/parameters"}}},
      {request("SET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "text/parameters"}}},
                {"body", {{"text", "volume: -20.5\r\nnocolon\r\n: empty\r\nprogress: 1/2/3\r\n"}}}}),
       "RTSP/1.0 200 OK"},
      {request(
           "GET_PARAMETER", "*",
           {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"text", "volume\r\nmystery\r\nvolume"}}}}),
       "RTSP/1.0 200 OK", "volume: -20.500000\r\n"},  // each name answered once
      {request("SET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"text", "volume: -3 dB\r\n"}}}}),
       "RTSP/1.0 200 OK"},
      {request("GET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"text", "volume\nvolume"}}}}),
       "RTSP/1.0 200 OK", ""},
      {request("GET_PARAMETER", "*", {{"body", {{"text", "volume\r\n"}}}}), "RTSP/1.0 451 Parameter Not Understood",
       "AirPlay GET_PARAMETER requires text/parameters"},
      {request("GET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"hex", "ff fe"}}}}),
       "RTSP/1.0 451 Parameter Not Understood", "AirPlay GET_PARAMETER body was not UTF-8"},
      {request("SET_PARAMETER", "*", {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"hex", "ff"}}}}),
       "RTSP/1.0 451 Parameter Not Understood", "AirPlay SET_PARAMETER body was not UTF-8"},
      {request("SET_PARAMETER", "*",
               {{"headers", {{"Content-Type", "application/octet-stream"}}}, {"body", {{"hex", "ff"}}}}),
       "RTSP/1.0 200 OK"},
      {request("PUT", "/setProperty?selectedMediaArray", {{"body", {{"plist", {{"b", 1}, {"a", 2}}}}}}),
       "RTSP/1.0 200 OK"},
      {request("OPTIONS", "*", {{"cseq", false}}), "RTSP/1.0 200 OK"},
      {request("OPTIONS", "*", {{"cseq", false}, {"headers", {{"cseq", "77"}}}}),
       "RTSP/1.0 200 OK",
       "",
       {{"CSeq", "77"}}},
  };
  json actions = json::array();
  for (const auto& route : routes) actions.push_back(route.action);
  json replies = h.phone(actions);
  // Every row must have its reply before the two lists are walked by one index; a missing reply
  // would shift all the later comparisons.
  ASSERT_EQ(replies.size(), routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].action.dump());
    const json& reply = replies[i];
    EXPECT_EQ(statusLine(reply), routes[i].status);
    if (routes[i].body) {
      EXPECT_EQ(text(reply), *routes[i].body);
    }
    for (const auto& [name, value] : routes[i].headers)
      EXPECT_EQ(reply["headers"].value(name, "<none>"), value) << name;
  }
  // Without a CSeq the reply has none; every other reply echoes its own.
  EXPECT_FALSE(replies[routes.size() - 2]["headers"].contains("CSeq"));
  // The phone numbers its requests itself from 1. With cseq set to false it leaves the number out,
  // and a header given by hand in lower case, 77 in the last row, still comes back under "CSeq".
  EXPECT_EQ(replies[0]["headers"].value("CSeq", ""), "1");
  EXPECT_EQ(replies[0]["headers"].value("Server", ""), "AirTunes/220.68");
  // The value only has to have been seen, since later changes may have replaced it by now.
  EXPECT_NE(std::find(mediaStatus.begin(), mediaStatus.end(), "selected media received"), mediaStatus.end());
  // RECORD from a connection that never verified shows the user nothing.
  EXPECT_EQ(std::find(health.begin(), health.end(), "settingUp"), health.end());
  // The trace holds requests and replies.
  EXPECT_GE(h.manager->state().recentControlTrace.size(), 2 * routes.size() > 80 ? 80u : 2 * routes.size());
  // The thirty rows leave at least sixty entries, one per request and one per reply, which is
  // below the cap of 80. Should the table grow past forty rows, the lower bound above stops at 80
  // as well, so the two checks keep agreeing.
  EXPECT_LE(h.manager->state().recentControlTrace.size(), 80u);
}

// A property request is answered with 200 even when its name is missing or its body is an array
// instead of a dictionary; what went wrong shows only in the media status.
TEST(AirPlayScreenStreamManager, PropertyAndParameterEdgeCases) {
  Harness h;
  h.startAndWaitForListener();
  std::vector<std::string> mediaStatus;
  QObject context;
  test::onStateValue(h.manager.get(), &AirPlayReceiverState::mediaPlaybackStatus, &context,
                     [&] { mediaStatus.push_back(h.manager->state().mediaPlaybackStatus); });
  json replies = h.phone({request("PUT", "/setProperty"),
                          request("PUT", "/setProperty?%73elected%4DediaArray=1&x", {{"body", {{"plist", {1, 2}}}}}),
                          request("PUT", "/setProperty?=x"), request("PUT", "/setProperty?volumeControl"),
                          request("SET_PARAMETER", "*", {{"headers", {{"Content-Type", "text/parameters"}}}})});
  ASSERT_EQ(replies.size(), 5u);
  for (const auto& reply : replies) EXPECT_EQ(statusLine(reply), "RTSP/1.0 200 OK");
  // Compares the full sequence, so an extra or missing change fails too. The second name is
  // percent-encoded, %73 for "s" and %4D for "M", and must be decoded before it matches. The third
  // query has a value but no name, which counts as missing just like no query at all.
  EXPECT_EQ(mediaStatus,
            (std::vector<std::string>{"setProperty missing property", "selected media received",
                                      "setProperty missing property", "setProperty volumeControl", "idle"}));
}

// Asks for the receiver's information in seven ways under each quality and holds the answers
// against the configuration given to the publisher, so the direct reply and the Bonjour
// announcement cannot drift apart.
TEST(AirPlayScreenStreamManager, ReceiverInformationForBothQualities) {
  for (std::string quality : {"high", "balanced"}) {
    SCOPED_TRACE(quality);
    Harness h(withQuality(PlistValue(quality)));
    h.startAndWaitForListener();
    // A reference into the current publisher, usable to the end of the loop body because nothing
    // here causes a republication.
    const auto& configuration = h.publisher().configuration();
    // The checks below use these positions: 0 is the plain RTSP request, 1 the same information
    // over HTTP, 2 and 3 ask for TXT records by qualifier, with a number that is ignored in the
    // latter, and 4 to 6 hold an unknown qualifier, an array and a body that is no plist.
    json replies = h.phone({
        request("GET", "/info"),
        request("GET", "/server-info", {{"protocol", "HTTP/1.1"}}),
        request("GET", "/info", {{"body", {{"plist", {{"qualifier", {"txtAirPlay"}}}}}}}),
        request("GET", "/info",
                {{"body", {{"plist", {{"qualifier", {"txtAirPlay", "txtRAOP", 7}}}}, {"format", "xml"}}}}),
        request("GET", "/info", {{"body", {{"plist", {{"qualifier", {"other"}}}}}}}),
        request("GET", "/info", {{"body", {{"plist", {1, 2}}}}}),
        request("GET", "/info", {{"body", {{"text", "not a plist"}}}}),
    });
    ASSERT_EQ(replies.size(), 7u);
    const json& info = replies[0]["body"]["plist"];
    // The JSON object keeps its keys sorted, so the expected list is alphabetical whatever order
    // the reply was written in.
    std::vector<std::string> keys;
    for (const auto& [key, _] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceID", "displays", "features", "keepAliveLowPower",
                                              "keepAliveSendStatsAsBody", "macAddress", "model", "name", "pi", "pk",
                                              "sourceVersion", "statusFlags", "vv"}));
    // The two values differ in a single bit: 0x41E5A7FFFF7 minus 0x1E5A7FFFF7 is 0x40000000000,
    // which is bit 42.
    EXPECT_EQ(info["features"], quality == "high" ? 0x41E5A7FFFF7LL : 0x1E5A7FFFF7LL);
    EXPECT_EQ(info["statusFlags"], 68);
    EXPECT_EQ(info["vv"], 2);
    EXPECT_EQ(info["model"], "AppleTV5,3");
    EXPECT_EQ(info["name"], "Velmora");
    EXPECT_EQ(info["keepAliveLowPower"], false);
    EXPECT_EQ(info["keepAliveSendStatsAsBody"], true);
    EXPECT_EQ(info["deviceID"], configuration.deviceID);
    EXPECT_EQ(info["macAddress"], configuration.deviceID);
    EXPECT_EQ(info["pi"], configuration.persistentIdentifier);
    // The phone shows plist data as hex under "$data", which makes it comparable with the
    // configuration's hex string.
    EXPECT_EQ(info["pk"]["$data"], configuration.publicKeyHex);
    EXPECT_EQ(info["sourceVersion"], "220.68");
    ASSERT_EQ(info["displays"].size(), 1u);
    const json& display = info["displays"][0];
    // The count covers the fields not checked one by one below, so adding or dropping a display
    // field fails here.
    EXPECT_EQ(display.size(), 12u);
    EXPECT_EQ(display["width"], quality == "high" ? 2560 : 1920);
    EXPECT_EQ(display["heightPixels"], quality == "high" ? 1440 : 1080);
    EXPECT_EQ(display["maxFPS"], 60);
    // The refresh rate is the time per frame, 1/60 or about 0.0167, and must be sent as a real
    // number; an integer would fail the type check.
    EXPECT_TRUE(display["refreshRate"].is_number_float());
    EXPECT_DOUBLE_EQ(display["refreshRate"].get<double>(), 1.0 / 60);
    EXPECT_EQ(display["uuid"], configuration.persistentIdentifier);
    EXPECT_EQ(display["features"], 14);
    EXPECT_EQ(display["overscanned"], false);
    // The RTSP reply carries the jack status and the default server, the HTTP one its own server.
    EXPECT_EQ(replies[0]["headers"].value("Audio-Jack-Status", ""), "connected; type=digital");
    EXPECT_EQ(replies[0]["headers"].value("Server", ""), "AirTunes/220.68");
    EXPECT_EQ(replies[1]["headers"].value("Server", ""), "AirPlay/220.68");
    EXPECT_FALSE(replies[1]["headers"].contains("Audio-Jack-Status"));
    EXPECT_EQ(replies[1]["body"]["plist"], info);
    // Qualifiers give the TXT records, read back by the phone.
    const json& txtOnly = replies[2]["body"]["plist"];
    // A known qualifier replaces the full information: the reply holds the requested record and
    // nothing else.
    ASSERT_EQ(txtOnly.size(), 1u);
    // The TXT record writes the same features number as two 32-bit halves, low half first:
    // 0x41E5A7FFFF7 becomes "0x5A7FFFF7,0x41E".
    EXPECT_EQ(txtOnly["txtAirPlay"]["$txt"]["features"], quality == "high" ? "0x5A7FFFF7,0x41E" : "0x5A7FFFF7,0x1E");
    EXPECT_EQ(txtOnly["txtAirPlay"]["$txt"]["pk"], configuration.publicKeyHex);
    EXPECT_EQ(txtOnly["txtAirPlay"]["$txt"].size(), 9u);
    const json& both = replies[3]["body"]["plist"];
    EXPECT_EQ(both.size(), 2u);
    EXPECT_EQ(both["txtRAOP"]["$txt"]["tp"], "TCP");
    // When no known qualifier can be read from the body, the answer is the full information and
    // not an error.
    for (int i : {4, 5, 6}) EXPECT_EQ(replies[i]["body"]["plist"], info) << i;
  }
}

// Walks one manager through stop, start, a second start, stop and start again, checking that the
// listener, the timers and the publication are each created and dropped once per step.
TEST(AirPlayScreenStreamManager, StartStopAndRestart) {
  Harness h;
  // A stop of a manager never started clears everything all the same.
  h.manager->stop();
  h.settle();
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay stopped");
  EXPECT_EQ(h.manager->state().streamHealth, Health::idle());

  // Attached after the first stop, so the list holds only what the start publishes.
  auto health = healthRecorder(*h.manager);
  std::uint16_t first = h.startAndWaitForListener();
  EXPECT_EQ(health->values, (std::vector<std::string>{"advertising", "waitingForPhone"}));
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay advertising as Velmora");
  EXPECT_TRUE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.clock->pendingTimerCount(), 2u);  // the frame-rate and stale timers

  // A second start keeps the listener and its timers.
  h.manager->start();
  h.settle();
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay already listening");
  EXPECT_EQ(h.manager->state().controlPort, first);
  EXPECT_EQ(h.clock->pendingTimerCount(), 2u);
  // Still one publisher: the second start did not announce the service again.
  EXPECT_EQ(h.publishers.size(), 1u);

  h.manager->stop();
  h.settle();
  EXPECT_FALSE(h.manager->state().controlPort);
  EXPECT_FALSE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.clock->pendingTimerCount(), 0u);
  // Connecting to the old port shows that the socket itself is closed, which the cleared state
  // alone would not prove.
  EXPECT_EQ(
      runCommand({"curl", "-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(first) + "/info"}).exitCode,
      7);  // connection refused

  // The old publisher still stops; the new listener's publication waits for it.
  std::uint16_t second = h.startAndWaitForListener();
  EXPECT_NE(second, 0);
  // The listener is already up here, yet no second publisher exists, because the old one has not
  // reported the end of its services.
  EXPECT_EQ(h.publishers.size(), 1u);
  // One report per service: the publisher announces two, and the republication needs both to be
  // gone.
  h.publisher().didStopOne();
  h.publisher().didStopOne();
  h.settle();
  ASSERT_EQ(h.publishers.size(), 2u);
  // The announcement must carry the new listener's port; reusing the old configuration would send
  // phones to a closed socket.
  EXPECT_EQ(h.publisher().configuration().controlPort, second);
  EXPECT_TRUE(h.manager->state().isAdvertising);
}

TEST(AirPlayScreenStreamManager, AFailedListenerCountsAsNone) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own memory checks need descriptors, which this test takes away.
  GTEST_SKIP() << "not with the sanitizers";
#endif
  // Makes opening the listener fail by leaving the process without a free file descriptor, then
  // checks that the next start recovers.
  Harness h;
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // No descriptor is left for the listener's socket: the lowest free one is
  // beyond the limit.
  h.manager->sessionQueue().sync([&] {
    // Duplicating a descriptor returns the lowest free number. If that is 9, then 0 to 8 are in
    // use, and a limit of 9 allows just those, so the next open fails. The probe is closed at
    // once, as it is needed for its number alone.
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit tight = saved;
    // Lowers the soft limit and leaves the hard one as it was, so the process may raise it again
    // afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &tight);
  });
  h.manager->start();
  // Goes through the session queue so that the limit comes back only after the start queued before
  // it has tried to open its socket. Restoring it directly could happen too early and let the
  // listener succeed.
  h.manager->sessionQueue().sync([&] { setrlimit(RLIMIT_NOFILE, &saved); });
  h.settle();
  ASSERT_EQ(h.manager->state().streamHealth.kind, Health::Kind::failed)
      << h.manager->state().streamHealth.diagnosticDescription();
  // The last error, the status message and the reason inside the health all carry the same text.
  EXPECT_EQ(h.manager->state().lastError, h.manager->state().streamHealth.reason);
  EXPECT_EQ(h.manager->state().statusMessage, h.manager->state().streamHealth.reason);
  EXPECT_FALSE(h.manager->state().controlPort);

  // The next start builds a new listener instead of calling the failed one listening.
  h.startAndWaitForListener();
  EXPECT_TRUE(h.manager->state().controlPort);
  EXPECT_NE(h.manager->state().statusMessage, "AirPlay already listening");
  EXPECT_EQ(h.manager->state().streamHealth, Health::waitingForPhone());
}

// Follows the client description from the address, through "ready", to nothing once the phone has
// gone, with a second connection opened in between.
TEST(AirPlayScreenStreamManager, ClientStatesReachThePublishedState) {
  Harness h;
  h.startAndWaitForListener();
  std::vector<std::string> descriptions;
  QObject context;
  test::onStateValue(h.manager.get(), &AirPlayReceiverState::currentClientDescription, &context,
                     [&] { descriptions.push_back(h.manager->state().currentClientDescription.value_or("nil")); });
  // Plants an error beforehand so that the check near the end can show that a client becoming
  // ready clears it.
  h.manager->publishError("earlier failure", "test");
  h.settle();
  // A second connection waits beside the first unseen; the first goes on.
  json second = act("connect");
  // The "c" key names the connection an action belongs to; actions without it share the first one.
  second["c"] = "second";
  json replies =
      h.phone({request("POST", "/feedback"), second, act("hold", {{"seconds", 0.2}}), request("OPTIONS", "*")});
  // Four actions but two replies: connecting and holding add none.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(statusLine(replies[1]), "RTSP/1.0 200 OK");
  ASSERT_GE(descriptions.size(), 3u);
  EXPECT_TRUE(descriptions[0].starts_with("127.0.0.1:")) << descriptions[0];
  EXPECT_EQ(descriptions[1], "ready");
  EXPECT_EQ(std::find(descriptions.begin(), descriptions.end(), "rejected: too many control connections"),
            descriptions.end());
  EXPECT_EQ(h.manager->state().lastError, std::nullopt);
  // The phone has gone: without media that ends the session.
  EXPECT_FALSE(h.manager->state().isClientConnected);
  EXPECT_EQ(h.manager->state().currentClientDescription, std::nullopt);
  EXPECT_EQ(h.manager->state().streamHealth, Health::waitingForPhone());
}

// ---- Bonjour advertisement against a fake publisher

TEST(AirPlayScreenStreamManager, PublishesOnceTheListenerIsReadyAndEnsureKeepsIt) {
  // Starts through ensureAdvertising instead of start, and shows that calling it again while the
  // service is published leaves the publisher alone.
  Harness h;
  // Ensuring before any start starts the listener; publication follows its ready event.
  h.manager->ensureAdvertising("test");
  // The listener's ready event comes from a real socket at its own time, so the harness is settled
  // again on each try instead of once.
  ASSERT_TRUE(waitUntil([&] {
    h.settle();
    return !h.publishers.empty();
  }));
  auto& publisher = h.publisher();
  ASSERT_EQ(publisher.started.size(), 1u);
  EXPECT_EQ(publisher.configuration().controlPort, h.manager->state().controlPort);
  EXPECT_EQ(publisher.configuration().serviceName, "Velmora");
  // 64 hex digits stand for a key of 32 bytes.
  EXPECT_EQ(publisher.configuration().publicKeyHex.size(), 64u);
  EXPECT_TRUE(publisher.configuration().supportsScreenMultiCodec);
  publisher.didPublishBoth();
  h.settle();
  EXPECT_EQ(h.manager->state().streamHealth, Health::waitingForPhone());

  h.manager->ensureAdvertising("again");
  h.settle();
  EXPECT_EQ(publisher.stopCalls, 0);
  EXPECT_EQ(h.publishers.size(), 1u);
}

// Two refreshes in a row must lead to one republication, and it may begin only when both services
// of the current publisher have stopped.
TEST(AirPlayScreenStreamManager, RefreshesStopThenRepublishOnceAndIgnoreStalePublishers) {
  Harness h;
  h.startAndWaitForListener();
  // Keeps hold of the first publisher, since h.publisher() gives the newest one after the
  // republication.
  auto first = h.publishers.back();
  h.manager->refreshAdvertisement("one");
  h.manager->refreshAdvertisement("two");
  h.settle();
  // Each refresh asks the publisher to stop, so two stop calls are expected here; it is the
  // republication that must not be doubled.
  EXPECT_EQ(first->stopCalls, 2);
  EXPECT_FALSE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay refreshing advertisement");

  // A stop event of some earlier publisher changes nothing.
  first->didStopFromElsewhere();
  first->didStopOne();  // one service of two: a partial stop
  h.settle();
  EXPECT_EQ(h.publishers.size(), 1u);
  first->didStopOne();
  h.settle();
  ASSERT_EQ(h.publishers.size(), 2u);
  EXPECT_NE(h.publisher().id, first->id);
  EXPECT_TRUE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay advertising as Velmora");

  // A publisher without services completes its stop at once.
  h.publisher().services = 0;
  h.manager->refreshAdvertisement("empty");
  h.settle();
  EXPECT_EQ(h.publishers.size(), 3u);
}

// The same two stop reports mean different things: after a plain stop they end the matter, and
// after a stop followed by a start they release the waiting publication.
TEST(AirPlayScreenStreamManager, StopEndsThePublicationAndAStartBeforeItsLastStopPublishesOnce) {
  Harness h;
  h.startAndWaitForListener();
  h.manager->stop();
  h.settle();
  EXPECT_EQ(h.publisher().stopCalls, 1);
  h.publisher().didStopOne();
  h.publisher().didStopOne();
  h.settle();
  EXPECT_EQ(h.publishers.size(), 1u);  // no republication after an intentional stop
  EXPECT_FALSE(h.manager->state().isAdvertising);

  // The last stop arrives before the new listener's port is known.
  h.startAndWaitForListener();
  h.manager->stop();
  h.settle();
  // Taken before the new start, because the stop reports below must come from this publisher and
  // not from its successor.
  auto old = h.publishers.back();
  h.manager->start();
  h.settle();  // not yet waiting for the listener: its port may or may not be published
  old->didStopOne();
  old->didStopOne();
  // The stop reports and the listener's port may arrive in either order, and both orders must end
  // with three publishers in all: the first, the one just stopped and the new one.
  ASSERT_TRUE(waitUntil([&] {
    h.settle();
    return h.publishers.size() == 3u && h.manager->state().controlPort;
  }));
  EXPECT_EQ(h.publisher().configuration().controlPort, h.manager->state().controlPort);
  // Shows that the publication was started once, not once for the stop and again for the port.
  EXPECT_EQ(h.publisher().started.size(), 1u);
  EXPECT_TRUE(h.manager->state().isAdvertising);
}

// Reports the failure of one service out of two. That is enough to count as not advertising, and
// ensureAdvertising then has to clear the remaining service before it publishes again.
TEST(AirPlayScreenStreamManager, AFailedPublicationIsRepublishedByEnsure) {
  Harness h;
  h.startAndWaitForListener();
  h.publisher().didNotPublish("_airplay._tcp");
  h.settle();
  EXPECT_FALSE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.manager->state().streamHealth.kind, Health::Kind::failed);
  EXPECT_EQ(h.manager->state().lastError,
            "AirPlay could not be announced on this network, so the iPhone cannot find Velmora.");
  // The other service is still up: ensure stops it and publishes both anew.
  h.manager->ensureAdvertising("after failure");
  h.settle();
  EXPECT_EQ(h.publisher().stopCalls, 1);
  // One report is enough this time, since the failed service was never up and has nothing to stop.
  h.publisher().didStopOne();
  h.settle();
  ASSERT_EQ(h.publishers.size(), 2u);
  EXPECT_TRUE(h.manager->state().isAdvertising);
}

// Differs from the ordinary failure above in who recovers: there ensureAdvertising republishes,
// here the existing publisher keeps its own retries and must not be disturbed.
TEST(AirPlayScreenStreamManager, WithoutAvahiTheUserReadsWhatToDoAndEnsureLeavesTheRetriesAlone) {
  Harness h;
  h.startAndWaitForListener();
  // The extra true marks the failure as caused by Avahi not running, which selects both the
  // message for the user and the hands-off handling.
  h.publisher().didNotPublish("_airplay._tcp", true);
  h.publisher().didNotPublish("_raop._tcp", true);
  h.settle();
  EXPECT_FALSE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.manager->state().streamHealth.kind, Health::Kind::failed);
  // Both places shown to the user must carry the instruction. The error is dereferenced here, so
  // it has to be set.
  for (const std::string& shown : {*h.manager->state().lastError, h.manager->state().statusMessage}) {
    EXPECT_EQ(shown, "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start "
                     "avahi-daemon");
  }
  // The publisher tries again by itself: ensuring neither stops nor replaces it.
  h.manager->ensureAdvertising("Easy screen");
  h.settle();
  EXPECT_EQ(h.publisher().stopCalls, 0);
  EXPECT_EQ(h.publishers.size(), 1u);
  // Once Avahi takes the services, the receiver waits for the phone.
  h.publisher().didPublishBoth();
  h.settle();
  EXPECT_EQ(h.manager->state().streamHealth, Health::waitingForPhone());
  EXPECT_TRUE(h.manager->state().isAdvertising);
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay advertising as Velmora");
  EXPECT_FALSE(h.manager->state().lastError);
  h.manager->ensureAdvertising("after publish");
  h.settle();
  EXPECT_EQ(h.publisher().stopCalls, 0);
}

// The advertised size follows the setting at once in either case, but a running announcement has
// to be stopped and replaced before phones can see the change.
TEST(AirPlayScreenStreamManager, AQualityChangeRepublishesOnlyWhilePublished) {
  Harness h;
  h.defaults().set("easyAirPlayQuality", PlistValue("balanced"));
  h.manager->refreshAdvertisedReceiverInfoPreferences("settings");
  h.settle();
  EXPECT_EQ(h.manager->state().advertisedDisplaySize, QSizeF(1920, 1080));
  EXPECT_TRUE(h.publishers.empty());

  h.startAndWaitForListener();
  // The quality chosen before the start is already in the first announcement, as balanced goes
  // without multi-codec support.
  EXPECT_FALSE(h.publisher().configuration().supportsScreenMultiCodec);
  h.defaults().set("easyAirPlayQuality", PlistValue("high"));
  h.manager->refreshAdvertisedReceiverInfoPreferences("settings");
  h.settle();
  EXPECT_EQ(h.manager->state().advertisedAirPlayQuality, "high");
  EXPECT_EQ(h.publisher().stopCalls, 1);
  // The new configuration goes out only after both old services have reported their end.
  h.publisher().didStopOne();
  h.publisher().didStopOne();
  h.settle();
  ASSERT_EQ(h.publishers.size(), 2u);
  EXPECT_TRUE(h.publisher().configuration().supportsScreenMultiCodec);
}

// Picture memory is warmed for a phone from its connection on and given
// back when its session ends: an idle receiver holds none.
// A connection that only asks warms nothing; one that pair-verified holds
// the stream's memory until it has gone.
TEST(AirPlayScreenStreamManager, PictureMemoryIsHeldOnlyOnceAPhoneHasVerified) {
  Harness h(withPin("2718"));
  h.startAndWaitForListener();
  // Warming runs on its own, so wait for it to finish before reading the byte count; otherwise
  // memory added late could be missed.
  waitForPopulatedMemoryWarming();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), 0u);
  json asked = h.phone({request("OPTIONS", "*"), request("GET", "/info")});
  ASSERT_EQ(asked.size(), 2u);
  h.settle();
  waitForPopulatedMemoryWarming();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), 0u);

  TempDir dir;
  // The phone waits for this file after verifying, which keeps its connection open while the held
  // memory is checked.
  auto release = dir / "release";
  auto phone = h.startPhone(json::array({pinPairing("2718"), act("pair-verify"), waitFile(release)}));
  EXPECT_TRUE(waitUntil(
      [&] {
        h.settle();
        return populatedMemoryReserveHeldBytes() > 0;
      },
      std::chrono::seconds(30)));
  // Lets the phone's script finish; its line of output, read next, shows that it has ended.
  writeFile(release, "");
  ASSERT_TRUE(phone->readLine(std::chrono::seconds(20)));
  // Waits for warming on every try, so that a zero is not taken from a moment when memory is still
  // being added.
  EXPECT_TRUE(waitUntil(
      [&] {
        h.settle();
        waitForPopulatedMemoryWarming();
        return populatedMemoryReserveHeldBytes() == 0;
      },
      std::chrono::seconds(30)));
}

TEST(AirPlayScreenStreamManager, PairingOverLoopbackShowsThePinAndReportsRefusals) {
  // The phone stays connected through the failed pairing so that the refusal and the PIN's minimum
  // display time can be seen before the session is torn down.
  Harness h(withPin("0427"));
  h.startAndWaitForListener();
  using namespace std::chrono_literals;
  TempDir dir;
  auto release = dir / "release";
  // A wrong PIN: the pairing session refuses the proof and asks for the PIN
  // to go, which it does only once it has been shown for five seconds.
  auto phone = h.startPhone(json::array({pinPairing("0427", true), waitFile(release)}));
  ASSERT_TRUE(waitUntil(
      [&] {
        h.settle();
        return h.manager->state().streamHealth.kind == Health::Kind::failed;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(h.manager->state().statusMessage, h.manager->state().lastError);
  // The refusal has already arrived, but the PIN stays: the hand-driven clock has not moved, so
  // none of its five seconds have passed.
  EXPECT_EQ(h.manager->state().currentPairingPIN, "0427");
  // Tests both sides of the limit: 4900 ms still shows the PIN, and another 100 ms makes exactly
  // five seconds and removes it.
  h.clock->advance(4900ms);
  EXPECT_EQ(h.manager->state().currentPairingPIN, "0427");
  h.clock->advance(100ms);
  EXPECT_EQ(h.manager->state().currentPairingPIN, std::nullopt);
  writeFile(release, "");
  auto line = phone->readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  // The phone prints one JSON array with a result per action, so the first entry is the pairing.
  EXPECT_EQ(json::parse(*line)[0]["proof"], 470);

  // The right PIN, then pair-verify, on one connection.
  json result = h.phone({pinPairing("0427"), act("pair-verify"), request("OPTIONS", "*")});
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0]["proof"], 200);
  EXPECT_EQ(result[0]["exchange"], 200);
  // Pair-verify takes two exchanges, and the phone reports the status of each.
  EXPECT_EQ(result[1]["verify"], json({200, 200}));
}

// A phone that claims an idle stranger's slot with its PIN step is the
// connected client at once, and its session is no idle one.
TEST(AirPlayScreenStreamManager, APhoneClaimingAStrangersSlotWithItsPinStepIsShownAsConnected) {
  // The first OPTIONS request goes out on the default connection and takes the slot without
  // identifying itself; the PIN request then arrives on a second connection.
  Harness h(withPin("3141"));
  h.startAndWaitForListener();
  TempDir dir;
  auto release = dir / "release";
  json pinStart = request("POST", "/pair-pin-start");
  // Puts the PIN step on a connection of its own. Without this key it would go over the first one
  // and there would be no slot to claim.
  pinStart["c"] = "phone";
  auto phone = h.startPhone(json::array({request("OPTIONS", "*"), pinStart, waitFile(release)}));
  ASSERT_TRUE(waitUntil([&] {
    h.settle();
    return h.manager->state().currentPairingPIN == std::optional<std::string>("3141");
  }));
  EXPECT_TRUE(h.manager->state().isClientConnected);
  writeFile(release, "");
  ASSERT_TRUE(phone->readLine(std::chrono::seconds(20)));
}

// ---- Teardown by the loss of the control connection

TEST(AirPlayScreenStreamManager, ALostConnectionKeepsAPinPairingInProgress) {
  // The phone disconnects right after asking for the PIN. The pairing must outlast that, so the
  // PIN, the status and the phase are all checked after the connection has gone.
  Harness h(withPin("5150"));
  h.startAndWaitForListener();
  h.phone(json::array({request("POST", "/pair-pin-start")}));
  EXPECT_EQ(h.manager->state().currentPairingPIN, "5150");
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay PIN required");
  EXPECT_EQ(h.manager->state().streamHealth, Health::pairing());
  // The control session belongs to the session queue, so it is read inside a sync on that queue
  // and not from the test's thread.
  h.manager->sessionQueue().sync([&] {
    EXPECT_EQ(h.manager->controlSessionOnQueue().pairing().phase(), AirPlayPairingSession::Phase::pinStarted());
    EXPECT_TRUE(h.manager->controlSessionOnQueue().pairing().hasPinFlow());
  });
}

// Only a PIN flow that is still moving survives the lost connection; one
// whose last step was refused goes with the session.
TEST(AirPlayScreenStreamManager, ALostConnectionKeepsOnlyAPinFlowStillUnderWay) {
  using Phase = AirPlayPairingSession::Phase;
  // Sends one setup step with a plist body. A step that names a user is answered with a challenge;
  // the same step without one is refused.
  auto setupPin = [](json plist) {
    return request("POST", "/pair-setup-pin",
                   {{"headers", {{"Content-Type", "application/x-apple-binary-plist"}}}, {"body", {{"plist", plist}}}});
  };
  struct Case {
    const char* name;
    json actions;
    // Whether the PIN and the flow are expected to outlast the connection.
    bool kept;
    Phase phase;
  };
  const std::vector<Case> cases = {
      {"challenge sent",
       json::array({request("POST", "/pair-pin-start"), setupPin({{"method", "pin"}, {"user", "u"}})}), true,
       Phase::pinSetupChallenge(0)},
      {"challenge refused", json::array({request("POST", "/pair-pin-start"), setupPin({{"method", "pin"}})}), false,
       Phase::idle()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(withPin("5150"));
    h.startAndWaitForListener();
    h.phone(c.actions);
    EXPECT_EQ(h.manager->state().currentPairingPIN, c.kept ? std::optional<std::string>("5150") : std::nullopt);
    if (c.kept) {
      EXPECT_EQ(h.manager->state().statusMessage, "AirPlay PIN required");
    }
    h.manager->sessionQueue().sync([&] {
      // Compares the kind alone, because the zero in the expected challenge phase is just a filler
      // for the value the real phase carries.
      EXPECT_EQ(h.manager->controlSessionOnQueue().pairing().phase().kind, c.phase.kind);
      EXPECT_EQ(h.manager->controlSessionOnQueue().pairing().hasPinFlow(), c.kept);
    });
  }
}

// With pairing complete there is no flow left to protect, so the lost connection puts everything
// back to waiting. The PIN goes although the clock has not moved, unlike after a refusal with the
// phone still connected.
TEST(AirPlayScreenStreamManager, ALostConnectionAfterPairingResetsTheSession) {
  Harness h(withPin("3141"));
  h.startAndWaitForListener();
  json result = h.phone({pinPairing("3141"), act("pair-verify")});
  ASSERT_EQ(result.size(), 2u);
  ASSERT_EQ(result[1]["verify"], json({200, 200}));
  EXPECT_EQ(h.manager->state().currentPairingPIN, std::nullopt);  // forced away by the reset
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay waiting for iPhone");
  EXPECT_EQ(h.manager->state().streamHealth, Health::waitingForPhone());
  h.manager->sessionQueue().sync(
      [&] { EXPECT_EQ(h.manager->controlSessionOnQueue().pairing().phase(), AirPlayPairingSession::Phase::idle()); });
}

// What the user sees after the connection is lost depends on what came before: a pairing error
// stays on show, and a missing advertisement gives "disconnected" in place of "waiting for phone".
TEST(AirPlayScreenStreamManager, ATeardownShowsAnErrorOrTheLostAdvertisement) {
  {
    Harness h;
    h.startAndWaitForListener();
    json result = h.phone(json::array({pinPairing("4821", true)}));
    ASSERT_EQ(result[0]["proof"], 470);
    // Copied once, then compared with the health and the status, so the check does not depend on
    // the error's wording.
    auto error = h.manager->state().lastError;
    ASSERT_TRUE(error);
    EXPECT_EQ(h.manager->state().streamHealth, Health::failed(*error));
    EXPECT_EQ(h.manager->state().statusMessage, *error);
    EXPECT_EQ(h.manager->state().currentPairingPIN, std::nullopt);
  }
  {
    Harness h;
    h.startAndWaitForListener();
    // Both services fail, so nothing is announced when the phone arrives; it can still connect
    // because the listener itself is up.
    h.publisher().didNotPublish("_airplay._tcp");
    h.publisher().didNotPublish("_raop._tcp");
    h.settle();
    // Errors are cleared by the ready client; the lost connection then finds no advertisement.
    h.phone(json::array({request("POST", "/feedback")}));
    EXPECT_FALSE(h.manager->state().isAdvertising);
    EXPECT_EQ(h.manager->state().streamHealth, Health::disconnected("control client peer closed"));
    EXPECT_EQ(h.manager->state().statusMessage, "AirPlay waiting for iPhone");
  }
}

// ---- Frames on the way to the main thread

TEST(AirPlayScreenStreamManager, AtMostOneDecodedFrameWaitsForTheMainThreadAndTheNewestIsPublished) {
  // Feeds decoded frames straight into the manager through the probe, so no phone, listener or
  // decoder takes part.
  Harness h;
  std::vector<std::uint64_t> published;
  QObject context;
  QObject::connect(h.manager.get(), &AirPlayScreenStreamManager::framePublished, &context, [&](const QImage& image) {
    // Null images are left out, so the list holds the sequence numbers of real pictures only.
    if (!image.isNull()) published.push_back(h.manager->currentFrameSequenceNumber().value_or(0));
  });
  // Each frame gets its own grey, ten times its sequence number, so a pixel tells which frame was
  // published.
  auto image = [](int grey) {
    QImage made(8, 8, QImage::Format_RGB32);
    made.fill(qRgb(grey, grey, grey));
    return made;
  };
  // Three frames decoded while the main thread is busy: only the newest waits.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence)
    Probe::decodedFrame(*h.manager, image(static_cast<int>(sequence) * 10), sequence);
  // The first chance for the main thread to run. Frame 2 has replaced 1 and frame 3 has replaced
  // 2, so one frame is received and two count as replaced.
  MainQueue::shared().drain();
  EXPECT_EQ(published, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(h.manager->receivedFrameCount(), 1);
  EXPECT_EQ(h.manager->replacedFrameCount(), 2);
  ASSERT_TRUE(h.manager->currentFrame());
  // Grey 30 belongs to sequence 3, so the picture and its number come from the same frame.
  EXPECT_EQ(h.manager->currentFrame()->pixel(0, 0), qRgb(30, 30, 30));
  EXPECT_EQ(h.manager->state().streamHealth, Health::receivingVideo());

  // A main thread that keeps up gets every frame, none held back.
  for (std::uint64_t sequence = 4; sequence <= 5; ++sequence) {
    Probe::decodedFrame(*h.manager, image(static_cast<int>(sequence) * 10), sequence);
    MainQueue::shared().drain();
  }
  EXPECT_EQ(published, (std::vector<std::uint64_t>{3, 4, 5}));
  // Still the two from before: draining after each frame leaves nothing waiting to be replaced.
  EXPECT_EQ(h.manager->replacedFrameCount(), 2);
}

// Moves the clock by hand to fire the frame-rate and stale timers, which exist only after a start.
TEST(AirPlayScreenStreamManager, ItsTimersPublishTheFrameRateAndAStreamThatStoppedSendingPictures) {
  using namespace std::chrono_literals;
  Harness h;
  h.startAndWaitForListener();
  // The pixels are left unset, as only the arrival of a frame matters here.
  QImage picture(8, 8, QImage::Format_RGB32);
  // Drains after each frame so that all three are received; sent together, they would count as
  // one.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    Probe::decodedFrame(*h.manager, picture, sequence);
    MainQueue::shared().drain();
  }
  // The clock has not moved since the start, so the arrival time equals the present and the ages
  // below can be worked out exactly.
  ASSERT_EQ(h.manager->lastFrameReceivedAt(), h.clock->now());
  h.clock->advance(1s);
  // Three frames within the one second that passed make a rate of 3.
  EXPECT_EQ(h.manager->state().currentFPS, 3);
  EXPECT_EQ(h.manager->state().streamHealth, Health::receivingVideo());
  // No mirror packet either: after three seconds without a frame the stream is stale.
  h.clock->advance(3s);
  EXPECT_EQ(h.manager->state().currentFPS, 0);
  // The age is counted from the last frame and not from the moment the stream turned stale: 1 s
  // plus 3 s gives 4.
  EXPECT_EQ(h.manager->state().streamHealth, Health::stale(4));
  EXPECT_EQ(h.manager->state().statusMessage, "AirPlay video stale");
}

// A watcher of the receiver as a video source hears of its health, not of
// every other value of the state that moves with it.
TEST(AirPlayScreenStreamManager, AVideoSourceChangeIsAChangeOfHealth) {
  // Counts the two kinds of notification side by side, to show that the video source interface
  // passes on fewer of them.
  Harness h;
  int changes = 0, stateChanges = 0;
  QObject context;
  h.manager->connectChanges(&context, [&] { ++changes; });
  QObject::connect(h.manager.get(), &AirPlayScreenStreamManager::stateChanged, &context, [&] { ++stateChanges; });
  h.manager->publishHealth(Health::settingUp(), "test");
  // The same health again is no change, so neither counter moves for it.
  h.manager->publishHealth(Health::settingUp(), "test again");
  h.settle();
  EXPECT_EQ(changes, 1);
  // An error moves the status and the last error with the health.
  h.manager->publishError("lost", "test");
  h.settle();
  EXPECT_EQ(changes, 2);
  // One change for the first health and three for the error, which moves the health, the status
  // and the last error, make four, while the watcher heard of two.
  EXPECT_EQ(stateChanges, 4);
  EXPECT_EQ(h.manager->videoHealth().kind, VideoSourceHealth::Kind::failed);
}
