// The cable capture's audio: the capture pipeline's samples (checked
// against sox's own conversion), playback on the fake output with the
// test's clock, and the event-log records read back by python3's json.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Display/CableCaptureAudioPlayback.h"
#include "Platform/Capture/CaptureSession.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/FakeAudioOutput.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::FakeAudioOutput;
using velmora::test::keptForTheProcess;
using velmora::test::runCommand;
using velmora::test::TempDir;
using velmora::test::waitUntil;
using json = nlohmann::json;
using Playback = CableCaptureAudioPlayback;

namespace {

// Builds a GStreamer caps string, such as
// "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2".
std::string rawCaps(const std::string& format, int rate, int channels, const std::string& layout = "interleaved") {
  return "audio/x-raw,format=" + format + ",layout=" + layout + ",rate=" + std::to_string(rate) +
         ",channels=" + std::to_string(channels);
}

// The samples the capture pipeline hands over.
const std::string hostFloat = std::endian::native == std::endian::little ? "F32LE" : "F32BE";

// Makes interleaved float samples of 4 bytes each. 480 stereo frames are 480 x 2 x 4 = 3840 bytes
// and last 10 ms at 48000 Hz, the unit most tests below count in.
std::shared_ptr<CaptureSampleBuffer> silence(std::int64_t frames, int rate = 48000, int channels = 2) {
  std::vector<std::uint8_t> bytes(std::size_t(frames * channels * 4), 0);
  return CaptureSampleBuffer::makeAudio(rawCaps(hostFloat, rate, channels), bytes);
}

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file) {
  const std::string text = velmora::test::readFile(file);
  return {text.begin(), text.end()};
}

// The PCM of `buffer` as our conversion makes it, channel by channel.
std::shared_ptr<AudioPCMBuffer> convert(const CaptureSampleBuffer& buffer) {
  // The target format keeps the source's rate and channel count and only separates the channels,
  // so no resampling takes part. Null comes back both when the description gives no source format
  // and when the copy itself is refused.
  auto source = CableCaptureAudioSourceFormat::make(buffer.audioStreamDescription());
  if (!source) return nullptr;
  auto playback = AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, source->sampleRate,
                                    std::uint32_t(source->channelCount), false);
  return CableCaptureAudioPlayback::makePCMBuffer(buffer, *source, *playback);
}

// Compares only the listed keys, so a record may hold more. An absent key reads as "<missing>" and
// fails with its name.
void expectDetails(const json& details, const std::map<std::string, std::string>& expected) {
  for (const auto& [key, value] : expected) EXPECT_EQ(details.value(key, "<missing>"), value) << key;
}

// Event-log records written since the object was made.
struct EventLog {
  // Remembers how many lines the log has now. Tests make this object after the harness, which
  // keeps the records of the harness's own set-up out of their counts.
  std::size_t start = lines();
  static std::size_t lines() {
    FrameDropDiagnostics::shared().flush();
    std::size_t count = 0;
    for (char c : velmora::test::readFile(FrameDropDiagnostics::shared().logURL())) count += c == '\n';
    return count;
  }
  // The records of the cable audio since then, as python3's json reads them.
  std::vector<json> audioRecords() const {
    FrameDropDiagnostics::shared().flush();
    // Python reads the log so that the records are checked by a JSON reader other than the one
    // used in this program. The slice from the remembered line on drops older records, and the
    // source filter drops those of other parts.
    auto read = runCommand({velmora::test::python(), "-c",
                            "import json, sys\n"
                            "rows = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()[int(sys.argv[2]):]]\n"
                            "print(json.dumps([r for r in rows if r['source'] == 'nativeAVCaptureAudio']))\n",
                            FrameDropDiagnostics::shared().logURL().string(), std::to_string(start)});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    return json::parse(read.out).get<std::vector<json>>();
  }
  // Reads the log afresh on each call, so a list taken earlier doesn't grow when new records are
  // written.
  std::vector<json> events(const std::string& event) const {
    std::vector<json> found;
    for (auto& r : audioRecords())
      if (r["event"] == event) found.push_back(r);
    return found;
  }
};

