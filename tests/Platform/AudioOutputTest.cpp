#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <regex>

#include "Platform/Audio/PulseAudioOutput.h"
#include "Platform/Audio/ScheduledAudioBufferDevice.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/PulseAudioService.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

AudioFormat planar(double rate, std::uint32_t channels) {
  return *AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, rate, channels, false);
}

std::shared_ptr<AudioPCMBuffer> ramp(std::uint32_t frames, float start) {
  auto buffer = AudioPCMBuffer::make(planar(48000, 2), frames);
  auto channels = buffer->floatChannelData();
  for (std::uint32_t i = 0; i < frames; ++i) {
    channels[0][i] = start + static_cast<float>(i);
    channels[1][i] = -(start + static_cast<float>(i));
  }
  buffer->setFrameLength(frames);
  return buffer;
}

std::vector<float> read(ScheduledAudioBufferDevice& device, std::size_t frames) {
  std::vector<float> out(frames * 2);
  EXPECT_EQ(device.read(reinterpret_cast<char*>(out.data()), static_cast<qint64>(out.size() * 4)),
            static_cast<qint64>(out.size() * 4));
  return out;
}

// The value of sox's "stat" line with this name.
double soxStat(const std::string& text, const std::string& name) {
  std::regex line(name + R"(:\s+(-?[0-9.]+))");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return NAN;
  return std::stod(m[1]);
}

}  // namespace

TEST(ScheduledAudioBufferDevice, HandsOutBuffersBackToBackThenSilence) {
  ScheduledAudioBufferDevice device(2);
  device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  std::vector<int> finished;
  device.enqueue(ramp(3, 1), [&] { finished.push_back(1); });
  device.enqueue(ramp(2, 10), [&] { finished.push_back(2); });

  EXPECT_EQ(device.nextEndPosition(), 3u);  // where the first buffer ends if read from now on
  EXPECT_EQ(read(device, 2), (std::vector<float>{0, 0, 0, 0}));  // paused: silence
  EXPECT_EQ(device.nextEndPosition(), 5u);
  device.setPlaying(true);
  EXPECT_EQ(read(device, 4), (std::vector<float>{1, -1, 2, -2, 3, -3, 10, -10}));
  EXPECT_EQ(read(device, 3), (std::vector<float>{11, -11, 0, 0, 0, 0}));
  EXPECT_EQ(device.framesRead(), 9u);

  // The first buffer ends at frame 5 of the stream, the second at 7.
  EXPECT_TRUE(device.takeFinished(4).empty());
  for (auto& done : device.takeFinished(6)) done();
  EXPECT_EQ(finished, (std::vector<int>{1}));
  EXPECT_EQ(device.nextEndPosition(), 7u);
  for (auto& done : device.takeFinished(100)) done();
  EXPECT_EQ(finished, (std::vector<int>{1, 2}));
  EXPECT_EQ(device.nextEndPosition(), std::nullopt);  // nothing waits: no check is due

  // A restarted stream loses what was already handed out, not what is still queued.
  device.enqueue(ramp(4, 20), [&] { finished.push_back(3); });
  device.enqueue(ramp(1, 30), [&] { finished.push_back(4); });
  read(device, 2);
  for (auto& lost : device.restartStream()) lost();
  EXPECT_EQ(finished, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(device.framesRead(), 0u);
  EXPECT_EQ(read(device, 1), (std::vector<float>{30, -30}));
}

// A 1 kHz tone scheduled on the real output comes out of PulseAudio's null sink.
TEST(ScheduledAudioBufferDevice, ReportsReadsOnlyWhileAHandedOutBufferWaits) {
  // The output checks for played-back buffers at these reads and at no other time.
  ScheduledAudioBufferDevice device(2);
  device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  int reads = 0;
  device.setOnRead([&] { ++reads; });
  device.setPlaying(true);
  read(device, 4);
  EXPECT_EQ(reads, 0);  // silence only
  device.enqueue(ramp(6, 1), [] {});
  read(device, 4);
  EXPECT_EQ(reads, 0);  // partly handed out: it cannot have played out yet
  read(device, 4);
  EXPECT_EQ(reads, 1);  // its last frame is on the way to the speaker
  read(device, 4);
  EXPECT_EQ(reads, 2);
  (void)device.takeFinished(100);
  read(device, 4);
  EXPECT_EQ(reads, 2);
}

TEST(PulseAudioOutput, PlaysScheduledBuffersThroughPulseAudio) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  TempDir dir;
  const auto recording = dir / "monitor.raw";
  PulseAudioService::Recorder recorder(pulse, recording, 48000, 2);

  // Like the AirPlay session, the output lives on a serial queue of its own.
  SerialQueue queue("audio-output-test");
  std::unique_ptr<PulseAudioOutput> output;
  bool started = false;
  double mixerRate = 0;
  queue.sync([&] {
    output = std::make_unique<PulseAudioOutput>();
    mixerRate = output->outputFormat().sampleRate;
    started = output->start(planar(48000, 2)).has_value();
  });
  EXPECT_GT(mixerRate, 0);
  ASSERT_TRUE(started);
  const std::uint32_t frames = 4800;  // 100 ms per buffer, 1.5 s in all
  const int buffers = 15;
  std::atomic<int> playedBack = 0;
  queue.sync([&] {
    for (int b = 0; b < buffers; ++b) {
      auto buffer = AudioPCMBuffer::make(planar(48000, 2), frames);
      auto channels = buffer->floatChannelData();
      for (std::uint32_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(b * frames + i) / 48000;
        channels[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
        channels[1][i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t));
      }
      buffer->setFrameLength(frames);
      output->scheduleBuffer(std::move(buffer), [&playedBack, b] {
        EXPECT_EQ(playedBack, b);  // in order
        ++playedBack;
      });
    }
    output->play();
    EXPECT_TRUE(output->isPlaying());
  });
  bool allPlayed = waitUntil([&] { return playedBack == buffers; }, std::chrono::seconds(15));
  queue.sync([&] { output.reset(); });
  ASSERT_TRUE(allPlayed) << playedBack;
  recorder.stop();

  for (int channel : {1, 2}) {
    auto stat = runCommand({"sox",
                            "-t",
                            "raw",
                            "-r",
                            "48000",
                            "-e",
                            "floating-point",
                            "-b",
                            "32",
                            "-c",
                            "2",
                            recording.string(),
                            "-n",
                            "remix",
                            std::to_string(channel),
                            "silence",
                            "1",
                            "0.01",
                            "1%",
                            "reverse",
                            "silence",
                            "1",
                            "0.01",
                            "1%",
                            "reverse",
                            "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    const double amplitude = channel == 1 ? 0.5 : 0.25;
    EXPECT_NEAR(soxStat(stat.err, "Rough\\s+frequency"), 1000, 20) << stat.err;
    EXPECT_NEAR(soxStat(stat.err, "RMS\\s+amplitude"), amplitude / std::sqrt(2.0), 0.02) << stat.err;
    EXPECT_NEAR(soxStat(stat.err, "Length \\(seconds\\)"), 1.5, 0.15) << stat.err;
  }
}

TEST(PulseAudioOutput, WithoutAnAudioServerStartsUnavailable) {
  TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir / "nothing").string()).c_str(), 1);
  PulseAudioOutput output;
  auto started = output.start(planar(44100, 2));
  EXPECT_TRUE(started) << started.error();
  EXPECT_FALSE(output.isAvailable());
  output.play();
  EXPECT_FALSE(output.isPlaying());
  output.stop();
  unsetenv("PULSE_SERVER");
}

