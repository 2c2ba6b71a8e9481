#pragma once

#include <string>

namespace velmora {

// Why the cable capture's session could not be configured.
struct IOSScreenCaptureError {
  enum class Kind { deviceInputRejected, videoOutputRejected };

  Kind kind = Kind::deviceInputRejected;

  static IOSScreenCaptureError deviceInputRejected() { return {Kind::deviceInputRejected}; }
  static IOSScreenCaptureError videoOutputRejected() { return {Kind::videoOutputRejected}; }

  // The text the user reads and the restart logs.
  std::string localizedDescription() const {
    switch (kind) {
      case Kind::deviceInputRejected: return "Connection failed: Cannot add iOS screen capture device input";
      case Kind::videoOutputRejected: return "Connection failed: Cannot add iOS screen capture video output";
    }
    return {};
  }
  bool operator==(const IOSScreenCaptureError&) const = default;
};

}  // namespace velmora
