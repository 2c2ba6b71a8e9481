#pragma once

#include <QImage>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace velmora {

// JPEG of live frames through TurboJPEG: 4:2:0, accurate DCT, straight from
// the frame's 32-bit rows without a conversion pass. One encoder owns one
// output buffer that every encode reuses, so an encoder belongs to one
// consumer at a time (not thread-safe).
class JpegEncoder {
 public:
  enum class Error { emptyImage, encoderUnavailable, encodeFailed };

  // quality on libjpeg's 1..100 scale.
  explicit JpegEncoder(int quality);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Image I/O frameworks take a lossy quality as a fraction 0..1; libjpeg's
  // scale is the same quantity in percent, so 0.82 is quality 82.
  static int qualityFromFraction(double fraction);

  int quality() const { return quality_; }

  // The encoded bytes stay valid until the next encode or the encoder's end.
  std::expected<std::span<const std::uint8_t>, Error> encode(const QImage& image);

 private:
  int quality_;
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

std::string_view toString(JpegEncoder::Error error);

}  // namespace velmora
