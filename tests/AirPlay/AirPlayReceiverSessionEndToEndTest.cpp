// A whole mirroring session against the receiver tool, played by the
// python3 sender of tests/peers/airplay_phone.py with streams ffmpeg makes:
// every frame sent must come out decoded, with the picture ffmpeg itself
// decodes, and nothing may be left listening after TEARDOWN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/PulseAudioService.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

constexpr int kWidth = 360, kHeight = 640, kFrames = 60;  // two seconds at 30 frames per second

std::string toolPath() { return velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool"; }

// Plays `config` with the python3 sender; what it saw, or null when it failed.
json playSession(const TempDir& dir, const json& config) {
  writeFile(dir / "session.json", config.dump());
  CommandResult r = runCommand(
      {python(), sourcePath("tests/peers/airplay_phone.py"), "session", toolPath(), (dir / "session.json").string()},
      {}, std::chrono::seconds(180));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return json();
  json session = json::parse(r.out);
  EXPECT_FALSE(session.contains("error")) << session["error"] << "\n" << r.out.substr(0, 4000);
  return session.contains("error") ? json() : session;
}

}  // namespace

TEST(AirPlayReceiverSessionEndToEnd, H264ThenHEVCAreDecodedFrameForFrameAndTeardownLeavesNothingListening) {
  TempDir dir("velmora-e2e");
  PulseAudioService pulse;  // the tool plays the audio it receives on the null sink
  ASSERT_TRUE(pulse.ready()) << pulse.failure();

  json config;
  config["audioUnits"] = velmora::test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  std::vector<std::vector<std::vector<double>>> expected;
  for (std::string codec : {"h264", "hevc"}) {
    auto stream = makeVideoStream(
        dir.path(), {.codec = codec, .width = kWidth, .height = kHeight, .frames = kFrames, .keyframeInterval = 30},
        codec);
    ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));
    auto file = dir / (codec + ".stream");
    writeMirrorStreamFile(file, codec == "hevc" ? stream.sampleEntry : stream.configurationRecord, stream.samples);
    config["streams"].push_back({{"codec", codec}, {"file", file.string()}, {"width", kWidth}, {"height", kHeight}});
    std::vector<std::vector<double>> grids;
    for (const auto& frame : referenceFramesBGRA(stream.mp4Path, kWidth, kHeight))
      grids.push_back(lumaGrid(frame, kWidth, kHeight));
    ASSERT_EQ(grids.size(), static_cast<std::size_t>(kFrames));
    expected.push_back(std::move(grids));
  }
  json session = playSession(dir, config);
  ASSERT_FALSE(session.is_null());

  EXPECT_EQ(session["pinPairing"], json({200, 200}));
  EXPECT_EQ(session["verify"], json({200, 200}));
  // The key-material SETUP: the receiver's timing port and no event channel.
  EXPECT_EQ(session["keySetup"]["status"], 200);
  const json& keyReply = session["keySetup"]["reply"];
  EXPECT_EQ(keyReply.size(), 2u);
  EXPECT_EQ(keyReply["eventPort"], 0);
  EXPECT_GT(keyReply["timingPort"].get<int>(), 0);
  EXPECT_EQ(session["ntpReplyBytes"], 48);
  // The streams SETUP reuses the timing channel and lists both streams' ports.
  const json& streamReply = session["streamSetup"]["reply"];
  EXPECT_EQ(session["streamSetup"]["status"], 200);
  EXPECT_EQ(streamReply["timingPort"], keyReply["timingPort"]);
  ASSERT_EQ(streamReply["streams"].size(), 2u);
  EXPECT_EQ(streamReply["streams"][0]["type"], 110);
  EXPECT_TRUE(streamReply["streams"][0].contains("dataPort"));
  EXPECT_EQ(streamReply["streams"][1]["type"], 96);
  EXPECT_TRUE(streamReply["streams"][1].contains("controlPort"));
  EXPECT_EQ(session["record"], 200);
  EXPECT_EQ(session["volume"], "volume: -12.500000\r\n");
  EXPECT_GE(session["timingProbesAnswered"].get<int>(), 1);

  // Every frame sent came out in order, at the stream's size, with ffmpeg's
  // picture: published, or replaced by a newer one before publication; the
  // last frame of each stream is always published.
  std::vector<json> frames;
  std::vector<std::string> health, audio;
  for (const auto& event : session["events"]) {
    if (event["event"] == "frame") frames.push_back(event);
    if (event["event"] == "health") health.push_back(event["health"]);
    if (event["event"] == "audio") audio.push_back(event["status"]);
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.size() + frames.back()["replaced"].get<std::size_t>(), static_cast<std::size_t>(2 * kFrames));
  std::size_t previous = 0;  // in the order sent, both codecs: 1 to 2 * kFrames
  std::size_t lastOfStream[2] = {};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const json& frame = frames[i];
    const std::size_t stream = frame["codec"] == "hevc" ? 1 : 0;
    const std::size_t unit = frame["accessUnit"].get<std::size_t>();
    ASSERT_TRUE(unit >= 1 && unit <= static_cast<std::size_t>(kFrames)) << frame.dump();
    const std::size_t sent = stream * kFrames + unit;
    EXPECT_GT(sent, previous);
    previous = sent;
    lastOfStream[stream] = unit;
    EXPECT_EQ(frame["sequence"], i + 1);
    EXPECT_EQ(frame["width"], kWidth);
    EXPECT_EQ(frame["height"], kHeight);
    const auto& reference = expected[stream][unit - 1];
    double worst = 0;
    for (std::size_t cell = 0; cell < 16; ++cell)
      worst = std::max(worst, std::abs(frame["pixels"][cell].get<double>() - reference[cell]));
    EXPECT_LT(worst, 3.0);
  }
  EXPECT_EQ(lastOfStream[0], static_cast<std::size_t>(kFrames));
  EXPECT_EQ(lastOfStream[1], static_cast<std::size_t>(kFrames));

  // The health went from waiting through pairing and set-up to video, and back.
  auto at = [&](const std::string& name, std::size_t from = 0) {
    return std::find(health.begin() + static_cast<std::ptrdiff_t>(from), health.end(), name) - health.begin();
  };
  std::size_t waiting = at("waitingForPhone"), pairing = at("pairing", waiting), settingUp = at("settingUp", pairing),
              receiving = at("receivingVideo", settingUp), back = at("waitingForPhone", receiving);
  EXPECT_LT(back, health.size()) << json(health).dump();
  EXPECT_EQ(health.back(), "idle");

  // The audio was decrypted with the derived key and decoded.
  EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [](const std::string& s) {
    return s == "decoding" || s == "live" || s == "dropping";
  })) << json(audio).dump();

  // After TEARDOWN only the control listener is left.
  EXPECT_EQ(session["listeningAfterTeardown"], json::array({session["controlPort"]}));
  EXPECT_GT(session["listeningBeforeTeardown"].size(), 3u);
  EXPECT_EQ(session["mirrorPortAfterTeardown"], "refused");
  EXPECT_EQ(session["exit"], 0);
}

