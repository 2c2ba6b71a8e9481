// SETUP, the timing channel, the audio and mirror streams, scoped and full
// TEARDOWN and the parameters, driven over loopback by the python3 phone,
// with stream keys and an audio output of the test's own.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include <nlohmann/json.hpp>

#include "AirPlay/ReceiverSessionHarness.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Harness = ReceiverSessionHarness;
using Health = AirPlayStreamHealth;

namespace {

json request(std::string method, std::string path, json extra = json::object()) {
  return Harness::request(std::move(method), std::move(path), std::move(extra));
}

json plistBody(json plist) {
  json body = json::object();
  body["plist"] = std::move(plist);
  return body;
}

// Thirty-two copies of one hex digit stand for sixteen bytes: data16(1) is the digit 1 repeated,
// so each byte is 0x11. The remainder keeps a non-negative `fill` inside the sixteen-digit table.
json data16(int fill) { return {{"$data", std::string(32, "0123456789abcdef"[fill % 16])}}; }

json setup(json plist) { return request("SETUP", "rtsp://127.0.0.1/1", {{"body", plistBody(std::move(plist))}}); }

// The port is a json value, not a port type, so that values no UDP port can have, such as 70000
// and -1, can be sent too. Left out, the key is absent from the body altogether, which is not the
// same as a port of 0.
json keyMaterial(std::optional<json> timingPort = std::nullopt) {
  json plist = {{"ekey", data16(1)}, {"eiv", data16(2)}, {"et", 0}, {"isScreenMirroringSession", true}};
  if (timingPort) plist["timingPort"] = *timingPort;
  return plist;
}

// The type is assigned after `extra` is taken in, so the stream has type 110 whatever `extra`
// holds. Its other members, such as streamConnectionID, go out as given.
json mirrorStream(json extra = json::object()) {
  extra["type"] = 110;
  return extra;
}

json audioStream() { return {{"type", 96}, {"ct", 8}, {"spf", 480}, {"sr", 44100}, {"controlPort", 6001}}; }

// A stream with nothing but a type. It takes json so that the type can be text as well as a
// number: typed("110") has to be refused where typed(110) names the mirror stream.
json typed(json type) {
  json stream = json::object();
  stream["type"] = std::move(type);
  return stream;
}

json streamsBody(json streams) {
  json plist = json::object();
  plist["streams"] = std::move(streams);
  return plist;
}

// The body need not be a dictionary: one test passes a property-list array to see what a TEARDOWN
// that names no stream does.
json teardown(json plist) { return request("TEARDOWN", "*", {{"body", plistBody(std::move(plist))}}); }

// A body without text reads as an empty string, but the reply must have a body object: operator[]
// on a const json may not be asked for a missing key, and value() throws on anything but an
// object.
std::string text(const json& reply) { return reply["body"].value("text", std::string()); }

// nlohmann::json keeps the members of an object sorted by key, so the result is alphabetical and
// not in the order sent. Expected lists must be written that way: eventPort, streams, timingPort.
std::vector<std::string> keysOf(const json& reply) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : reply["body"]["plist"].items()) keys.push_back(key);
  return keys;
}

// The requests in one write; the replies read until `replies` have come.
json pipeline(std::vector<json> requests, int replies) {
  json value = json::object();
  json list = json::array();
  // request() yields an action for the phone, with the message itself under "request". Only that
  // inner part goes into the list, so other kinds of action cannot be pipelined.
  for (auto& r : requests) list.push_back(r["request"]);
  value["requests"] = list;
  // This may be less than the number of requests. A test that expects one of two requests to stay
  // unanswered asks for 1, as waiting for 2 would only run into the timeout.
  value["replies"] = replies;
  value["timeout"] = 60;
  return Harness::action("pipeline", value);
}

// Every text a published property took, in order.
struct TextHistory {
  template <typename Field>
  TextHistory(AirPlayScreenStreamManager& m, Field field, std::function<std::string()> read) {
    // Only values that arrive after construction are kept, not the one the property holds already;
    // expectStrangerChangesNothing relies on this when it expects empty lists. The callback holds
    // `this`, so the object must stay where it is, and its QObject member rules out copying and
    // moving it.
    test::onStateValue(&m, field, &context, [this, read] { values.push_back(read()); });
  }
  bool contains(const std::string& value) const {
    return std::find(values.begin(), values.end(), value) != values.end();
  }
  QObject context;
  std::vector<std::string> values;
};

}  // namespace

