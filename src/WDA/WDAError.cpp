/*
 * Builds the user-facing text for a WDAError, adding `text` or `maximumBytes` only for the kinds
 * that carry them.
 */
#include "WDA/WDAError.h"

namespace velmora {

std::string WDAError::localizedDescription() const {
  switch (kind) {
    case Kind::connectionFailed: return "Connection failed: " + text;
    case Kind::inputFailed: return "Input command failed: " + text;
    case Kind::responseTooLarge:
      return "Connection failed: response exceeded " + std::to_string(maximumBytes) + " bytes.";
    case Kind::noSession: return "No active device-control session. Reconnect and try again.";
    case Kind::screenshotFailed: return "Failed to capture screenshot.";
    case Kind::invalidScreenshotData: return "Screenshot data was not valid base64.";
    case Kind::sessionCreationFailed: return "Failed to start device control.";
  }
  // Each enumerator returns above, so this is reached only if `kind` holds a value outside the
  // enum.
  return {};
}

}  // namespace velmora