// A server that stops answering (but still takes connections) does not hold
// the format question: it was answered by the connection already there.
TEST(PulseAudioOutput, TheMixFormatIsAnsweredWhileTheServerStalls) {
  if (!programAvailable("pulseaudio")) VELMORA_SKIP_UNLESS_CI() << "pulseaudio missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  SerialQueue queue("audio-output-format");
  std::unique_ptr<PulseAudioOutput> idle, playing;
  AudioFormat before{}, idleAfter{}, playingAfter{};
  queue.sync([&] {
    idle = std::make_unique<PulseAudioOutput>();
    before = idle->outputFormat();
    playing = std::make_unique<PulseAudioOutput>();
    ASSERT_TRUE(playing->start(planar(48000, 2)));
  });
  ASSERT_GT(before.sampleRate, 0);
  pulse.pauseDaemon();
  queue.sync([&] {
    idleAfter = idle->outputFormat();
    playingAfter = playing->outputFormat();
  });
  pulse.resumeDaemon();
  queue.sync([&] {
    idle.reset();
    playing.reset();
  });
  for (const auto& [name, format] : {std::pair{"not started", idleAfter}, std::pair{"playing", playingAfter}}) {
    EXPECT_EQ(format.sampleRate, before.sampleRate) << name;
    EXPECT_EQ(format.channelCount, before.channelCount) << name;
    EXPECT_EQ(format.commonFormat, before.commonFormat) << name;
  }
}

// A format question that found no server is asked again once the server is
// back on its socket: an output that was never started does not keep "none".
TEST(PulseAudioOutput, TheMixFormatIsAskedAgainOnceTheServerIsBack) {
  if (!programAvailable("pulseaudio")) VELMORA_SKIP_UNLESS_CI() << "pulseaudio missing";
  PulseAudioService pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  SerialQueue queue("audio-output-format-back");
  std::unique_ptr<PulseAudioOutput> output;
  auto format = [&] {
    AudioFormat answer{};
    queue.sync([&] { answer = output->outputFormat(); });
    return answer;
  };
  pulse.killDaemon();
  queue.sync([&] { output = std::make_unique<PulseAudioOutput>(); });
  EXPECT_EQ(format().sampleRate, 0);
  EXPECT_EQ(format().sampleRate, 0);  // asked again within the back-off: still none
  ASSERT_TRUE(pulse.restartDaemon()) << pulse.failure();
  EXPECT_TRUE(waitUntil([&] { return format().sampleRate > 0; }, std::chrono::seconds(30)));
  queue.sync([&] { output.reset(); });
}

