// The receiver's standard error at the default level while a phone streams:
// two sessions of the python3 sender of tests/peers/airplay_phone.py, one
// three times the other's length, and the bytes the longer adds per frame,
// which leaves out what every session writes once.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/PulseAudioService.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

constexpr int kLogWidth = 360, kLogHeight = 640;

// The bytes the tool wrote to standard error over a session of `frames`
// frames, or of the frames `rewrite` makes of them.
std::uintmax_t loggedBytes(const TempDir& dir, int frames, void (*rewrite)(std::vector<VideoStreamSample>&) = nullptr) {
  auto stream = makeVideoStream(
      dir.path(), {.codec = "h264", .width = kLogWidth, .height = kLogHeight, .frames = frames, .keyframeInterval = 60},
      "log" + std::to_string(frames));
  if (rewrite) rewrite(stream.samples);
  const auto file = dir / ("log" + std::to_string(frames) + ".stream");
  writeMirrorStreamFile(file, stream.configurationRecord, stream.samples);
  const auto log = dir / ("stderr" + std::to_string(frames) + ".log");
  json config;
  config["audioUnits"] = velmora::test::fixturesDir() + "/aac-eld/eld44100_480.raw";
  config["streams"] = {{{"codec", "h264"}, {"file", file.string()}, {"width", kLogWidth}, {"height", kLogHeight}}};
  config["stderrFile"] = log.string();
  writeFile(dir / "session.json", config.dump());
  const auto r = runCommand({python(), sourcePath("tests/peers/airplay_phone.py"), "session",
                             binaryDir() + "/tests/tools/airplay-receiver-tool", (dir / "session.json").string()},
                            {}, std::chrono::seconds(240));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const json session = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(session.is_discarded() || session.contains("error")) << r.out.substr(0, 2000);
  return std::filesystem::file_size(log);
}

// The bytes a session's log holds before the sender's TEARDOWN: what the
// receiver writes after it comes once a session, but only if the tool has
// not ended first, so it would make the difference of two sessions jump.
std::size_t bytesBeforeTeardown(const std::string& log) {
  const auto at = log.find("method=TEARDOWN");
  if (at == std::string::npos) return 0;
  const auto lineStart = log.rfind('\n', at);
  return lineStart == std::string::npos ? 0 : lineStart + 1;
}

}  // namespace

// At most 1 MiB an hour at 60 frames per second: 4.85 bytes a frame.
TEST(AirPlayDefaultLogRate, AStreamingSessionLogsUnderAMebibyteAnHour) {
  TempDir dir("velmora-log-rate");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  loggedBytes(dir, 600);
  loggedBytes(dir, 1800);
  const auto shorterLog = readFile(dir / "stderr600.log"), longerLog = readFile(dir / "stderr1800.log");
  const auto shorter = bytesBeforeTeardown(shorterLog), longer = bytesBeforeTeardown(longerLog);
  ASSERT_GT(shorter, 0u) << "no TEARDOWN in the shorter session's log";
  ASSERT_GT(longer, shorter) << "no TEARDOWN, or no more lines, in the longer session's log";
  const double perFrame = (double(longer) - double(shorter)) / 1200.0;
  std::printf(
      "standard error before TEARDOWN: %zu bytes for 600 frames, %zu for 1800: %.2f bytes a frame, %.2f MiB an hour "
      "at 60 fps\n",
      shorter, longer, perFrame, perFrame * 60 * 3600 / (1024 * 1024));
  // The lines the longer session wrote past the shorter one's length.
  EXPECT_LE(perFrame, 1024.0 * 1024.0 / (60 * 3600)) << longerLog.substr(shorter, longer - shorter);
}

// A paired phone's undecodable pictures: a good keyframe, 3,000 access units
// of one slice of noise each, then the keyframe again, whose frame says the
// receiver has been through them all. The decoder's failures and the codec
// library's own messages keep to the per-peer limits.
TEST(AirPlayDefaultLogRate, UndecodableAccessUnitsLogABoundedNumberOfLines) {
  TempDir dir("velmora-log-garbage");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  const auto bytes = loggedBytes(dir, 1, [](std::vector<VideoStreamSample>& samples) {
    const VideoStreamSample keyframe = samples.front();
    std::uint32_t noise = 75;
    for (int i = 0; i < 3000; ++i) {
      VideoStreamSample unit{.data = {0, 0, 0, 200, 0x41}, .ptsMilliseconds = keyframe.ptsMilliseconds + 1 + i};
      for (int b = 1; b < 200; ++b)
        unit.data.push_back(static_cast<std::uint8_t>((noise = noise * 1664525 + 1013904223) >> 24));
      samples.push_back(std::move(unit));
    }
    samples.push_back(keyframe);
    samples.back().ptsMilliseconds += 3001;
  });
  const auto log = readFile(dir / "stderr1.log");
  const auto lines = std::count(log.begin(), log.end(), '\n');
  std::printf("standard error after 3000 undecodable access units: %ju bytes, %td lines\n", bytes, lines);
  EXPECT_LE(lines, 1000) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}