// The playback of a session that has begun with its audio connection open,
// as the capture leaves it once the first frame is in: the fake output, the
// test's clock, and the capture's identity in the records. Buffers are
// handed in on the playback queue.
struct PlaybackHarness {
  // The members are initialised in this order: the queue needs the clock, and the playback needs
  // both the queue and the output's state.
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue& main = keptForTheProcess<ManualQueue>("main", time);
  std::shared_ptr<FakeAudioOutput::State> output = std::make_shared<FakeAudioOutput::State>();
  std::shared_ptr<Playback> playback =
      std::make_shared<Playback>(main, FakeAudioOutput::factory(output), [](DiagnosticDetails details) {
        // try_emplace keeps a device name that is already in the details.
        details.try_emplace("deviceName", "iPhone test capture");
        return details;
      });

  PlaybackHarness() {
    // The session must have begun and its connection must be open before buffers count. The
    // waiting state is visible only after the main queue has run.
    playback->reset("audio test", {}, [] { return true; });
    playback->sessionBegan();
    playback->setConnectionEnabled(true);
    main.runPending();
    EXPECT_EQ(status().state, IOSScreenCaptureAudioState::waiting);
  }
  // Ends the session even when a test returns early. A test that has already called endSession
  // goes through it a second time here.
  ~PlaybackHarness() { endSession("test end"); }
  const Playback::Status& status() const { return playback->status(); }
  // What the capture does to the playback when its session ends: the
  // playback stops and the owner shows the sound off.
  void endSession(const std::string& reason) {
    // The off values are written before the main queue runs. Publications still waiting there come
    // after them and must not bring an older state back.
    playback->sessionEnded();
    playback->stop(reason, true);
    auto& s = playback->status();
    s.message = "USB Audio Off";
    s.state = IOSScreenCaptureAudioState::off;
    s.isPlaying = false;
    s.bufferedMilliseconds = 0;
    playback->statusChanged();
    main.runPending();
  }
  void send(const std::shared_ptr<CaptureSampleBuffer>& buffer) {
    // Handles the buffer on the playback's own queue and returns when that is done. Running the
    // main queue afterwards makes the new status readable.
    playback->queue().sync([&] { playback->handle(buffer); });
    main.runPending();
  }
  // Plays `frames` on the fake output; the completions reach the audio queue.
  void play(std::uint64_t frames) {
    playback->queue().sync([&] { output->advance(frames); });
    // The completions are posted to this same queue, behind the task that advanced the output. The
    // empty task waits until they have run, and only then is their status published.
    playback->queue().sync([] {});
    main.runPending();
  }
};

}  // namespace

