#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>

#include <cstdlib>
#include <fstream>

#include "Platform/Video/JpegEncoder.h"
#include "support/TestSupport.h"

using namespace velmora;

namespace {

// Smooth ramps with a solid block: colour channels in the wrong order or a
// wrong row pitch show up as large errors after a round trip.
QImage frame(int width, int height, QImage::Format format) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 96));
  for (int y = height / 4; y < height / 2; ++y)
    for (int x = width / 4; x < width / 2; ++x) image.setPixel(x, y, qRgb(230, 20, 20));
  return image.convertToFormat(format);
}

double meanError(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  return sum / (3.0 * x.width() * x.height());
}

QImage decoded(std::span<const std::uint8_t> bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer, "jpeg");
  return reader.read();
}

}  // namespace

TEST(JpegEncoder, RoundTripsEachFrameFormat) {
  JpegEncoder encoder(82);
  // An odd width leaves row padding in the 24-bit and 8-bit formats.
  const QImage::Format formats[] = {QImage::Format_RGB32,    QImage::Format_ARGB32_Premultiplied,
                                    QImage::Format_RGBX8888, QImage::Format_RGB888,
                                    QImage::Format_BGR888,   QImage::Format_RGB16};
  for (const auto format : formats) {
    const QImage source = frame(157, 90, format);
    auto bytes = encoder.encode(source);
    ASSERT_TRUE(bytes) << format;
    const QImage back = decoded(*bytes);
    ASSERT_EQ(back.size(), source.size()) << format;
    EXPECT_LT(meanError(source, back), 4.0) << format;
  }
  const QImage gray = frame(64, 48, QImage::Format_Grayscale8);
  auto bytes = encoder.encode(gray);
  ASSERT_TRUE(bytes);
  EXPECT_LT(meanError(gray, decoded(*bytes)), 3.0);
  EXPECT_EQ(encoder.encode(QImage()).error(), JpegEncoder::Error::emptyImage);
}

// ImageMagick reads the quantisation tables back: it must see quality 82 and
// the frame's own size, also after the buffer grew for a larger frame.
TEST(JpegEncoder, IdentifyReadsQualityAndSize) {
  test::TempDir dir;
  JpegEncoder encoder(JpegEncoder::qualityFromFraction(0.82));
  ASSERT_TRUE(encoder.encode(frame(40, 30, QImage::Format_RGB32)));
  auto bytes = encoder.encode(frame(1170, 2532, QImage::Format_RGB32));
  ASSERT_TRUE(bytes);
  const auto path = dir / "frame.jpg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  auto result = test::runCommand({"identify", "-format", "%m %w %h %Q", path.string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "JPEG 1170 2532 82");
}
