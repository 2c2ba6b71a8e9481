/*
 * Checks the receiving side of a screen broadcast, its audio half and the value types they report
 * with. Each half works on a queue of its own and publishes to a main queue, which here is a
 * ManualQueue that runs nothing until told. A test therefore drains the work queues and then runs
 * the main queue before it reads a published value. Diagnostic records go to a log shared by the
 * process, so the records of a stop are picked out by port and counted from a starting point.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Display/BroadcastScreenStreamManager.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/LogCapture.h"

using namespace velmora;
using Health = BroadcastStreamHealth;

namespace {

// Runs the shell's queue and the stand-in main queue until both are quiet.
void settle(DispatchQueue& queue, DispatchQueue& audioQueue, ManualQueue& main) {
  // A stop passes from one queue to another, and a task on the main queue may post new work to the
  // queues drained before it. Later rounds pick that up. The depth is fixed, so a longer chain of
  // hand-overs would need more rounds.
  for (int i = 0; i < 3; ++i) {
    audioQueue.drain();
    queue.drain();
    main.runPending();
  }
}

std::vector<nlohmann::json> stopRecords() {
  // Writes out what is still pending, so that the records of the stops just made can be found.
  FrameDropDiagnostics::shared().flush();
  std::vector<nlohmann::json> out;
  for (const auto& line : FrameDropDiagnostics::recentLines("stopRequested", 50)) {
    // With exceptions turned off, a line that isn't valid JSON gives a discarded value. The
    // is_object() test must come first, because looking up a key in such a value is an error.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["event"] == "stopRequested" && j["details"]["port"] == "9612") out.push_back(j);
  }
  return out;
}

}  // namespace

TEST(BroadcastAudioStreamManager, StopAndStateTransitions) {
  ManualQueue main;
  test::LogCapture logs;
  auto audio = std::make_shared<BroadcastAudioStreamManager>(9501, &main);
  EXPECT_TRUE(logs.has(
      {.tag = "ReceiverAudio",
       .fields = {{"port", "9501"}, {"service", "Velmora Easy Audio"}, {"type", "_velmora-replaykit-audio._tcp."}}}))
      << logs.dump();
  // Publishing only queues the change, and the getters see it after the main queue has run.
  audio->publishAudioState(BroadcastAudioStreamState::live, "Audio Live");
  main.runPending();
  EXPECT_TRUE(audio->isAudioPlaying());

  audio->stop();
  // The stop first works on the audio queue and publishes from there, so the drain has to come
  // before the main queue runs.
  audio->queue().drain();
  main.runPending();
  EXPECT_EQ(audio->audioState(), BroadcastAudioStreamState::off);
  EXPECT_EQ(audio->audioStatusMessage(), "Audio Off");
  EXPECT_FALSE(audio->isAudioPlaying());

  // The reason is compared as a whole and with its case: only "stop" switches the audio off, while
  // "Stop" and "stops" leave it waiting for a sender.
  for (auto [reason, state] :
       std::vector<std::pair<std::string, BroadcastAudioStreamState>>{{"Stop", BroadcastAudioStreamState::waiting},
                                                                      {"stops", BroadcastAudioStreamState::waiting},
                                                                      {"stop", BroadcastAudioStreamState::off}}) {
    // The method expects to be on the audio queue already, hence the call through sync.
    audio->queue().sync([&] { audio->resetSessionStateLocked(reason); });
    main.runPending();
    EXPECT_EQ(audio->audioState(), state) << reason;
  }
  // The service's own error text stays out of the user's message, which is just "Audio Error".
  audio->netServiceDidNotPublish("Velmora Easy Audio", "{NSNetServicesErrorCode = -72004}");
  main.runPending();
  EXPECT_EQ(audio->audioState(), BroadcastAudioStreamState::error);
  EXPECT_EQ(audio->audioStatusMessage(), "Audio Error");
  EXPECT_EQ(broadcastAudioStreamStateFromRawValue("Live"), std::nullopt);
}

TEST(BroadcastScreenStreamManager, StopsRecordTheStateBeforeEachStop) {
  ManualQueue main;
  auto shell = std::make_shared<BroadcastScreenStreamManager>(9612, &main);
  EXPECT_EQ(shell->audioStream().port(), 9501);
  EXPECT_EQ(shell->statusMessage(), "Idle");
  // The decoder is not made with the shell. The records below depend on this, since they show
  // whether a decoder existed at each stop.
  EXPECT_FALSE(shell->decoderIfCreated());
  // The log may already hold records for this port, so the new ones are counted from here.
  std::size_t before = stopRecords().size();

  shell->stop();
  shell->stop();  // before the first stop's main-thread stage has run
  settle(shell->queue(), shell->audioStream().queue(), main);
  auto decoder = shell->decoderIfCreated();
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->statusDescription(), "waiting for H.264 config");
  shell->stop();
  settle(shell->queue(), shell->audioStream().queue(), main);
  EXPECT_EQ(shell->decoderIfCreated(), decoder);  // made once, reset by every stop

  auto records = stopRecords();
  ASSERT_EQ(records.size(), before + 3);
  // The first two stops were requested before any decoder existed and record the placeholder text.
  // The third finds the decoder made by then and records its own words, "waiting for H.264
  // config".
  EXPECT_EQ(records[before]["details"]["h264DecoderStatus"], "waiting for video configuration");
  EXPECT_EQ(records[before]["details"]["health"], "idle");
  EXPECT_EQ(records[before + 1]["details"]["h264DecoderStatus"], "waiting for video configuration");
  EXPECT_EQ(records[before + 2]["details"]["h264DecoderStatus"], "waiting for H.264 config");
  EXPECT_EQ(records[before]["details"]["reason"], "receiver requested");
  EXPECT_EQ(shell->statusMessage(), "Stopped");
  EXPECT_EQ(shell->streamHealth(), Health::idle());
  EXPECT_FALSE(shell->frameAgeSeconds());

  // Values given by the caller win over the shell's own: port stays "1" although the shell has
  // 9612. Keys the caller leaves out, such as currentFPS, are filled in.
  auto details = shell->broadcastDiagnosticDetails({{"port", "1"}, {"health", "mine"}, {"extra", "x"}});
  EXPECT_EQ(details["port"], "1");
  EXPECT_EQ(details["health"], "mine");
  EXPECT_EQ(details["extra"], "x");
  EXPECT_EQ(details["currentFPS"], "0.00");
  EXPECT_EQ(details["receiverAllowsStream"], "true");
}

TEST(BroadcastScreenStreamManager, HealthTransportAndControlEventValues) {
  using Stale = BroadcastStaleReason;
  // A missing reason is spelled out as "no reason", and the age of 12 is shown with one decimal.
  EXPECT_EQ(Health::stale({Stale::Kind::senderReported, std::nullopt}, 12).diagnosticDescription(),
            "stale(reason=senderReported(no reason), lastFrameAge=12.0)");
  EXPECT_EQ(Health::broadcastEnded(std::nullopt).diagnosticDescription(), "broadcastEnded(reason=none)");
  EXPECT_EQ(Health::disconnected("peer").diagnosticDescription(), "disconnected(reason=peer)");
  // Equality covers the values inside a health and not just its kind, so ages of 1 and 2 seconds
  // make two different healths.
  EXPECT_NE(Health::stale({Stale::Kind::frameTimeout, {}}, 1), Health::stale({Stale::Kind::frameTimeout, {}}, 2));
  EXPECT_NE(Health::broadcastEnded(std::nullopt), Health::broadcastEnded("done"));

  EXPECT_EQ(broadcastTransportFromRawValue("wifi"), BroadcastTransport::wifi);
  for (const char* bad : {"WiFi", "Wi-Fi", ""}) EXPECT_EQ(broadcastTransportFromRawValue(bad), std::nullopt) << bad;

  auto onlyEvent = BroadcastControlEvent::fromJSON(nlohmann::json::parse(R"({"event":"heartbeat"})"));
  ASSERT_TRUE(onlyEvent);
  EXPECT_FALSE(onlyEvent->sequence || onlyEvent->reason || onlyEvent->videoOrientation);
  EXPECT_FALSE(BroadcastControlEvent::fromJSON(nlohmann::json::parse(R"({"sequence":1})")));
  // A field of the wrong type refuses the whole event, whereas a field that is absent is merely
  // left empty.
  EXPECT_FALSE(BroadcastControlEvent::fromJSON(nlohmann::json::parse(R"({"event":"x","sequence":"1"})")));

  // A transition to another health logs and records; the same one does not.
  ManualQueue main;
  auto shell = std::make_shared<BroadcastScreenStreamManager>(9613, &main);
  test::LogCapture logs;
  shell->transitionHealth(Health::idle(), "same");
  EXPECT_EQ(logs.countLines({.tag = "ReceiverHealth"}), 0u) << logs.dump();
  // Only a change is logged. No frame has arrived yet, so the age of the last one is written as
  // "nil".
  shell->transitionHealth(Health::of(Health::Kind::listening), "test");
  EXPECT_TRUE(
      logs.has({.tag = "ReceiverHealth",
                .fields = {{"previous", "idle"}, {"new", "listening"}, {"trigger", "test"}, {"lastFrameAge", "nil"}}}))
      << logs.dump();
}

TEST(BroadcastScreenStreamManager, AsAVideoSourceItIsUnavailableBeforeAndAfterAStop) {
  ManualQueue main;
  auto shell = std::make_shared<BroadcastScreenStreamManager>(9614, &main);
  // Everything from here to the start and stop goes through the general interface, as an owner of
  // any video source would use it.
  VideoSource& source = *shell;
  EXPECT_EQ(source.videoSourceKind(), VelmoraVideoSourceKind::broadcast);
  EXPECT_EQ(source.videoHealth().kind, VideoSourceHealth::Kind::unavailable);
  EXPECT_FALSE(source.videoHealth().detail.empty());
  source.startVideo("test");
  settle(shell->queue(), shell->audioStream().queue(), main);
  // The start request is taken without an error, yet the shell doesn't begin to listen.
  EXPECT_FALSE(shell->isListening());
  source.stopVideo("test");
  settle(shell->queue(), shell->audioStream().queue(), main);
  EXPECT_EQ(source.videoHealth().kind, VideoSourceHealth::Kind::unavailable);
  EXPECT_FALSE(source.latestFrame());
  EXPECT_FALSE(source.lastFrameAt());
}

namespace {

// Linux gives each thread of the process one entry in this folder, so the number of entries is the
// number of threads.
std::size_t broadcastTestThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace

// It never listens, so neither half runs a thread of its own, stopped or not.
TEST(BroadcastScreenStreamManager, StartsNoThreadOfItsOwn) {
  ManualQueue main;
  auto first = std::make_shared<BroadcastScreenStreamManager>(9615, &main);
  first->stop();  // starts the process's shared diagnostics before the count
  settle(first->queue(), first->audioStream().queue(), main);
  // Taken after the first shell has settled, so threads started once per process are already
  // included. An additional thread for the second shell would raise the later count.
  const std::size_t before = broadcastTestThreadCount();

  auto shell = std::make_shared<BroadcastScreenStreamManager>(9616, &main);
  shell->stop();
  settle(shell->queue(), shell->audioStream().queue(), main);
  EXPECT_EQ(shell->statusMessage(), "Stopped");
  EXPECT_EQ(broadcastTestThreadCount(), before);
}