TEST(CableCaptureAudioSourceFormat, ReadsTheCapsOfRawAudioOnly) {
  // The flags follow from the caps bit by bit: S16LE gives 12, big-endian S16BE adds 2 for 14,
  // unsigned U16LE lacks the 4 and gives 8, and S24_32LE, padded to 32 bits, lacks the 8 and gives
  // 4. Non-interleaved floats give 1 + 8 + 32 = 41. The bytes per sample come from the 24 used
  // bits, so the padded format also says 3.
  struct Case {
    std::string caps;
    std::optional<std::string> description;
  } cases[] = {
      {rawCaps("S16LE", 48000, 2),
       "sampleRate=48000.0 channels=2 bits=16 bytesPerSample=2 commonFormat=signedInteger layout=interleaved flags=12"},
      {rawCaps("S16BE", 44100, 1),
       "sampleRate=44100.0 channels=1 bits=16 bytesPerSample=2 commonFormat=signedInteger layout=interleaved flags=14"},
      {rawCaps("F32LE", 48000, 2, "non-interleaved"),
       "sampleRate=48000.0 channels=2 bits=32 bytesPerSample=4 commonFormat=float layout=nonInterleaved flags=41"},
      {rawCaps("S24LE", 48000, 2),
       "sampleRate=48000.0 channels=2 bits=24 bytesPerSample=3 commonFormat=signedInteger layout=interleaved flags=12"},
      {rawCaps("S24_32LE", 48000, 2),
       "sampleRate=48000.0 channels=2 bits=24 bytesPerSample=3 commonFormat=signedInteger layout=interleaved flags=4"},
      {rawCaps("U16LE", 48000, 2),
       "sampleRate=48000.0 channels=2 bits=16 bytesPerSample=2 commonFormat=other layout=interleaved flags=8"},
      {"audio/mpeg,mpegversion=4,rate=48000,channels=2", std::nullopt},
  };
  for (const auto& c : cases) {
    // The 64 zero bytes are only filler, since the description comes from the caps alone. For the
    // compressed caps a buffer is still made, but no source format.
    auto buffer = CaptureSampleBuffer::makeAudio(c.caps, std::vector<std::uint8_t>(64));
    ASSERT_TRUE(buffer) << c.caps;
    auto format = CableCaptureAudioSourceFormat::make(buffer->audioStreamDescription());
    EXPECT_EQ(format ? std::optional(format->diagnosticDescription()) : std::nullopt, c.description) << c.caps;
  }
  // Descriptions no source format comes of.
  CaptureAudioStreamDescription pcm{CaptureAudioStreamDescription::linearPCM, 48000, 2, 16, 12};
  // The sound description must be accepted first. Each one below then differs from it in a single
  // field: another encoding, no rate, no channels, or 4 bits, which is less than one byte.
  EXPECT_TRUE(CableCaptureAudioSourceFormat::make(pcm));
  for (auto broken : {CaptureAudioStreamDescription{fourCharacterCode("aac "), 48000, 2, 16, 12},
                      CaptureAudioStreamDescription{pcm.formatID, 0, 2, 16, 12},
                      CaptureAudioStreamDescription{pcm.formatID, 48000, 0, 16, 12},
                      CaptureAudioStreamDescription{pcm.formatID, 48000, 2, 4, 12}})
    EXPECT_FALSE(CableCaptureAudioSourceFormat::make(broken));
  EXPECT_FALSE(CableCaptureAudioSourceFormat::make(std::nullopt));
}

namespace {

// What a device's audio source makes, as a capture session hands it over
// with its audio connection open, converted by the playback: one float array
// per channel. The video is a small still pattern.
std::vector<std::vector<float>> captureAudio(const std::string& audioSource, std::size_t frames) {
  // Feeds the given audio source through a real capture session and collects what arrives until
  // each channel has the wanted number of frames.
  auto device = std::make_shared<CaptureDevice>(
      CaptureDevice::Identity{"iPhone test capture", "standin-pcm", "", ""},
      std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat},
      "videotestsrc is-live=true ! video/x-raw,width=16,height=16,framerate=30/1", audioSource);
  auto time = std::make_shared<ManualTimeSource>();
  auto& main = keptForTheProcess<ManualQueue>("main", time);
  SerialQueue queue("pcm test");  // outlives the session
  std::mutex lock;
  std::vector<std::vector<float>> channels;
  bool refused = false;
  CaptureSession session(keptForTheProcess<NotificationCenter>(), main);
  EXPECT_TRUE(session.addInput(*device).value_or(false)) << audioSource;
  EXPECT_TRUE(session.addVideoOutput(
      queue, [](const auto&) {}, [](std::int64_t) {}));
  EXPECT_TRUE(session.addAudioOutput(queue, [&](const std::shared_ptr<CaptureSampleBuffer>& buffer) {
    auto pcm = convert(*buffer);
    // The handler runs on the session's queue while the test thread polls the same vectors, so
    // both take the lock. The conversion is done before it, which keeps the locked part short.
    std::lock_guard guard(lock);
    if (!pcm) {
      refused = true;
      return;
    }
    auto data = pcm->floatChannelData();
    channels.resize(data.size());
    for (std::size_t ch = 0; ch < data.size(); ++ch)
      channels[ch].insert(channels[ch].end(), data[ch], data[ch] + pcm->frameLength());
  }));
  // Opened before the session starts, because callers compare from the very first sample and a
  // closed connection would lose the beginning of the file.
  session.setAudioConnectionEnabled(true);
  session.startRunning();
  EXPECT_TRUE(session.isRunning()) << audioSource;
  // A refused buffer ends the wait as well, so that a wrong format fails right away and not after
  // 30 seconds.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::lock_guard guard(lock);
        return refused || (!channels.empty() && channels[0].size() >= frames);
      },
      30s))
      << audioSource;
  // The handlers refer to local variables. They are removed first, the session is stopped, and the
  // empty task then waits for work still on the queue before these variables go away.
  session.clearAudioHandler();
  session.clearVideoHandlers();
  session.stopRunning();
  queue.sync([] {});
  std::lock_guard guard(lock);
  EXPECT_FALSE(refused) << audioSource;
  return channels;
}

