/*
 * Supplies libavcodec with picture buffers recycled through one AVBufferPool per plane. attach
 * routes the context's requests to getBuffer, which has prepare match the pools to the frame's
 * format and size, then takes one buffer from each. Whatever prepare cannot lay out falls back to
 * libavcodec's default allocator.
 */
#include "Platform/Video/VideoFramePool.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Platform/Core/PopulatedMemory.h"

namespace velmora {

namespace {

// libavcodec's widest data alignment; it also pads each plane by this much
// and 16 bytes more.
constexpr std::size_t kStrideAlign = 64;

AVBufferRef* allocatePlane(std::size_t size) {
  void* memory = allocatePopulatedMemory(size);
  if (!memory) return nullptr;
  AVBufferRef* buffer = av_buffer_create(
      static_cast<std::uint8_t*>(memory), size, [](void*, std::uint8_t* data) { releasePopulatedMemory(data); },
      nullptr, 0);
  // Without a buffer the free callback never runs, so the memory must be released by hand.
  if (!buffer) releasePopulatedMemory(memory);
  return buffer;
}

}  // namespace

VideoFramePool::~VideoFramePool() { release(); }

void VideoFramePool::warm(int width, int height, int count) {
  // Checked before the casts to std::size_t, where a negative sum would turn into a huge size.
  if (width <= 0 || height <= 0 || count <= 0) return;
  // Above what libavcodec's alignment and edges add to either dimension.
  const std::size_t luma = std::size_t(width + 128) * std::size_t(height + 128);
  const std::size_t chroma = luma / 4;
  std::vector<std::size_t> sizes;
  for (int picture = 0; picture < count; ++picture) sizes.insert(sizes.end(), {luma, chroma, chroma});
  warmPopulatedMemory(std::move(sizes));
}

void VideoFramePool::attach(AVCodecContext* context) {
  // getBuffer is static and finds its pool through opaque, so nothing else may use that field.
  context->opaque = this;
  context->get_buffer2 = &VideoFramePool::getBuffer;
}

void VideoFramePool::release() {
  // Pictures still out keep their buffers; each pool goes with its last one.
  for (AVBufferPool*& plane : planes_) av_buffer_pool_uninit(&plane);
  // Matches no real pixel format, so the next prepare builds new pools.
  format_ = -1;
}

int VideoFramePool::getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* self = static_cast<VideoFramePool*>(context->opaque);
  if (!self || context->hw_frames_ctx || !self->prepare(context, frame))
    return avcodec_default_get_buffer2(context, frame, flags);
  for (int plane = 0; plane < 4 && self->planes_[plane]; ++plane) {
    frame->buf[plane] = av_buffer_pool_get(self->planes_[plane]);
    if (!frame->buf[plane]) {
      // Hands back the planes already taken, so a failed request leaks none.
      for (int i = 0; i < plane; ++i) av_buffer_unref(&frame->buf[i]);
      return AVERROR(ENOMEM);
    }
    frame->data[plane] = frame->buf[plane]->data;
    frame->linesize[plane] = self->linesize_[plane];
  }
  frame->extended_data = frame->data;
  return 0;
}

// The layout of libavcodec's own picture buffers: aligned dimensions, line
// sizes widened until every plane's is aligned, one pool per plane.
bool VideoFramePool::prepare(AVCodecContext* context, const AVFrame* frame) {
  // Compares the frame's own size, not the aligned one, so a steady stream skips the layout work.
  if (frame->format == format_ && frame->width == width_ && frame->height == height_) return true;
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  if (!descriptor || (descriptor->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) || frame->width <= 0 ||
      frame->height <= 0)
    return false;
  int width = frame->width, height = frame->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &width, &height, align);
  int linesize[4] = {};
  bool unaligned = false;
  do {
    if (av_image_fill_linesizes(linesize, format, width) < 0) return false;
    // With 64-byte alignment, a 4:2:0 width of 1376 gives a chroma line of 688, which fails;
    // adding the lowest set bit, 32, gives 1408 and 704, which pass. Width has moved on again by
    // the time the loop ends, so only linesize is valid below.
    width += width & ~(width - 1);  // the next try doubles the lowest set bit
    unaligned = false;
    for (int plane = 0; plane < 4; ++plane) unaligned |= align[plane] > 0 && linesize[plane] % align[plane] != 0;
  } while (unaligned);
  const std::ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  std::size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, lines) < 0) return false;

  // The layout is complete by now, so a format that fails above leaves the current pools in place.
  release();
  for (int plane = 0; plane < 4; ++plane) {
    linesize_[plane] = linesize[plane];
    // A plane the format lacks keeps a null pool, which ends getBuffer's loop.
    if (!sizes[plane]) continue;
    planes_[plane] = av_buffer_pool_init(sizes[plane] + 16 + kStrideAlign - 1, allocatePlane);
    if (!planes_[plane]) {
      release();
      return false;
    }
  }
  // Recorded only once every pool exists; after a failure the next picture tries again.
  format_ = frame->format;
  width_ = frame->width;
  height_ = frame->height;
  return true;
}

}  // namespace velmora