TEST(AirPlayScreenStreamManagerSetup, RepliesToKeyMaterialTimingAndStreams) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  auto& m = *h.manager;
  // The recorded values follow the requests below: 2, 9 and 12 each name a mirror stream and give
  // "110", and the requests between them give "nil". A run that leaves the type unset, such as 3
  // to 8, adds a single entry.
  TextHistory setupTypes(m, &AirPlayReceiverState::lastSetupStreamType, [&] {
    return m.state().lastSetupStreamType ? std::to_string(*m.state().lastSetupStreamType) : std::string("nil");
  });
  // All thirteen requests go over one verified connection into one session, so their order
  // matters: 7 can only reuse the timing channel that 6 started, and the indices below are
  // positions in this list.
  json replies = h.verifiedPhone({
      request("SETUP", "*"),                                              // 0 empty body
      setup({{"timingPort", 5000}}),                                      // 1 no key material
      setup(streamsBody(json::array({mirrorStream()}))),  // 2 streams before any timing channel
      setup({{"ekey", "text"}, {"timingPort", 5000}}),  // 3 text is no key material
      setup(keyMaterial(70000)),  // 4 port outside the range
      setup(keyMaterial(-1)),  // 5
      setup(keyMaterial(5000)),  // 6 the timing channel starts
      setup(keyMaterial(5001)),  // 7 and is reused
      setup({{"timingPort", 5000}}),  // 8 still no streams
      setup(streamsBody(json::array({mirrorStream({{"streamConnectionID", -1}}), typed(42)}))),  // 9
      setup(streamsBody(json::array({typed("110")}))),  // 10 a text type is none
      setup(streamsBody(json::array({mirrorStream(), "not a stream"}))),  // 11 not all dictionaries
      setup([] {  // 12 key material and a stream
        json plist = keyMaterial(5002);
        plist["streams"] = json::array({mirrorStream({{"type", 110.7}, {"streamConnectionID", " +0042 "}})});
        return plist;
      }()),
  });
  ASSERT_EQ(replies.size(), 13u);
  const std::string noStreams = "AirPlay SETUP did not include a supported stream description";
  EXPECT_EQ(replies[0]["status"], 400);
  EXPECT_EQ(text(replies[0]), noStreams);
  EXPECT_EQ(text(replies[1]), noStreams);
  EXPECT_EQ(replies[2]["status"], 200);
  EXPECT_EQ(keysOf(replies[2]), std::vector<std::string>{"streams"});
  EXPECT_EQ(text(replies[3]), noStreams);
  EXPECT_EQ(text(replies[4]), "AirPlay timing listener failed: AirPlay timingPort 70000 is outside the UDP port range");
  EXPECT_EQ(text(replies[5]), "AirPlay timing listener failed: AirPlay timingPort -1 is outside the UDP port range");
  ASSERT_EQ(replies[6]["status"], 200);
  EXPECT_EQ(keysOf(replies[6]), (std::vector<std::string>{"eventPort", "timingPort"}));
  EXPECT_EQ(replies[6]["body"]["plist"]["eventPort"], 0);
  EXPECT_EQ(replies[6]["headers"]["Audio-Jack-Status"], "connected; type=digital");
  // The port is whatever the receiver picked, so it is read from the first good reply and then
  // compared with replies 7 and 12. Had either of them opened a new channel, the phone would be
  // sent to another port in mid-session.
  int timingPort = replies[6]["body"]["plist"]["timingPort"];
  EXPECT_EQ(replies[7]["body"]["plist"]["timingPort"], timingPort);
  EXPECT_EQ(text(replies[8]), noStreams);
  // The request fails on its second stream, 42, after the mirror stream before it has been set up.
  // That is why the connection ID of this refused request still shows up among the three below.
  EXPECT_EQ(replies[9]["status"], 400);
  EXPECT_EQ(text(replies[9]), "Unsupported AirPlay stream type 42");
  EXPECT_EQ(text(replies[10]), "AirPlay SETUP stream did not include a type");
  EXPECT_EQ(text(replies[11]), noStreams);
  ASSERT_EQ(replies[12]["status"], 200);
  EXPECT_EQ(keysOf(replies[12]), (std::vector<std::string>{"eventPort", "streams", "timingPort"}));
  EXPECT_EQ(replies[12]["body"]["plist"]["timingPort"], timingPort);
  const json& mirror = replies[12]["body"]["plist"]["streams"][0];
  EXPECT_EQ(mirror["type"], 110);
  EXPECT_EQ(mirror["dataPort"], m.state().mirrorDataPort.value_or(0));

  EXPECT_EQ(m.state().timingPort, timingPort);
  EXPECT_TRUE(m.state().mirrorDataPort);  // the mirror stream of reply 9 kept running, then was replaced
  // The fake's key state is shared with the receiver, hence the mutex. The lock is declared after
  // the harness and so is released before the harness is torn down; declared earlier, it would
  // still be held while the receiver shuts down.
  std::lock_guard lock(h.setup().keys->mutex);
  // Requests 4, 5, 6, 7 and 12 carry ekey and eiv as data. Request 3, with text for its ekey, does
  // not count, while the two with a bad port do: their keys are taken before the port is refused.
  EXPECT_EQ(h.setup().keys->keyMaterialCalls, 5);
  EXPECT_TRUE(h.setup().keys->lastSecretPresent);  // verified on this connection
  // One entry for each mirror stream set up, from requests 2, 9 and 12. The first named no
  // connection ID, so only the other two are compared.
  ASSERT_EQ(h.setup().keys->connectionIDs.size(), 3u);
  // The -1 of request 9 is read as an unsigned 64-bit number and wraps to 2^64 - 1.
  EXPECT_EQ(h.setup().keys->connectionIDs[1], "18446744073709551615");
  // Request 12 sent the ID as the text " +0042 ": the spaces, the plus sign and the leading zeros
  // are gone by the time it reaches the key source.
  EXPECT_EQ(h.setup().keys->connectionIDs[2], "42");
  // SETUPs without a stream type clear it; the last one named 110.
  EXPECT_EQ(setupTypes.values, (std::vector<std::string>{"110", "nil", "110", "nil", "110"}));
}