// A raw file has no header and filesrc announces no format. With use-sink-caps=false the parser
// takes the encoding, rate and channel count from the properties given here.
std::string rawFileSource(const std::filesystem::path& file, const std::string& pcmFormat, int channels) {
  return "filesrc location=" + file.string() +
         " ! rawaudioparse use-sink-caps=false format=pcm pcm-format=" + pcmFormat +
         " sample-rate=48000 num-channels=" + std::to_string(channels);
}

}  // namespace

// sox makes a two-tone stereo clip and turns it into each encoding; its own
// 32-bit float conversion of the 16-bit clip is the reference. Whatever the
// device sends, byte order, floats or one channel after the other, the
// pipeline hands over the same floats.
TEST(CableCaptureAudioPlayback, ThePipelineHandsOverWhatSoxMakesAsThePlayersFloats) {
  if (!velmora::test::programAvailable("sox")) VELMORA_SKIP_UNLESS_CI() << "sox missing";
  ensureGStreamerInitialized();
  TempDir dir;
  auto sox = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "sox");
    auto made = runCommand(argv);
    EXPECT_EQ(made.exitCode, 0) << made.err;
  };
  // sox has to be told the encoding of a headerless file, and these options stand before the file
  // they describe.
  const std::vector<std::string> s16 = {"-t", "raw", "-r", "48000", "-c", "2", "-e", "signed-integer", "-b", "16"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Makes 1024 samples, with 440 Hz in the first channel and 660 Hz in the second, so that swapped
  // channels would show. -D turns dithering off, which would otherwise add noise, and the volume
  // of 0.9 stays clear of clipping.
  sox(with(with({"-D", "-n"}, s16),
           {"-L", (dir / "s16le.raw").string(), "synth", "1024s", "sine", "440", "sine", "660", "vol", "0.9"}));
  sox(with(with(s16, {"-L", (dir / "s16le.raw").string()}), {"-t", "raw", "-B", (dir / "s16be.raw").string()}));
  sox(with(with(s16, {"-L", (dir / "s16le.raw").string()}),
           {"-t", "raw", "-e", "floating-point", "-b", "32", "-L", (dir / "f32le.raw").string()}));
  // Made from the reference file itself, so the big-endian floats have the same values and differ
  // only in byte order.
  sox({"-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-L", (dir / "f32le.raw").string(),
       "-t", "raw", "-B", (dir / "f32be.raw").string()});
  const auto f32le = bytesOf(dir / "f32le.raw");
  // 1024 frames x 2 channels x 4 bytes. The size must be right before the bytes are copied into
  // the 2048 floats.
  ASSERT_EQ(f32le.size(), 8192u);
  std::vector<float> reference(2048);
  std::memcpy(reference.data(), f32le.data(), f32le.size());

  const std::string s16le = rawFileSource(dir / "s16le.raw", "s16le", 2);
  // The last of the four sources stores one channel after the other. Its audioconvert runs without
  // dithering, so the values stay those of the clip.
  for (const auto& source :
       {s16le, rawFileSource(dir / "s16be.raw", "s16be", 2), rawFileSource(dir / "f32be.raw", "f32be", 2),
        s16le + " ! audioconvert dithering=none ! audio/x-raw,format=S16BE,layout=non-interleaved"}) {
    auto channels = captureAudio(source, 1024);
    ASSERT_EQ(channels.size(), 2u) << source;
    ASSERT_EQ(channels[0].size(), 1024u) << source;
    // The comparison is exact, because each 16-bit value divided by 32768 fits a float without
    // rounding. The reference is interleaved: frame 3 of channel 1 is at 3 x 2 + 1 = 7. Counting
    // the differences gives one message per source instead of thousands.
    int mismatches = 0;
    for (int f = 0; f < 1024; ++f)
      for (int ch = 0; ch < 2; ++ch) mismatches += channels[std::size_t(ch)][std::size_t(f)] != reference[f * 2 + ch];
    EXPECT_EQ(mismatches, 0) << source;
  }

  // The extremes of 16-bit samples.
  { std::ofstream(dir / "extremes.raw", std::ios::binary).write("\xff\x7f\x00\x80", 4); }
  // The bytes ff 7f are 32767 in little-endian order and give 32767 / 32768 = 0.999969. The bytes
  // 00 80 are -32768 and give exactly -1.
  auto extremes = captureAudio(rawFileSource(dir / "extremes.raw", "s16le", 1), 2);
  ASSERT_EQ(extremes.size(), 1u);
  ASSERT_EQ(extremes[0].size(), 2u);
  EXPECT_NEAR(extremes[0][0], 0.999969, 1e-6);
  EXPECT_EQ(extremes[0][1], -1.0f);
}

