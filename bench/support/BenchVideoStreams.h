// Video streams and a plain libavcodec decoder shared by the benchmarks.
#pragma once

#include <QImage>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/VideoImageConverter.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velmora::bench {

// A phone-sized picture, as the mirror stream brings it.
constexpr int kStreamWidth = 1170, kStreamHeight = 2532, kStreamFrames = 30;

struct VideoStream {
  Bytes configuration;  // avcC / hvcC
  std::vector<Bytes> samples;
  std::vector<bool> keyframes;
};

// The stream for "h264" or "hevc", made by ffmpeg on first use.
const VideoStream& videoStream(const std::string& codec);

// `frames` pictures of ffmpeg's testsrc2 at the stream's size and 60 frames
// per second, encoded with the given ffmpeg output options into an mp4:
// the samples as its track holds them (4-byte NAL lengths). `filters`, when
// given, is an ffmpeg filter chain applied to the pictures first.
VideoStream encodeStream(int frames, const std::vector<std::string>& encoderOptions, const std::string& filters = {});

// The stream file the python phones of tests/peers/ read: the
// configuration, then each access unit with its key-frame flag.
void writeStreamFile(const std::filesystem::path& path, const VideoStream& stream);

// libavcodec alone, with the same BGRA conversion as the product: the
// baseline that the product's decode paths are measured against.
class PlainDecoder {
 public:
  PlainDecoder(const std::string& codec, const Bytes& configuration);
  ~PlainDecoder();
  PlainDecoder(const PlainDecoder&) = delete;
  PlainDecoder& operator=(const PlainDecoder&) = delete;

  // Both return how many pictures became images.
  int decode(const Bytes& sample);
  int flush();

 private:
  int drain();

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  VideoImageConverter converter_;
};

}  // namespace velmora::bench
