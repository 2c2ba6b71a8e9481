#pragma once

#include <functional>

#include "Platform/Capture/CaptureDeviceDiscovery.h"

struct _GstDeviceMonitor;

namespace velmora {

class DispatchQueue;
class NotificationCenter;

// External capture devices through GstDeviceMonitor ("Video/Source" and
// "Audio/Source"). A video device whose identity `isScreenRecordingDevice`
// accepts is listed as muxed with the embedded screen-recording format;
// every other video device as video with the formats of its caps. Each
// video device takes the audio source that shares its USB parent.
class GstCaptureDeviceDiscovery final : public CaptureDeviceDiscovery {
 public:
  using IdentityTest = std::function<bool(const CaptureDevice::Identity&)>;

  GstCaptureDeviceDiscovery(IdentityTest isScreenRecordingDevice, NotificationCenter& center, DispatchQueue& mainQueue);
  ~GstCaptureDeviceDiscovery() override;

  std::vector<std::shared_ptr<CaptureDevice>> devices(CaptureMediaType mediaType) override;

  // Exposed for tests: a GStreamer (little-endian) four-character code in
  // the most-significant-first order of CaptureFormat.
  static std::uint32_t fromGStreamerFourcc(std::uint32_t code);
  // The USB device folder of a sysfs path ("/sys/devices/.../1-2/1-2:1.0/..." gives ".../1-2"), or empty.
  static std::string usbParentOf(const std::string& sysfsPath);

 private:
  struct State;
  IdentityTest isScreenRecordingDevice_;
  std::shared_ptr<State> state_;
  _GstDeviceMonitor* monitor_ = nullptr;
  // The monitor's providers start threads of their own: only once a listing
  // is asked for, so that a page that never uses the cable starts none.
  bool started_ = false;
};

}  // namespace velmora