// Buffers other than the pipeline's own, and those of the wrong size, are
// not copied.
TEST(CableCaptureAudioPlayback, OnlyThePipelinesFullBuffersAreCopied) {
  // Room for 1024 stereo float frames, 8192 bytes. The 8-byte F64LE samples also fill it evenly
  // with 512 frames, so that case is refused for its format and not for its length.
  const std::vector<std::uint8_t> frames(1024 * 2 * 4);
  EXPECT_TRUE(convert(*CaptureSampleBuffer::makeAudio(rawCaps(hostFloat, 48000, 2), frames)));
  const std::string otherOrder = hostFloat == "F32LE" ? "F32BE" : "F32LE";
  for (const auto& caps : {rawCaps("S16LE", 48000, 2), rawCaps("S24LE", 48000, 2), rawCaps("F64LE", 48000, 2),
                           rawCaps(otherOrder, 48000, 2), rawCaps(hostFloat, 48000, 2, "non-interleaved")})
    EXPECT_FALSE(convert(*CaptureSampleBuffer::makeAudio(caps, frames))) << caps;
  // 8191 bytes don't make whole frames of 8 bytes. The buffer is refused instead of being cut to
  // 1023 frames.
  EXPECT_FALSE(convert(*CaptureSampleBuffer::makeAudio(rawCaps(hostFloat, 48000, 2),
                                                       std::vector<std::uint8_t>(frames.begin(), frames.end() - 1))));
  EXPECT_FALSE(convert(*CaptureSampleBuffer::makeAudio(rawCaps(hostFloat, 48000, 2), std::vector<std::uint8_t>{})));
}

TEST(CableCaptureAudioPlayback, PlayerStartsOnceTwentyMillisecondsAreQueued) {
  {
    PlaybackHarness h;
    // 10 ms are below the threshold: the output is made and the format is known, but playing
    // hasn't been asked for.
    h.send(silence(480));
    EXPECT_EQ(h.output->outputsMade, 1);
    EXPECT_EQ(h.output->playCalls, 0);
    EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::waiting);
    EXPECT_EQ(h.status().sampleRate, 48000);
    EXPECT_EQ(h.status().channelCount, 2);
    h.send(silence(480));
    EXPECT_EQ(h.output->playCalls, 1);
    EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::live);
    EXPECT_EQ(h.status().message, "USB Audio Live");
    EXPECT_TRUE(h.status().isPlaying);
    EXPECT_EQ(h.status().receivedBuffers, 2);
    EXPECT_DOUBLE_EQ(h.status().bufferedMilliseconds, 20);
    // Playing 480 frames completes the first buffer and takes its 10 ms off the backlog of 20.
    h.play(480);
    EXPECT_DOUBLE_EQ(h.status().bufferedMilliseconds, 10);
    // A player that stopped by itself is told to play with the next buffer.
    h.output->interrupt();
    // The status was live before the interruption, so the playback has to look at the player
    // itself and can't rely on its own state.
    h.send(silence(480));
    EXPECT_EQ(h.output->playCalls, 2);
  }
  PlaybackHarness h;
  // 1024 frames last 21.3 ms, so this buffer passes the threshold of 20 ms alone.
  h.send(silence(1024));
  EXPECT_EQ(h.output->playCalls, 1);
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::live);
}