// The pair-verify secret counts only on the connection that verified it,
// also while the session outlives that connection (its timing channel runs).
TEST(AirPlayScreenStreamManagerSetup, AVerifiedPairingCountsOnlyOnItsOwnConnection) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  json replies = h.verifiedPhone(json::array({setup(keyMaterial(5000))}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["status"], 200);
  {
    // The lock ends with this block, so it is not held while the next phone talks to the receiver,
    // which uses the same key state.
    std::lock_guard lock(h.setup().keys->mutex);
    EXPECT_TRUE(h.setup().keys->lastSecretPresent);
  }
  ASSERT_TRUE(h.manager->state().timingPort);

  // phone() neither pairs nor verifies, unlike verifiedPhone() above. The key material is still
  // accepted here, only without the secret; it is the streams that are refused.
  replies = h.phone({setup(keyMaterial(5000)), setup(streamsBody(json::array({mirrorStream()}))),
                     setup(streamsBody(json::array({audioStream()})))});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["status"], 200);
  {
    std::lock_guard lock(h.setup().keys->mutex);
    EXPECT_FALSE(h.setup().keys->lastSecretPresent);
  }
  for (int i : {1, 2}) {
    EXPECT_EQ(replies[i]["status"], 470);
    EXPECT_EQ(replies[i]["reason"], "Client Authentication Failure");
    EXPECT_EQ(text(replies[i]), "AirPlay streams require a verified pairing on this control connection");
  }
  EXPECT_FALSE(h.manager->state().mirrorDataPort);
  EXPECT_FALSE(h.manager->state().audioDataPort);
}

// Keys are refused at two points. With streamReason set the key material itself fails and no
// timing channel opens; with only videoReason set the mirror stream fails later, and its reason
// also becomes the stream health.
TEST(AirPlayScreenStreamManagerSetup, StreamKeysThatAreNotThereAreRefusedWith501) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  {
    std::lock_guard lock(h.setup().keys->mutex);
    h.setup().keys->streamReason = "stream keys require a verified pairing";
  }
  json replies = h.verifiedPhone(json::array({setup(keyMaterial(5000))}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["status"], 501);
  EXPECT_EQ(text(replies[0]), "stream keys require a verified pairing");
  EXPECT_FALSE(h.manager->state().timingPort);

  {
    std::lock_guard lock(h.setup().keys->mutex);
    // The first reason has to go before the second can show: while it is set, the refusal could
    // come from there and the mirror stream's own reason would stay untested.
    h.setup().keys->streamReason.reset();
    h.setup().keys->videoReason = "mirror stream keys require a stream connection identifier";
  }
  auto health = std::make_unique<TextHistory>(*h.manager, &AirPlayReceiverState::streamHealth,
                                              [&] { return h.manager->state().streamHealth.diagnosticDescription(); });
  replies = h.verifiedPhone(json::array({setup(streamsBody(json::array({mirrorStream()})))}));
  EXPECT_EQ(replies[0]["status"], 501);
  EXPECT_EQ(text(replies[0]), "mirror stream keys require a stream connection identifier");
  EXPECT_FALSE(h.manager->state().mirrorDataPort);
  // The history is searched instead of the current state, so the failure counts even if a later
  // health value has replaced it by the time the phone is done.
  EXPECT_TRUE(health->contains("failed(reason=mirror stream keys require a stream connection identifier)"));
}

