// The mirror decode path (frame adapter, decoder, BGRA image) against plain
// libavcodec decoding with the same slice threads and conversion, on the
// same 1170x2532 H.264 and HEVC streams made by ffmpeg at start; both sides
// warm, with their decoders kept from pass to pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "Display/MirrorVideoDecoder.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/BenchVideoStreams.h"

namespace {

using namespace velmora;
using bench::PlainDecoder;
constexpr int kWidth = bench::kStreamWidth, kHeight = bench::kStreamHeight;


// The first passes fault in the memory of the pictures and start the
// decoders' threads; they are not measured. Each side keeps its decoder and
// scaler across passes, as the receiver does, and each pass starts again at
// the stream's first key frame.
constexpr int kWarmUpPasses = 2;

// Our decode path, kept from pass to pass.
class OursRig {
 public:
  explicit OursRig(const std::string& codec)
      : stream_(bench::videoStream(codec)),
        hevc_(codec == "hevc"),
        decoder_(
            MirrorVideoDecoder::create(queue_, hevc_ ? MirrorVideoDecoderCodec::hevc : MirrorVideoDecoderCodec::h264,
                                       MirrorVideoDecoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
                                       MirrorVideoDecoder::DisplayImagePolicy::everyFrame)) {
    AirPlayMirrorPacket::Size size{kWidth, kHeight};
    applied_ = hevc_ ? decoder_->apply(*hevcAdapter_.applyConfigurationPayload(stream_.configuration, size))
                     : decoder_->apply(*h264_.applyConfigurationPayload(stream_.configuration, size));
  }
  ~OursRig() {
    decoder_->reset("bench");
    queue_.runPending();
  }
  bool applied() const { return applied_; }
  // The images made in one pass over the stream.
  std::size_t pass() {
    std::size_t images = 0;
    for (std::size_t i = 0; i < stream_.samples.size(); ++i) {
      AirPlayMirrorPacket packet;
      packet.rawPayloadType = stream_.keyframes[i] ? 0x1000 : 0;
      packet.presentationTimestampMilliseconds = i * 16;
      auto unit = hevc_ ? hevcAdapter_.adaptAccessUnitPayload(stream_.samples[i], packet)
                        : h264_.adaptAccessUnitPayload(stream_.samples[i], packet);
      decoder_->decode(unit->packet, 0, [&](MirrorVideoDecoder::DecodeResult r) {
        if (r.frame && r.frame->image) {
          ++images;
          benchmark::DoNotOptimize(r.frame->image->constBits());
        }
      });
      queue_.runPending();
    }
    return images;
  }

 private:
  const bench::VideoStream& stream_;
  bool hevc_;
  ManualQueue queue_;
  AirPlayH264FrameAdapter h264_;
  AirPlayHEVCFrameAdapter hevcAdapter_;
  std::shared_ptr<MirrorVideoDecoder> decoder_;
  bool applied_ = false;
};

class PlainRig {
 public:
  explicit PlainRig(const std::string& codec)
      : stream_(bench::videoStream(codec)), decoder_(codec, stream_.configuration) {}
  std::size_t pass() {
    std::size_t images = 0;
    for (const Bytes& sample : stream_.samples) images += decoder_.decode(sample);
    return images;
  }

 private:
  const bench::VideoStream& stream_;
  PlainDecoder decoder_;
};

template <typename Rig>
void runAlone(benchmark::State& state, const std::string& codec) {
  Rig rig(codec);
  for (int i = 0; i < kWarmUpPasses; ++i) rig.pass();
  const std::size_t frames = bench::videoStream(codec).samples.size();
  std::size_t images = 0;
  for (auto _ : state) images += rig.pass();
  if (images != state.iterations() * frames) state.SkipWithError("not every frame became an image");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * frames), benchmark::Counter::kIsRate);
}

void runOurs(benchmark::State& state, const std::string& codec) { runAlone<OursRig>(state, codec); }
void runPlain(benchmark::State& state, const std::string& codec) { runAlone<PlainRig>(state, codec); }

// Both in turn, which goes first alternating, so that on a shared machine
// both meet the same load: "ours_over_plain" is the median over the pairs
// of passes of our time over the baseline's.
void runPaired(benchmark::State& state, const std::string& codec) {
  OursRig ours(codec);
  PlainRig plain(codec);
  for (int i = 0; i < kWarmUpPasses; ++i) ours.pass(), plain.pass();
  auto timed = [](auto& rig) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.pass());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    double mine = 0, base = 0;
    if (ratios.size() % 2 == 0) {
      mine = timed(ours);
      base = timed(plain);
    } else {
      base = timed(plain);
      mine = timed(ours);
    }
    ratios.push_back(base > 0 ? mine / base : 0);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  state.counters["ours_over_plain"] = n == 0 ? 0 : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

void BM_DecodeVelmoraH264(benchmark::State& state) { runOurs(state, "h264"); }
void BM_DecodeLibavcodecH264(benchmark::State& state) { runPlain(state, "h264"); }
void BM_DecodeVelmoraHEVC(benchmark::State& state) { runOurs(state, "hevc"); }
void BM_DecodeLibavcodecHEVC(benchmark::State& state) { runPlain(state, "hevc"); }
void BM_DecodeH264OverPlain(benchmark::State& state) { runPaired(state, "h264"); }
void BM_DecodeHEVCOverPlain(benchmark::State& state) { runPaired(state, "hevc"); }

}  // namespace

BENCHMARK(BM_DecodeVelmoraH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeLibavcodecH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeVelmoraHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeLibavcodecHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeH264OverPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK(BM_DecodeHEVCOverPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
BENCHMARK_MAIN();