TEST(CableCaptureAudioPlayback, BacklogCapDropsTheIncomingBuffer) {
  PlaybackHarness h;
  EventLog log;
  // At 100000 Hz, 1000 frames are exactly 10 ms, which lets the test hit the cap of 180 ms
  // precisely.
  for (int i = 0; i < 17; ++i) h.send(silence(1000, 100000));  // 170 ms
  h.send(silence(1000, 100000));                                // 180 ms exactly: kept
  EXPECT_EQ(h.status().receivedBuffers, 18);
  EXPECT_EQ(h.status().droppedBuffers, 0);
  h.play(1000);                    // back to 170 ms
  // 1001 frames last 10.01 ms, and 170 + 10.01 exceeds 180 by a hundredth. The cap drops the new
  // buffer and leaves the queued ones alone, so the output still has its 18.
  h.send(silence(1001, 100000));  // 10.01 ms more: dropped
  EXPECT_EQ(h.status().droppedBuffers, 1);
  EXPECT_EQ(h.output->scheduled.size(), 18u);
  auto drops = log.events("drop");
  ASSERT_EQ(drops.size(), 1u);
  const auto& d = drops[0]["details"];
  // bufferedMs is the backlog without the refused buffer, whose own length is in durationMs.
  expectDetails(d, {{"stage", "playback"},
                    {"reason", "audio overbuffer cap"},
                    {"durationMs", "10.01"},
                    {"bufferedMs", "170.00"},
                    {"capMs", "180.00"},
                    {"audioState", "live"},
                    {"audioSampleRate", "100000.0"},
                    {"deviceName", "iPhone test capture"}});
}

TEST(CableCaptureAudioPlayback, NewFormatRebuildsAndOldCompletionsChangeNothing) {
  PlaybackHarness h;
  EventLog log;
  h.send(silence(480));
  h.send(silence(480));
  ASSERT_EQ(h.output->playCalls, 1);
  // Both steps run inside one task, so the completion of the old output can't be handled until the
  // new format has replaced that output. Were it still counted, it would take 10 ms off a backlog
  // it doesn't belong to.
  h.playback->queue().sync([&] {
    h.output->advance(480);  // its completion now waits on the audio queue
    h.playback->handle(silence(441, 44100));
  });
  h.playback->queue().sync([] {});
  h.main.runPending();
  EXPECT_EQ(h.output->outputsMade, 2);
  EXPECT_EQ(h.output->startedFormat->sampleRate, 44100);
  // One call in total, made for the old output. The 441 frames at 44100 Hz are 10 ms, and the
  // backlog starts again from nothing after the change.
  EXPECT_EQ(h.output->playCalls, 1);  // 10 ms of the new format: waiting again
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::waiting);
  EXPECT_EQ(h.status().sampleRate, 44100);
  EXPECT_DOUBLE_EQ(h.status().bufferedMilliseconds, 10);
  auto stops = log.events("playbackStopped");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back()["details"]["reason"], "format change: first sample or format changed");
  auto builds = log.events("playbackStarted");
  // The start for 48000 Hz and the one for 44100 Hz.
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[1]["details"]["sourceFormat"],
            "sampleRate=44100.0 channels=2 bits=32 bytesPerSample=4 commonFormat=float layout=interleaved flags=9");
  EXPECT_EQ(builds[1]["details"]["playbackCommonFormat"], "1");
  EXPECT_EQ(builds[1]["details"]["playbackInterleaved"], "false");

  // Refused encodings leave the state alone.
  h.send(CaptureSampleBuffer::makeAudio(rawCaps("S16LE", 44100, 2), std::vector<std::uint8_t>(600)));
  h.send(
      CaptureSampleBuffer::makeAudio("audio/mpeg,mpegversion=4,rate=48000,channels=2", std::vector<std::uint8_t>(64)));
  // Both buffers count as dropped, but neither tears down the output that is waiting for more
  // samples.
  EXPECT_EQ(h.status().droppedBuffers, 2);
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::waiting);
  auto drops = log.events("drop");
  ASSERT_EQ(drops.size(), 2u);
  // The two refusals have different reasons: the first buffer is PCM that the copy doesn't take,
  // while the second gives no source format at all. The types in its record are four-character
  // codes written as decimal numbers.
  EXPECT_EQ(drops[0]["details"]["reason"], "unsupported audio PCM sample format");
  EXPECT_EQ(drops[1]["details"]["reason"], "unsupported or invalid audio format description");
  EXPECT_EQ(drops[1]["details"]["mediaType"], std::to_string(fourCharacterCode("soun")));
  EXPECT_EQ(drops[1]["details"]["mediaSubType"], std::to_string(fourCharacterCode("aac ")));
}

