/*
 * Checks two jobs of the audio stream: thinning out playback snapshots before they reach the
 * session, and turning a setup stream into a playback configuration. The stream is built with a
 * null output factory, so nothing is played. Time moves only when a test calls at(), and the key
 * source can be made to refuse through state the test shares with it.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverAudioStream.h"
#include "AirPlay/FakeStreamKeySource.h"
#include "Platform/Queues/MainQueue.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The audio stream alone, without a sink: its key source, its clock and
// what it hands on.
struct AudioStreamFixture final : AirPlayReceiverAudioStream::Session {
  void audioListening(const AirPlayReceiverAudioStream::Ports&) override {}
  void audioPlaybackChanged(const AirPlayAudioPlaybackSnapshot& snapshot) override { published.push_back(snapshot); }
  void audioSinkStopped() override {}
  void mediaStatusChanged(const std::string& text) override { statuses.push_back(text); }
  void reportError(const std::string&, const std::string&) override {}

  // The media clock at `seconds`, never earlier than it was.
  void at(double seconds) {
    // The target is absolute, counted from the clock's zero, and the clock starts at 100 s. So
    // at(100) advances by nothing and at(100.5) by half a second from there.
    auto target = TimePoint{} + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    clock->advance(target - clock->now());
  }

  // Kept by the fixture as well as handed to the key source, so a test can withhold or release the
  // key after the stream exists.
  std::shared_ptr<FakeStreamKeySource::State> keys = std::make_shared<FakeStreamKeySource::State>();
  FakeStreamKeySource keySource{keys};
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(TimePoint{} + std::chrono::seconds(100));
  std::vector<AirPlayAudioPlaybackSnapshot> published;
  std::vector<std::string> statuses;
  // Built after the key source, clock and result lists, because it is given the first two and
  // reports into the lists.
  std::shared_ptr<AirPlayReceiverAudioStream> audio = AirPlayReceiverAudioStream::create(
      {.queue = MainQueue::shared(), .outputFactory = nullptr, .session = *this, .keys = keySource, .time = clock});
  AirPlayReceiverAudioStream& stream = *audio;
};

// The received count fills two fields and the rest is constant, so two of these differ only in
// packet counts and drops.
AirPlayAudioPlaybackSnapshot snapshot(long received, long dropped) {
  return AirPlayAudioPlaybackSnapshot{"live", received, received, dropped, 120, 44100, 2, std::nullopt};
}

}  // namespace

TEST(AirPlayReceiverAudioStream, SnapshotsAreHandedOnAtMostTwiceASecondUnlessTheyChange) {
  AudioStreamFixture f;
  // Every 100 ms a snapshot with more packets but the same state and drops.
  for (long i = 0; i < 9; ++i) {
    f.at(100 + static_cast<double>(i) / 10);
    f.stream.handleSnapshot(snapshot(i * 10, 0));
  }
  // The snapshot for i = 5 comes at 100.5 s with 5 * 10 = 50 packets. The loop ends at 100.8 s,
  // before another half second has passed.
  ASSERT_EQ(f.published.size(), 2u);  // at 0 and 0.5 s
  EXPECT_EQ(f.published.back().receivedPackets, 50);
  // A new drop count is handed on at once.
  f.at(100.9);
  // Only 0.4 s after the last one handed on, so time alone would hold it back; the drop count
  // going from 0 to 1 lets it through.
  f.stream.handleSnapshot(snapshot(91, 1));
  ASSERT_EQ(f.published.size(), 3u);
  EXPECT_EQ(f.published.back().droppedPackets, 1);
  // After a stop the next snapshot counts as a change again.
  f.stream.clearSnapshots();
  // The snapshot and the clock are unchanged, so only the clearing can explain the fourth entry.
  f.stream.handleSnapshot(snapshot(91, 1));
  EXPECT_EQ(f.published.size(), 4u);
}

TEST(AirPlayReceiverAudioStream, PlaybackFollowsTheSetupStreamWithinItsBoundsAndNeedsTheKey) {
  struct Case {
    std::optional<std::int64_t> samplesPerFrame, sampleRate;
    std::int64_t expectedSamplesPerFrame;
    double expectedSampleRate;
  };
  // A frame size that is missing, zero or negative falls back to 480, while 9000 is cut to 4096. A
  // sample rate outside its range is not cut but replaced by 44100, as 7999 and 384001 show; the
  // limits 8000 and 384000 themselves pass.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 480, 44100},
                                         {352, 48000, 352, 48000},
                                         {0, 7999, 480, 44100},
                                         {-5, 384001, 480, 44100},
                                         {9000, 384000, 4096, 384000},
                                         {4096, 8000, 4096, 8000}}) {
    // In the trace -1 stands for a missing value.
    SCOPED_TRACE(std::to_string(c.samplesPerFrame.value_or(-1)) + " " + std::to_string(c.sampleRate.value_or(-1)));
    AudioStreamFixture f;
    AirPlaySetupStream stream;
    stream.samplesPerFrame = c.samplesPerFrame;
    stream.sampleRate = c.sampleRate;
    stream.controlPort = 6001;
    auto configuration = f.stream.playbackConfiguration(stream, "test");
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->samplesPerFrame, c.expectedSamplesPerFrame);
    EXPECT_EQ(configuration->sampleRate, c.expectedSampleRate);
    EXPECT_EQ(configuration->compressionType, 8);
    EXPECT_EQ(configuration->channelCount, 2);
    EXPECT_EQ(configuration->remoteControlPort, 6001);
    EXPECT_EQ(configuration->key, Bytes(16, 0x11));
  }

  AudioStreamFixture f;
  f.keys->audioReason = "no pairing yet";
  AirPlaySetupStream stream;
  // While the key source gives a reason for having no audio key, there is no configuration at all,
  // not one with an empty key.
  EXPECT_FALSE(f.stream.playbackConfiguration(stream, "test"));
  // A stream held for its key, without a sink to play it, stays held.
  f.stream.holdForKey(stream);
  f.keys->audioReason.reset();
  // The key is available by now, so what keeps the stream pending is the lack of an output.
  f.stream.retryPendingPlayback("key arrived");
  EXPECT_TRUE(f.stream.hasPendingStream());
  EXPECT_EQ(f.stream.mode(), "unknown");
}
