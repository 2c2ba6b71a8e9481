#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/CaptureDevice.h"

namespace velmora {

// Names of the capture notifications on a NotificationCenter. Device
// notifications carry the device as their object and, under `deviceKey`,
// as a std::shared_ptr<CaptureDevice>; session notifications carry the
// session as their object.
namespace CaptureNotification {
inline constexpr const char* deviceWasConnected = "AVCaptureDeviceWasConnectedNotification";
inline constexpr const char* deviceWasDisconnected = "AVCaptureDeviceWasDisconnectedNotification";
inline constexpr const char* sessionRuntimeError = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr const char* sessionWasInterrupted = "AVCaptureSessionWasInterruptedNotification";
inline constexpr const char* sessionInterruptionEnded = "AVCaptureSessionInterruptionEndedNotification";
// The runtime error's text (std::string).
inline constexpr const char* sessionErrorKey = "AVCaptureSessionErrorKey";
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
  virtual std::vector<std::shared_ptr<CaptureDevice>> devices(const std::string& mediaType) = 0;
};

}  // namespace velmora