// An audio SETUP succeeds without a usable key: the ports are opened and answered, but no output
// is made. The output comes with whichever later request brings the key, and both ways are run,
// each on a harness of its own.
TEST(AirPlayScreenStreamManagerSetup, AudioWaitsForItsKeyAndPlaysOnceItComes) {
  for (bool secondAudioSetup : {false, true}) {
    SCOPED_TRACE(secondAudioSetup ? "a second audio SETUP brings the keys" : "key material brings the keys");
    Harness h(withFakeMedia());
    h.startAndWaitForListener();
    auto& m = *h.manager;
    TextHistory media(m, &AirPlayReceiverState::mediaPlaybackStatus, [&] { return m.state().mediaPlaybackStatus; });
    TextHistory audio(m, &AirPlayReceiverState::audioPlaybackStatus, [&] { return m.state().audioPlaybackStatus; });
    {
      std::lock_guard lock(h.setup().keys->mutex);
      h.setup().keys->audioReason = "audio keys require an eiv in SETUP";
    }
    json replies = h.verifiedPhone(json::array({setup(streamsBody(json::array({audioStream()})))}));
    ASSERT_EQ(replies[0]["status"], 200);
    json stream = replies[0]["body"]["plist"]["streams"][0];
    // Exactly type, dataPort and controlPort; a member added to the reply fails here. The
    // controlPort is the receiver's own, not the 6001 the phone sent.
    EXPECT_EQ(stream.size(), 3u);
    EXPECT_EQ(stream["type"], 96);
    EXPECT_EQ(stream["dataPort"], m.state().audioDataPort.value_or(0));
    EXPECT_EQ(stream["controlPort"], m.state().audioControlPort.value_or(0));
    EXPECT_EQ(m.state().audioPlaybackStatus, "no-output");
    EXPECT_EQ(h.setup().audio->outputsMade, 0);

    {
      std::lock_guard lock(h.setup().keys->mutex);
      h.setup().keys->audioReason.reset();
    }
    replies = h.verifiedPhone(
        json::array({secondAudioSetup ? setup(streamsBody(json::array({audioStream()}))) : setup(keyMaterial())}));
    ASSERT_EQ(replies[0]["status"], 200);
    if (secondAudioSetup) {
      // The whole stream object is compared, ports included: a phone already sending to the first
      // ports must not find them replaced by a repeated SETUP.
      EXPECT_EQ(replies[0]["body"]["plist"]["streams"][0], stream);  // the same sink
    } else {
      EXPECT_EQ(keysOf(replies[0]), (std::vector<std::string>{"eventPort", "timingPort"}));  // no timingPort sent
    }
    EXPECT_TRUE(media.contains("audio playback pipeline ready")) << nlohmann::json(media.values).dump();
    EXPECT_NE(m.state().audioPlaybackStatus, "no-output");
    // Still one in total: the keys led to a single output, also when they came with a second audio
    // SETUP.
    EXPECT_EQ(h.setup().audio->outputsMade, 1);
  }
}

TEST(AirPlayScreenStreamManagerSetup, TeardownStopsTheStreamsItNamesOrTheWholeSession) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  auto& m = *h.manager;
  TextHistory media(m, &AirPlayReceiverState::mediaPlaybackStatus, [&] { return m.state().mediaPlaybackStatus; });
  json withStreams = keyMaterial(5000);
  withStreams["streams"] = json::array({mirrorStream(), audioStream()});
  json replies = h.verifiedPhone(json::array({setup(withStreams)}));
  ASSERT_EQ(replies[0]["status"], 200);
  // All three run before anything is torn down; otherwise the checks for a missing port further
  // down would pass without a TEARDOWN having done anything.
  ASSERT_TRUE(m.state().mirrorDataPort && m.state().audioDataPort && m.state().timingPort);

  // A scoped TEARDOWN stops the mirror stream only.
  replies = h.verifiedPhone(json::array({teardown(streamsBody(json::array({typed(110)})))}));
  EXPECT_EQ(replies[0]["status"], 200);
  EXPECT_FALSE(m.state().mirrorDataPort);
  EXPECT_TRUE(m.state().audioDataPort);
  EXPECT_TRUE(m.state().timingPort);
  EXPECT_EQ(m.state().mediaPlaybackStatus, "teardown handled for stream types 110");

  // Both named: audio stops before mirror, the types are listed in body order.
  media.values.clear();
  // Only the mirror stream is set up again, as the audio stream survived the scoped TEARDOWN
  // above. Both are therefore running when the second request names them.
  replies = h.verifiedPhone(
      {setup(streamsBody(json::array({mirrorStream()}))), teardown(streamsBody(json::array({typed(110), typed(96)})))});
  EXPECT_EQ(replies[1]["status"], 200);
  EXPECT_FALSE(m.state().mirrorDataPort);
  EXPECT_FALSE(m.state().audioDataPort);
  EXPECT_TRUE(m.state().timingPort);
  auto audioStopped = std::find(media.values.begin(), media.values.end(), "audio stream stopped");
  auto mirrorStopped = std::find(media.values.begin(), media.values.end(), "mirror stream stopped");
  // Positions in the history stand for time. The stopping order is fixed, audio first, although
  // the body names 110 before 96; only the final text follows the body, as "110,96".
  EXPECT_LT(audioStopped, mirrorStopped);
  EXPECT_EQ(media.values.back(), "teardown handled for stream types 110,96");

  // A body naming neither (here a property-list array) ends the whole session.
  replies = h.verifiedPhone(
      {setup(streamsBody(json::array({mirrorStream()}))), teardown(json::array({1, 2})), request("TEARDOWN", "*")});
  EXPECT_EQ(replies[1]["status"], 200);
  // The timing channel goes as well, which neither scoped TEARDOWN did, not even the one that
  // stopped the last stream.
  EXPECT_FALSE(m.state().timingPort);
  EXPECT_FALSE(m.state().mirrorDataPort);
  EXPECT_EQ(h.publisher().stopCalls, 1);  // the advertisement is refreshed
  // Without a media host a further TEARDOWN is refused.
  EXPECT_EQ(replies[2]["status"], 400);
}

