#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Video/VideoFramePool.h"
#include "Platform/Video/VideoSampleBuffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velmora {

class VideoFormatDescription;
class VideoImageBuffer;
enum class VideoCodecType;

// A decompression session over libavcodec's h264 and hevc decoders, tuned
// for latency: low-delay output, slice threads only (frame threads would hold
// pictures back) and no queue of its own. Decoding is synchronous: the output
// callback runs on the caller's thread inside decodeFrame (or inside
// invalidate, for pictures that a stream with reordering holds back), never
// later and never on another thread.
//
// Every frame handed to decodeFrame that returns noError gets exactly one
// callback with its frame reference: a picture, or an error status when the
// decoder produced none for it.
class VideoDecoderSession {
 public:
  using OutputCallback =
      std::function<void(const std::shared_ptr<void>& frameReference, std::int32_t status, std::uint32_t infoFlags,
                         std::shared_ptr<VideoImageBuffer> imageBuffer, VideoSampleTime presentationTimeStamp)>;
  using Result = std::expected<std::unique_ptr<VideoDecoderSession>, std::int32_t>;

  static constexpr std::uint32_t decodeFlag1xRealTimePlayback = 4;

  static Result create(std::shared_ptr<const VideoFormatDescription> formatDescription, OutputCallback callback);

  // Opening a decoder starts its slice threads, which on a loaded machine
  // takes up to a few hundred milliseconds, and a stream's first picture
  // would wait for it. While a hold lives, a decoder of each codec it names
  // is kept opened ahead, on a thread of its own; a session of that codec
  // takes it (the stream's parameter sets go with its first frame) and
  // another is opened for the next. When the last hold of a codec goes, its
  // prepared decoder is closed.
  static std::shared_ptr<void> holdPreparedDecoders(std::vector<VideoCodecType> codecs);
  // Waits until no prepared decoder is being opened (tests and tools).
  static void waitForPreparedDecoders();
  // Drops what is still held without callbacks; owners invalidate first.
  ~VideoDecoderSession();
  VideoDecoderSession(const VideoDecoderSession&) = delete;
  VideoDecoderSession& operator=(const VideoDecoderSession&) = delete;

  // A non-zero status means the frame was refused and gets no callback.
  std::int32_t decodeFrame(const VideoSampleBuffer& sample, std::uint32_t decodeFlags,
                           std::shared_ptr<void> frameReference, std::uint32_t* infoFlagsOut);
  // Returns once no frame is being decoded; decoding is synchronous, so
  // there is never one in flight when the caller can ask.
  void waitForAsynchronousFrames() {}
  // Emits what is held back, answers frames that produced no picture with
  // badData and refuses every later frame with invalidSession.
  void invalidate();

  const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return formatDescription_; }
  // Whether the session took a decoder opened ahead.
  bool startedPrepared() const { return startedPrepared_; }

 private:
  struct Pending {
    std::int64_t token;
    std::shared_ptr<void> reference;
    VideoSampleTime presentationTimeStamp;
  };

  VideoDecoderSession() = default;
  void receiveFrames();
  void emitFrame(AVFrame* frame);
  void failLostFrames(std::size_t keep);

  std::shared_ptr<const VideoFormatDescription> formatDescription_;
  OutputCallback callback_;
  std::unique_ptr<VideoFramePool> framePool_;  // outlives the context, which it serves
  AVCodecContext* context_ = nullptr;
  // A prepared decoder was opened without the stream's parameter sets.
  bool parameterSetsPending_ = false;
  bool startedPrepared_ = false;
  AVFrame* frame_ = nullptr;
  // Reused per frame so each copy gets its own pts without an allocation.
  AVPacket* packet_ = nullptr;
  std::deque<Pending> pending_;
  std::int64_t nextToken_ = 1;
  bool invalidated_ = false;
};

}  // namespace velmora