// The phone's control connection drops while its mirror goes on; a client
// that never paired takes the slot and sends SETUP with key material of its
// own. It is refused, and the stream goes on with the phone's keys.
TEST(AirPlayReceiverSessionEndToEnd, AnUnpairedSetupWhileTheMirrorRunsIsRefusedAndChangesNothing) {
  TempDir dir("velmora-e2e-interloper");
  PulseAudioService pulse;  // the audio stream is set up too
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  auto stream = makeVideoStream(
      dir.path(), {.codec = "h264", .width = kWidth, .height = kHeight, .frames = kFrames, .keyframeInterval = 30},
      "h264");
  ASSERT_EQ(stream.samples.size(), static_cast<std::size_t>(kFrames));
  auto file = dir / "h264.stream";
  writeMirrorStreamFile(file, stream.configurationRecord, stream.samples);
  json config;
  config["interloper"] = true;
  config["streams"].push_back({{"codec", "h264"}, {"file", file.string()}, {"width", kWidth}, {"height", kHeight}});
  json session = playSession(dir, config);
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["interloperSetup"], 501);
  std::vector<json> frames;
  for (const auto& event : session["events"])
    if (event["event"] == "frame") frames.push_back(event);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["accessUnit"], kFrames);
  EXPECT_EQ(frames.size() + frames.back()["replaced"].get<std::size_t>(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(session["exit"], 0);
}

// The phone's control connection drops while its mirror goes on; a stranger
// on another host asks for a PIN again and again. No PIN is shown over the
// picture, and the stream goes on.
TEST(AirPlayReceiverSessionEndToEnd, NoPINIsShownOverALiveMirror) {
  TempDir dir("velmora-e2e-pin-over-mirror");
  auto stream = makeVideoStream(
      dir.path(), {.codec = "h264", .width = kWidth, .height = kHeight, .frames = kFrames, .keyframeInterval = 30},
      "h264");
  auto file = dir / "h264.stream";
  writeMirrorStreamFile(file, stream.configurationRecord, stream.samples);
  json config;
  config["interloperPin"] = true;
  config["streams"].push_back({{"codec", "h264"}, {"file", file.string()}, {"width", kWidth}, {"height", kHeight}});
  json session = playSession(dir, config);
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["interloperPins"], json({470, 470, 470, 470, 470}));
  std::vector<json> frames, pins;
  for (const auto& event : session["events"]) {
    if (event["event"] == "frame") frames.push_back(event);
    if (event["event"] == "pin") pins.push_back(event);
  }
  EXPECT_EQ(pins.size(), 1u) << json(pins).dump();  // the phone's own, before it paired
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["accessUnit"], kFrames);
  EXPECT_EQ(frames.size() + frames.back()["replaced"].get<std::size_t>(), static_cast<std::size_t>(kFrames));
}

