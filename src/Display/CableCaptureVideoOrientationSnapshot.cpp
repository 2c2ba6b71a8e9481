/*
 * Reduces a frame's orientation value, rotation angle and size each to an axis word, and joins the
 * raw values into a signature. The three axes are worked out separately and may disagree.
 */
#include "Display/CableCaptureVideoOrientationSnapshot.h"

#include <cmath>

#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

std::optional<std::string> CableCaptureVideoOrientationSnapshot::videoOrientationAxis() const {
  if (!videoOrientationRaw) return std::nullopt;
  if (*videoOrientationRaw >= 1 && *videoOrientationRaw <= 4) return "portrait";
  if (*videoOrientationRaw >= 5 && *videoOrientationRaw <= 8) return "landscape";
  return "unknown";
}

std::optional<std::string> CableCaptureVideoOrientationSnapshot::rotationAngleAxis() const {
  // NaN and infinity count as no angle.
  if (!videoRotationAngleDegrees || !std::isfinite(*videoRotationAngleDegrees)) return std::nullopt;
  double rounded = std::round(*videoRotationAngleDegrees);  // halves away from zero
  // Keeps the cast below within the range of a 64-bit integer, outside which it is undefined.
  if (std::fabs(rounded) > 1e15) return "unknown";
  auto degrees = static_cast<std::int64_t>(rounded) % 360;
  // The remainder keeps the sign: -90 becomes 270, landscape, while 450 gives 90 directly.
  if (degrees < 0) degrees += 360;
  if (degrees == 0 || degrees == 180) return "portrait";
  if (degrees == 90 || degrees == 270) return "landscape";
  return "unknown";
}

std::string CableCaptureVideoOrientationSnapshot::orientationSignature() const {
  // Without orientation and angle, a 1920 by 1080 frame gives "nil:nil:1920:1080".
  return (videoOrientationRaw ? std::to_string(*videoOrientationRaw) : "nil") + ":" +
         (videoRotationAngleDegrees ? FrameDropDiagnostics::format(*videoRotationAngleDegrees, 1) : "nil") + ":" +
         std::to_string(frameWidth) + ":" + std::to_string(frameHeight);
}

std::string CableCaptureVideoOrientationSnapshot::frameAxis(std::int64_t width, std::int64_t height) {
  // Covers the default size of 0 by 0.
  if (width < 1 || height < 1) return "unknown";
  if (width == height) return "square";
  return height < width ? "landscape" : "portrait";
}

std::string CableCaptureVideoOrientationSnapshot::frameAxis() const { return frameAxis(frameWidth, frameHeight); }

}  // namespace velmora
