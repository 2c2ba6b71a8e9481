// The capture tool on stand-in devices: the monitor picks the phone's
// capture device over a camera, and the picture that comes out is the one
// gst-launch-1.0 itself makes of the same pattern.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "support/PulseAudioService.h"
#include "support/SoxStat.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string toolPath() { return velmora::test::binaryDir() + "/tests/tools/capture-tool"; }

struct Event {
  json object;
  std::chrono::steady_clock::time_point at;
};

// Reads events until `done` holds for one of them or the time runs out.
std::vector<Event> readUntil(ServiceProcess& tool, const std::function<bool(const json&)>& done,
                             std::chrono::seconds timeout = 30s) {
  std::vector<Event> events;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto line =
        tool.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    events.push_back({json::parse(*line), std::chrono::steady_clock::now()});
    if (done(events.back().object)) break;
  }
  return events;
}

bool is(const json& e, const char* name) { return e.value("event", "") == name; }

const char* const sineAudio = "audiotestsrc is-live=true wave=sine freq=440 ! audio/x-raw,rate=48000,channels=2";
const char* const smallPicture = "videotestsrc is-live=true ! video/x-raw,width=64,height=64,framerate=30/1";

// The cable audio's records in the tool's event log, as python3's json reads them.
std::vector<json> audioRecords(const std::filesystem::path& dataHome, const std::string& event) {
  auto read =
      runCommand({python(), "-c",
                  "import json, sys\n"
                  "rows = [json.loads(l) for l in open(sys.argv[1])]\n"
                  "print(json.dumps([r for r in rows if r['source'] == 'nativeAVCaptureAudio' and "
                  "r['event'] == sys.argv[2]]))\n",
                  (dataHome / "Velmora" / "FrameDiagnostics" / "frame-diagnostics-latest.jsonl").string(), event});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  return read.exitCode == 0 ? json::parse(read.out).get<std::vector<json>>() : std::vector<json>{};
}

// The stand-in's 440 Hz tone, for over `seconds` of sound, in a monitor recording.
void expectStandInTone(const std::filesystem::path& recording, double seconds = 1.0) {
  auto stat = runCommand({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2",
                          recording.string(), "-n", "remix", "1",
                          // without the silence before the audio came on
                          "silence", "1", "0.005", "1%", "-1", "0.005", "1%", "trim", "0.1", "stat", "-freq"});
  ASSERT_EQ(stat.exitCode, 0) << stat.err;
  const auto summaryAt = stat.err.rfind("Samples read");
  ASSERT_NE(summaryAt, std::string::npos) << stat.err;
  const auto summary = stat.err.substr(summaryAt);
  // One bin is 48000 / 4096 = 11.7 Hz wide.
  EXPECT_NEAR(spectralPeak(stat.err), 440, 12) << summary;
  // audiotestsrc's default volume is 0.8.
  EXPECT_NEAR(soxStat(summary, "RMS\\s+amplitude"), 0.8 / std::sqrt(2.0), 0.05) << summary;
  EXPECT_GT(soxStat(summary, "Length \\(seconds\\)"), seconds) << summary;
}

}  // namespace

