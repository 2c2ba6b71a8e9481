/*
 * Holds a reference to a decoded frame and derives its size and clean rectangle from it. If
 * av_frame_clone fails, frame_ is null and both read as zero.
 */
#include "Platform/Video/VideoImageBuffer.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace velmora {

VideoImageBuffer::VideoImageBuffer(const AVFrame* frame) : frame_(av_frame_clone(frame)) {}

VideoImageBuffer::~VideoImageBuffer() { av_frame_free(&frame_); }

int VideoImageBuffer::width() const { return frame_ ? frame_->width : 0; }

int VideoImageBuffer::height() const { return frame_ ? frame_->height : 0; }

VideoImageBuffer::Rect VideoImageBuffer::cleanRect() const {
  if (!frame_) return {};
  // The crop fields are unsigned; as doubles they can be subtracted without wrapping.
  double left = static_cast<double>(frame_->crop_left), top = static_cast<double>(frame_->crop_top);
  double right = static_cast<double>(frame_->crop_right), bottom = static_cast<double>(frame_->crop_bottom);
  return {left, top, frame_->width - left - right, frame_->height - top - bottom};
}

}  // namespace velmora