// PulseAudio killed by its pid while a stream plays, then started again on
// the same socket: the output gives up its queue, says it is unavailable,
// and plays again once the server is back, however long it was away (the
// longer case outlasts the back-off's cap and several reopenings).
TEST(PulseAudioOutput, ComesBackWhenTheSoundServerRestarts) {
  if (!programAvailable("pulseaudio") || !programAvailable("sox"))
    VELMORA_SKIP_UNLESS_CI() << "pulseaudio or sox missing";
  struct Case {
    const char* name;
    int failedReopeningsWhileAway;
  };
  for (const Case& outage : {Case{"at once", 0}, Case{"after a long absence", 5}}) {
    SCOPED_TRACE(outage.name);
    PulseAudioService pulse;
    ASSERT_TRUE(pulse.ready()) << pulse.failure();
    SerialQueue queue("audio-output-restart");
    std::unique_ptr<PulseAudioOutput> output;
    std::mutex mutex;
    std::vector<bool> changes;
    std::atomic<int> done = 0;
    auto schedule = [&](int count, float amplitude) {
      queue.sync([&] {
        for (int b = 0; b < count; ++b) {
          auto buffer = AudioPCMBuffer::make(planar(48000, 2), 4800);
          auto channels = buffer->floatChannelData();
          for (std::uint32_t i = 0; i < 4800; ++i)
            channels[0][i] = channels[1][i] =
                amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
          buffer->setFrameLength(4800);
          output->scheduleBuffer(std::move(buffer), [&done] { ++done; });
        }
        output->play();
      });
    };
    queue.sync([&] {
      output = std::make_unique<PulseAudioOutput>();
      output->setAvailabilityHandler([&](bool available) {
        std::lock_guard lock(mutex);
        changes.push_back(available);
      });
      auto started = output->start(planar(48000, 2));
      ASSERT_TRUE(started) << started.error();
    });
    auto changesSeen = [&] {
      std::lock_guard lock(mutex);
      return changes;
    };
    auto isAvailable = [&] {
      bool available = false;
      queue.sync([&] { available = output->isAvailable(); });
      return available;
    };
    ASSERT_TRUE(isAvailable());
    schedule(50, 0);  // 5 s: most are still queued when the server goes
    ASSERT_TRUE(waitUntil([&] { return done >= 2; }, std::chrono::seconds(15)));

    pulse.killDaemon();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return changesSeen() == std::vector<bool>{false}; }, std::chrono::seconds(15)));
    EXPECT_EQ(done, 50);  // every queued buffer was accounted for
    EXPECT_FALSE(isAvailable());
    schedule(3, 0.5f);  // refused meanwhile: no callback
    EXPECT_EQ(done, 50);
    ASSERT_TRUE(waitUntil([&] { return output->failedReopenings() >= outage.failedReopeningsWhileAway; },
                          std::chrono::seconds(60)));

    ASSERT_TRUE(pulse.restartDaemon()) << pulse.failure();
    const auto restarted = std::chrono::steady_clock::now();
    TempDir dir;
    const auto recording = dir / "monitor.raw";
    PulseAudioService::Recorder recorder(pulse, recording, 48000, 2);
    ASSERT_TRUE(waitUntil([&] { return changesSeen() == std::vector<bool>{false, true}; }, std::chrono::seconds(30)));
    const auto availableAgain = std::chrono::steady_clock::now();
    schedule(5, 0.5f);
    ASSERT_TRUE(waitUntil([&] { return done == 55; }, std::chrono::seconds(15))) << done;
    bool playing = false;
    queue.sync([&] { playing = output->isPlaying(); });
    EXPECT_TRUE(playing);
    queue.sync([&] { output.reset(); });
    recorder.stop();

    // The tone scheduled after the return reached the server's sink.
    auto stat = runCommand({"sox",
                            "-t",
                            "raw",
                            "-r",
                            "48000",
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
                            "0.01",
                            "1%",
                            "reverse",
                            "silence",
                            "1",
                            "0.01",
                            "1%",
                            "reverse",
                            "stat"});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    EXPECT_NEAR(soxStat(stat.err, "RMS\\s+amplitude"), 0.5 / std::sqrt(2.0), 0.05) << stat.err;
    // Most of its 0.5 s; a loaded machine may let the stream run dry in between.
    EXPECT_GT(soxStat(stat.err, "Length \\(seconds\\)"), 0.3) << stat.err;
    using Seconds = std::chrono::duration<double>;
    std::printf("[ outage ] %s: server away %.2f s, output available again %.2f s after its return\n", outage.name,
                Seconds(restarted - killed).count(), Seconds(availableAgain - restarted).count());
  }
}
