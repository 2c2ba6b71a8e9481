#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>

struct _GstSample;

namespace velmora {

// One buffer of a capture session, shared and never copied. A video buffer
// maps its BGRA picture for as long as it lives.
class CaptureSampleBuffer {
 public:
  enum class Kind { video, audio };

  // Takes a new reference to the sample.
  static std::shared_ptr<CaptureSampleBuffer> make(_GstSample* sample, Kind kind);
  // A video buffer that carries no picture.
  static std::shared_ptr<CaptureSampleBuffer> withoutImage();
  ~CaptureSampleBuffer();
  CaptureSampleBuffer(const CaptureSampleBuffer&) = delete;
  CaptureSampleBuffer& operator=(const CaptureSampleBuffer&) = delete;

  Kind kind() const { return kind_; }
  bool hasImage() const { return data_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  const std::uint8_t* data() const { return data_; }
  std::optional<double> presentationTimeSeconds() const { return presentationTimeSeconds_; }
  // The image orientation attached to the buffer (1 to 8); GStreamer
  // sources attach none.
  std::optional<std::int64_t> orientationAttachment() const { return orientationAttachment_; }
  void setOrientationAttachment(std::optional<std::int64_t> value) { orientationAttachment_ = value; }
  _GstSample* sample() const { return sample_; }

  // A deep copy of the picture; a null image when there is none.
  QImage makeImage() const;

 private:
  CaptureSampleBuffer() = default;

  Kind kind_ = Kind::video;
  _GstSample* sample_ = nullptr;
  void* map_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int bytesPerRow_ = 0;
  std::optional<double> presentationTimeSeconds_;
  std::optional<std::int64_t> orientationAttachment_;
};

}  // namespace velmora
