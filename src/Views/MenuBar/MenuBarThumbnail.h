#pragma once

#include <QImage>

namespace velmora {

// The popover's thumbnail: a frame scaled down to a pixel width, kept
// until the frame, the width or the blur changes, so that a tick on an
// unchanged frame costs a comparison.
class MenuBarThumbnail {
 public:
  // The frame itself when it is no wider than `width`, else a smooth,
  // premultiplied copy `width` wide (both sizes truncated); the frame
  // itself when no copy can be made.
  static QImage downsample(const QImage& image, double width);
  // The picture blurred about as strongly as a Gaussian of `radius` pixels.
  static QImage blurred(const QImage& image, double radius);
  // The blur of the Easy window's picture, in points.
  static constexpr double privacyBlurRadius = 28;

  QImage thumbnail(const QImage& frame, double width, bool blurred = false);
  void clear() { cached_ = QImage(); }
  int scaleCount() const { return scaleCount_; }

 private:
  qint64 frameKey_ = 0;
  double width_ = 0;
  bool blurred_ = false;
  QImage cached_;
  int scaleCount_ = 0;
};

}  // namespace velmora
