/*
 * Compares, labels and logs capture device descriptors. Two text rules carry the work: marker
 * search, which looks for lower-case fragments in a device's joined texts, and canonical
 * comparison, which treats differently composed Unicode spellings as the same. The markers decide
 * the transport label and serve callers through the static tests, while the canonical functions
 * serve equality here and can order names for sorting.
 */
#include "Device/IOSScreenCaptureDeviceDescriptor.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <array>

namespace velmora {

namespace {

// Markers must be written in lower case, because they are searched for in lower-cased text; one
// with a capital would never match.
constexpr std::array wirelessMarkers = {"apple tv", "appletv", "airplay", "air play", "wireless", "continuity"};
constexpr std::array physicalIOSMarkers = {"iphone",        "ipad",         "ipod",           "ios device",
                                           "mobile device", "mobiledevice", "embedded device"};

// One marker anywhere in the four texts is enough. They are joined with spaces, so a marker
// containing a space can also match across two neighbours: a name ending in "Apple" followed by an
// identifier starting with "TV" contains "apple tv".
template <std::size_t N>
bool containsMarker(const std::array<const char*, N>& markers, const std::string& a, const std::string& b,
                    const std::string& c, const std::string& d) {
  std::string joined = QString::fromStdString(a + " " + b + " " + c + " " + d).toLower().toStdString();
  return std::any_of(markers.begin(), markers.end(),
                     [&](const char* marker) { return joined.find(marker) != std::string::npos; });
}

// Composes first, then splits into whole code points: "e" followed by U+0301 becomes the single
// U+00E9, so both spellings of an accented letter give the same sequence.
std::u32string normalizedScalars(const std::string& text) {
  auto scalars = QString::fromStdString(text).normalized(QString::NormalizationForm_C).toUcs4();
  return std::u32string(scalars.begin(), scalars.end());
}

}  // namespace

// Identical bytes settle the matter without the cost of converting both texts.
bool canonicallyEqual(const std::string& a, const std::string& b) {
  return a == b || normalizedScalars(a) == normalizedScalars(b);
}

// Compares code points, not the alphabet of a locale: "Z" (U+005A) comes before "a" (U+0061).
bool canonicallyLess(const std::string& a, const std::string& b) { return normalizedScalars(a) < normalizedScalars(b); }

// The media type keeps apart the two entries of a device that is listed both as muxed and as
// video.
std::string IOSScreenCaptureDeviceDescriptor::id() const { return uniqueID + "|" + toString(mediaType); }

// The device handle is left out, so equal descriptors may hold different handles; code that needs
// the newest handle must assign even when this returns true.
bool IOSScreenCaptureDeviceDescriptor::operator==(const IOSScreenCaptureDeviceDescriptor& other) const {
  // Equal sizes keep the index below within both lists. Signatures are compared by position, so
  // the same formats in another order count as a difference.
  if (formatSignatures.size() != other.formatSignatures.size()) return false;
  for (std::size_t i = 0; i < formatSignatures.size(); ++i)
    if (!canonicallyEqual(formatSignatures[i], other.formatSignatures[i])) return false;
  return mediaType == other.mediaType && canonicallyEqual(localizedName, other.localizedName) &&
         canonicallyEqual(uniqueID, other.uniqueID) && canonicallyEqual(modelID, other.modelID) &&
         canonicallyEqual(manufacturer, other.manufacturer) && formatsCount == other.formatsCount &&
         hasEmbeddedDeviceScreenRecordingFormat == other.hasEmbeddedDeviceScreenRecordingFormat &&
         selectionScore == other.selectionScore && canonicallyEqual(selectionReason, other.selectionReason);
}

std::string IOSScreenCaptureDeviceDescriptor::logSummary() const {
  std::string signatures;
  // The comma goes in only once some text is there, so "a" and "b" give "a,b" with none in front.
  for (const auto& signature : formatSignatures) signatures += (signatures.empty() ? "" : ",") + signature;
  return "media=" + std::string(toString(mediaType)) + " name=" + localizedName + " uniqueID=" + uniqueID +
         " modelID=" + modelID + " manufacturer=" + manufacturer + " transport=" + transportInference() +
         " formats=" + std::to_string(formatsCount) + " formatSignatures=" + signatures +
         " score=" + std::to_string(selectionScore) + " reason=" + selectionReason;
}

// The order of the tests decides the label. A wireless marker wins over a phone marker, so "iPhone
// AirPlay" is labelled as rejected. The phone marker is tested before the score, so a device named
// "iPhone" gets the physical label even with a score of 0.
std::string IOSScreenCaptureDeviceDescriptor::transportInference() const {
  if (containsWirelessScreenCaptureMarker(localizedName, uniqueID, modelID, manufacturer))
    return "wireless-screen-capture-rejected";
  if (containsPhysicalIOSMarker(localizedName, uniqueID, modelID, manufacturer))
    return "physical-ios-cable-screen-recording";
  if (selectionScore > 0) return "embedded-device-screen-recording";
  if (mediaType == CaptureMediaType::muxed) return "external-muxed-not-embedded-screen-recording";
  return "external-video-not-screen-recording";
}

bool IOSScreenCaptureDeviceDescriptor::containsWirelessScreenCaptureMarker(const std::string& localizedName,
                                                                           const std::string& uniqueID,
                                                                           const std::string& modelID,
                                                                           const std::string& manufacturer) {
  return containsMarker(wirelessMarkers, localizedName, uniqueID, modelID, manufacturer);
}

bool IOSScreenCaptureDeviceDescriptor::containsPhysicalIOSMarker(const std::string& localizedName,
                                                                 const std::string& uniqueID,
                                                                 const std::string& modelID,
                                                                 const std::string& manufacturer) {
  return containsMarker(physicalIOSMarkers, localizedName, uniqueID, modelID, manufacturer);
}

}  // namespace velmora
