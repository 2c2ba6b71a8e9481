// Hostile senders from the phone's own address against the media of a live
// session, played by tests/peers/airplay_phone.py against the receiver tool:
// the phone's picture and sound go on, and what the stranger gets is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/PulseAudioService.h"
#include "support/SoxStat.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

constexpr int kStreamWidth = 360, kStreamHeight = 640, kStreamFrames = 60;

std::string receiverToolPath() { return velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool"; }

// A stream file of ffmpeg's test pattern for the python phone.
std::string streamFile(const TempDir& dir, const std::string& codec) {
  auto stream = makeVideoStream(
      dir.path(),
      {.codec = codec, .width = kStreamWidth, .height = kStreamHeight, .frames = kStreamFrames, .keyframeInterval = 30},
      codec);
  EXPECT_EQ(stream.samples.size(), static_cast<std::size_t>(kStreamFrames));
  auto file = dir / (codec + ".stream");
  writeMirrorStreamFile(file, codec == "hevc" ? stream.sampleEntry : stream.configurationRecord, stream.samples);
  return file.string();
}

json h264Session(const TempDir& dir) {
  json config;
  config["streams"].push_back(
      {{"codec", "h264"}, {"file", streamFile(dir, "h264")}, {"width", kStreamWidth}, {"height", kStreamHeight}});
  return config;
}

json playHostileSession(const TempDir& dir, const json& config) {
  writeFile(dir / "session.json", config.dump());
  CommandResult r = runCommand({python(), sourcePath("tests/peers/airplay_phone.py"), "session", receiverToolPath(),
                                (dir / "session.json").string()},
                               {}, std::chrono::seconds(240));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return json();
  json session = json::parse(r.out);
  EXPECT_FALSE(session.contains("error")) << session["error"] << "\n" << r.out.substr(0, 4000);
  EXPECT_EQ(session["exit"], 0);
  return session.contains("error") ? json() : session;
}

std::vector<json> eventsNamed(const json& session, const std::string& name) {
  std::vector<json> out;
  for (const auto& event : session["events"])
    if (event["event"] == name) out.push_back(event);
  return out;
}

// Every frame sent came out: published, or replaced by a newer one first.
void expectEveryFrame(const json& session) {
  auto frames = eventsNamed(session, "frame");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["accessUnit"], kStreamFrames);
  EXPECT_EQ(frames.size() + frames.back()["replaced"].get<std::size_t>(), static_cast<std::size_t>(kStreamFrames));
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The most written kinds of line (their first 60 characters), for a failure's message.
std::string mostWritten(const std::vector<std::string>& lines) {
  std::map<std::string, std::size_t> kinds;
  for (const auto& line : lines) ++kinds[line.substr(0, 60)];
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& [kind, n] : kinds) ranked.emplace_back(n, kind);
  std::sort(ranked.rbegin(), ranked.rend());
  std::string out;
  for (std::size_t i = 0; i < ranked.size() && i < 8; ++i)
    out += std::to_string(ranked[i].first) + " " + ranked[i].second + "\n";
  return out;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace

// Before each of the phone's audio packets a header-only packet with the same
// sequence number comes from another port of the phone's address. The forged
// numbers are not taken, the stream keeps to the port whose packets decode,
// and the null sink's monitor holds the phone's tone for its whole length.
TEST(AirPlayHostileMedia, AudioForgedHeaderOnlyPacketsFromAnotherPortLeaveTheTonePlaying) {
  if (!programAvailable("sox")) VELMORA_SKIP_UNLESS_CI() << "sox missing";
  TempDir dir("velmora-hostile-audio");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  const auto recording = dir / "monitor.raw";
  json config = h264Session(dir);
  config["audioUnits"] = velmora::test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  config["forgedAudio"] = true;
  json session;
  {
    PulseAudioService::Recorder recorder(pulse, recording, 44100, 2);
    session = playHostileSession(dir, config);
    recorder.stop();
  }
  ASSERT_FALSE(session.is_null());

  // The left channel is the fixture's 1 kHz tone; 150 packets are 1.63 s of it.
  auto stat = runCommand({"sox",
                          "-t",
                          "raw",
                          "-r",
                          "44100",
                          "-e",
                          "floating-point",
                          "-b",
                          "32",
                          "-c",
                          "2",
                          recording.string(),
                          "-n",
                          "remix",
                          "1",
                          "silence",
                          "1",
                          "0.005",
                          "1%",
                          "-1",
                          "0.005",
                          "1%",
                          "stat",
                          "-freq"});
  ASSERT_EQ(stat.exitCode, 0) << stat.err;
  const auto summaryAt = stat.err.rfind("Samples read");
  ASSERT_NE(summaryAt, std::string::npos) << stat.err;
  const auto summary = stat.err.substr(summaryAt);
  EXPECT_GT(soxStat(summary, "Length \\(seconds\\)"), 1.2) << summary;
  EXPECT_NEAR(spectralPeak(stat.err), 1000, 12) << summary;
}

// Halfway through the stream a second connection from the phone's address
// reaches the mirror port: it is closed, and the phone's own connection
// delivers every frame.
TEST(AirPlayHostileMedia, MirrorDataSecondConnectionIsRefusedAndThePhoneKeepsEveryFrame) {
  TempDir dir("velmora-hostile-mirror");
  json config = h264Session(dir);
  config["secondMirror"] = true;
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["secondMirror"], "closed");
  expectEveryFrame(session);
}

