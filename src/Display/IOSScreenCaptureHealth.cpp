/*
 * Turns the capture's health and audio states into short texts, with the device name, reason or
 * frame age in brackets where a state carries one.
 */
#include "Display/IOSScreenCaptureHealth.h"

#include "Utilities/LogFormat.h"

namespace velmora {

std::string IOSScreenCaptureHealth::diagnosticDescription() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::discovering: return "discovering";
    case Kind::starting: return "starting(deviceName=" + text + ")";
    case Kind::live: return "live";
    // The age is cut to one decimal: 2.5 seconds reads "stale(lastFrameAge=2.5)".
    case Kind::stale: return formatLogMessage("stale(lastFrameAge=%.1f)", lastFrameAge);
    case Kind::interrupted: return "interrupted(reason=" + text + ")";
    case Kind::disconnected: return "disconnected(reason=" + text + ")";
    case Kind::failed: return "failed(reason=" + text + ")";
  }
  // Reached just for a value outside the enum, since the cases above cover each named kind.
  return "idle";
}

std::string toString(IOSScreenCaptureAudioState state) {
  switch (state) {
    case IOSScreenCaptureAudioState::off: return "off";
    case IOSScreenCaptureAudioState::waiting: return "waiting";
    case IOSScreenCaptureAudioState::live: return "live";
    case IOSScreenCaptureAudioState::error: return "error";
  }
  return "off";
}

}  // namespace velmora
