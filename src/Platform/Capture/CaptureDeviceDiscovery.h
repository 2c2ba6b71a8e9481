#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"

namespace velmora {

// Names of the capture notifications on a NotificationCenter. Device
// notifications carry the device as their object and, under `deviceKey`,
// as a std::shared_ptr<CaptureDevice>; session notifications carry the
// session as their object.
namespace CaptureNotification {
// Named after the GStreamer messages they come from: the device monitor's
// device-added and device-removed, the capture pipeline's bus error.
inline constexpr const char* deviceWasConnected = "GstDeviceMonitor.device-added";
inline constexpr const char* deviceWasDisconnected = "GstDeviceMonitor.device-removed";
inline constexpr const char* sessionRuntimeError = "GstCapturePipeline.error";
// The pipeline stopped delivering, and delivers again.
inline constexpr const char* sessionWasInterrupted = "GstCapturePipeline.interrupted";
inline constexpr const char* sessionInterruptionEnded = "GstCapturePipeline.interruption-ended";
// The bus error's text (std::string).
inline constexpr const char* sessionErrorKey = "GstCapturePipeline.error-message";
inline constexpr const char* deviceKey = "device";
}  // namespace CaptureNotification

// A source of external capture devices: the GStreamer device monitor, or
// the fake back-end of tests. Connection changes are posted on the
// notification center the back-end was given, on the main thread.
class CaptureDeviceDiscovery {
 public:
  virtual ~CaptureDeviceDiscovery() = default;
  // The external devices listed under one media type, in the back-end's
  // order; possibly empty. Any thread.
  virtual std::vector<std::shared_ptr<CaptureDevice>> devices(CaptureMediaType mediaType) = 0;
};

}  // namespace velmora