// A phone that comes back again and again: each session's threads are new,
// and a new thread may take a malloc heap of its own (or another of a few)
// whose freed memory stays resident, so that memory rose and fell by
// megabytes with every reconnect. Every thread allocates from the one main
// heap, and threads and descriptors are those of the first cycle.
TEST(AirPlayReceiverSessionEndToEnd, ReconnectingPhonesLeaveTheHeapsThreadsAndDescriptorsAsTheyWere) {
  TempDir dir("velmora-reconnects");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  auto stream = makeVideoStream(
      dir.path(), {.codec = "h264", .width = kWidth, .height = kHeight, .frames = 30, .keyframeInterval = 30}, "h264");
  const auto file = dir / "h264.stream";
  writeMirrorStreamFile(file, stream.configurationRecord, stream.samples);
  json config;
  config["audioUnits"] = velmora::test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  config["streams"] = {{{"codec", "h264"}, {"file", file.string()}, {"width", kWidth}, {"height", kHeight}}};
  std::map<std::string, json> after;
  for (int cycles : {1, 16}) {
    config["cycles"] = cycles;
    writeFile(dir / "cycles.json", config.dump());
    CommandResult r = runCommand(
        {python(), sourcePath("tests/peers/airplay_phone.py"), "cycles", toolPath(), (dir / "cycles.json").string()},
        {}, std::chrono::seconds(300));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json result = json::parse(r.out);
    ASSERT_FALSE(result.contains("error")) << r.out.substr(0, 2000);
    ASSERT_EQ(result["rssKB"].size(), std::size_t(cycles));
    EXPECT_EQ(result["mallocHeaps"].get<int>(), 0) << "heaps past the main one after " << cycles << " cycles";
    after[std::to_string(cycles)] = result;
  }
  EXPECT_EQ(after["16"]["threads"], after["1"]["threads"]);
  EXPECT_EQ(after["16"]["descriptors"], after["1"]["descriptors"]);
}