// Before the phone's mirror connection another from its address sends one
// heartbeat, which needs no key, and then nothing: the phone's connection
// takes its place and delivers every frame.
TEST(AirPlayHostileMedia, MirrorDataConnectionWithoutTheKeyGivesWayToThePhone) {
  TempDir dir("velmora-hostile-squatter");
  json config = h264Session(dir);
  config["mirrorSquatter"] = true;
  config["stderrFile"] = (dir / "stderr.log").string();
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  EXPECT_EQ(session["mirrorSquatter"], "closed");
  expectEveryFrame(session);
}

// Just before the phone's mirror connection another from its address sends
// garbage and stays open: whatever it was, the phone's connection replaces it
// and every frame of the phone's stream is published.
class AirPlayHostileMirrorGarbage : public testing::TestWithParam<const char*> {};

TEST_P(AirPlayHostileMirrorGarbage, ThePhonesNextMirrorConnectionPublishesEveryFrame) {
  TempDir dir("velmora-hostile-garbage");
  json config = h264Session(dir);
  config["mirrorGarbage"] = GetParam();
  config["frameWaitSeconds"] = 15;
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  expectEveryFrame(session);
  // What the stranger sent is nothing the user is told of.
  for (const auto& health : eventsNamed(session, "health"))
    EXPECT_FALSE(health["health"].get<std::string>().starts_with("failed")) << health;
}

INSTANTIATE_TEST_SUITE_P(Cases, AirPlayHostileMirrorGarbage,
                         testing::Values("randomHeaders", "randomPackets", "sizePastLimit", "halfHeader", "halfPayload",
                                         "oversizedConfig", "largeConfig", "malformedConfig", "hevcConfig"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The receiver advertises 2560x1440; an SPS claiming 16384x16000 gets no
// decoder, nothing is published, and the receiver's memory stays near its
// ordinary size instead of taking a gigabyte for the pictures.
TEST(AirPlayHostileMedia, VideoParameterSetLargerThanTheAdvertisedDisplayIsRefused) {
  TempDir dir("velmora-hostile-sps");
  json config = h264Session(dir);
  config["spsSize"] = {16384, 16000};
  config["waitForFrames"] = false;
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  bool rejected = false;
  for (const auto& status : eventsNamed(session, "status"))
    rejected = rejected || status["message"] == "Wireless video configuration rejected";
  EXPECT_TRUE(rejected);
  EXPECT_TRUE(eventsNamed(session, "frame").empty());
  ASSERT_TRUE(session["peakMemoryKB"].is_number());
  EXPECT_LT(session["peakMemoryKB"].get<long>(), 400L * 1024);
}

// 2,000 configurations alternating between HEVC and H.264 come before the
// first frame: one decoder is built, for the last of them, and every frame
// of the stream is published.
TEST(AirPlayHostileMedia, VideoConfigurationStormBeforeAFrameBuildsOneDecoder) {
  TempDir dir("velmora-hostile-storm");
  json config = h264Session(dir);
  config["configStorm"] = {{"count", 2000}, {"other", streamFile(dir, "hevc")}};
  config["stderrFile"] = (dir / "tool.log").string();
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  expectEveryFrame(session);
  auto log = linesOf(dir / "tool.log");
  EXPECT_EQ(countContaining(log, "[ReceiverH264] decoder created"), 1u);
  EXPECT_EQ(countContaining(log, "[ReceiverHEVC] decoder created"), 0u);
}

// 16,000 datagrams from the phone's address (NTP requests, short probe
// replies, undecodable audio from the phone's port and from 64 others)
// write a bounded log: the first lines of each kind and then one in many,
// while the stream goes on.
TEST(AirPlayHostileMedia, LogsDatagramFloodFromThePhonesAddressWritesABoundedLog) {
  TempDir dir("velmora-hostile-flood");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  json config = h264Session(dir);
  config["audioUnits"] = velmora::test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  config["flood"] = 4000;
  config["stderrFile"] = (dir / "tool.log").string();
  json session = playHostileSession(dir, config);
  ASSERT_FALSE(session.is_null());
  expectEveryFrame(session);
  auto log = linesOf(dir / "tool.log");
  // A whole session without the flood writes about a thousand lines.
  EXPECT_LT(log.size(), 3000u) << mostWritten(log);
  // Each kind: its first 20 lines, then one in 120 of at most three per datagram.
  for (const char* kind : {"[AirPlayTiming] ntp response branch=OK", "[AirPlayTiming] passive response sent",
                           "[AirPlayTiming] probe response", "[AirPlayAACEldPayload]",
                           "[AirPlayAudioSink] client rejected reason=not-the-stream-source"}) {
    SCOPED_TRACE(kind);
    const std::size_t lines = countContaining(log, kind);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u + 3u * 2u * 4000u / 120u);
  }
}
