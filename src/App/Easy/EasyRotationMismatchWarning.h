#pragma once

#include <optional>
#include <string>

#include "Display/CableCaptureVideoOrientationSnapshot.h"
#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

// The phone reports one axis for its video while the Easy window shows the
// other, so the pointer mapping may be off.
struct EasyRotationMismatchWarning {
  std::string source;
  std::string reason;
  std::string title;
  std::string message;
  std::string detail;

  bool operator==(const EasyRotationMismatchWarning&) const = default;

  // What a dismissal remembers: title and message may change under it.
  std::string key() const { return source + "|" + reason + "|" + detail; }

  static std::string displayedAxis(const std::string& frameAxis, int displayRotationDegrees);
  static std::optional<EasyRotationMismatchWarning> broadcastWarning(const BroadcastVideoOrientationSnapshot& snapshot,
                                                                     int displayRotationDegrees);
  static std::optional<EasyRotationMismatchWarning> nativeWarning(const CableCaptureVideoOrientationSnapshot& snapshot,
                                                                  int displayRotationDegrees);
};

}  // namespace velmora