TEST(AirPlayScreenStreamManagerSetup, ATeardownDropsTheSetupsStillWaitingForTheirListeners) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  // The mirror SETUP and a full TEARDOWN arrive together: the listener is
  // not ready yet when the session ends, so the SETUP is never answered.
  // Pairing takes CSeq 1 to 6; the new session verifies again (9 and 10).
  json replies =
      h.verifiedPhone({pipeline({setup(streamsBody(json::array({mirrorStream()}))), request("TEARDOWN", "*")}, 1),
                       Harness::action("pair-verify"), setup(streamsBody(json::array({mirrorStream()}))),
                       Harness::action("read", {{"timeout", 1.0}})});
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_EQ(replies[0]["replies"].size(), 1u);
  // The pipelined SETUP was 7 and the TEARDOWN 8. The single reply read is the one to 8, so the
  // SETUP before it was passed over and not merely answered late.
  EXPECT_EQ(replies[0]["replies"][0]["headers"]["CSeq"], "8");  // the TEARDOWN's
  EXPECT_EQ(replies[0]["replies"][0]["status"], 200);
  EXPECT_EQ(replies[1]["verify"], json({200, 200}));
  // The next session's SETUP gets its own reply, and the old one never comes.
  EXPECT_EQ(replies[2]["status"], 200);
  // Six for the pairing, two pipelined, two for the new verification: this SETUP is the eleventh.
  // A late reply to the old SETUP would carry 7 instead.
  EXPECT_EQ(replies[2]["headers"]["CSeq"], "11");
  // One more second of reading on the same connection finds nothing, which is what shows that the
  // dropped SETUP stays unanswered.
  EXPECT_EQ(replies[3]["replies"].size(), 0u);
}

TEST(AirPlayScreenStreamManagerSetup, MirrorPacketsAreDispatchedByPayloadType) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  auto& m = *h.manager;
  json withStream = keyMaterial(5000);
  withStream["streams"] = json::array({mirrorStream({{"streamConnectionID", 7}})});
  ASSERT_EQ(h.verifiedPhone(json::array({setup(withStream)}))[0]["status"], 200);
  ASSERT_TRUE(m.state().mirrorDataPort);
  TempDir dir;
  // The sender is a process of its own and stops at each wait_file step until the test writes that
  // file. This keeps packets from running ahead of the checks and of changes to the key state.
  auto phase = [&](int n) { return (dir / ("phase" + std::to_string(n))).string(); };
  json steps = {
      {{"connect", "m"}, {"source", "127.0.0.1"}},
      // Before any configuration; access units as the key yields them prove the connection.
      {{"packet", "m"}, {"type", 0}, {"hex", "0000000465888400"}},
      {{"wait_file", phase(1)}, {"timeout", 20}},
      {{"packet", "m"}, {"type", 1}, {"option", 0}, {"size", 0}},  // an empty configuration
      {{"packet", "m"}, {"type", 2}, {"size", 0}},
      {{"packet", "m"}, {"type", 5}, {"size", 8}},
      {{"packet", "m"}, {"type", 3}, {"size", 8}},
      {{"wait_file", phase(2)}, {"timeout", 20}},
      {{"packet", "m"}, {"type", 0}, {"flags", 16}, {"size", 40}},  // decryption fails
      {{"wait_file", phase(3)}, {"timeout", 20}},
      {{"close", "m"}},
  };
  ServiceProcess::Options options;
  ServiceProcess sender(
      {python(), sourcePath("tests/peers/mirror_sender.py"), std::to_string(*m.state().mirrorDataPort), steps.dump()},
      options);
  auto waitFor = [&](const std::function<bool()>& condition) {
    return waitUntil(
        [&] {
          // Arrived packets change the state only once the receiver's queued work has run, so each
          // poll settles first. Waiting without it could time out although every packet had come.
          h.settle();
          return condition();
        },
        std::chrono::seconds(20));
  };
  ASSERT_TRUE(waitFor([&] { return m.mirrorPacketCount() == 1; }));
  EXPECT_EQ(m.state().h264DecoderStatus, "waiting for AirPlay video config");
  writeFile(phase(1), "");
  // One packet from the first phase and four from the second: types 1, 2, 5 and 3. Each type is
  // counted, but the only error is the one from the empty configuration.
  ASSERT_TRUE(waitFor([&] { return m.mirrorPacketCount() == 5; }));
  EXPECT_EQ(m.state().lastError, "AirPlay h264 config payload was empty");
  EXPECT_EQ(m.state().streamHealth, Health::failed("AirPlay h264 config payload was empty"));
  {
    std::lock_guard lock(h.setup().keys->mutex);
    // This must be set before phase 2 is released. The other way round, the sixth packet could
    // arrive while decryption still works, and the expected error would never appear.
    h.setup().keys->decryptReason = "no video stream key";
  }
  writeFile(phase(2), "");
  ASSERT_TRUE(waitFor([&] { return m.mirrorPacketCount() == 6; }));
  EXPECT_EQ(m.state().lastError, "no video stream key");
  EXPECT_EQ(m.state().h264DecoderStatus, "waiting for AirPlay decryption");
  EXPECT_EQ(m.state().streamHealth, Health::failed("AirPlay h264 config payload was empty"));  // untouched
  writeFile(phase(3), "");
  EXPECT_TRUE(sender.waitForExit(std::chrono::seconds(20)));
  std::lock_guard lock(h.setup().keys->mutex);
  EXPECT_EQ(h.setup().keys->mirrorConnections, 1);
  EXPECT_EQ(h.setup().keys->decrypted, 1);  // the packet before any configuration
}

