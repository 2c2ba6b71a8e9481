/*
 * Checks the H.264 stream path at two levels. Two tests call the rate budget, the chunk splitter
 * and the frame rate smoothing directly, with times and bytes given by hand. The other two encode
 * a clip with ffmpeg, serve it from a Python peer on a local port and let a real manager connect
 * to it. There the end of the stream arrives through onStreamFailed, which a test must set before
 * start and which is expected to run once, even after a later stop.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Display/H264StreamManager.h"
#include "Platform/Queues/MainQueue.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The encoder settings keep the stream simple: no B-frames, so pictures come out in decoding
// order, and no sliced threads, which zerolatency would otherwise turn on. A failed ffmpeg run is
// recorded as a test failure but still returns the path, so the caller goes on. The file lives in
// `dir`, which must outlast its use.
std::filesystem::path makeAnnexB(const TempDir& dir, int width, int height, int frames) {
  auto path = dir / "stream.h264";
  auto r =
      runCommand({"ffmpeg",       "-v",
                  "error",        "-y",
                  "-f",           "lavfi",
                  "-i",           "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
                  "-frames:v",    std::to_string(frames),
                  "-c:v",         "libx264",
                  "-preset",      "ultrafast",
                  "-tune",        "zerolatency",
                  "-bf",          "0",
                  "-x264-params", "sliced-threads=0:threads=1",
                  "-pix_fmt",     "yuv420p",
                  "-f",           "h264",
                  path.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return path;
}

// The peer prints its port as its first line, so the constructor blocks until that line is read.
// No line at all leaves the port at 0, while text that is not a number makes stoi throw.
struct Sender {
  std::unique_ptr<ServiceProcess> process;
  std::uint16_t port = 0;
  Sender(const std::filesystem::path& file, const std::string& raw = {}) {
    std::vector<std::string> argv = {python(), sourcePath("tests/peers/h264_stream_server.py"), file.string()};
    if (!raw.empty()) argv.insert(argv.end(), {"--raw", raw});
    process = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    auto line = process->readLine();
    port = static_cast<std::uint16_t>(std::stoi(line.value_or("0")));
  }
};

// `calls` is kept beside `called` so that a second report of the same end shows up.
struct Outcome {
  bool called = false;
  std::optional<H264StreamManager::StreamError> error;
  int calls = 0;
};

}  // namespace

TEST(H264StreamRateBudget, PerSecondLimits) {
  H264StreamRateBudget b;
  EXPECT_TRUE(b.admit(100, 120, 10.0));  // opens [10, 11)
  EXPECT_FALSE(b.admit(1, 1, 10.5));     // a 121st slice
  // 100 + 67108764 is exactly 67108864 bytes, the most one window takes. It fits only because the
  // refused call above added nothing to the count.
  EXPECT_TRUE(b.admit(67108864 - 100, 0, 10.9));
  EXPECT_FALSE(b.admit(1, 0, 10.9));  // a byte too many
  EXPECT_TRUE(b.admit(1, 1, 11.0));   // a new window
  EXPECT_TRUE(b.admit(1, 1, 5.0));    // time before the window opens another
  EXPECT_EQ(b.windowStartedAt, 5.0);
  EXPECT_FALSE(b.admit(1, 1, std::nan("")));
  // 5.1 lies inside the window opened at 5.0, so the negative byte count is what gets refused
  // here, not the time.
  EXPECT_FALSE(b.admit(-1, 0, 5.1));

  H264StreamRateBudget chunks;
  // Chunks have a limit of their own: the 241st is refused although bytes and slices are far below
  // theirs.
  for (int i = 0; i < 240; ++i) ASSERT_TRUE(chunks.admit(1, 0, 1.0));
  EXPECT_FALSE(chunks.admit(1, 0, 1.5));

  H264StreamRateBudget rebuilds;
  EXPECT_TRUE(rebuilds.admit(10, 10, 3.0));
  // Format changes share the window that admit opened at 3.0, so it ends at 4.0 for them too.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rebuilds.admitFormatChange(3.2));
  EXPECT_FALSE(rebuilds.admitFormatChange(3.9));  // the ninth
  EXPECT_TRUE(rebuilds.admitFormatChange(4.0));   // a new window starts at 1
  EXPECT_EQ(rebuilds.formatChangeCount, 1);
  EXPECT_EQ(rebuilds.frameCount, 0);  // and clears the other counters
}

TEST(H264StreamManager, ChunkSplittingAndFrameRateSmoothing) {
  // Gives "none" for a refused chunk and an empty string for an accepted one without units, so the
  // two cases stay apart.
  auto units = [](const std::string& hex) -> std::string {
    Bytes chunk = unhex(hex);
    auto r = H264StreamManager::extractNALUnits(chunk);
    if (!r) return "none";
    std::string out;
    for (ByteSpan u : *r) out += (out.empty() ? "" : "|") + toHex(u);
    return out;
  };
  EXPECT_EQ(units("aabb 00000001 6501 00000001 4101"), "6501|4101");  // leading bytes ignored
  EXPECT_EQ(units("00000001 41aa 000001 41bb"), "41aa00000141bb");    // 3-byte codes do not split
  EXPECT_EQ(units("00000001"), "");
  EXPECT_EQ(units("6501"), "none");
  std::string many;
  // 64 units is the most one chunk may carry; one more refuses the whole chunk instead of cutting
  // the list short.
  for (int i = 0; i < 64; ++i) many += "0000000141";
  EXPECT_NE(units(many), "none");
  EXPECT_EQ(units(many + "0000000141"), "none");

  // 15 pictures in the first half second, 14 in the next, then none.
  double fps = 0;
  std::vector<double> seen;
  // The first measurement is taken as it is, since there is no earlier value. After that the old
  // value weighs 0.7 and the new one 0.3: 0.7 * 30 + 0.3 * 28 = 29.4, then 0.7 * 29.4 = 20.58 when
  // nothing arrives.
  for (double measured : {30.0, 28.0, 0.0, 0.0}) seen.push_back(fps = H264StreamManager::smoothedFPS(fps, measured));
  EXPECT_DOUBLE_EQ(seen[0], 30);
  EXPECT_NEAR(seen[1], 29.4, 1e-9);
  EXPECT_NEAR(seen[2], 20.58, 1e-9);
  EXPECT_NEAR(seen[3], 14.406, 1e-9);
}

// Neither 98 nor 58 is a multiple of 16, so the coded picture is larger (112x64) and the size
// check also proves that the cropping is applied.
TEST(H264StreamManager, DecodesAnX264StreamFromASender) {
  TempDir dir;
  auto file = makeAnnexB(dir, 98, 58, 12);
  Sender sender(file);
  ASSERT_NE(sender.port, 0);
  auto manager = std::make_shared<H264StreamManager>("127.0.0.1", sender.port);
  Outcome outcome;
  int published = 0;
  QObject::connect(manager.get(), &H264StreamManager::framePublished, [&](const QImage&) { ++published; });
  manager->onStreamFailed = [&](std::optional<H264StreamManager::StreamError> e) {
    outcome.called = true;
    outcome.error = e;
    ++outcome.calls;
  };
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return outcome.called; }));
  EXPECT_FALSE(outcome.error);  // the sender closing ends the stream without an error
  EXPECT_FALSE(manager->isStreaming());
  // The end may be reported before a decoded picture has been published, hence a second wait.
  ASSERT_TRUE(waitUntil([&] { return published > 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(manager->currentFrame().size(), QSize(98, 58));
  manager->stop();
  MainQueue::shared().drain();
  EXPECT_EQ(outcome.calls, 1);
}

TEST(H264StreamManager, ARuleBrokenEndsTheStreamOnce) {
  TempDir dir;
  auto file = makeAnnexB(dir, 64, 48, 2);
  // Each input must lead to the same limit error. The spaces are there for reading and are
  // stripped before the peer gets the text.
  for (std::string raw : {"00800001", "00000000", "0000000200000001", "00000004 00000001"}) {
    SCOPED_TRACE(raw);
    std::string hex;
    for (char c : raw)
      if (c != ' ') hex += c;
    Sender sender(file, hex);
    auto manager = std::make_shared<H264StreamManager>("127.0.0.1", sender.port);
    Outcome outcome;
    manager->onStreamFailed = [&](std::optional<H264StreamManager::StreamError> e) {
      outcome.called = true;
      outcome.error = e;
      ++outcome.calls;
    };
    manager->start();
    ASSERT_TRUE(waitUntil([&] { return outcome.called; }));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->localizedDescription, "The video stream exceeded safe resource limits.");
    manager->stop();
    // Runs whatever the stop left on the main queue, so that a late second report would be counted
    // below.
    MainQueue::shared().drain();
    EXPECT_EQ(outcome.calls, 1);
  }
}
