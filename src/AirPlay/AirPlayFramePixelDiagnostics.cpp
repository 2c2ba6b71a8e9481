/*
 * Condenses an image into one log string by sampling three horizontal bands, at its top, middle
 * and bottom. describe() places the bands and has measure() fill a BandMeasurement for each, which
 * then formats its own part of the line. The image is only read, and nothing is kept between
 * calls.
 */
#include "AirPlay/AirPlayFramePixelDiagnostics.h"

#include <algorithm>

#include "Utilities/LogFormat.h"

namespace velmora::AirPlayFramePixelDiagnostics {

std::string BandMeasurement::logDescription() const {
  return formatLogMessage("samples=%ld avgLuma=%.3f darkRatio=%.3f avgAlpha=%.3f", samples, averageLuma, darkRatio,
                          averageAlpha);
}

namespace {

// Rows [first, first + bandHeight) clipped to the image, read as
// premultiplied R, G, B, A. Only the sampled pixels are read: this runs on
// the main thread with the first frame, where a converted copy of the bands
// would cost fresh memory.
BandMeasurement measure(const QImage& image, int first, int bandHeight) {
  const int width = image.width(), height = image.height();
  const int end = std::min(first + bandHeight, height);
  const int rows = std::max(0, end - first);
  // A band of 67 rows gives a step of 2, so 34 rows are read; a width of 1920 gives a step of 30,
  // so 64 columns are.
  const int rowStep = rows >= 24 ? rows / 24 : 1;
  const int columnStep = width >= 64 ? width / 64 : 1;
  BandMeasurement band;
  double luma = 0, alpha = 0;
  long dark = 0;
  for (int y = std::max(0, first); y < end; y += rowStep) {
    for (int x = 0; x < width; x += columnStep) {
      const QRgb p = qPremultiply(image.pixel(x, y));
      double l = 0.2126 * qRed(p) / 255.0 + 0.7152 * qGreen(p) / 255.0 + 0.0722 * qBlue(p) / 255.0;
      double a = qAlpha(p) / 255.0;
      luma += l;
      alpha += a;
      // The alpha condition keeps transparent pixels, whose premultiplied luma is also near zero,
      // out of the dark count.
      if (l <= 0.08 && a >= 0.9) ++dark;
      ++band.samples;
    }
  }
  // A band without samples keeps its zeros instead of dividing by zero.
  if (band.samples > 0) {
    band.averageLuma = luma / band.samples;
    band.darkRatio = double(dark) / band.samples;
    band.averageAlpha = alpha / band.samples;
  }
  return band;
}

}  // namespace

std::string describe(const QImage& image, const MirrorH264AccessUnitHeader& header, QSizeF bufferSize,
                     const std::string& cropSource) {
  const int w = image.width(), h = image.height();
  if (w < 1 || h < 1) return formatLogMessage("branch=invalid-image-size width=%ld height=%ld", w, h);
  // A height of 1080 gives bands of 67 rows starting at 0, 506 and 1013. Below 8 rows the three
  // bands all cover the whole image.
  int bandHeight = h < 8 ? h : h < 128 ? 8 : std::min(h / 16, 96);
  const int firsts[3] = {0, (h - bandHeight) / 2, h - bandHeight};
  BandMeasurement bands[3];
  for (int band = 0; band < 3; ++band) bands[band] = measure(image, firsts[band], bandHeight);
  const BandMeasurement &top = bands[0], &center = bands[1], &bottom = bands[2];
  return formatLogMessage(
             "branch=sampled-rgba image=%ldx%ld header=%ldx%ld buffer=%ldx%ld cropSource=%s bandHeight=%ld ", w, h,
             header.width, header.height, static_cast<long>(bufferSize.width()), static_cast<long>(bufferSize.height()),
             cropSource, bandHeight) +
         "row0={" + top.logDescription() + "} center={" + center.logDescription() + "} rowLast={" +
         bottom.logDescription() + "}";
}

}  // namespace velmora::AirPlayFramePixelDiagnostics