// German writes a decimal comma. Parsing by locale would stop "-20.5" at the point and lose the
// half, and printing by locale would answer with a comma; the reply must show neither.
TEST(AirPlayScreenStreamManagerSetup, ParameterNumbersDoNotFollowTheLocale) {
  Harness h;
  h.startAndWaitForListener();
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The text is copied because setlocale returns a pointer into storage that its next call may
  // overwrite, and the name is needed again at the end.
  std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) VELMORA_SKIP_UNLESS_CI() << "no de_DE.UTF-8 locale";
  // The C locale set above governs the printf and strtod family, the C++ global one governs newly
  // made streams. Both are switched, so either way of handling numbers would be caught.
  std::locale::global(std::locale("de_DE.UTF-8"));
  json parameters = {{"Content-Type", "text/parameters"}};
  json replies =
      h.phone({request("SET_PARAMETER", "*", {{"headers", parameters}, {"body", {{"text", "volume: -20.5\r\n"}}}}),
               request("GET_PARAMETER", "*", {{"headers", parameters}, {"body", {{"text", "volume\r\n"}}}})});
  // The order matters: making the classic locale global also sets the C locale to "C", so the
  // saved one has to be restored afterwards. Both come before the assertions, as a failed ASSERT
  // returns at once and would leave later tests in German.
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text(replies[1]), "volume: -20.500000\r\n");
}

TEST(AirPlayScreenStreamManagerSetup, AudioAndTimingTakeOnlyTheControlClientsHost) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  auto& m = *h.manager;
  json withStreams = keyMaterial(5000);
  withStreams["streams"] = json::array({audioStream()});
  ASSERT_EQ(h.verifiedPhone(json::array({setup(withStreams)}))[0]["status"], 200);
  ASSERT_TRUE(m.state().timingPort && m.state().audioDataPort);
  // The first byte, 0x23, holds version 4 and mode 3, a client's request; the other 47 bytes are
  // zero.
  std::string ntpRequest = "23" + std::string(94, '0');  // 48 bytes, NTP client
  auto udp = [&](std::uint16_t port, const char* source, const std::string& hex) {
    json value = {{"port", port}, {"source", source}, {"hex", hex}, {"timeout", 0.5}};
    return Harness::action("udp", value);
  };
  // Capturing has to begin before the packets are sent, since the refusal on the data port can be
  // seen only in the log.
  LogCapture logs;
  json replies =
      h.phone({udp(*m.state().timingPort, "127.0.0.2", ntpRequest), udp(*m.state().timingPort, "127.0.0.1", ntpRequest),
               udp(*m.state().audioDataPort, "127.0.0.2", "80600001000000000000000000")});
  ASSERT_EQ(replies.size(), 3u);
  // The same request goes out twice and only the source address differs. The stranger gets nothing
  // within its half second; the phone's host gets 96 hex digits, a 48-byte NTP reply.
  EXPECT_TRUE(replies[0]["reply"].is_null());
  EXPECT_EQ(replies[1]["reply"].get<std::string>().size(), 96u);
  // The data port answers no one, so only its log tells the stranger was turned away.
  EXPECT_TRUE(logs.has({.category = "AirPlay",
                        .tag = "AirPlayAudioSink",
                        .fields = {{"reason", "unexpected-peer"}, {"channel", "data"}}}))
      << logs.dump();
}

// ---- Who the session belongs to: strangers on 127.0.0.1, the phone's own address

namespace {

// Holds the phone's script until the test writes the file. The step adds no entry to the phone's
// replies, so indices after it are one lower than the position in the script.
json waitFor(const std::filesystem::path& path) { return Harness::action("wait-file", {{"path", path.string()}}); }

json volumeSetting(const std::string& value) {
  return request(
      "SET_PARAMETER", "*",
      {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"text", "volume: " + value + "\r\n"}}}});
}

