#pragma once

#include <string>

#include "Platform/Capture/CaptureDevice.h"

namespace velmora {

// Whether a cable capture device is available, as the device monitor publishes it.
struct IOSScreenCaptureAvailability {
  enum class Kind { unavailable, available, unknown };

  Kind kind = Kind::unknown;
  std::string reason;      // unavailable
  std::string deviceName;  // available
  std::string uniqueID;    // available
  CaptureMediaType mediaType = CaptureMediaType::video;  // available

  static IOSScreenCaptureAvailability unavailable(std::string reason);
  static IOSScreenCaptureAvailability available(std::string deviceName, std::string uniqueID,
                                                CaptureMediaType mediaType);
  static IOSScreenCaptureAvailability unknown() { return {}; }

  std::string diagnosticDescription() const;
  bool operator==(const IOSScreenCaptureAvailability&) const = default;
};

}  // namespace velmora