TEST(CaptureTool, CapturesThePhoneAndItsPictureMatchesGStreamersOwnConversion) {
  TempDir dir("velmora-capture-tool");
  const std::string pattern =
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1170,height=2532,framerate=60/1";
  ServiceProcess tool({toolPath(), "--stand-in", "Webcam", "videotestsrc is-live=true ! video/x-raw,width=64,height=64",
                       "--stand-in", "iPhone test capture", pattern},
                      {{{"XDG_DATA_HOME", (dir / "data").string()}}});
  // Four frame-rate samples after the first picture (a busy machine starts slowly).
  auto events = readUntil(tool, [pictures = false, n = 0](const json& e) mutable {
    pictures = pictures || is(e, "frame");
    return pictures && is(e, "fps") && ++n == 4;
  });

  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.front().object, "availability")) << events.front().object;
  EXPECT_NE(events.front().object["availability"].get<std::string>().find("iPhone test capture"), std::string::npos)
      << events.front().object;
  std::vector<Event> frames;
  std::vector<double> fps;
  bool live = false;
  for (const auto& e : events) {
    if (is(e.object, "frame")) frames.push_back(e);
    if (is(e.object, "fps") && !frames.empty()) fps.push_back(e.object["fps"]);
    if (is(e.object, "health") && e.object["health"] == "live") live = true;
    EXPECT_FALSE(is(e.object, "failed")) << e.object;
  }
  EXPECT_TRUE(live);
  ASSERT_EQ(fps.size(), 4u);
  // A still image at most every half second: about two a second.
  ASSERT_GE(frames.size(), 3u);
  const double seconds = std::chrono::duration<double>(frames.back().at - frames.front().at).count();
  const double imagesPerSecond = (frames.size() - 1) / seconds;
  EXPECT_LE(imagesPerSecond, 2.3) << frames.size() << " images in " << seconds << " s";
  // The meter counts what arrived; how many a busy machine delivers a
  // second is not this test's to judge.
  EXPECT_GT(fps.back(), 0);

  const auto reference = dir / "reference.bgra";
  auto made = runCommand({"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "num-buffers=1", "!",
                          "video/x-raw,width=1170,height=2532", "!", "videoconvert", "!", "video/x-raw,format=BGRA",
                          "!", "filesink", "location=" + reference.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string bytes = readFile(reference);
  ASSERT_EQ(bytes.size(), 1170u * 2532u * 4u);
  const auto expected = lumaGrid(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 1170, 2532);
  const json& frame = frames.back().object;
  EXPECT_EQ(frame["width"], 1170);
  EXPECT_EQ(frame["height"], 2532);
  ASSERT_EQ(frame["pixels"].size(), 16u);
  for (int cell = 0; cell < 16; ++cell)
    EXPECT_NEAR(frame["pixels"][cell].get<double>(), expected[cell], 2) << "cell " << cell;

  velmora::test::signalProcess(tool.pid(), SIGTERM);
  auto rest = readUntil(
      tool, [](const json& e) { return is(e, "stopped"); }, 10s);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(is(rest.back().object, "stopped"));
  EXPECT_EQ(tool.waitForExit(), 0);
}

TEST(CaptureTool, ReportsASourceThatFailsAndADeviceThatIsNoPhone) {
  TempDir dir("velmora-capture-tool");
  {
    ServiceProcess tool({toolPath(), "--stand-in", "iPhone test capture", "nosuchelementvelmora"},
                        {{{"XDG_DATA_HOME", (dir / "data").string()}}});
    auto events = readUntil(tool, [](const json& e) { return is(e, "failed"); });
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(is(events.back().object, "failed"));
    EXPECT_NE(events.back().object["reason"].get<std::string>().find("nosuchelementvelmora"), std::string::npos)
        << events.back().object;
  }
  ServiceProcess tool({toolPath(), "--stand-in", "Webcam", "videotestsrc is-live=true"},
                      {{{"XDG_DATA_HOME", (dir / "data").string()}}});
  auto events = readUntil(tool, [](const json& e) { return is(e, "failed"); });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is(events.front().object, "availability"));
  EXPECT_EQ(events.front().object["availability"].get<std::string>().rfind("unavailable", 0), 0u)
      << events.front().object;
  EXPECT_TRUE(is(events.back().object, "failed"));
}

// The stand-in's tone plays on a private audio server once the first video
// frame has switched the audio on; the server's monitor holds the tone.
TEST(CaptureTool, AudioWaitsForTheFirstFrameThenPlaysOnTheAudioServer) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  TempDir dir("velmora-capture-tool");
  const auto recording = dir / "monitor.raw";
  PulseAudioService::Recorder recorder(pulse, recording, 48000, 2);
  auto environment = pulse.environment();
  environment["XDG_DATA_HOME"] = (dir / "data").string();
  ServiceProcess tool({toolPath(), "--stand-in", "iPhone test capture", smallPicture, sineAudio}, {environment});
  // Two seconds of the tone taken for playing (audiotestsrc's buffers are
  // 1024 samples), however long a busy machine takes to get there.
  auto events = readUntil(
      tool, [](const json& e) { return is(e, "audio") && e["received"].get<int>() - e["dropped"].get<int>() >= 94; },
      120s);
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  auto rest = readUntil(
      tool, [](const json& e) { return is(e, "stopped"); }, 10s);
  recorder.stop();

  std::optional<std::size_t> firstFrame, firstLive;
  std::optional<json> lastAudio;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i].object;
    if (is(e, "frame") && !firstFrame) firstFrame = i;
    if (is(e, "audio")) {
      lastAudio = e;
      if (e["state"] == "live" && !firstLive) firstLive = i;
      if (!firstFrame) {
        EXPECT_EQ(e["received"], 0) << "audio before the first frame: " << e;
      }
    }
  }
  ASSERT_TRUE(firstFrame && firstLive);
  EXPECT_LT(*firstFrame, *firstLive);
  ASSERT_TRUE(lastAudio);
  EXPECT_EQ((*lastAudio)["state"], "live");
  EXPECT_EQ((*lastAudio)["status"], "USB Audio Live");
  EXPECT_EQ((*lastAudio)["sampleRate"], 48000.0);
  EXPECT_EQ((*lastAudio)["channels"], 2);
  EXPECT_GT((*lastAudio)["received"].get<int>(), 50);

  expectStandInTone(recording);
}

