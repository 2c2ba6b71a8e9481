/*
 * Describes how the cable capture is doing as a plain value that can be copied and compared. The
 * factory functions fill in the one detail that belongs to a kind and leave the rest empty, so two
 * values built the same way compare equal.
 */
#pragma once

#include <string>

namespace velmora {

// The cable capture's health.
struct IOSScreenCaptureHealth {
  enum class Kind { idle, discovering, starting, live, stale, interrupted, disconnected, failed };

  Kind kind = Kind::idle;
  std::string text;         // starting: device name; interrupted, disconnected, failed: reason
  double lastFrameAge = 0;  // stale

  static IOSScreenCaptureHealth idle() { return {}; }
  static IOSScreenCaptureHealth live() { return {Kind::live, {}, 0}; }
  static IOSScreenCaptureHealth starting(std::string deviceName) { return {Kind::starting, std::move(deviceName), 0}; }
  static IOSScreenCaptureHealth stale(double lastFrameAge) { return {Kind::stale, {}, lastFrameAge}; }
  static IOSScreenCaptureHealth interrupted(std::string reason) { return {Kind::interrupted, std::move(reason), 0}; }
  static IOSScreenCaptureHealth disconnected(std::string reason) { return {Kind::disconnected, std::move(reason), 0}; }
  static IOSScreenCaptureHealth failed(std::string reason) { return {Kind::failed, std::move(reason), 0}; }

  std::string diagnosticDescription() const;
  // Text and age count too: stale(2.0) and stale(2.5) are different values, so a growing age
  // registers as a change of health.
  bool operator==(const IOSScreenCaptureHealth&) const = default;
};

// The cable audio's state; the raw values are the texts.
enum class IOSScreenCaptureAudioState { off, waiting, live, error };
std::string toString(IOSScreenCaptureAudioState state);

}  // namespace velmora
