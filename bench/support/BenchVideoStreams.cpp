/*
 * Runs ffmpeg to make short H.264 and HEVC test streams, splits each mp4 into its codec
 * configuration and one byte string per packet, and can write the result to a flat file or decode
 * it with libavcodec alone. videoStream keeps one stream per codec for the life of the process,
 * while encodeStream encodes anew on each call. PlainDecoder takes the configuration first and
 * then the samples in order, with flush last to bring out pictures still held back.
 */
#include "BenchVideoStreams.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Platform/Core/ProcessLauncher.h"
#include "Platform/Video/VideoImageBuffer.h"

namespace velmora::bench {
namespace {

VideoStream makeStream(const std::string& codec) {
  // The hvc1 tag keeps the HEVC parameter sets in the track's sample description, from where they
  // reach the configuration. Neither codec uses B-frames here, so decode order is also display
  // order.
  if (codec == "hevc")
    return encodeStream(kStreamFrames, {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency",
                                        "-x265-params", "log-level=error:bframes=0:keyint=30", "-tag:v", "hvc1"});
  return encodeStream(kStreamFrames,
                      {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "30"});
}

}  // namespace

VideoStream encodeStream(int frames, const std::vector<std::string>& encoderOptions, const std::string& filters) {
  static std::filesystem::path dir = [] {
    char pattern[] = "/tmp/velmora-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(pattern));
  }();
  static int streams = 0;
  auto path = dir / ("stream-" + std::to_string(++streams) + ".mp4");
  std::vector<std::string> args = {
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc2=size=" + std::to_string(kStreamWidth) + "x" + std::to_string(kStreamHeight) + ":rate=60",
      "-frames:v",
      std::to_string(frames),
      "-pix_fmt",
      "yuv420p"};
  // ffmpeg applies output options to the next file named, so filters and encoder options have to
  // stand before the path.
  if (!filters.empty()) args.insert(args.end(), {"-vf", filters});
  args.insert(args.end(), encoderOptions.begin(), encoderOptions.end());
  args.push_back(path.string());
  ProcessLauncher::Options options;
  options.timeout = std::chrono::seconds(120);
  auto made = ProcessLauncher::run("ffmpeg", args, options);
  if (!made || made->exitCode != 0) throw std::runtime_error("ffmpeg could not make the stream");

  VideoStream s;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("open");
  avformat_find_stream_info(format, nullptr);
  auto* par = format->streams[0]->codecpar;
  s.configuration.assign(par->extradata, par->extradata + par->extradata_size);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    // The packet's data is gone after the unref below, so it is copied; samples and keyframes grow
    // together and share an index.
    s.samples.emplace_back(packet->data, packet->data + packet->size);
    s.keyframes.push_back(packet->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  std::filesystem::remove(path);
  return s;
}

void writeStreamFile(const std::filesystem::path& path, const VideoStream& s) {
  // Big-endian, whatever the host's byte order: a size of 300 is written as the bytes 00 00 01 2C.
  auto appendUInt32 = [](std::string& out, std::size_t value) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  std::string out;
  appendUInt32(out, s.configuration.size());
  out.append(s.configuration.begin(), s.configuration.end());
  for (std::size_t i = 0; i < s.samples.size(); ++i) {
    out.push_back(s.keyframes[i] ? 1 : 0);
    appendUInt32(out, s.samples[i].size());
    out.append(s.samples[i].begin(), s.samples[i].end());
  }
  std::ofstream(path, std::ios::binary) << out;
}

const VideoStream& videoStream(const std::string& codec) {
  // Made on first use each, so that a run filtered to one codec encodes only that one.
  if (codec == "hevc") {
    static VideoStream hevc = makeStream("hevc");
    return hevc;
  }
  static VideoStream h264 = makeStream("h264");
  return h264;
}

PlainDecoder::PlainDecoder(const std::string& codec, const Bytes& configuration) {
  const AVCodec* decoder = avcodec_find_decoder(codec == "hevc" ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  context_ = avcodec_alloc_context3(decoder);
  // libavcodec may read past the end of extradata, hence the zeroed padding that extradata_size
  // leaves out. The buffer comes from av_mallocz because avcodec_free_context frees it.
  context_->extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(context_->extradata, configuration.data(), configuration.size());
  context_->extradata_size = static_cast<int>(configuration.size());
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threading would hold back pictures, one per extra thread; slice threading works within
  // one picture. A count of 0 lets libavcodec choose the number of threads.
  context_->thread_type = FF_THREAD_SLICE;
  context_->thread_count = 0;
  if (avcodec_open2(context_, decoder, nullptr) < 0) throw std::runtime_error("libavcodec refused the stream");
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

PlainDecoder::~PlainDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

int PlainDecoder::decode(const Bytes& sample) {
  av_new_packet(packet_, static_cast<int>(sample.size()));
  std::memcpy(packet_->data, sample.data(), sample.size());
  avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  return drain();
}

int PlainDecoder::flush() {
  // A null packet starts draining, after which the decoder takes no further samples.
  avcodec_send_packet(context_, nullptr);
  return drain();
}

int PlainDecoder::drain() {
  int images = 0;
  while (avcodec_receive_frame(context_, frame_) == 0) {
    VideoImageBuffer buffer(frame_);
    QImage image = converter_.makeImage(buffer, QRect(0, 0, frame_->width, frame_->height));
    // Keeps the compiler from dropping the conversion, whose pixels nobody reads.
    benchmark::DoNotOptimize(image.constBits());
    images += !image.isNull();
    av_frame_unref(frame_);
  }
  return images;
}

}  // namespace velmora::bench
