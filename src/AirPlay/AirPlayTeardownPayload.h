#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayControlRequest.h"

namespace velmora {

// What one TEARDOWN body names: the stream types it scopes the teardown to.
struct AirPlayTeardownPayload {
  std::string bodyKind;  // "empty", "parse-failed", "dictionary" or "plist-" + type name
  std::vector<std::string> plistKeys;
  std::vector<std::int64_t> streamTypes;
  std::optional<std::int64_t> streamCount;

  bool operator==(const AirPlayTeardownPayload&) const = default;

  static AirPlayTeardownPayload make(const AirPlayControlRequest& request);
  std::string diagnosticDescription() const;
  bool containsType(std::int64_t type) const;
};

}  // namespace velmora