// The audio server killed while the phone keeps sending, and kept away for
// several seconds of the phone's audio (the output's reopenings back off to
// their cap meanwhile): once it is back, the sound is live and on its sink again.
TEST(CaptureTool, AudioComesBackAfterALongAbsenceOfTheAudioServer) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  TempDir dir("velmora-capture-tool");
  auto environment = pulse.environment();
  environment["XDG_DATA_HOME"] = (dir / "data").string();
  // 10 ms per buffer: the dropped count tells how long the phone sent into the outage.
  const char* const audio = "audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=480 ! "
                            "audio/x-raw,rate=48000,channels=2";
  ServiceProcess tool({toolPath(), "--stand-in", "iPhone test capture", smallPicture, audio}, {environment});
  auto audioIs = [](const json& e, const char* state) { return is(e, "audio") && e["state"] == state; };
  ASSERT_FALSE(readUntil(tool, [&](const json& e) { return audioIs(e, "live"); }).empty());

  pulse.killDaemon();
  const auto killed = std::chrono::steady_clock::now();
  auto away =
      readUntil(tool, [](const json& e) { return is(e, "audio") && e["status"] == "USB Audio Output Unavailable"; });
  ASSERT_TRUE(!away.empty() && is(away.back().object, "audio")) << "the output never said it was unavailable";
  EXPECT_EQ(away.back().object["state"], "waiting");
  const int droppedAtLoss = away.back().object["dropped"].get<int>();
  // 8 s of audio: past the output's first reopenings (0.25 s doubling to 4 s).
  auto outage = readUntil(
      tool, [&](const json& e) { return is(e, "audio") && e["dropped"].get<int>() >= droppedAtLoss + 800; }, 60s);
  ASSERT_TRUE(!outage.empty() && is(outage.back().object, "audio"));
  EXPECT_EQ(outage.back().object["status"], "USB Audio Output Unavailable");

  ASSERT_TRUE(pulse.restartDaemon()) << pulse.failure();
  const auto restarted = std::chrono::steady_clock::now();
  const auto recording = dir / "monitor.raw";
  PulseAudioService::Recorder recorder(pulse, recording, 48000, 2);
  auto back = readUntil(tool, [&](const json& e) { return audioIs(e, "live"); });
  ASSERT_TRUE(!back.empty() && audioIs(back.back().object, "live")) << "the sound did not come back";
  EXPECT_EQ(back.back().object["status"], "USB Audio Live");
  const auto live = back.back().at;
  const int receivedWhenLive = back.back().object["received"].get<int>();
  // Three seconds of the phone's audio played on; a busy machine may drop some.
  readUntil(tool, [&](const json& e) { return is(e, "audio") && e["received"].get<int>() >= receivedWhenLive + 300; });
  recorder.stop();
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  readUntil(
      tool, [](const json& e) { return is(e, "stopped"); }, 10s);

  expectStandInTone(recording, 0.5);
  using Seconds = std::chrono::duration<double>;
  std::printf("[ outage ] cable audio: server away %.2f s, live again %.2f s after its return\n",
              Seconds(restarted - killed).count(), Seconds(live - restarted).count());
}

