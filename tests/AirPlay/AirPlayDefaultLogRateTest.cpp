// The receiver's standard error at the default level while a phone streams:
// two sessions of the python3 sender of tests/peers/airplay_phone.py, one
// three times the other's length, and the bytes the longer adds per frame,
// which leaves out what every session writes once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/PulseAudioService.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

constexpr int kLogWidth = 360, kLogHeight = 640;

// The bytes the tool wrote to standard error over a session of `frames` frames.
std::uintmax_t loggedBytes(const TempDir& dir, int frames) {
  auto stream = makeVideoStream(
      dir.path(), {.codec = "h264", .width = kLogWidth, .height = kLogHeight, .frames = frames, .keyframeInterval = 60},
      "log" + std::to_string(frames));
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

}  // namespace

// At most 1 MiB an hour at 60 frames per second: 4.85 bytes a frame.
TEST(AirPlayDefaultLogRate, AStreamingSessionLogsUnderAMebibyteAnHour) {
  TempDir dir("velmora-log-rate");
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  const auto shorter = loggedBytes(dir, 600);
  const auto longer = loggedBytes(dir, 1800);
  const double perFrame = (double(longer) - double(shorter)) / 1200.0;
  std::printf(
      "standard error: %ju bytes for 600 frames, %ju for 1800: %.2f bytes a frame, %.2f MiB an hour at 60 fps\n",
      shorter, longer, perFrame, perFrame * 60 * 3600 / (1024 * 1024));
  EXPECT_LE(perFrame, 1024.0 * 1024.0 / (60 * 3600));
}
