// The receiver's path from a mirror packet read to a published frame
// (decryption with the session's stream key, frame adapter, decoder, BGRA
// image, publication on the main thread) against plain libavcodec decoding
// and the same conversion of the same access units, on 1170x2532 H.264 and
// HEVC streams made by ffmpeg at start. "Path" runs take the packets back to
// back, as a phone streams them; a frame counts once it is published or a
// newer one replaced it before publication. "Latency" runs feed them one at
// a time, the next only after the previous picture was published:
// "latency_ms" is the time from a packet to its picture's publication,
// "immediate_frames" the share of frames that did not wait for a later
// packet (plain runs report the same for libavcodec alone). Both sides keep
// their decoder and scaler across passes and report the process's page
// faults per frame.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QLoggingCategory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#include "AirPlay/AirPlayPairVerifiedStreamKeySource.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Platform/AesCtr.h"
#include "support/BenchVideoStreams.h"

namespace velmora {

// Feeds the manager's queue side directly, as its mirror data server would.
struct AirPlayScreenStreamManagerTestProbe {
  static void loadKeys(AirPlayScreenStreamManager& m, const Bytes& ekey, const Bytes& eiv, const Bytes& secret,
                       const std::string& connectionID) {
    m.sessionQueue().sync([&] {
      m.streamKeySource_->receiveKeyMaterial(ekey, eiv, 0, secret);
      m.streamKeySource_->receiveStreamConnectionID(connectionID, secret);
    });
  }
  static void beginConnection(AirPlayScreenStreamManager& m) {
    m.sessionQueue().sync([&] { m.streamKeySource_->beginMirrorConnection(); });
  }
  static void packet(AirPlayScreenStreamManager& m, const AirPlayMirrorPacket& packet, Bytes payload) {
    std::weak_ptr<AirPlayScreenStreamManager> weak = m.weak_from_this();
    m.sessionQueue().async([weak, packet, payload = std::move(payload)]() mutable {
      if (auto self = weak.lock()) self->handleMirrorPacket(packet, payload);
    });
  }
};

}  // namespace velmora

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = bench::kStreamWidth, kHeight = bench::kStreamHeight;
// How long a latency run waits for a picture before it looks whether the
// pipeline still has work; a frame only counts as held back after that.
constexpr auto kPublishWait = std::chrono::milliseconds(100);

// The main thread of the benchmark: work posted to it runs when the
// benchmark waits for it, without spinning.
class WaitableQueue final : public DispatchQueue {
 public:
  WaitableQueue() : DispatchQueue(nullptr), context_(std::make_unique<QObject>()) {}
  void async(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    ready_.notify_one();
  }
  void sync(const std::function<void()>& work) override { work(); }
  bool isCurrent() const override { return true; }
  const std::string& label() const override { return label_; }
  QObject* context() override { return context_.get(); }
  void drain() override { runUntil([] { return false; }, std::chrono::milliseconds(0)); }
  // Runs posted work as it comes until `done` holds or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mutex_);
        if (work_.empty() && !done()) ready_.wait_until(lock, deadline, [&] { return !work_.empty(); });
        batch.swap(work_);
      }
      for (auto& work : batch) work();
      if (done()) return true;
      if (batch.empty() && Clock::now() >= deadline) return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::string label_ = "bench-main";
  std::unique_ptr<QObject> context_;
};


// Publishes nothing: a benchmark must not advertise on the network.
class SilentPublishing final : public AirPlayBonjourPublishing {
 public:
  void start(const AirPlayBonjourPublisher::Configuration&) override {}
  bool stop() override { return false; }
  const QUuid& identifier() const override { return id_; }

 private:
  QUuid id_ = QUuid::createUuid();
};

// Minor page faults of the whole process so far: fresh memory touched.
std::int64_t pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Tally {
  double latencySeconds = 0;
  std::int64_t frames = 0;
  std::int64_t immediate = 0;
  std::int64_t faults = 0;
  bool latency = false;  // only latency runs say whether frames waited
  void report(benchmark::State& state) const {
    state.counters["page_faults_per_frame"] = frames ? double(faults) / frames : 0;
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    if (!latency) return;
    state.counters["latency_ms"] = frames ? latencySeconds * 1000 / frames : 0;
    state.counters["immediate_frames"] = frames ? double(immediate) / frames : 0;
  }
};

