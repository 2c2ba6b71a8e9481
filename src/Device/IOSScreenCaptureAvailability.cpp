/*
 * Builds availability values and turns them into log text; each factory fills only the fields of
 * its own kind and leaves the rest at their defaults, so the defaulted comparison never sees
 * leftovers from another kind.
 */
#include "Device/IOSScreenCaptureAvailability.h"

namespace velmora {

IOSScreenCaptureAvailability IOSScreenCaptureAvailability::unavailable(std::string reason) {
  IOSScreenCaptureAvailability value;
  value.kind = Kind::unavailable;
  value.reason = std::move(reason);
  return value;
}

IOSScreenCaptureAvailability IOSScreenCaptureAvailability::available(std::string deviceName, std::string uniqueID,
                                                                     CaptureMediaType mediaType) {
  IOSScreenCaptureAvailability value;
  value.kind = Kind::available;
  value.deviceName = std::move(deviceName);
  value.uniqueID = std::move(uniqueID);
  value.mediaType = mediaType;
  return value;
}

// With the reason "no cable" this gives "unavailable(reason=no cable)"; the unknown kind leaves
// the switch and takes the last return.
std::string IOSScreenCaptureAvailability::diagnosticDescription() const {
  switch (kind) {
    case Kind::unavailable: return "unavailable(reason=" + reason + ")";
    case Kind::available:
      return "available(name=" + deviceName + ", uniqueID=" + uniqueID + ", mediaType=" + toString(mediaType) + ")";
    case Kind::unknown: break;
  }
  return "unknown";
}

}  // namespace velmora
