/*
 * Compresses a QImage to JPEG, reusing the compressor handle and output buffer held by the
 * encoder. encode() picks a pixel layout, converts the image only if it has none, makes sure that
 * the buffer holds the worst case, and returns a view into that buffer. The next call may
 * overwrite or free those bytes, so a caller who needs them longer must copy them.
 */
#include "Platform/Video/JpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

struct PixelLayout {
  // -1 marks a format without a layout here; the TJPF values returned below are 0 or more, so
  // encode() can test for a negative number.
  int format = -1;
  bool gray = false;
};

// TurboJPEG reads Qt's common frame formats in place; anything else is
// converted once to RGB32 first.
PixelLayout layoutOf(QImage::Format format) {
  switch (format) {
    // Qt's 32-bit ARGB formats are native-endian words: B, G, R, A in memory
    // on little-endian machines.
    case QImage::Format_RGB32: return {Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB};
    // JPEG stores no alpha, so plain and premultiplied pixels share one layout.
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied: return {Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRA : TJPF_ARGB};
    case QImage::Format_RGBX8888: return {TJPF_RGBX};
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied: return {TJPF_RGBA};
    case QImage::Format_RGB888: return {TJPF_RGB};
    case QImage::Format_BGR888: return {TJPF_BGR};
    case QImage::Format_Grayscale8: return {TJPF_GRAY, true};
    default: return {};
  }
}

}  // namespace

JpegEncoder::JpegEncoder(int quality) : quality_(std::clamp(quality, 1, 100)), handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

int JpegEncoder::qualityFromFraction(double fraction) {
  // Rounding comes before the clamp: 0.001 becomes 0 and then 1, and 1.5 becomes 150 and then 100.
  return std::clamp(static_cast<int>(std::lround(fraction * 100.0)), 1, 100);
}

std::expected<std::span<const std::uint8_t>, JpegEncoder::Error> JpegEncoder::encode(const QImage& image) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::unexpected(Error::emptyImage);
  if (!handle_) return std::unexpected(Error::encoderUnavailable);

  QImage converted;
  const QImage* source = &image;
  PixelLayout layout = layoutOf(image.format());
  if (layout.format < 0) {
    converted = image.convertToFormat(QImage::Format_RGB32);
    source = &converted;
    layout = layoutOf(converted.format());
  }
  const int subsampling = layout.gray ? TJSAMP_GRAY : TJSAMP_420;

  // tjBufSize is the worst case for these dimensions, so the buffer never
  // has to grow inside the library.
  const unsigned long needed = tjBufSize(source->width(), source->height(), subsampling);
  if (needed == static_cast<unsigned long>(-1)) return std::unexpected(Error::encodeFailed);
  if (needed > capacity_) {
    if (buffer_) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    // After a failed allocation the capacity is 0, so the next encode allocates again instead of
    // using a null buffer.
    capacity_ = buffer_ ? needed : 0;
    if (!buffer_) return std::unexpected(Error::encodeFailed);
  }

  unsigned long size = capacity_;
  // Rows are stepped by bytesPerLine because QImage pads them to 4 bytes: 5 pixels of RGB888 fill
  // 15 bytes but occupy 16. size goes in as the capacity and comes out as the JPEG's length.
  const int result = tjCompress2(static_cast<tjhandle>(handle_), source->constBits(), source->width(),
                                 static_cast<int>(source->bytesPerLine()), source->height(), layout.format, &buffer_,
                                 &size, subsampling, quality_, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
  if (result != 0) return std::unexpected(Error::encodeFailed);
  return std::span<const std::uint8_t>(buffer_, size);
}

std::string_view toString(JpegEncoder::Error error) {
  switch (error) {
    case JpegEncoder::Error::emptyImage: return "emptyImage";
    case JpegEncoder::Error::encoderUnavailable: return "encoderUnavailable";
    case JpegEncoder::Error::encodeFailed: return "encodeFailed";
  }
  return "encodeFailed";
}

}  // namespace velmora
