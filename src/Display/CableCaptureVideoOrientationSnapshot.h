/*
 * Holds what was reported about a frame's orientation beside its size, with methods that derive
 * axes from them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The orientation of one cable-captured frame.
struct CableCaptureVideoOrientationSnapshot {
  // 1 to 4 count as portrait, 5 to 8 as landscape.
  std::optional<std::int64_t> videoOrientationRaw;
  std::optional<std::string> videoOrientationName;
  std::optional<double> videoRotationAngleDegrees;
  std::int64_t frameWidth = 0;
  std::int64_t frameHeight = 0;
  double timestamp = 0;  // seconds since 1970

  std::optional<std::string> videoOrientationAxis() const;
  std::optional<std::string> rotationAngleAxis() const;
  std::string orientationSignature() const;
  std::string frameAxis() const;
  static std::string frameAxis(std::int64_t width, std::int64_t height);

  // Compares the timestamp too, so equally oriented frames of different times differ;
  // orientationSignature leaves the time out.
  bool operator==(const CableCaptureVideoOrientationSnapshot&) const = default;
};

}  // namespace velmora
