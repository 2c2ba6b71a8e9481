/*
 * Wraps a GStreamer sample and, for BGRA video, keeps its buffer mapped so the pixels can be read
 * in place. make() sets the picture fields together as its last step, so a sample that fails a
 * check still yields a buffer, just without an image. The destructor undoes the mapping and the
 * reference.
 */
#include "Platform/CaptureSampleBuffer.h"

#include <gst/gst.h>
#include <gst/video/video.h>

namespace velmora {

std::shared_ptr<CaptureSampleBuffer> CaptureSampleBuffer::make(GstSample* sample, Kind kind) {
  std::shared_ptr<CaptureSampleBuffer> result(new CaptureSampleBuffer);
  result->kind_ = kind;
  result->sample_ = gst_sample_ref(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
    result->presentationTimeSeconds_ = double(GST_BUFFER_PTS(buffer)) / double(GST_SECOND);
  if (kind != Kind::video || !buffer) return result;
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps || !gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRA)
    return result;
  auto* map = new GstMapInfo;
  if (!gst_buffer_map(buffer, map, GST_MAP_READ)) {
    delete map;
    return result;
  }
  // Metadata on the buffer overrides the layout computed from the caps, because the producer may
  // pad rows or start the plane later.
  GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
  int stride = meta ? meta->stride[0] : GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  gsize offset = meta ? meta->offset[0] : GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
  int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
  // Rows may be padded but not short: a width of 1920 needs a stride of at least 7680. The last
  // row must also end inside the mapping.
  if (width <= 0 || height <= 0 || stride < width * 4 || offset + gsize(stride) * gsize(height) > map->size) {
    gst_buffer_unmap(buffer, map);
    delete map;
    return result;
  }
  result->map_ = map;
  result->data_ = map->data + offset;
  result->width_ = width;
  result->height_ = height;
  result->bytesPerRow_ = stride;
  return result;
}

std::shared_ptr<CaptureSampleBuffer> CaptureSampleBuffer::withoutImage() {
  return std::shared_ptr<CaptureSampleBuffer>(new CaptureSampleBuffer);
}

CaptureSampleBuffer::~CaptureSampleBuffer() {
  if (map_) {
    // Unmapping comes first, as the sample keeps the buffer alive.
    gst_buffer_unmap(gst_sample_get_buffer(sample_), static_cast<GstMapInfo*>(map_));
    delete static_cast<GstMapInfo*>(map_);
  }
  if (sample_) gst_sample_unref(sample_);
}

QImage CaptureSampleBuffer::makeImage() const {
  if (!data_) return {};
  // BGRA bytes are ARGB32 words on a little-endian host.
  QImage view(data_, width_, height_, bytesPerRow_, QImage::Format_ARGB32);
  // The view only borrows the mapped bytes, so the copy lets the image outlive this buffer.
  return view.copy();
}

}  // namespace velmora