json volumeQuery() {
  return request("GET_PARAMETER", "*",
                 {{"headers", {{"Content-Type", "text/parameters"}}}, {"body", {{"text", "volume\r\n"}}}});
}

json mirrorAndAudioSetup() {
  json plist = keyMaterial(5000);
  plist["streams"] = json::array({mirrorStream(), audioStream()});
  return setup(plist);
}

// What a stranger that never paired sends to a live session, with the
// status each gets; the PIN request only beside a phone that is still there.
void expectStrangerChangesNothing(Harness& h, bool besideThePhone) {
  auto& m = *h.manager;
  // Work still queued from the phone's own requests is finished first. Left pending, it would
  // change the state after the snapshot and be blamed on the stranger.
  h.settle();
  const auto health = m.state().streamHealth;
  const auto status = m.state().statusMessage;
  const auto error = m.state().lastError;
  const auto mirrorPort = m.state().mirrorDataPort;
  const auto audioPort = m.state().audioDataPort;
  const auto pin = m.state().currentPairingPIN;
  // Comparing before and after would miss a value that changes and changes back. The histories
  // catch that, so they must be in place before the stranger connects.
  TextHistory healthSeen(m, &AirPlayReceiverState::streamHealth,
                         [&] { return m.state().streamHealth.diagnosticDescription(); });
  TextHistory statusSeen(m, &AirPlayReceiverState::statusMessage, [&] { return m.state().statusMessage; });
  TextHistory pinSeen(m, &AirPlayReceiverState::currentPairingPIN,
                      [&] { return m.state().currentPairingPIN.value_or("nil"); });
  TextHistory errorSeen(m, &AirPlayReceiverState::lastError, [&] { return m.state().lastError.value_or("nil"); });
  struct Attempt {
    json action;
    // Most attempts have a plain number here, but pair-verify reports a pair, one status for each
    // of its two steps. {470, null} means the first was refused and the second had no answer.
    json status;
  };
  std::vector<Attempt> attempts = {
      {request("OPTIONS", "*"), 200},
      {setup(streamsBody(json::array({mirrorStream()}))), 470},
      {request("RECORD", "*"), 470},
      {volumeSetting("-144"), 470},
      {request("PUT", "/setProperty?selectedMediaArray", {{"body", plistBody({{"a", 1}})}}), 470},
      {Harness::action("pair-verify"), json({470, nullptr})},
      {request("TEARDOWN", "*"), 400},
  };
  if (besideThePhone) attempts.push_back({request("POST", "/pair-pin-start"), 470});
  json actions = json::array();
  for (const auto& attempt : attempts) actions.push_back(attempt.action);
  json replies = h.phone(actions);
  // Each attempt yields exactly one reply, which lets the loop below match them by index. Adding
  // an action without a reply, such as a file wait, would shift all that follow.
  ASSERT_EQ(replies.size(), attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].action.dump());
    EXPECT_EQ(replies[i].contains("verify") ? replies[i]["verify"] : replies[i]["status"], attempts[i].status);
  }
  EXPECT_EQ(healthSeen.values, std::vector<std::string>{});
  EXPECT_EQ(statusSeen.values, std::vector<std::string>{});
  EXPECT_EQ(pinSeen.values, std::vector<std::string>{});
  EXPECT_EQ(errorSeen.values, std::vector<std::string>{});
  EXPECT_EQ(m.state().streamHealth, health);
  EXPECT_EQ(m.state().statusMessage, status);
  EXPECT_EQ(m.state().lastError, error);
  EXPECT_EQ(m.state().mirrorDataPort, mirrorPort);
  EXPECT_EQ(m.state().audioDataPort, audioPort);
  EXPECT_EQ(m.state().currentPairingPIN, pin);
}

}  // namespace

// A mirroring phone may say nothing on its control connection for minutes:
// a stranger then pairs beside it at most, and neither takes its slot nor
// touches its session. The phone's volume, streams and TEARDOWN stay its own.
TEST(AirPlayScreenStreamManagerSetup, AStrangerBesideAQuietVerifiedPhoneChangesNothing) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  auto& m = *h.manager;
  TempDir dir;
  auto release = dir / "release";
  // This phone runs in the background and stops at the release file with its connection open, so
  // the stranger meets a live but silent phone. Its replies are read only after the release.
  auto phone = h.startPhone(
      json::array({Harness::action("pin-pairing", {{"pin", h.setup().pin}}), Harness::action("pair-verify"),
                   volumeSetting("-20"), mirrorAndAudioSetup(), waitFor(release), volumeQuery(),
                   setup(streamsBody(json::array({mirrorStream()}))), request("TEARDOWN", "*")}));
  ASSERT_TRUE(waitUntil(
      [&] {
        h.settle();
        return m.state().mirrorDataPort && m.state().audioDataPort;
      },
      std::chrono::seconds(30)));
  // The harness clock is moved by hand, so two minutes pass at once. It happens after the streams
  // are up and before the stranger arrives, when the phone has been quiet longest.
  h.clock->advance(std::chrono::minutes(2));  // far past any idle limit

  expectStrangerChangesNothing(h, true);
  EXPECT_TRUE(m.state().isClientConnected);

  writeFile(release, "");
  auto line = phone->readLine(std::chrono::seconds(30));
  ASSERT_TRUE(line) << "the phone's connection was lost";
  json replies = json::parse(*line);
  // Eight actions but seven replies, as the file wait gives none: the volume query is 4, the
  // second SETUP 5 and the TEARDOWN 6.
  ASSERT_EQ(replies.size(), 7u) << replies.dump();
  EXPECT_EQ(replies[1]["verify"], json({200, 200}));
  EXPECT_EQ(replies[3]["status"], 200);
  // The stranger asked for -144 in the meantime; the phone still reads back the -20 it set itself.
  EXPECT_EQ(text(replies[4]), "volume: -20.000000\r\n");
  EXPECT_EQ(replies[5]["status"], 200);  // its pairing held through the stranger's
  EXPECT_EQ(replies[6]["status"], 200);
  h.settle();
  EXPECT_FALSE(m.state().mirrorDataPort);
}