TEST(CableCaptureAudioPlayback, FailedOutputStartIsRetriedOnceASecondOrOnADeviceChange) {
  PlaybackHarness h;
  EventLog log;
  h.output->startError = "no audio output device";
  // The clock stands still, so only the first buffer tries to start the output. The other four are
  // dropped without another attempt.
  for (int i = 0; i < 5; ++i) h.send(silence(480));
  EXPECT_EQ(h.output->outputsMade, 1);
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::error);
  EXPECT_EQ(h.status().message, "USB Audio Error");
  EXPECT_EQ(h.status().droppedBuffers, 5);
  // 999 ms after the failure is still too early. One more millisecond makes a full second, and the
  // next buffer tries again.
  h.time->advance(999ms);
  h.send(silence(480));
  EXPECT_EQ(h.output->outputsMade, 1);
  h.time->advance(1ms);
  h.send(silence(480));
  EXPECT_EQ(h.output->outputsMade, 2);
  // A change of devices lifts the waiting time: the clock hasn't moved since the last failure, yet
  // the next buffer makes a third output.
  h.playback->outputDevicesChanged();
  h.send(silence(480));
  EXPECT_EQ(h.output->outputsMade, 3);
  h.output->startError.reset();
  h.playback->outputDevicesChanged();
  // With the error gone, one buffer of 21.3 ms is enough to go live at once.
  h.send(silence(1024));
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::live);

  auto failures = log.events("playbackStartFailed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0]["details"]["reason"], "no audio output device");
  EXPECT_EQ(failures[0]["severity"], "error");
  auto drops = log.events("drop");
  // Five buffers at the start, one at 999 ms, one at the full second and one after the first
  // device change. Each was lost whether or not it had tried to start the output.
  ASSERT_EQ(drops.size(), 8u);
  EXPECT_EQ(drops[0]["details"]["reason"], "audio playback pipeline unavailable after rebuild");
}

TEST(CableCaptureAudioPlayback, MetricsWindowAndDetails) {
  PlaybackHarness h;
  EventLog log;
  // Buffers at 0.1 s to 0.8 s after the window's start, then at 0.999 s and 1.0 s.
  for (int i = 0; i < 8; ++i) {
    h.time->advance(100ms);
    h.send(silence(480));
    // Plays each buffer right away, so the backlog doesn't grow and no drop disturbs the figures.
    h.play(480);
  }
  // Eight steps of 100 ms and this one make 999 ms, so the window is still open.
  h.time->advance(199ms);
  h.send(silence(480));
  h.play(480);
  EXPECT_TRUE(log.events("window").empty());
  h.time->advance(1ms);
  // The buffer that arrives at the full second closes the window and is counted in it, which makes
  // 10 buffers and 10 x 480 = 4800 frames. The longest gap is the 199 ms before the ninth.
  h.send(silence(480));
  auto windows = log.events("window");
  ASSERT_EQ(windows.size(), 1u);
  const auto& m = windows[0]["details"];
  expectDetails(m, {{"trigger", "sample"},
                    {"windowSeconds", "1.00"},
                    {"sampleBuffers", "10"},
                    {"scheduledBuffers", "10"},
                    {"droppedBuffers", "0"},
                    {"frames", "4800"},
                    {"audioFPS", "4800.00"},
                    {"audioKBps", "37.5"},  // 10 x 3840 bytes / 1024 / 1 s
                    {"maxArrivalGapMs", "199.00"},
                    {"totalFrames", "4800"},
                    {"audioChannelCount", "2"}});
  EXPECT_EQ(m["audioFormat"],
            "sampleRate=48000.0 channels=2 bits=32 bytesPerSample=4 commonFormat=float layout=interleaved flags=9");
  EXPECT_EQ(m["deviceName"], "iPhone test capture");

  // The next window starts from nothing.
  h.time->advance(1s);
  h.send(silence(480));
  windows = log.events("window");
  ASSERT_EQ(windows.size(), 2u);
  // The counts start again, but the time of the last arrival is carried over. The single buffer of
  // the new window therefore shows a gap of 1000 ms.
  EXPECT_EQ(windows[1]["details"]["sampleBuffers"], "1");
  EXPECT_EQ(windows[1]["details"]["maxArrivalGapMs"], "1000.00");

  // A value passed in by the caller is kept over the playback's own.
  EXPECT_EQ(h.playback->diagnosticDetails({{"audioFormat", "mine"}})["audioFormat"], "mine");
}

