/*
 * Checks the decoder that turns AAC-ELD access units into Float32 PCM through a gst-launch child
 * process, along with the helpers that pick its path, arguments and environment. The helper tests
 * pass in maps and a predicate, while the decoder tests mostly drive a fake child whose behaviour
 * is selected by mode. Units go in through submit, and PCM comes back through a callback while the
 * test runs the queue by hand. Environment variables are shared by the whole process, so they must
 * be set before the decoder or child that reads them is created.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "AirPlay/AirPlayGStreamerAACELDDecoder.h"
#include "AirPlay/AirPlayGStreamerAACELDDecoderSupport.h"
#include "AirPlay/AudioTestSupport.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Support = AirPlayGStreamerAACELDDecoderSupport;

namespace {

// Holds a copy of one callback's arguments, so a test can inspect the PCM after the callback has
// returned.
struct Delivery {
  AirPlayDecodedAudioFrame frame;
  std::uint16_t sequenceNumber;
  std::uint32_t rtpTimestamp;
  long submittedAccessUnits;
};

// A decoder on a manual queue whose child is the fake gst-launch in `mode`.
struct FakeChild {
  // The variables come first because makeIfAvailable looks for the executable at once, and the
  // child takes its mode when it starts.
  explicit FakeChild(const std::string& mode) {
    setenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0", sourcePath("tests/tools/fake_gst_launch.py").c_str(), 1);
    setenv("FAKE_GST_MODE", mode.c_str(), 1);
    setenv("FAKE_GST_LAUNCH_LOG", (dir / "launches").c_str(), 1);
    // The callback captures this, so the fixture must stay at one address for as long as the
    // decoder can deliver.
    decoder = AirPlayGStreamerAACELDDecoder::makeIfAvailable(
        44100, 2, queue, [this](const AirPlayDecodedAudioFrame& frame, std::uint16_t seq, std::uint32_t ts, long aus) {
          deliveries.push_back({frame, seq, ts, aus});
        });
  }
  // Drops the decoder first, while the queue, the deliveries and the folder it may still touch are
  // alive.
  ~FakeChild() {
    decoder.reset();
    unsetenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0");
  }
  // Runs the queued work before each check, because a condition that depends on delivered PCM
  // could otherwise never become true.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitUntil(
        [&] {
          queue.runPending();
          return done();
        },
        timeout);
  }
  // Counts newlines in the launch log, one per started child. Before the first launch the count
  // must come out as zero.
  std::size_t launches() const {
    std::string text = readFile(dir / "launches");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  TempDir dir;
  ManualQueue queue{"gst-test"};
  std::vector<Delivery> deliveries;
  std::shared_ptr<AirPlayGStreamerAACELDDecoder> decoder;
};

}  // namespace

TEST(AirPlayGStreamerAACELDDecoderSupport, SearchListKeepsTheFirstOfEachPath) {
  // The override is trimmed and goes first, the empty PATH entry and the blank variable are
  // dropped, and "/b/" keeps its double slash. PATH already supplies /usr/bin, so of the two fixed
  // locations only /usr/local/bin is added at the end.
  auto list = Support::executableCandidates(
      {{"VELMORA_AIRPLAY_GST_LAUNCH_1_0", " /x/gst "}, {"PATH", "/a::/b/:/usr/bin"}, {"GST_LAUNCH_1_0", "\n"}});
  EXPECT_EQ(list, (std::vector<std::string>{"/x/gst", "/a/gst-launch-1.0", "/b//gst-launch-1.0",
                                            "/usr/bin/gst-launch-1.0", "/usr/local/bin/gst-launch-1.0"}));
  EXPECT_EQ(Support::executableCandidates({}),
            (std::vector<std::string>{"/usr/local/bin/gst-launch-1.0", "/usr/bin/gst-launch-1.0"}));
}

TEST(AirPlayGStreamerAACELDDecoderSupport, CapsAndCommandLine) {
  // Rates are rounded to the nearest integer, so 44100.5 gives 44101 and 44100.4 below gives
  // 44100. A channel count of 0 is raised to 1.
  EXPECT_EQ(Support::aacELDCaps(44100.5, 2),
            "audio/mpeg,mpegversion=(int)4,channels=(int)2,rate=(int)44101,stream-format=(string)raw,"
            "codec_data=(buffer)f8e85000");
  EXPECT_EQ(Support::pcmCaps(44100.4, 0),
            "audio/x-raw,format=(string)F32LE,layout=(string)interleaved,rate=(int)44100,channels=(int)1");
  auto args = Support::arguments(44100, 2, true);
  // The parser accounts for two arguments: 26 with it, 24 without. Code that relies on positions
  // after it must allow for that shift.
  ASSERT_EQ(args.size(), 26u);
  EXPECT_EQ(args[6], "caps=\"" + Support::aacELDCaps(44100, 2) + "\"");
  EXPECT_EQ(args[8], "aacparse");
  EXPECT_EQ(args.back(), "sync=false");
  EXPECT_EQ(Support::arguments(44100, 2, false).size(), 24u);
  // Only the exact text "1" switches the parser off. Unlike the executable path, this value is not
  // trimmed, so "1 " leaves the parser on.
  for (const char* value : {"true", "0", "", "1 "})
    EXPECT_TRUE(Support::useAACParse({{"VELMORA_AIRPLAY_AUDIO_NO_AACPARSE", value}}));
  EXPECT_FALSE(Support::useAACParse({{"VELMORA_AIRPLAY_AUDIO_NO_AACPARSE", "1"}}));
}

TEST(AirPlayGStreamerAACELDDecoderSupport, SearchPathsGetExistingDirectoriesInFront) {
  // Replaces the file system check with a fixed set, so the expected paths don't depend on what
  // this machine has installed.
  auto only = [](std::set<std::string> existing) {
    return [existing](const std::string& path) { return existing.contains(path); };
  };
  // An existing directory that PATH already lists is moved to the front, not repeated. Other
  // variables pass through, and a search path with no existing directory isn't created.
  auto env = Support::spawnEnvironment({{"PATH", "/usr/bin:/usr/local/bin"}, {"HOME", "/h"}}, only({"/usr/local/bin"}));
  EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin");
  EXPECT_EQ(env["HOME"], "/h");
  EXPECT_FALSE(env.contains("LD_LIBRARY_PATH"));
  // When no directory exists, PATH stays exactly as given, even with its empty entry, and no
  // variable is added.
  auto untouched = Support::spawnEnvironment({{"PATH", "/a::/b"}}, only({}));
  EXPECT_EQ(untouched, (Support::Environment{{"PATH", "/a::/b"}}));
  auto lib = Support::spawnEnvironment({}, only({"/usr/local/lib"}));
  EXPECT_EQ(lib["LD_LIBRARY_PATH"], "/usr/local/lib");
  // On this machine the distribution's plugin folder is always among the search paths.
  auto real = Support::spawnEnvironment({}, [](const std::string& p) { return std::filesystem::exists(p); });
  EXPECT_NE(real["GST_PLUGIN_SYSTEM_PATH"].find("gstreamer-1.0"), std::string::npos);
}

TEST(AirPlayGStreamerAACELDDecoder, NothingToFindGivesNoDecoder) {
  setenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0", "/nonexistent/gst", 1);
  // Copied into a string before the change, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  ManualQueue queue;
  auto found = AirPlayGStreamerAACELDDecoder::makeIfAvailable(44100, 2, queue, {});
  setenv("PATH", path.c_str(), 1);
  unsetenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0");
  // The fixed locations still hold the distribution's program when it is installed.
  if (std::filesystem::exists("/usr/bin/gst-launch-1.0") || std::filesystem::exists("/usr/local/bin/gst-launch-1.0"))
    ASSERT_TRUE(found);
  else EXPECT_FALSE(found);
  // A decoder found here must come from a fixed location, which shows that a missing override is
  // passed over rather than accepted.
  if (found) {
    EXPECT_NE(found->executablePath(), "/nonexistent/gst");
  }
}

TEST(AirPlayGStreamerAACELDDecoder, CutsTheOutputIntoWholeSampleFrames) {
  FakeChild child("split");
  ASSERT_TRUE(child.decoder);
  // The last argument is 3, yet the delivery reports 1: that count comes from the units handed to
  // submit, here a single one.
  ASSERT_TRUE(child.decoder->submit({unhex("8101")}, 9, 4800, 3));
  // 7 bytes, then 9: one delivery of two 8-byte frames, nothing left over.
  ASSERT_TRUE(child.pump([&] { return child.decoder->emittedPCMBytes() == 16; }));
  ASSERT_EQ(child.deliveries.size(), 1u);
  EXPECT_EQ(child.deliveries[0].frame.frameCount, 2);
  EXPECT_EQ(child.deliveries[0].frame.pcmBytes.size(), 16u);
  EXPECT_EQ(child.deliveries[0].sequenceNumber, 9);
  EXPECT_EQ(child.deliveries[0].rtpTimestamp, 4800u);
  EXPECT_EQ(child.deliveries[0].submittedAccessUnits, 1);
  EXPECT_EQ(child.decoder->pcmRemainderBytes(), 0u);
}

TEST(AirPlayGStreamerAACELDDecoder, EmptyPacketsStartNoChild) {
  FakeChild child("frames");
  ASSERT_TRUE(child.decoder);
  // A packet without units counts as a success, but it must not cost a process launch.
  EXPECT_TRUE(child.decoder->submit({}, 1, 0, 1));
  EXPECT_FALSE(child.decoder->isRunning());
  EXPECT_EQ(child.launches(), 0u);
}

TEST(AirPlayGStreamerAACELDDecoder, DeliversPcmAndKeepsCountsUntilStop) {
  FakeChild child("frames");
  ASSERT_TRUE(child.decoder);
  ASSERT_TRUE(child.decoder->start());
  EXPECT_TRUE(child.decoder->start());  // already running
  // The two units hold 2 and 3 bytes, which gives the totals of 2 units and 5 bytes below.
  ASSERT_TRUE(child.decoder->submit({unhex("81aa"), unhex("81bbcc")}, 5, 960, 2));
  EXPECT_EQ(child.decoder->submittedAccessUnits(), 2);
  EXPECT_EQ(child.decoder->submittedBytes(), 5);
  // 3840 bytes is one frame of 480 samples in 2 channels of 4 bytes each.
  ASSERT_TRUE(child.pump([&] { return child.decoder->emittedPCMBytes() >= 3840; }));
  EXPECT_EQ(child.deliveries.front().frame.pcmBytes.size() % 8, 0u);
  EXPECT_EQ(child.deliveries.back().submittedAccessUnits, 2);
  auto samples = audio::floatsOf(child.deliveries.front().frame.pcmBytes);
  EXPECT_EQ(samples.front(), 0.25f);
  // Stopping resets the decoder's counters, while the deliveries already copied into the fixture
  // remain. The launch count of 1 also proves that the second start reused the running child.
  child.decoder->stop("test");
  EXPECT_FALSE(child.decoder->isRunning());
  EXPECT_EQ(child.decoder->submittedAccessUnits(), 0);
  EXPECT_EQ(child.decoder->emittedPCMChunks(), 0);
  EXPECT_EQ(child.launches(), 1u);
}

// A child that falls behind still reads each access unit on its own: raw
// AAC has no framing, so two units in one read would be one bad frame.
TEST(AirPlayGStreamerAACELDDecoder, AChildThatFallsBehindReadsEachUnitOnItsOwn) {
  // Declared before the child so that it is destroyed after it, which keeps the gate folder in
  // place for the child's whole life.
  TempDir gate;
  setenv("FAKE_GST_GATE", (gate / "open").c_str(), 1);
  FakeChild child("frames");
  ASSERT_TRUE(child.decoder);
  const int units = 20;
  bool submitted = true;
  // The first submit starts the child, which is held at the gate while all 20 units are sent.
  for (int i = 0; i < units && submitted; ++i)
    submitted = child.decoder->submit({Bytes(200, static_cast<std::uint8_t>(i))}, static_cast<std::uint16_t>(i), 0, 1);
  unsetenv("FAKE_GST_GATE");  // read by the child as it started
  ASSERT_TRUE(submitted);
  // Creating the file opens the gate. All 20 units must then yield 20 * 3840 = 76800 bytes; units
  // merged in one read would leave the total short and the wait would time out.
  writeFile(gate / "open", "");
  // One frame of 480 stereo Float32 samples per read.
  ASSERT_TRUE(child.pump([&] { return child.decoder->emittedPCMBytes() >= units * 3840; }))
      << child.decoder->emittedPCMBytes();
  child.decoder->stop("test");
}

TEST(AirPlayGStreamerAACELDDecoder, WriteFailureStopsAndTheNextPacketStartsANewChild) {
  FakeChild child("close-stdin");
  ASSERT_TRUE(child.decoder);
  ASSERT_TRUE(child.decoder->start());
  // Give the child time to close its end of the pipe.
  ASSERT_TRUE(child.pump([&] { return child.launches() == 1; }));
  // A write can still succeed until the child's end of the pipe is closed, so this retries up to
  // 50 times, about one second in all.
  bool written = true;
  for (int attempt = 0; attempt < 50 && written; ++attempt) {
    written = child.decoder->submit({Bytes(64, 0x81)}, static_cast<std::uint16_t>(attempt), 0, attempt);
    // The condition is never true, so this is a plain 20 ms pause. It doesn't run the queue.
    if (written) waitUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(written);
  // The failed submit has itself stopped the decoder and cleared the counts, as no queued work has
  // run since.
  EXPECT_EQ(child.decoder->submittedAccessUnits(), 0);
  EXPECT_EQ(child.decoder->submittedBytes(), 0);
  EXPECT_FALSE(child.decoder->isRunning());
  // The result is ignored because the new child closes its input too, so this write may go either
  // way. The second line in the log is the proof.
  child.decoder->submit({Bytes(64, 0x81)}, 100, 0, 100);
  EXPECT_TRUE(child.pump([&] { return child.launches() == 2; }));
}

// The real gst-launch-1.0 with our command line decodes the FDK stream
// when each access unit reaches it in a read of its own.
TEST(AirPlayGStreamerAACELDDecoder, RealGStreamerDecodesUnitsFedOneByOne) {
  ManualQueue queue;
  // Clears the override so that the search finds the installed program and not the fake.
  unsetenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0");
  std::vector<float> pcm;
  auto decoder = AirPlayGStreamerAACELDDecoder::makeIfAvailable(
      44100, 2, queue, [&](const AirPlayDecodedAudioFrame& frame, std::uint16_t, std::uint32_t, long) {
        auto samples = audio::floatsOf(frame.pcmBytes);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
      });
  if (!decoder) VELMORA_SKIP_UNLESS_CI() << "gst-launch-1.0 missing";
  auto units = audio::fixtureAccessUnits();
  const std::size_t count = 60;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(decoder->submit({units[i]}, static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(480 * i), 1));
    // The child answers each unit with one frame of PCM, one unit behind.
    if (i > 0) {
      // At i = 5 six units have been sent and 5 * 480 * 2 = 4800 floats are awaited. Waiting
      // before the next submit keeps two units from meeting in the pipe.
      ASSERT_TRUE(waitUntil(
          [&] {
            queue.runPending();
            return pcm.size() >= i * 480 * 2;
          },
          std::chrono::seconds(10)))
          << "unit " << i << " pcm " << pcm.size();
    }
  }
  decoder->stop("test");
  auto left = audio::channelOf(pcm, 2, 0);
  auto right = audio::channelOf(pcm, 2, 1);
  // Skips the first 4800 samples of each channel, ten frames, so the start of decoding doesn't
  // affect the measured tone.
  std::vector<float> l(left.begin() + 4800, left.end());
  std::vector<float> r(right.begin() + 4800, right.end());
  EXPECT_NEAR(audio::measureTone(l, 44100).frequency, 1000, 10);
  EXPECT_NEAR(audio::measureTone(r, 44100).frequency, 440, 10);
  // The RMS of a sine is its amplitude divided by the square root of two.
  EXPECT_NEAR(audio::measureTone(l, 44100).rms, audio::kFixtureAmplitude / std::sqrt(2.0), 0.02);
}