// The phone's control connection has closed while its streams go on: the
// next connection holds the slot, but until it verifies it can neither stop
// nor change the streams, nor mark the session failed.
TEST(AirPlayScreenStreamManagerSetup, AStrangerAfterThePhonesConnectionClosedChangesNothing) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  // verifiedPhone() returns once its phone is done, and the ports checked next show that the
  // streams outlive it. The stranger then connects with no other control connection beside it.
  ASSERT_EQ(h.verifiedPhone(json::array({mirrorAndAudioSetup()}))[0]["status"], 200);
  ASSERT_TRUE(h.manager->state().mirrorDataPort && h.manager->state().audioDataPort);
  expectStrangerChangesNothing(h, false);
}

// A stranger that asks something every second holds the slot no longer than
// the time a connection has to verify; the phone that comes after is served.
TEST(AirPlayScreenStreamManagerSetup, AStrangerAskingEverySecondDoesNotLockThePhoneOut) {
  Harness h;
  h.startAndWaitForListener();
  auto& m = *h.manager;
  TempDir dir;
  auto again = dir / "again", done = dir / "done";
  auto stranger =
      h.startPhone(json::array({request("OPTIONS", "*"), waitFor(again), request("OPTIONS", "*"), waitFor(done)}));
  // Counts the OPTIONS requests in the receiver's own trace, as the stranger's replies cannot be
  // read while its script is still running.
  auto optionsAnswered = [&] {
    h.settle();
    const auto& trace = m.state().recentControlTrace;
    return std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
      return line.find("request method=OPTIONS") != std::string::npos;
    });
  };
  ASSERT_TRUE(waitUntil([&] { return optionsAnswered() == 1; }, std::chrono::seconds(30)));
  // The steps have to come in this order: the stranger is known to be connected, its time to
  // verify runs out, and only then does it ask again. It is thus recently active but past its
  // deadline when the phone arrives.
  h.clock->advance(AirPlayControlServer::pairVerifyDeadline);
  writeFile(again, "");
  ASSERT_TRUE(waitUntil([&] { return optionsAnswered() == 2; }, std::chrono::seconds(30)));
  // Busy a moment ago, but it has had its time to verify.
  json replies = h.verifiedPhone(json::array({request("OPTIONS", "*")}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["status"], 200);
  // Released only now, so that the stranger's connection was still open while the phone was
  // served. Letting it go earlier would free the slot by itself and prove nothing.
  writeFile(done, "");
}

// The phone's old connection has died without a word; the phone comes back
// on a new one with its paired key, verifies there and carries on.
TEST(AirPlayScreenStreamManagerSetup, ThePhoneBackOnANewConnectionTakesOverItsSession) {
  Harness h(withFakeMedia());
  h.startAndWaitForListener();
  json back = Harness::action("connect", {{"as", "main"}});
  // "c" names the connection an action belongs to. The new one is called "back", and onBack sends
  // later actions there, while the first connection is left open and silent.
  back["c"] = "back";
  auto onBack = [](json action) {
    action["c"] = "back";
    return action;
  };
  json replies = h.verifiedPhone(
      json::array({mirrorAndAudioSetup(), back, onBack(Harness::action("pair-verify")),
                   onBack(setup(streamsBody(json::array({mirrorStream()})))), onBack(request("TEARDOWN", "*"))}));
  // Five actions, four replies: the connect step gives none, so the verification on the new
  // connection is reply 1.
  ASSERT_EQ(replies.size(), 4u) << replies.dump();
  EXPECT_EQ(replies[0]["status"], 200);
  EXPECT_EQ(replies[1]["verify"], json({200, 200}));
  EXPECT_EQ(replies[2]["status"], 200);
  EXPECT_EQ(replies[3]["status"], 200);
  EXPECT_FALSE(h.manager->state().mirrorDataPort);
}
