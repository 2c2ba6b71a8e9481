// The receiver's path from a mirror packet read to a published frame
// (decryption with the session's stream key, frame adapter, decoder, BGRA
// image, publication on the main thread) against plain libavcodec decoding
// and the same conversion of the same access units, on 1170x2532 H.264 and
// HEVC streams made by ffmpeg at start. "Path" runs take the packets back to
// back, as a phone streams them, one per turn of the session queue as the
// mirror data server reads them; a frame counts once it is published or a
// newer one replaced it before publication. "Latency" runs feed them one at
// a time, the next only after the previous picture was published:
// "latency_ms" is the time from a packet to its picture's publication,
// "immediate_frames" the share of frames that did not wait for a later
// packet (plain runs report the same for libavcodec alone). Path runs take
// a receiver pass and a plain pass in turn and report the median ratio. Both
// sides keep their decoder and scaler across passes and report the
// process's page faults per frame.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#include "AirPlay/AirPlayPairVerifiedStreamKeySource.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/SilentBonjourPublishing.h"
#include "Platform/Crypto/AesCtr.h"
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
      if (auto self = weak.lock()) self->video_->handlePacket(packet, payload);
    });
  }
  // Packets back to back, one per turn of the session queue as the mirror
  // data server reads them: the work a packet started (its decode
  // completion above all) runs before the next packet is taken.
  using Packets = std::vector<std::pair<AirPlayMirrorPacket, const Bytes*>>;
  static void stream(AirPlayScreenStreamManager& m, std::shared_ptr<const Packets> packets, std::size_t next = 0) {
    if (next >= packets->size()) return;
    std::weak_ptr<AirPlayScreenStreamManager> weak = m.weak_from_this();
    m.sessionQueue().async([weak, packets, next] {
      auto self = weak.lock();
      if (!self) return;
      Bytes payload = *(*packets)[next].second;
      self->video_->handlePacket((*packets)[next].first, payload);
      stream(*self, packets, next + 1);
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
  void drain() override {
    runUntil([] { return false; }, std::chrono::milliseconds(0));
  }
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

// The receiver under test, fed as its mirror data server feeds it.
class ReceiverRig {
 public:
  explicit ReceiverRig(const std::string& codec) : stream_(bench::videoStream(codec)) {
    AirPlayScreenStreamManager::Options options;
    options.mainQueue = &main_;
    options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
      return std::make_shared<test::SilentBonjourPublishing>();
    };
    options.environment = std::map<std::string, std::string>{};
    manager_ = AirPlayScreenStreamManager::create(options);
    QObject::connect(manager_.get(), &AirPlayScreenStreamManager::framePublished, &context_,
                     [this](const QImage& image) {
                       if (image.isNull()) return;
                       publishedAt_ = Clock::now();
                       published_ = manager_->receivedFrameCount() + manager_->replacedFrameCount();
                     });

    // The sender's side: the session's keys and the encrypted payloads.
    Bytes ekey(16, 0x5A), eiv(16, 0xA5), secret(32, 0x33);
    const std::string connectionID = "4242";
    AirPlayScreenStreamManagerTestProbe::loadKeys(*manager_, ekey, eiv, secret, connectionID);
    Bytes k = AirPlayPairVerifiedStreamKeySource::sessionKey(ekey, secret);
    auto sender =
        *AesCtr::create(AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamKey", connectionID, k),
                        AirPlayPairVerifiedStreamKeySource::videoKeyMaterial("AirPlayStreamIV", connectionID, k));
    for (const Bytes& sample : stream_.samples) encrypted_.push_back(sender.process(sample));

    configuration_.payloadType = 1;
    configuration_.rawPayloadType = 1;
    configuration_.payloadOption = codec == "hevc" ? 0x011E : 0x0116;
    configuration_.sourceDimensions = AirPlayMirrorPacket::Size{kWidth, kHeight};
    videoPackets_ = std::make_shared<AirPlayScreenStreamManagerTestProbe::Packets>();
    for (std::size_t i = 0; i < encrypted_.size(); ++i) {
      AirPlayMirrorPacket video;
      video.payloadType = 0;
      video.rawPayloadType = stream_.keyframes[i] ? 0x1000 : 0;
      video.presentationTimestampMilliseconds = i * 16;
      videoPackets_->emplace_back(video, &encrypted_[i]);
    }
  }
  ~ReceiverRig() { settle(); }

  // One pass over the stream. oneAtATime: each packet waits for the
  // previous picture (latency); otherwise the packets come back to back, as
  // a phone streams them (throughput).
  void pass(Tally& tally, bool oneAtATime) {
    AirPlayScreenStreamManagerTestProbe::beginConnection(*manager_);  // a fresh keystream, as for a new connection
    AirPlayScreenStreamManagerTestProbe::packet(*manager_, configuration_, stream_.configuration);
    const std::int64_t first = published_;
    if (!oneAtATime) {
      AirPlayScreenStreamManagerTestProbe::stream(*manager_, videoPackets_);
      const std::int64_t target = first + static_cast<std::int64_t>(encrypted_.size());
      if (!main_.runUntil([&] { return published_ >= target; }, std::chrono::seconds(30)))
        throw std::runtime_error("not every frame came out");
      tally.frames += static_cast<std::int64_t>(encrypted_.size());
      return;
    }
    for (std::size_t i = 0; i < encrypted_.size(); ++i) {
      const std::int64_t target = published_ + 1;
      auto sent = Clock::now();
      AirPlayScreenStreamManagerTestProbe::packet(*manager_, (*videoPackets_)[i].first, encrypted_[i]);
      // Held back means: all the work this packet started is done and its
      // frame is still not out. No waiting time decides it.
      if (!main_.runUntil([&] { return published_ >= target; }, kPublishWait)) settle();
      const bool out = published_ >= target;
      if (out) tally.latencySeconds += std::chrono::duration<double>(publishedAt_ - sent).count();
      tally.immediate += out;
      ++tally.frames;
    }
  }

 private:
  // Runs the session queue and the main thread until neither has work left.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      manager_->sessionQueue().sync([] {});
      main_.drain();
    }
  }

  const bench::VideoStream& stream_;
  WaitableQueue main_;
  std::shared_ptr<AirPlayScreenStreamManager> manager_;
  // Frames out of the pipeline: published, or replaced by a newer one
  // before the main thread took them.
  std::int64_t published_ = 0;
  Clock::time_point publishedAt_;
  QObject context_;
  std::vector<Bytes> encrypted_;
  AirPlayMirrorPacket configuration_;
  std::shared_ptr<AirPlayScreenStreamManagerTestProbe::Packets> videoPackets_;
};

