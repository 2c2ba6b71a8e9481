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

// Media types under which capture devices are listed, as their raw strings.
namespace CaptureMediaType {
inline constexpr const char* muxed = "muxx";
inline constexpr const char* video = "vide";
inline constexpr const char* audio = "soun";
}  // namespace CaptureMediaType

// One format of a device: media type and subtype as four-character codes,
// the first character in the most significant byte.
struct CaptureFormat {
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  bool operator==(const CaptureFormat&) const = default;
};

constexpr std::uint32_t fourCharacterCode(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The platform's embedded screen-recording format.
inline constexpr CaptureFormat embeddedDeviceScreenRecordingFormat{fourCharacterCode("muxx"), fourCharacterCode("isr ")};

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
