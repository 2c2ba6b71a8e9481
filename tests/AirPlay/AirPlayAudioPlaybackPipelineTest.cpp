/*
 * Drives the audio playback pipeline on one thread, from raw RTP datagrams or ready-made PCM down
 * to a fake output device, with no sound server. Packets go in through handlePacket and are
 * screened, decrypted, decoded and queued; the returned action string, the published snapshots and
 * the fake device's state show what became of each. Time and callbacks stand still until a test
 * moves them: advancing the device finishes buffers, and running the manual queue delivers the
 * notices that shrink the jitter buffer. Tests that call schedule directly skip decryption and
 * decoding, so they can measure the queue's limits exactly.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "AirPlay/AirPlayAudioPlaybackPipeline.h"
#include "AirPlay/AirPlayAudioRTPPacket.h"
#include "AirPlay/AudioTestSupport.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/FakeAudioOutput.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The base setup, which tests copy and change one field of. At 480 samples and 44100 Hz one unit
// lasts 10.88 ms, the figure behind the buffer counts expected below.
AirPlayAudioPlaybackConfiguration streamConfiguration() {
  AirPlayAudioPlaybackConfiguration c;
  c.key = audio::testKey();
  c.iv = audio::testIV();
  c.compressionType = 8;
  c.samplesPerFrame = 480;
  c.sampleRate = 44100;
  c.channelCount = 2;
  return c;
}

// The output state is shared with the fake output the factory makes, so a test can cause device
// failures and read what was scheduled. The snapshot callback captures this, so a Harness must
// stay where it was built while its pipeline lives. time is declared before queue because queue's
// initializer uses it.
struct Harness {
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue queue{"audio-test", time};
  std::shared_ptr<FakeAudioOutput::State> output = std::make_shared<FakeAudioOutput::State>();
  std::vector<AirPlayAudioPlaybackSnapshot> snapshots;
  std::shared_ptr<AirPlayAudioPlaybackPipeline> pipeline;

  explicit Harness(AirPlayAudioPlaybackConfiguration configuration = streamConfiguration(), bool start = true) {
    pipeline = std::make_shared<AirPlayAudioPlaybackPipeline>(
        configuration, queue, [this](const AirPlayAudioPlaybackSnapshot& s) { snapshots.push_back(s); },
        FakeAudioOutput::factory(output));
    if (start) pipeline->start();
  }
  // Needs at least one published snapshot, since back() on an empty vector is undefined; starting
  // the pipeline publishes the first.
  const AirPlayAudioPlaybackSnapshot& last() const { return snapshots.back(); }
  std::string send(ByteSpan datagram, long count = 1) { return pipeline->handlePacket(datagram, count); }
  // Plays `frames` on the fake device and runs the played-back notices.
  void play(std::uint64_t frames) {
    output->advance(frames);
    queue.runPending();
  }
};

AirPlayDecodedAudioFrame silence(std::int64_t frames, int channels = 2) {
  // Four bytes per float sample: 480 stereo frames take 3840 bytes. The pipeline refuses a frame
  // whose byte count does not match its frame count.
  return {Bytes(static_cast<std::size_t>(frames * channels * 4), 0), frames};
}

// Puts the units behind a header section: two bytes giving its length in bits, then 16 bits per
// unit with the size in the upper 13. Two 40-byte units give a length of 32 and the size bytes 01
// 40 twice (40 << 3 = 0x0140). The length is written to one byte, so this holds for up to 15
// units, each under 8192 bytes.
Bytes auHeaderPayload(const std::vector<Bytes>& units) {
  Bytes p{0, static_cast<std::uint8_t>(16 * units.size())};
  for (const auto& u : units) {
    p.push_back(static_cast<std::uint8_t>((u.size() << 3) >> 8));
    p.push_back(static_cast<std::uint8_t>(u.size() << 3));
  }
  for (const auto& u : units) p.insert(p.end(), u.begin(), u.end());
  return p;
}

}  // namespace

TEST(AirPlayAudioPlaybackPipeline, StartRefusalsLeaveAPipelineThatOnlyDrops) {
  struct Case {
    std::function<void(AirPlayAudioPlaybackConfiguration&, FakeAudioOutput::State&)> change;
    std::string state;
    std::string reason;
    // The defaults fit a pipeline with a good key but no decoder. The short key overrides them
    // because decryption comes before the decoder is needed, so the packet already fails there.
    std::string action = "dropped-no-decoder";
    std::string dropReason = "decoder unavailable";
  };
  const Case cases[] = {
      {[](auto& c, auto&) { c.compressionType = 2; }, "unsupported", "unsupported compression type 2"},
      {[](auto& c, auto&) { c.key.resize(15); }, "error", "invalid AES material keyBytes=15 ivBytes=16",
       "dropped-decrypt", "decrypt failed: AES key length 15 is invalid"},
      {[](auto& c, auto&) { c.sampleRate = 7999; }, "error", "sampleRate=7999.0"},
      {[](auto& c, auto&) { c.channelCount = 9; }, "error", "channels=9"},
      {[](auto&, auto& o) { o.startError = "no audio output device"; }, "error", "no audio output device"},
  };
  auto unit = audio::fixtureAccessUnits()[0];
  for (const auto& c : cases) {
    auto configuration = streamConfiguration();
    // The harness comes first, unstarted, because a case may change its output state. Its own
    // pipeline holds the unchanged configuration, so it is replaced below before anything starts.
    Harness h(configuration, false);
    c.change(configuration, *h.output);
    h.pipeline = std::make_shared<AirPlayAudioPlaybackPipeline>(
        configuration, h.queue, [&](const AirPlayAudioPlaybackSnapshot& s) { h.snapshots.push_back(s); },
        FakeAudioOutput::factory(h.output));
    h.pipeline->start();
    // A refused start publishes its reason once, with no "waiting" snapshot before it.
    ASSERT_EQ(h.snapshots.size(), 1u) << c.reason;
    EXPECT_EQ(h.last().state, c.state);
    EXPECT_EQ(h.last().lastDropReason, c.reason);
    EXPECT_FALSE(h.pipeline->hasOutput());
    EXPECT_FALSE(h.output->running);
    // With compression type 2 the payload's length decides the answer, which the next test covers.
    if (configuration.compressionType == 2) continue;
    EXPECT_EQ(h.send(audio::rtpPacket(1, 0, audio::encryptPayload(unit))), c.action) << c.reason;
    EXPECT_EQ(h.last().lastDropReason, c.dropReason);
  }
}

TEST(AirPlayAudioPlaybackPipeline, AlacFormatPacketsAreIgnoredByLength) {
  auto configuration = streamConfiguration();
  configuration.compressionType = 2;
  Harness h(configuration);
  // A payload of 32 bytes is passed over without counting as a drop; one more byte of the same
  // filler makes it a counted drop.
  EXPECT_EQ(h.send(audio::rtpPacket(1, 0, Bytes(32, 0x11))), "ignored-alac-format");
  EXPECT_EQ(h.pipeline->droppedPackets(), 0);
  EXPECT_TRUE(h.send(audio::rtpPacket(2, 0, Bytes(33, 0x11))).starts_with("dropped-"));
  EXPECT_EQ(h.pipeline->droppedPackets(), 1);
}

TEST(AirPlayAudioPlaybackPipeline, ScreensPacketsBeforeDecoding) {
  Harness h;
  ASSERT_EQ(h.last().state, "waiting");
  ASSERT_TRUE(h.pipeline->hasInProcessDecoder());
  struct Case {
    Bytes datagram;
    std::string action;
    std::optional<std::string> dropReason;
  };
  // Each well-formed packet has its own sequence number, so the duplicate filter cannot decide a
  // case. The first datagram is one byte short of the 12-byte RTP header; the second has 0x40 as
  // its first byte, whose top two bits give version 1. The last payload announces two units and
  // fails at the first, hence frameIndex=0 frames=2.
  const Case cases[] = {
      {Bytes(11, 0x80), "dropped-malformed-rtp", "malformed RTP"},
      {audio::rtpPacket(1, 0, Bytes{1}, 0x40), "dropped-rtp-version", "unsupported RTP version 1"},
      {audio::rtpPacket(2, 0, Bytes{}), "ignored-header-only", std::nullopt},
      {audio::rtpPacket(3, 0, AirPlayAudioRTPPacket::noDataMarker()), "ignored-no-data", std::nullopt},
      {audio::rtpPacket(4, 0, unhex("0068340000")), "dropped-no-aac-frames",
       "AAC-ELD payload normalization produced no frames"},
      {audio::rtpPacket(5, 0, audio::encryptPayload(auHeaderPayload({Bytes(40, 0x81), Bytes(40, 0x81)}))),
       "dropped-decode", "AAC-ELD decode produced no PCM frameIndex=0 frames=2"},
  };
  long received = 0, dropped = 0;
  for (const auto& c : cases) {
    std::size_t before = h.snapshots.size();
    EXPECT_EQ(h.send(c.datagram), c.action) << hexOf(c.datagram);
    ++received;
    // An ignored packet counts as received but not as dropped.
    if (c.dropReason) ++dropped;
    EXPECT_EQ(h.pipeline->receivedPackets(), received);
    EXPECT_EQ(h.pipeline->droppedPackets(), dropped);
    ASSERT_EQ(h.snapshots.size(), before + 1);
    // The state follows the latest packet: the header-only packet comes after two drops and turns
    // "dropping" back into "waiting".
    EXPECT_EQ(h.last().state, c.dropReason ? "dropping" : "waiting");
    if (c.dropReason) {
      EXPECT_EQ(h.last().lastDropReason, c.dropReason);
    }
  }
}

// A number counts as seen only once its payload decrypted and decoded: what
// came before under it (a header, a marker, an undecodable payload) does not
// turn the real packet away, and a repeat of a played one publishes nothing.
TEST(AirPlayAudioPlaybackPipeline, OnlyADecodedPayloadTakesItsSequenceNumber) {
  Harness h;
  auto units = audio::fixtureAccessUnits();
  const Bytes played = audio::rtpPacket(7, 0, audio::encryptPayload(units[0]));
  EXPECT_EQ(h.send(audio::rtpPacket(7, 0, Bytes{})), "ignored-header-only");
  EXPECT_EQ(h.send(audio::rtpPacket(7, 0, AirPlayAudioRTPPacket::noDataMarker())), "ignored-no-data");
  EXPECT_EQ(h.send(audio::rtpPacket(7, 0, audio::encryptPayload(auHeaderPayload({Bytes(40, 0x81)})))),
            "dropped-decode");
  EXPECT_EQ(h.send(played), "scheduled");
  EXPECT_EQ(h.pipeline->decodedPackets(), 1);
  std::size_t before = h.snapshots.size();
  EXPECT_EQ(h.send(played), "ignored-duplicate");
  EXPECT_EQ(h.snapshots.size(), before);
}

TEST(AirPlayAudioPlaybackPipeline, DuplicateFilterStartsOverAfter2048Numbers) {
  Harness h;
  auto units = audio::fixtureAccessUnits();
  auto packet = [&](std::uint16_t seq) {
    // Units are taken in stream order and wrap around when the fixture runs out.
    return audio::rtpPacket(seq, 0, audio::encryptPayload(units[seq % units.size()]));
  };
  for (std::uint16_t seq = 0; seq < 2048; ++seq) {
    ASSERT_NE(h.send(packet(seq)), "ignored-duplicate") << seq;
    // Once the player runs, each buffer is played back as the next arrives, so 2048 packets do not
    // pile up against the 250 ms cap.
    h.play(480);
  }
  EXPECT_EQ(h.send(packet(5)), "ignored-duplicate");
  EXPECT_NE(h.send(packet(2048)), "ignored-duplicate");  // the 2,049th: reset
  // Number 5 passing again shows that the whole set was cleared; pushing out just the oldest entry
  // would have removed 0 and kept 5. Number 2048 is recorded after the clearing, so its repeat is
  // still caught.
  EXPECT_NE(h.send(packet(5)), "ignored-duplicate");
  EXPECT_EQ(h.send(packet(2048)), "ignored-duplicate");
}

// Encrypted units of the FDK stream are decoded and scheduled; the player
// starts once 80 ms are queued and refuses what would go past 250 ms.
TEST(AirPlayAudioPlaybackPipeline, PlaysTheFixtureStreamBehindTheJitterBuffer) {
  Harness h;
  auto units = audio::fixtureAccessUnits();
  const double unitMs = 480.0 / 44100 * 1000;
  for (std::uint16_t i = 0; i < 22; ++i) {
    ASSERT_EQ(h.send(audio::rtpPacket(i, 480u * i, audio::encryptPayload(units[i])), i + 1), "scheduled") << i;
    // Seven units are 76.2 ms and eight are 87.1 ms, so the packet with i = 7 crosses the 80 ms
    // target and makes the one play call.
    EXPECT_EQ(h.output->playCalls, i >= 7 ? 1 : 0) << i;
    EXPECT_EQ(h.last().state, i >= 7 ? "live" : "waiting") << i;
  }
  EXPECT_NEAR(h.pipeline->jitterBuffer().bufferedMilliseconds, 22 * unitMs, 1e-9);
  // 22 units hold 239.5 ms; a 23rd would make 250.3 ms, past the cap. The packet decodes but is
  // not queued, so it counts as dropped and not as decoded.
  EXPECT_EQ(h.send(audio::rtpPacket(22, 480u * 22, audio::encryptPayload(units[22]))), "dropped-schedule");
  EXPECT_EQ(h.last().lastDropReason, "PCM scheduling failed");
  EXPECT_EQ(h.pipeline->decodedPackets(), 22);

  h.play(480 * 5);
  EXPECT_NEAR(h.pipeline->jitterBuffer().bufferedMilliseconds, 17 * unitMs, 1e-9);
  EXPECT_EQ(h.last().state, "live");
  // Number 22 was lost to the cap, so the stream goes on at 23. One unit in and one out keeps 17
  // units queued after each round.
  for (std::uint16_t i = 23; i < 200; ++i) {
    ASSERT_EQ(h.send(audio::rtpPacket(i, 480u * i, audio::encryptPayload(units[i]))), "scheduled") << i;
    h.play(480);
  }

  // What was scheduled is the stream's 1 kHz left channel.
  std::vector<float> left;
  for (const auto& buffer : h.output->scheduled) {
    ASSERT_EQ(buffer->frameLength(), 480u);
    const float* samples = buffer->floatChannelData()[0];
    left.insert(left.end(), samples, samples + buffer->frameLength());
  }
  // Leaves out the first 4800 frames, ten buffers, so the start of the stream does not weigh on
  // the measured tone.
  std::vector<float> steady(left.begin() + 4800, left.end());
  EXPECT_NEAR(audio::measureTone(steady, 44100).frequency, 1000, 10);

  h.pipeline->stop("teardown");
  EXPECT_EQ(h.last().state, "stopped");
  // 22 units before the refusal and 177 after it (23 to 199) make 199; with the one drop that
  // accounts for all 200 received. The 17 units still queued are discarded by the stop.
  EXPECT_EQ(h.last().decodedPackets, 199);
  EXPECT_EQ(h.last().droppedPackets, 1);
  EXPECT_EQ(h.last().receivedPackets, 200);
  EXPECT_EQ(h.last().bufferedMilliseconds, 0);
  EXPECT_FALSE(h.output->running);
  EXPECT_FALSE(h.pipeline->hasInProcessDecoder());
}

TEST(AirPlayAudioPlaybackPipeline, AUnitThatDecodesToNothingDropsTheWholePacket) {
  Harness h;
  auto units = audio::fixtureAccessUnits();
  Bytes garbage(60, 0xFF);
  garbage[0] = 0x81;
  // The bad unit sits between two good ones. The first unit's PCM must be held back until the
  // whole packet has decoded, or it would already be scheduled when index 1 fails.
  auto payload = auHeaderPayload({units[0], garbage, units[1]});
  EXPECT_EQ(h.send(audio::rtpPacket(1, 0, audio::encryptPayload(payload))), "dropped-decode");
  EXPECT_EQ(h.last().lastDropReason, "AAC-ELD decode produced no PCM frameIndex=1 frames=3");
  EXPECT_TRUE(h.output->scheduled.empty());
}

TEST(AirPlayAudioPlaybackPipeline, JitterTargetAndCap) {
  struct Case {
    double sampleRate;
    int startsWith;   // buffer that starts the player
    int lastAccepted;  // with nothing played back
  };
  // At 48000 Hz a buffer is exactly 10 ms, so 8 buffers meet the 80 ms target and 25 meet the 250
  // ms cap: both limits include their own value. At 44100 Hz the 22nd buffer ends at 239.5 ms and
  // the next would pass the cap.
  for (auto c : {Case{48000, 8, 25}, Case{44100, 8, 22}}) {
    auto configuration = streamConfiguration();
    configuration.sampleRate = c.sampleRate;
    Harness h(configuration);
    for (int n = 1; n <= c.lastAccepted; ++n) {
      ASSERT_TRUE(h.pipeline->schedule(silence(480), static_cast<std::uint16_t>(n), 0)) << n;
      EXPECT_EQ(h.pipeline->isPlayerStarted(), n >= c.startsWith) << c.sampleRate << " " << n;
    }
    const double full = h.pipeline->jitterBuffer().bufferedMilliseconds;
    if (c.sampleRate == 48000) {
      EXPECT_EQ(full, 250.0);  // exactly the cap, accepted
    }
    EXPECT_FALSE(h.pipeline->schedule(silence(480), 99, 0));
    // A refused buffer must leave the queued amount as it was, or the count would drift from what
    // the device holds.
    EXPECT_EQ(h.pipeline->jitterBuffer().bufferedMilliseconds, full);
    EXPECT_EQ(h.output->playCalls, 1);
    EXPECT_EQ(h.output->scheduled.size(), static_cast<std::size_t>(c.lastAccepted));
  }
}

// Played back to back, a queue that a burst filled to the cap would stay
// there for good. Once its lowest point over a second of audio shows more
// than the target, the output's latency and a few buffers, the surplus is
// let go (as dropped buffers), and early packets fit again. Without the
// output's latency nothing is trimmed, and a queue at its target never is.
TEST(AirPlayAudioPlaybackPipeline, ASurplusThatSettledAboveTheTargetIsLetGo) {
  struct Case {
    double latencyMs;
    int burst;         // buffers of 10 ms scheduled at once after the start
    long trimmed;      // over the next 2.5 s of paced audio
    double highestMs;  // the queue's amount at the end, at most
  };
  // The first case starts with 8 + 17 = 25 buffers, 250 ms; letting nine go leaves 160 ms, which
  // is the 80 ms target, 50 ms of latency and 30 ms to spare. The second has the same burst but no
  // known latency and stays at 250 ms. The third stays at its 80 ms.
  for (auto c : {Case{50, 17, 9, 160}, Case{0, 17, 0, 250}, Case{50, 0, 0, 80}}) {
    auto configuration = streamConfiguration();
    configuration.sampleRate = 48000;
    Harness h(configuration);
    h.output->latencyMilliseconds = c.latencyMs;
    std::uint16_t seq = 0;
    for (int n = 0; n < 8 + c.burst; ++n) ASSERT_TRUE(h.pipeline->schedule(silence(480), seq++, 0));
    long refused = 0;
    for (int n = 0; n < 250; ++n) {
      // Playing comes before scheduling: with the queue at its cap, the opposite order would have
      // the new buffer refused for lack of room, not as surplus.
      h.play(480);
      if (!h.pipeline->schedule(silence(480), seq++, 0)) ++refused;
    }
    EXPECT_EQ(h.pipeline->trimmedBuffers(), c.trimmed) << c.latencyMs << " " << c.burst;
    // Equal counts mean that each refusal in the paced part was a trim and none came from the cap.
    EXPECT_EQ(refused, c.trimmed);
    EXPECT_LE(h.pipeline->jitterBuffer().bufferedMilliseconds, c.highestMs) << c.latencyMs << " " << c.burst;
    // Five packets early: they fit unless the queue was left at its cap.
    int accepted = 0;
    for (int n = 0; n < 5; ++n) accepted += h.pipeline->schedule(silence(480), seq++, 0) ? 1 : 0;
    EXPECT_EQ(accepted, c.highestMs < 250 ? 5 : 0) << c.latencyMs << " " << c.burst;
  }
}

TEST(AirPlayAudioPlaybackPipeline, StartedPlayerThatStoppedPlaysAgainAtOnce) {
  Harness h;
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(h.pipeline->schedule(silence(480), static_cast<std::uint16_t>(n), 0));
  ASSERT_EQ(h.output->playCalls, 1);
  h.output->interrupt();
  // The stop is noticed when the next buffer is scheduled, however short: a single frame brings
  // the second play call.
  ASSERT_TRUE(h.pipeline->schedule(silence(1), 9, 0));
  EXPECT_EQ(h.output->playCalls, 2);
  EXPECT_TRUE(h.output->playing);
}

TEST(AirPlayAudioPlaybackPipeline, RefusedBuffersAndPlayedBackNotices) {
  Harness h;
  EXPECT_FALSE(h.pipeline->schedule({Bytes(10, 0), 480}, 1, 0));  // wrong byte count
  EXPECT_TRUE(h.output->scheduled.empty());
  ASSERT_TRUE(h.pipeline->schedule(silence(441), 2, 0));  // 10 ms
  // The argument is in milliseconds. A negative amount is ignored, and one larger than the 10 ms
  // queued empties the buffer without taking it below zero.
  h.pipeline->handleScheduledBufferFinished(-3);
  EXPECT_NEAR(h.pipeline->jitterBuffer().bufferedMilliseconds, 10, 1e-9);
  h.pipeline->handleScheduledBufferFinished(25);
  EXPECT_EQ(h.pipeline->jitterBuffer().bufferedMilliseconds, 0);
  EXPECT_EQ(h.last().state, "waiting");

  // A notice that arrives after the pipeline is gone does nothing.
  ASSERT_TRUE(h.pipeline->schedule(silence(441), 3, 0));
  // Together with the buffer before them these make 90 ms, enough to start the player, so that
  // advancing the device really finishes a buffer.
  for (int n = 0; n < 8; ++n) h.pipeline->schedule(silence(441), static_cast<std::uint16_t>(10 + n), 0);
  h.output->advance(441);
  // The order matters: the notice is already waiting when the pipeline's last owner here lets go,
  // and runs afterwards. It must not touch the pipeline without checking that it still exists.
  h.pipeline.reset();
  h.queue.runPending();
}

// When the in-process decoder cannot open the stream, the gst-launch child
// decodes it; its PCM chunks are what is counted as decoded.
TEST(AirPlayAudioPlaybackPipeline, FallsBackToTheExternalDecoder) {
  TempDir dir;
  // The variables must be set before the harness is built, since its constructor starts the
  // pipeline and with it the child process.
  setenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0", sourcePath("tests/tools/fake_gst_launch.py").c_str(), 1);
  setenv("FAKE_GST_MODE", "frames", 1);
  auto configuration = streamConfiguration();
  configuration.sampleRate = 44101;  // no AAC sampling-frequency index
  Harness h(configuration);
  ASSERT_TRUE(h.pipeline->hasGStreamerDecoder());
  EXPECT_FALSE(h.pipeline->hasInProcessDecoder());
  auto units = audio::fixtureAccessUnits();
  EXPECT_EQ(h.send(audio::rtpPacket(1, 0, audio::encryptPayload(units[0]))), "submitted-gstreamer");
  EXPECT_EQ(h.last().state, "decoding");
  // The child answers in its own time and its PCM comes in through the manual queue, so the queue
  // has to be run while waiting.
  ASSERT_TRUE(waitUntil([&] {
    h.queue.runPending();
    return h.pipeline->decodedPackets() >= 1;
  }));
  // A chunk may cover several units, so the length is checked as a multiple of 480 and not as 480
  // itself.
  EXPECT_EQ(h.output->scheduled.front()->frameLength() % 480, 0u);
  EXPECT_EQ(h.last().state, "decoding");
  h.pipeline->stop("teardown");
  EXPECT_FALSE(h.pipeline->hasGStreamerDecoder());
  unsetenv("VELMORA_AIRPLAY_GST_LAUNCH_1_0");
}

// The sound server goes away under a playing stream and comes back: the
// stream stays, says its output is unavailable, and plays again.
TEST(AirPlayAudioPlaybackPipeline, AnOutputThatGoesAwayIsReportedAndPlaysAgainOnceBack) {
  Harness h;
  auto units = audio::fixtureAccessUnits();
  std::uint16_t seq = 0;
  auto sendNext = [&] {
    auto action = h.send(audio::rtpPacket(seq, 480u * seq, audio::encryptPayload(units[seq])));
    // The number moves on after a drop too, as a sender unaware of the outage would do.
    ++seq;
    return action;
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(sendNext(), "scheduled") << i;
  ASSERT_EQ(h.last().state, "live");

  h.output->loseServer();
  // The loss is reported through the queue, so the state changes when the queue runs.
  h.queue.runPending();
  EXPECT_EQ(h.last().state, "no-output");
  EXPECT_EQ(h.last().lastDropReason, "audio output unavailable");
  EXPECT_NEAR(h.pipeline->jitterBuffer().bufferedMilliseconds, 0, 1e-9);
  // Thirty units are 326 ms, more than the cap; they are turned away for the missing output and do
  // not fill the queue meanwhile.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(sendNext(), "dropped-no-output") << i;
  EXPECT_EQ(h.last().state, "no-output");
  // The pipeline keeps its output object through the outage, so hasOutput() being true does not
  // mean that sound can be played.
  EXPECT_TRUE(h.pipeline->hasOutput());

  h.output->serverBack();
  // The queue is not run after the server's return, so the next packet itself must find the output
  // usable. Playback builds up from an empty buffer again and is live by the eighth unit.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(sendNext(), "scheduled") << i;
  EXPECT_EQ(h.last().state, "live");
  EXPECT_EQ(h.output->outputsMade, 1);  // the same output, reopened
}
