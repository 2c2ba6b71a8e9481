#include "App/Easy/EasyRotationMismatchWarning.h"

#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

namespace {

bool isSideways(int degrees) {
  int r = degrees % 360;
  if (r < 0) r += 360;
  return r == 90 || r == 270;
}

bool isOriented(const std::string& axis) { return axis == "portrait" || axis == "landscape"; }

std::optional<EasyRotationMismatchWarning> warningFor(const std::string& source, const std::string& reported,
                                                      const std::string& displayed, const std::string& detailTail) {
  if (!isOriented(reported) || !isOriented(displayed) || reported == displayed) return std::nullopt;
  EasyRotationMismatchWarning warning;
  warning.source = source;
  warning.reason = "device-velmora-axis-mismatch";
  warning.title = "Mouse axis may be affected";
  warning.message = "The iPhone screen is " + reported + ", but Velmora is displaying it as " + displayed + ".";
  warning.detail = "Device: " + reported + " · Velmora: " + displayed + " · " + detailTail;
  return warning;
}

}  // namespace

std::string EasyRotationMismatchWarning::displayedAxis(const std::string& frameAxis, int displayRotationDegrees) {
  if (!isOriented(frameAxis) || !isSideways(displayRotationDegrees)) return frameAxis;
  return frameAxis == "portrait" ? "landscape" : "portrait";
}

std::optional<EasyRotationMismatchWarning> EasyRotationMismatchWarning::broadcastWarning(
    const BroadcastVideoOrientationSnapshot& snapshot, int displayRotationDegrees) {
  if (!snapshot.videoOrientationRaw) return std::nullopt;
  const auto raw = *snapshot.videoOrientationRaw;
  const std::string reported = raw >= 1 && raw <= 4 ? "portrait" : raw >= 5 && raw <= 8 ? "landscape" : "unknown";
  const std::string displayed =
      displayedAxis(CableCaptureVideoOrientationSnapshot::frameAxis(snapshot.frameWidth, snapshot.frameHeight),
                    displayRotationDegrees);
  return warningFor("Mobile App", reported, displayed, "Mobile App: " + snapshot.videoOrientationName.value_or("nil"));
}

std::optional<EasyRotationMismatchWarning> EasyRotationMismatchWarning::nativeWarning(
    const CableCaptureVideoOrientationSnapshot& snapshot, int displayRotationDegrees) {
  const std::string displayed = displayedAxis(snapshot.frameAxis(), displayRotationDegrees);
  if (auto angle = snapshot.rotationAngleAxis())
    if (auto warning =
            warningFor("Cable", *angle, displayed,
                       "Cable rotation: " + FrameDropDiagnostics::format(*snapshot.videoRotationAngleDegrees, 1)))
      return warning;
  if (auto metadata = snapshot.videoOrientationAxis())
    return warningFor("Cable", *metadata, displayed, "Metadata: " + snapshot.videoOrientationName.value_or("nil"));
  return std::nullopt;
}

}  // namespace velmora
