/*
 * Scales a frame to the popover's width, optionally blurs it, and remembers the last result. The
 * cache is keyed on the frame's cache key, the width and the blur flag.
 */
#include "Views/MenuBar/MenuBarThumbnail.h"

#include <algorithm>
#include <cmath>

namespace velmora {

QImage MenuBarThumbnail::downsample(const QImage& image, double width) {
  if (image.isNull() || image.width() <= 0) return image;
  const double scale = width / image.width();
  // Written as a negation so that a NaN scale also returns the original. For a 1170 x 2532 frame
  // and width 480, the scale is about 0.41 and the result 480 x 1038.
  if (!(scale < 1)) return image;
  const int w = int(width), h = int(scale * image.height());
  if (w <= 0 || h <= 0) return image;
  QImage scaled = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull()) return image;
  // Opaque 32-bit pixels are already premultiplied: relabel, do not convert.
  if (scaled.format() == QImage::Format_RGB32 && scaled.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied))
    return scaled;
  if (scaled.format() != QImage::Format_ARGB32_Premultiplied)
    scaled = scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return scaled.isNull() ? image : scaled;
}

QImage MenuBarThumbnail::blurred(const QImage& image, double radius) {
  if (image.isNull() || !(radius > 1)) return image;
  // Down to one sample per half radius and smoothly back up: a soft blur at
  // a fraction of a true Gaussian's cost.
  const double step = radius / 2;
  const int w = std::max(1, int(std::lround(image.width() / step)));
  const int h = std::max(1, int(std::lround(image.height() / step)));
  QImage small = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage result = small.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return result.isNull() ? image : result.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage MenuBarThumbnail::thumbnail(const QImage& frame, double width, bool blur) {
  if (frame.isNull()) return frame;
  if (!cached_.isNull() && frame.cacheKey() == frameKey_ && width == width_ && blur == blurred_) return cached_;
  QImage result = downsample(frame, width);
  // A frame returned unscaled keeps its cache key and is not counted.
  if (result.cacheKey() != frame.cacheKey()) ++scaleCount_;
  // The radius follows the result's real width: at width 480, a 480-pixel result gets 28 * 480 /
  // 240 = 56 pixels, and a frame only 240 wide gets 28.
  if (blur && result.width() > 0)
    result = blurred(result, privacyBlurRadius * result.width() / std::max(1.0, width / 2));
  frameKey_ = frame.cacheKey();
  width_ = width;
  blurred_ = blur;
  cached_ = result;
  return result;
}

}  // namespace velmora