// oneAtATime: each packet waits for the previous picture (latency); otherwise
// the packets come back to back, as a phone streams them (throughput).
void runReceiver(benchmark::State& state, const std::string& codec, bool oneAtATime) {
  const bench::VideoStream& s = bench::videoStream(codec);
  bool hevc = codec == "hevc";
  WaitableQueue main;
  AirPlayScreenStreamManager::Options options;
  options.mainQueue = &main;
  options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
    return std::make_shared<SilentPublishing>();
  };
  options.environment = std::map<std::string, std::string>{};
  auto manager = AirPlayScreenStreamManager::create(options);
  // Frames out of the pipeline: published, or replaced by a newer one
  // before the main thread took them.
  std::int64_t published = 0;
  Clock::time_point publishedAt;
  QObject context;
  QObject::connect(manager.get(), &AirPlayScreenStreamManager::framePublished, &context, [&](const QImage& image) {
    if (image.isNull()) return;
    publishedAt = Clock::now();
    published = manager->receivedFrameCount() + manager->replacedFrameCount();
  });
  // Runs the session queue and the main thread until neither has work left.
  auto settle = [&] {
    for (int round = 0; round < 3; ++round) {
      manager->sessionQueue().sync([] {});
      main.drain();
    }
  };

  // The sender's side: the session's keys and the encrypted payloads.
  Bytes ekey(16, 0x5A), eiv(16, 0xA5), secret(32, 0x33);
  const std::string connectionID = "4242";
  AirPlayScreenStreamManagerTestProbe::loadKeys(*manager, ekey, eiv, secret, connectionID);
  Bytes k = AirPlayPairVerifiedStreamKeySource::sessionKey(ekey, secret);
  auto sender = *AesCtr::create(AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamKey", connectionID, k),
                                AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamIV", connectionID, k));
  std::vector<Bytes> encrypted;
  for (const Bytes& sample : s.samples) encrypted.push_back(sender.process(sample));

  AirPlayMirrorPacket configuration;
  configuration.payloadType = 1;
  configuration.rawPayloadType = 1;
  configuration.payloadOption = hevc ? 0x011E : 0x0116;
  configuration.sourceDimensions = AirPlayMirrorPacket::Size{kWidth, kHeight};
  Tally tally;
  auto iteration = [&](Tally& tally) {
    AirPlayScreenStreamManagerTestProbe::beginConnection(*manager);  // a fresh keystream, as for a new connection
    AirPlayScreenStreamManagerTestProbe::packet(*manager, configuration, s.configuration);
    std::int64_t first = published;
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
      AirPlayMirrorPacket video;
      video.payloadType = 0;
      video.rawPayloadType = s.keyframes[i] ? 0x1000 : 0;
      video.presentationTimestampMilliseconds = i * 16;
      std::int64_t target = published + 1;
      auto sent = Clock::now();
      AirPlayScreenStreamManagerTestProbe::packet(*manager, video, encrypted[i]);
      if (!oneAtATime) continue;
      // Held back means: all the work this packet started is done and its
      // frame is still not out. No waiting time decides it.
      if (!main.runUntil([&] { return published >= target; }, kPublishWait)) settle();
      const bool out = published >= target;
      if (out) tally.latencySeconds += std::chrono::duration<double>(publishedAt - sent).count();
      tally.immediate += out;
      ++tally.frames;
    }
    if (!oneAtATime) {
      std::int64_t target = first + static_cast<std::int64_t>(encrypted.size());
      if (!main.runUntil([&] { return published >= target; }, std::chrono::seconds(30)))
        throw std::runtime_error("not every frame came out");
      tally.frames += static_cast<std::int64_t>(encrypted.size());
    }
  };
  // The first passes fault in the memory of the pictures; they are not measured.
  for (int warmUp = 0; warmUp < 2; ++warmUp) {
    Tally ignored;
    iteration(ignored);
  }
  tally.latency = oneAtATime;
  const std::int64_t faults = pageFaults();
  for (auto _ : state) iteration(tally);
  tally.faults = pageFaults() - faults;
  if (oneAtATime && tally.immediate != tally.frames) state.SkipWithError("a frame waited for a later packet");
  tally.report(state);
  settle();
}

// The decoder and its scaler live across iterations, as the receiver's do;
// each pass starts again at the stream's first key frame.
void runPlain(benchmark::State& state, const std::string& codec) {
  const bench::VideoStream& s = bench::videoStream(codec);
  Tally tally;
  tally.latency = true;
  bench::PlainDecoder decoder(codec, s.configuration);
  auto iteration = [&](Tally& tally) {
    for (const Bytes& sample : s.samples) {
      auto sent = Clock::now();
      bool out = decoder.decode(sample) > 0;
      tally.latencySeconds += std::chrono::duration<double>(Clock::now() - sent).count();
      tally.immediate += out;
      ++tally.frames;
    }
  };
  for (int warmUp = 0; warmUp < 2; ++warmUp) {
    Tally ignored;
    iteration(ignored);
  }
  const std::int64_t faults = pageFaults();
  for (auto _ : state) iteration(tally);
  tally.faults = pageFaults() - faults;
  tally.report(state);
}

void BM_ReceiverPathH264(benchmark::State& state) { runReceiver(state, "h264", false); }
void BM_ReceiverLatencyH264(benchmark::State& state) { runReceiver(state, "h264", true); }
void BM_PlainDecodeH264(benchmark::State& state) { runPlain(state, "h264"); }
void BM_ReceiverPathHEVC(benchmark::State& state) { runReceiver(state, "hevc", false); }
void BM_ReceiverLatencyHEVC(benchmark::State& state) { runReceiver(state, "hevc", true); }
void BM_PlainDecodeHEVC(benchmark::State& state) { runPlain(state, "hevc"); }

}  // namespace

BENCHMARK(BM_ReceiverPathH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiverLatencyH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainDecodeH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiverPathHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiverLatencyHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainDecodeHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the manager is a QObject with signals
  // Per-packet debug lines would be measured as well; production runs without them.
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.*.debug=false");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
