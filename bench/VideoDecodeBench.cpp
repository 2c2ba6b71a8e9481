// The mirror decode path (frame adapter, decoder, BGRA image) against plain
// libavcodec decoding with the same slice threads and conversion, on the
// same 1170x2532 H.264 and HEVC streams made by ffmpeg at start; both sides
// warm, with their decoders kept from pass to pass.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "Display/ReplayKitH264VideoDecoder.h"
#include "Platform/ManualQueue.h"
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

void runOurs(benchmark::State& state, const std::string& codec) {
  const bench::VideoStream& s = bench::videoStream(codec);
  bool hevc = codec == "hevc";
  ManualQueue queue;
  auto decoder = ReplayKitH264VideoDecoder::create(
      queue, hevc ? ReplayKitVideoDecoderCodec::hevc : ReplayKitVideoDecoderCodec::h264,
      ReplayKitH264VideoDecoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
      ReplayKitH264VideoDecoder::DisplayImagePolicy::everyFrame);
  AirPlayH264FrameAdapter h264;
  AirPlayHEVCFrameAdapter hevcAdapter;
  AirPlayMirrorPacket::Size size{kWidth, kHeight};
  bool applied = hevc ? decoder->apply(*hevcAdapter.applyConfigurationPayload(s.configuration, size))
                      : decoder->apply(*h264.applyConfigurationPayload(s.configuration, size));
  if (!applied) {
    state.SkipWithError("configuration refused");
    return;
  }
  std::size_t images = 0;
  auto pass = [&] {
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
      AirPlayMirrorPacket packet;
      packet.rawPayloadType = s.keyframes[i] ? 0x1000 : 0;
      packet.presentationTimestampMilliseconds = i * 16;
      auto unit = hevc ? hevcAdapter.adaptAccessUnitPayload(s.samples[i], packet)
                       : h264.adaptAccessUnitPayload(s.samples[i], packet);
      decoder->decode(unit->packet, 0, [&](ReplayKitH264VideoDecoder::DecodeResult r) {
        if (r.frame && r.frame->image) {
          ++images;
          benchmark::DoNotOptimize(r.frame->image->constBits());
        }
      });
      queue.runPending();
    }
  };
  for (int i = 0; i < kWarmUpPasses; ++i) pass();
  images = 0;
  for (auto _ : state) pass();
  decoder->reset("bench");
  queue.runPending();
  if (images != state.iterations() * s.samples.size()) state.SkipWithError("not every frame became an image");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.samples.size()));
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * s.samples.size()), benchmark::Counter::kIsRate);
}

void runPlain(benchmark::State& state, const std::string& codec) {
  const bench::VideoStream& s = bench::videoStream(codec);
  PlainDecoder decoder(codec, s.configuration);
  std::size_t images = 0;
  auto pass = [&] {
    for (const Bytes& sample : s.samples) images += decoder.decode(sample);
  };
  for (int i = 0; i < kWarmUpPasses; ++i) pass();
  images = 0;
  for (auto _ : state) pass();
  if (images != state.iterations() * s.samples.size()) state.SkipWithError("not every frame became an image");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.samples.size()));
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * s.samples.size()), benchmark::Counter::kIsRate);
}

void BM_DecodeVelmoraH264(benchmark::State& state) { runOurs(state, "h264"); }
void BM_DecodeLibavcodecH264(benchmark::State& state) { runPlain(state, "h264"); }
void BM_DecodeVelmoraHEVC(benchmark::State& state) { runOurs(state, "hevc"); }
void BM_DecodeLibavcodecHEVC(benchmark::State& state) { runPlain(state, "hevc"); }

}  // namespace

BENCHMARK(BM_DecodeVelmoraH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeLibavcodecH264)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeVelmoraHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeLibavcodecHEVC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