TEST(CableCaptureAudioPlayback, DropBeforeAnyPipelineLeavesTheFormatAlone) {
  PlaybackHarness h;
  // Unsigned samples do have a description but are refused before an output is made, so the rate
  // and channel count stay 0 and don't show a format that was never played.
  h.send(CaptureSampleBuffer::makeAudio(rawCaps("U16LE", 48000, 2), std::vector<std::uint8_t>(64)));
  EXPECT_EQ(h.status().droppedBuffers, 1);
  EXPECT_EQ(h.status().sampleRate, 0);
  EXPECT_EQ(h.status().channelCount, 0);
  EXPECT_EQ(h.output->outputsMade, 0);
  // Without a session, buffers are dropped as late ones.
  h.endSession("stopped");
  h.send(silence(480));
  EXPECT_EQ(h.output->outputsMade, 0);
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::off);
}

TEST(CableCaptureAudioPlayback, PublicationsQueuedBeforeAStopLeaveItOff) {
  PlaybackHarness h;
  // The main queue is deliberately not run here, which leaves the live status waiting until the
  // session has ended.
  h.playback->queue().sync([&] { h.playback->handle(silence(1024)); });
  h.endSession("stop");  // the buffer's live state still waits on the main queue
  EXPECT_EQ(h.status().state, IOSScreenCaptureAudioState::off);
  EXPECT_EQ(h.status().message, "USB Audio Off");
  EXPECT_FALSE(h.status().isPlaying);
}

// The sound server goes away under the cable's audio and comes back: the
// capture goes on, the user reads that the output is unavailable, the lost
// backlog is given back, and the same output plays again.
TEST(CableCaptureAudioPlayback, AnOutputThatGoesAwayIsReportedAndPlaysAgainOnceBack) {
  PlaybackHarness h;
  for (int i = 0; i < 10; ++i) h.send(silence(480));  // 100 ms queued
  ASSERT_EQ(h.status().message, "USB Audio Live");
  // The loss is signalled on the audio queue, and the empty task after it waits for the work this
  // posts there.
  h.playback->queue().sync([&] { h.output->loseServer(); });
  h.playback->queue().sync([] {});
  h.main.runPending();
  EXPECT_EQ(h.status().message, "USB Audio Output Unavailable");
  EXPECT_FALSE(h.status().isPlaying);
  // The 100 ms that were queued will not be played, so they leave the backlog. If they stayed,
  // they would count against the 180 ms cap after the return.
  EXPECT_DOUBLE_EQ(h.status().bufferedMilliseconds, 0);
  const auto dropped = h.status().droppedBuffers;
  // While the output is away, each buffer is dropped on arrival. 300 ms pass through without
  // building a backlog, and the message stays as it was.
  for (int i = 0; i < 30; ++i) h.send(silence(480));  // more than the backlog cap
  EXPECT_EQ(h.status().droppedBuffers, dropped + 30);
  EXPECT_EQ(h.status().message, "USB Audio Output Unavailable");

  h.playback->queue().sync([&] { h.output->serverBack(); });
  h.main.runPending();
  // 30 ms, which is above the 20 ms needed to start. That a single output was made shows that the
  // return needs no rebuild.
  for (int i = 0; i < 3; ++i) h.send(silence(480));
  EXPECT_EQ(h.status().message, "USB Audio Live");
  EXPECT_TRUE(h.status().isPlaying);
  EXPECT_EQ(h.output->outputsMade, 1);
}
