#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"

namespace velmora {

// One discovered pair of capture device and media type, scored for cable
// screen capture.
struct IOSScreenCaptureDeviceDescriptor {
  std::shared_ptr<CaptureDevice> device;
  CaptureMediaType mediaType = CaptureMediaType::video;
  std::string localizedName;
  std::string uniqueID;
  std::string modelID;
  std::string manufacturer;
  std::int64_t formatsCount = 0;
  std::vector<std::string> formatSignatures;
  bool hasEmbeddedDeviceScreenRecordingFormat = false;
  std::int64_t selectionScore = 0;
  std::string selectionReason;

  // uniqueID + "|" + the media type's code.
  std::string id() const;
  // Every field but the device; texts by canonical equivalence.
  bool operator==(const IOSScreenCaptureDeviceDescriptor& other) const;

  std::string logSummary() const;
  std::string transportInference() const;

  static bool containsWirelessScreenCaptureMarker(const std::string& localizedName, const std::string& uniqueID,
                                                  const std::string& modelID, const std::string& manufacturer);
  static bool containsPhysicalIOSMarker(const std::string& localizedName, const std::string& uniqueID,
                                        const std::string& modelID, const std::string& manufacturer);
};

// Canonical (NFC) equivalence and the order of Unicode scalars after it.
bool canonicallyEqual(const std::string& a, const std::string& b);
bool canonicallyLess(const std::string& a, const std::string& b);

}  // namespace velmora
