// The mirror decode path (frame adapter, decoder, BGRA image) against plain
// libavcodec decoding with the same conversion, on the same 1170x2532 H.264
// and HEVC streams made by ffmpeg at start.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "Display/ReplayKitH264VideoDecoder.h"
#include "Platform/ManualQueue.h"
#include "Platform/ProcessLauncher.h"
#include "Platform/VideoImageBuffer.h"
#include "Platform/VideoImageConverter.h"

namespace {

using namespace velmora;

constexpr int kWidth = 1170, kHeight = 2532, kFrames = 30;

struct Stream {
  Bytes extradata;   // avcC / hvcC
  std::vector<Bytes> samples;
  std::vector<bool> keyframes;
};

Stream makeStream(const std::string& codec) {
  static std::filesystem::path dir = [] {
    char pattern[] = "/tmp/velmora-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
  auto path = dir / (codec + ".mp4");
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=60",
                                   "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuv420p"};
  if (codec == "hevc")
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                             "log-level=error:bframes=0:keyint=30", "-tag:v", "hvc1"});
  else
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "30"});
  args.push_back(path.string());
  ProcessLauncher::Options options;
  options.timeout = std::chrono::seconds(120);
  auto made = ProcessLauncher::run("ffmpeg", args, options);
  if (!made || made->exitCode != 0) throw std::runtime_error("ffmpeg could not make the stream");

  Stream s;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("open");
  avformat_find_stream_info(format, nullptr);
  auto* par = format->streams[0]->codecpar;
  s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    s.samples.emplace_back(packet->data, packet->data + packet->size);
    s.keyframes.push_back(packet->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  std::filesystem::remove(path);
  return s;
}

const Stream& stream(const std::string& codec) {
  static Stream h264 = makeStream("h264");
  static Stream hevc = makeStream("hevc");
  return codec == "hevc" ? hevc : h264;
}

void runOurs(benchmark::State& state, const std::string& codec) {
  const Stream& s = stream(codec);
  bool hevc = codec == "hevc";
  ManualQueue queue;
  std::size_t images = 0;
  for (auto _ : state) {
    auto decoder = ReplayKitH264VideoDecoder::create(
        queue, hevc ? ReplayKitVideoDecoderCodec::hevc : ReplayKitVideoDecoderCodec::h264,
        ReplayKitH264VideoDecoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
        ReplayKitH264VideoDecoder::DisplayImagePolicy::everyFrame);
    AirPlayH264FrameAdapter h264;
    AirPlayHEVCFrameAdapter hevcAdapter;
    AirPlayMirrorPacket::Size size{kWidth, kHeight};
    bool applied = hevc ? decoder->apply(*hevcAdapter.applyConfigurationPayload(s.extradata, size))
                        : decoder->apply(*h264.applyConfigurationPayload(s.extradata, size));
    if (!applied) state.SkipWithError("configuration refused");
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
    decoder->reset("bench");
    queue.runPending();
  }
  if (images != state.iterations() * s.samples.size()) state.SkipWithError("not every frame became an image");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.samples.size()));
  state.counters["fps"] = benchmark::Counter(double(state.iterations() * s.samples.size()), benchmark::Counter::kIsRate);
}

void runPlain(benchmark::State& state, const std::string& codec) {
  const Stream& s = stream(codec);
  std::size_t images = 0;
  for (auto _ : state) {
    const AVCodec* decoder = avcodec_find_decoder(codec == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(decoder);
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(s.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, s.extradata.data(), s.extradata.size());
    c->extradata_size = static_cast<int>(s.extradata.size());
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = 0;
    avcodec_open2(c, decoder, nullptr);
    VideoImageConverter converter;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
      while (avcodec_receive_frame(c, frame) == 0) {
        VideoImageBuffer buffer(frame);
        QImage image = converter.makeImage(buffer, QRect(0, 0, frame->width, frame->height));
        benchmark::DoNotOptimize(image.constBits());
        images += !image.isNull();
        av_frame_unref(frame);
      }
    };
    for (const Bytes& sample : s.samples) {
      av_new_packet(packet, static_cast<int>(sample.size()));
      std::memcpy(packet->data, sample.data(), sample.size());
      avcodec_send_packet(c, packet);
      av_packet_unref(packet);
      drain();
    }
    avcodec_send_packet(c, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
  }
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
