// Whole sound from a phone that sends in real time: the python3 sender of
// tests/peers/airplay_audio_sender.py streams the encrypted AAC-ELD fixture
// at its nominal pace (480 frames at 44.1 kHz a packet) for five minutes to
// the AirPlay audio sink, which plays it into the tests' private PulseAudio.
// The buffers dropped per minute past the first five seconds are what a
// listener loses.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AudioTestSupport.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/PulseAudioService.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace {

using namespace velmora;
using Sink = AirPlayAudioSinkServer;

constexpr int kPackets = 27563;  // five minutes of 480-frame packets at 44.1 kHz
constexpr int kWarmUpPackets = 460;

struct SinkOnQueue {
  SerialQueue queue{"com.tamsel.Velmora.AirPlay.audio-bench"};
  std::mutex mutex;
  std::optional<Sink::Ready> ready;
  AirPlayAudioPlaybackSnapshot last;
  std::shared_ptr<Sink> sink;

  SinkOnQueue() {
    AirPlayAudioPlaybackConfiguration configuration;
    configuration.key = test::audio::testKey();
    configuration.iv = test::audio::testIV();
    queue.sync([&] {
      sink = std::make_shared<Sink>(queue, configuration, QHostAddress("127.0.0.1"), [this](const Sink::Event& e) {
        std::lock_guard lock(mutex);
        if (auto r = std::get_if<Sink::Ready>(&e)) ready = *r;
        if (auto p = std::get_if<Sink::Playback>(&e)) last = p->snapshot;
      });
      sink->start();
    });
  }
  ~SinkOnQueue() {
    queue.sync([&] {
      sink->stop("bench end");
      sink.reset();
    });
  }
  AirPlayAudioPlaybackSnapshot snapshot() {
    std::lock_guard lock(mutex);
    return last;
  }
};

void BM_RealTimePhoneAudio(benchmark::State& state) {
  test::PulseAudioService pulse;
  if (!pulse.ready()) {
    state.SkipWithError(("no PulseAudio: " + pulse.failure()).c_str());
    return;
  }
  for (auto _ : state) {
    SinkOnQueue s;
    if (!test::waitUntil([&] {
          std::lock_guard lock(s.mutex);
          return s.ready.has_value();
        })) {
      state.SkipWithError("the sink did not come up");
      return;
    }
    const std::vector<std::string> command{test::python(), test::sourcePath("tests/peers/airplay_audio_sender.py"),
                                           "--data-port",  std::to_string(s.ready->dataPort),
                                           "--key",        test::hexOf(test::audio::testKey()),
                                           "--iv",         test::hexOf(test::audio::testIV()),
                                           "--units",      test::audio::fixturePath("eld44100_480.raw"),
                                           "--count",      std::to_string(kPackets),
                                           "--loop"};
    test::ServiceProcess sender(command, {});
    if (!test::waitUntil([&] { return s.snapshot().receivedPackets >= kWarmUpPackets; }, std::chrono::seconds(60))) {
      state.SkipWithError("no audio reached the sink");
      return;
    }
    const auto warm = s.snapshot();
    if (!sender.waitForExit(std::chrono::seconds(420))) {
      state.SkipWithError("the sender did not finish");
      return;
    }
    // Its last packets (and its no-data packet and repeat), unless the network lost some.
    test::waitUntil([&] { return s.snapshot().receivedPackets >= kPackets + 2; }, std::chrono::seconds(5));
    const auto end = s.snapshot();
    const double minutes = static_cast<double>(end.receivedPackets - warm.receivedPackets) * 480.0 / 44100.0 / 60.0;
    state.counters["minutes"] = minutes;
    state.counters["dropped_in_warm_up"] = static_cast<double>(warm.droppedPackets);
    state.counters["dropped_per_minute"] =
        minutes > 0 ? static_cast<double>(end.droppedPackets - warm.droppedPackets) / minutes : 0;
    state.counters["buffered_ms_at_end"] = end.bufferedMilliseconds;
    state.counters["not_received"] = static_cast<double>(kPackets + 2 - end.receivedPackets);
  }
}

}  // namespace

BENCHMARK(BM_RealTimePhoneAudio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