TEST(CaptureTool, WithoutAnAudioServerThePictureGoesOnAndAudioWaitsForOne) {
  TempDir dir("velmora-capture-tool");
  ServiceProcess tool(
      {toolPath(), "--stand-in", "iPhone test capture", smallPicture, sineAudio},
      {{{"XDG_DATA_HOME", (dir / "data").string()}, {"PULSE_SERVER", "unix:" + (dir / "no-such-server").string()}}});
  auto events = readUntil(tool, [n = 0](const json& e) mutable { return is(e, "fps") && ++n == 3; });
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  auto rest = readUntil(
      tool, [](const json& e) { return is(e, "stopped"); }, 10s);
  ASSERT_FALSE(rest.empty());

  std::optional<json> lastAudio;
  bool live = false;
  for (const auto& e : events) {
    if (is(e.object, "health") && e.object["health"] == "live") live = true;
    if (is(e.object, "audio")) lastAudio = e.object;
  }
  EXPECT_TRUE(live);  // the picture goes on without sound
  ASSERT_TRUE(lastAudio);
  // Not an error: the output opens again by itself once a sound server is there.
  EXPECT_EQ((*lastAudio)["state"], "waiting");
  EXPECT_EQ((*lastAudio)["status"], "USB Audio Output Unavailable");
  EXPECT_GT((*lastAudio)["dropped"].get<int>(), 50);
  EXPECT_TRUE(audioRecords(dir / "data", "playbackStartFailed").empty());
}

// Devices that offer more than the converters and the memory can take: too
// many channels cost the sound and leave the picture; a picture too large
// for any phone fails the capture with a sentence of its own.
TEST(CaptureTool, BoundsWhatAHostileDeviceOffers) {
  TempDir dir("velmora-capture-tool");
  {
    ServiceProcess tool({toolPath(), "--stand-in", "iPhone test capture", smallPicture,
                         "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=64"},
                        {{{"XDG_DATA_HOME", (dir / "data").string()}}});
    std::optional<json> lastAudio;
    auto events = readUntil(tool, [&](const json& e) {
      if (is(e, "audio")) lastAudio = e;
      return is(e, "frame") || is(e, "failed");
    });
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is(events.back().object, "frame")) << events.back().object;
    ASSERT_TRUE(lastAudio);
    EXPECT_EQ((*lastAudio)["status"], "USB Audio Unavailable");
    velmora::test::signalProcess(tool.pid(), SIGTERM);
    readUntil(
        tool, [](const json& e) { return is(e, "stopped"); }, 10s);
    EXPECT_EQ(tool.waitForExit(), 0);
  }
  ServiceProcess tool({toolPath(), "--stand-in", "iPhone test capture",
                       "videotestsrc is-live=true ! video/x-raw,width=16384,height=16384,framerate=30/1"},
                      {{{"XDG_DATA_HOME", (dir / "data").string()}}});
  auto events = readUntil(tool, [](const json& e) { return is(e, "failed") || is(e, "frame"); });
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(is(events.back().object, "failed")) << events.back().object;
  EXPECT_NE(events.back().object["reason"].get<std::string>().find("at most 4096 x 4096 pixels"), std::string::npos)
      << events.back().object;
}

// A device that sends frames as fast as it can: every drop is counted in
// the once-a-second window records, but the drop records themselves (and
// their lines on standard error) come at most once a second after the first few.
TEST(CaptureTool, UnpacedFramesCostAFewRecordsASecond) {
  TempDir dir("velmora-capture-tool");
  ServiceProcess tool(
      {toolPath(), "--stand-in", "iPhone test capture", "videotestsrc is-live=false ! video/x-raw,width=64,height=64"},
      {{{"XDG_DATA_HOME", (dir / "data").string()}}});
  auto events = readUntil(
      tool, [n = 0](const json& e) mutable { return is(e, "fps") && ++n == 4; }, 120s);
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  readUntil(
      tool, [](const json& e) { return is(e, "stopped"); }, 10s);
  auto read = runCommand({python(), "-c",
                          "import json, sys\n"
                          "rows = [json.loads(l) for l in open(sys.argv[1])]\n"
                          "video = [r for r in rows if r['source'] == 'nativeAVCapture']\n"
                          "drops = sum(1 for r in video if r['event'] == 'drop')\n"
                          "windows = [r for r in video if r['event'] == 'window']\n"
                          "counted = sum(int(r['details'].get('avCaptureDroppedSamples', '0')) for r in windows)\n"
                          "print(json.dumps({'drops': drops, 'windows': len(windows), 'counted': counted}))\n",
                          (dir / "data" / "Velmora" / "FrameDiagnostics" / "frame-diagnostics-latest.jsonl").string()});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const json figures = json::parse(read.out);
  ASSERT_GE(figures["windows"].get<int>(), 3) << figures;
  EXPECT_GT(figures["counted"].get<int>(), 1000) << figures;
  // The first twenty, then one for each second the windows cover (and the
  // partial ones at either end).
  EXPECT_LE(figures["drops"].get<int>(), 20 + figures["windows"].get<int>() + 2) << figures;
}
