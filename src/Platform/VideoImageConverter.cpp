#include "Platform/VideoImageConverter.h"

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Platform/PopulatedMemory.h"
#include "Platform/VideoImageBuffer.h"

namespace velmora {

namespace {

// The full-range "J" formats are the plain ones with a full range.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    default: return format;
  }
}

}  // namespace

VideoImageConverter::VideoImageConverter() = default;

VideoImageConverter::~VideoImageConverter() { sws_freeContext(context_); }

QImage VideoImageConverter::makeImage(const VideoImageBuffer& buffer, QRect rect) {
  const AVFrame* frame = buffer.frame();
  if (!frame || rect.isEmpty() || !QRect(0, 0, frame->width, frame->height).contains(rect)) return {};
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat format = plainFormat(static_cast<AVPixelFormat>(frame->format), fullRange);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc || !sws_isSupportedInput(format)) return {};

  // swscale's fast paths leave the last columns of a row untouched unless the
  // row is a multiple of 16 pixels wide. Convert that wider row when the
  // source planes have it and let the image show only the rectangle.
  int convertWidth = rect.width();
  int alignedWidth = (rect.width() + 15) & ~15;
  bool roomForAligned = true;
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    int shift = plane == 0 ? 0 : desc->log2_chroma_w;
    int step = plane == 0 ? desc->comp[0].step : std::max(1, desc->comp[1].step);
    if (((rect.x() >> shift) + ((alignedWidth + (1 << shift) - 1) >> shift)) * step > frame->linesize[plane])
      roomForAligned = false;
  }
  if (roomForAligned) convertWidth = alignedWidth;

  SwsContext* context = sws_getCachedContext(context_, convertWidth, rect.height(), format, convertWidth,
                                             rect.height(), AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!context) return {};
  if (context != context_) {
    context_ = context;
    colorspace_ = fullRange_ = -1;
  }
  int colorspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED || frame->colorspace == AVCOL_SPC_RGB
                       ? SWS_CS_DEFAULT
                       : static_cast<int>(frame->colorspace);
  if (colorspace != colorspace_ || static_cast<int>(fullRange) != fullRange_) {
    const int* table = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(context_, table, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
    colorspace_ = colorspace;
    fullRange_ = fullRange ? 1 : 0;
  }

  // Point each plane at the rectangle's origin.
  const std::uint8_t* source[4] = {};
  int strides[4] = {};
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    int step = 1, shiftX = 0, shiftY = 0;
    for (int c = 0; c < desc->nb_components; ++c) {
      if (desc->comp[c].plane != plane) continue;
      step = desc->comp[c].step;
      bool chroma = (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 && (c == 1 || c == 2);
      shiftX = chroma ? desc->log2_chroma_w : 0;
      shiftY = chroma ? desc->log2_chroma_h : 0;
      break;
    }
    source[plane] = frame->data[plane] + static_cast<std::ptrdiff_t>(rect.y() >> shiftY) * frame->linesize[plane] +
                    static_cast<std::ptrdiff_t>(rect.x() >> shiftX) * step;
    strides[plane] = frame->linesize[plane];
  }

  const qsizetype stride = qsizetype(convertWidth) * 4;
  PooledImage target = takeImage(rect.width(), rect.height(), stride);
  if (target.image.isNull()) return {};
  std::uint8_t* destination[4] = {target.pixels, nullptr, nullptr, nullptr};
  int destinationStrides[4] = {static_cast<int>(stride), 0, 0, 0};
  int rows = sws_scale(context_, source, strides, 0, rect.height(), destination, destinationStrides);
  if (rows != rect.height()) return {};
  return target.image;
}

void VideoImageConverter::warm(int width, int height, int count) {
  if (width <= 0 || height <= 0 || count <= 0) return;
  // The widest row converted is the picture's rounded up to 16 pixels.
  const std::size_t bytes = std::size_t(std::max(width, height) + 16) * std::min(width, height) * 4;
  warmPopulatedMemory(std::vector<std::size_t>(std::size_t(count), bytes));
}

VideoImageConverter::PooledImage VideoImageConverter::takeImage(int width, int height, qsizetype stride) {
  // Only the pool holds a detached image: nobody can be reading it.
  auto free = pool_.end();
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    if (!it->image.isDetached()) continue;
    // The last reader's release of its copy comes before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (it->image.width() == width && it->image.height() == height && it->stride == stride) return *it;
    free = it;
  }
  PooledImage made;
  const std::size_t bytes = static_cast<std::size_t>(stride) * height;
  // Images are written again and again: their memory comes written already.
  // One that finds the pool held is not pooled; its memory goes back to the
  // reserve, where the next such image finds it instead of fresh pages.
  const bool pooled = free != pool_.end() || pool_.size() < poolCapacity;
  auto* pixels = static_cast<uchar*>(allocatePopulatedMemory(bytes));
  if (!pixels) return made;
  // The image owns its pixels, so a copy may outlive the converter.
  made.image = QImage(
      pixels, width, height, stride, QImage::Format_RGB32, [](void* p) { releasePopulatedMemory(p); }, pixels);
  made.pixels = pixels;
  made.stride = stride;
  if (free != pool_.end())
    *free = made;  // a picture of another size: its unused image goes
  else if (pooled)
    pool_.push_back(made);
  return made;
}

}  // namespace velmora
