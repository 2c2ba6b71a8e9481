#pragma once

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace velmora {

// The picture buffers of one decoder context: a pool per plane of populated
// memory, laid out as libavcodec lays out its own, so that a picture takes
// the buffer a released picture left and a stream's first pictures do not
// fault their pages in one by one. Pictures of another size or format get
// new pools; hardware and palette formats keep libavcodec's own buffers.
class VideoFramePool {
 public:
  VideoFramePool() = default;
  ~VideoFramePool();
  VideoFramePool(const VideoFramePool&) = delete;
  VideoFramePool& operator=(const VideoFramePool&) = delete;

  // Warms memory for `count` 8-bit 4:2:0 pictures up to width x height
  // (either way round); a low-delay stream holds two or three at once. See
  // PopulatedMemory.h.
  static void warm(int width, int height, int count);

  // Serves the context's pictures; call before avcodec_open2. The pool must
  // outlive the context (pictures may outlive both).
  void attach(AVCodecContext* context);

 private:
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  bool prepare(AVCodecContext* context, const AVFrame* frame);
  void release();

  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  int linesize_[4] = {};
  AVBufferPool* planes_[4] = {};
};

}  // namespace velmora
