#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _GstElement;
struct _GstDevice;

namespace velmora {

constexpr std::uint32_t fourCharacterCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// What a capture device or buffer carries: a video stream, an audio
// stream, or a phone's screen recording with its sound in one stream.
enum class CaptureMediaType { video, audio, muxed };

// The four-character code that logs and diagnostics print for a media type,
// as text ("vide", "soun", "muxx").
constexpr const char* toString(CaptureMediaType type) {
  switch (type) {
    case CaptureMediaType::video: return "vide";
    case CaptureMediaType::audio: return "soun";
    case CaptureMediaType::muxed: return "muxx";
  }
  return "";
}
constexpr std::uint32_t fourCharacterCode(CaptureMediaType type) {
  const char* code = toString(type);
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// One format of a device: its media type, and its subtype as a
// four-character code with the first character in the most significant byte.
struct CaptureFormat {
  // The subtype of a phone's screen recording.
  static constexpr std::uint32_t screenRecordingSubtype = fourCharacterCode("isr ");

  CaptureMediaType mediaType = CaptureMediaType::video;
  std::uint32_t mediaSubtype = 0;
  bool operator==(const CaptureFormat&) const = default;
};

// The format of a device that carries a phone's screen recording.
inline constexpr CaptureFormat embeddedDeviceScreenRecordingFormat{CaptureMediaType::muxed,
                                                                   CaptureFormat::screenRecordingSubtype};

// A capture device as the discovery back-ends describe it. The source
// elements come either from a GStreamer device or, for stand-ins, from
// pipeline descriptions (for example "videotestsrc is-live=true").
class CaptureDevice {
 public:
  struct Identity {
    std::string localizedName;
    std::string uniqueID;
    std::string modelID;
    std::string manufacturer;
  };

  CaptureDevice(Identity identity, std::vector<CaptureFormat> formats, std::string videoSourceDescription,
                std::optional<std::string> audioSourceDescription = std::nullopt);
  // Takes a reference to each device; `audioDevice` may be null.
  CaptureDevice(Identity identity, std::vector<CaptureFormat> formats, _GstDevice* videoDevice,
                _GstDevice* audioDevice);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  const std::string& localizedName() const { return identity_.localizedName; }
  const std::string& uniqueID() const { return identity_.uniqueID; }
  const std::string& modelID() const { return identity_.modelID; }
  const std::string& manufacturer() const { return identity_.manufacturer; }
  const std::vector<CaptureFormat>& formats() const { return formats_; }
  bool hasAudioSource() const { return audioDevice_ != nullptr || audioSourceDescription_.has_value(); }

  // New, floating source elements; the error is GStreamer's text.
  std::expected<_GstElement*, std::string> makeVideoSource() const;
  std::expected<_GstElement*, std::string> makeAudioSource() const;

 private:
  Identity identity_;
  std::vector<CaptureFormat> formats_;
  std::string videoSourceDescription_;
  std::optional<std::string> audioSourceDescription_;
  _GstDevice* videoDevice_ = nullptr;
  _GstDevice* audioDevice_ = nullptr;
};

// Once per process, from any thread.
void ensureGStreamerInitialized();

}  // namespace velmora