// libavcodec alone. The decoder and its scaler live across passes, as the
// receiver's do; each pass starts again at the stream's first key frame.
class PlainRig {
 public:
  explicit PlainRig(const std::string& codec)
      : stream_(bench::videoStream(codec)), decoder_(codec, stream_.configuration) {}
  void pass(Tally& tally) {
    for (const Bytes& sample : stream_.samples) {
      auto sent = Clock::now();
      bool out = decoder_.decode(sample) > 0;
      tally.latencySeconds += std::chrono::duration<double>(Clock::now() - sent).count();
      tally.immediate += out;
      ++tally.frames;
    }
  }

 private:
  const bench::VideoStream& stream_;
  bench::PlainDecoder decoder_;
};

// The first passes fault in the memory of the pictures; they are not measured.
constexpr int kWarmUpPasses = 2;

void runLatency(benchmark::State& state, const std::string& codec) {
  ReceiverRig receiver(codec);
  for (int i = 0; i < kWarmUpPasses; ++i) {
    Tally ignored;
    receiver.pass(ignored, true);
  }
  Tally tally;
  tally.latency = true;
  const std::int64_t faults = pageFaults();
  for (auto _ : state) receiver.pass(tally, true);
  tally.faults = pageFaults() - faults;
  if (tally.immediate != tally.frames) state.SkipWithError("a frame waited for a later packet");
  tally.report(state);
}

void runPlain(benchmark::State& state, const std::string& codec) {
  PlainRig plain(codec);
  for (int i = 0; i < kWarmUpPasses; ++i) {
    Tally ignored;
    plain.pass(ignored);
  }
  Tally tally;
  tally.latency = true;
  const std::int64_t faults = pageFaults();
  for (auto _ : state) plain.pass(tally);
  tally.faults = pageFaults() - faults;
  tally.report(state);
}

// The receiver's path and the plain baseline pass by pass in turn, which
// goes first alternating, so that on a shared machine both meet the same
// load: "path_over_plain" is the median over the pairs of passes of the
// receiver's time over the baseline's for the same frames, so that a burst
// of other work in one pass does not decide it. The iteration time is both
// passes; each side reports its own page faults per frame.
void runPath(benchmark::State& state, const std::string& codec) {
  ReceiverRig receiver(codec);
  PlainRig plain(codec);
  for (int i = 0; i < kWarmUpPasses; ++i) {
    Tally ignored;
    receiver.pass(ignored, false);
    plain.pass(ignored);
  }
  Tally ours, baseline;
  double oursSeconds = 0, baselineSeconds = 0;
  std::vector<double> ratios;
  auto timed = [](Tally& tally, const std::function<void()>& pass) {
    const std::int64_t faults = pageFaults();
    const auto start = Clock::now();
    pass();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    tally.faults += pageFaults() - faults;
    return seconds;
  };
  for (auto _ : state) {
    auto receiverPass = [&] { return timed(ours, [&] { receiver.pass(ours, false); }); };
    auto plainPass = [&] { return timed(baseline, [&] { plain.pass(baseline); }); };
    double path = 0, base = 0;
    if (ratios.size() % 2 == 0) {
      path = receiverPass();
      base = plainPass();
    } else {
      base = plainPass();
      path = receiverPass();
    }
    oursSeconds += path;
    baselineSeconds += base;
    ratios.push_back(base > 0 ? path / base : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  state.counters["path_over_plain"] = n == 0 ? 0 : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["path_over_plain_total"] = baselineSeconds > 0 ? oursSeconds / baselineSeconds : 0;
  state.counters["path_ms_per_pass"] = oursSeconds * 1000 / double(state.iterations());
  state.counters["plain_ms_per_pass"] = baselineSeconds * 1000 / double(state.iterations());
  state.counters["path_page_faults_per_frame"] = ours.frames ? double(ours.faults) / ours.frames : 0;
  state.counters["plain_page_faults_per_frame"] = baseline.frames ? double(baseline.faults) / baseline.frames : 0;
}

void BM_ReceiverPathH264(benchmark::State& state) { runPath(state, "h264"); }
void BM_ReceiverLatencyH264(benchmark::State& state) { runLatency(state, "h264"); }
void BM_PlainDecodeH264(benchmark::State& state) { runPlain(state, "h264"); }
void BM_ReceiverPathHEVC(benchmark::State& state) { runPath(state, "hevc"); }
void BM_ReceiverLatencyHEVC(benchmark::State& state) { runLatency(state, "hevc"); }
void BM_PlainDecodeHEVC(benchmark::State& state) { runPlain(state, "hevc"); }

}  // namespace

BENCHMARK(BM_ReceiverPathH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_ReceiverLatencyH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainDecodeH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReceiverPathHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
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
