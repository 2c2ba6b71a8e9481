#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayControlRequest.h"

namespace velmora {

// What one PUT "/setProperty" names and carries; only ever logged.
struct AirPlayMediaSetPropertyPayload {
  std::optional<std::string> propertyName;
  std::string bodyKind;  // "empty", "dictionary", "array", "parse-failed" or "plist-" + type name
  std::vector<std::string> plistKeys;
  std::optional<std::int64_t> itemCount;

  bool operator==(const AirPlayMediaSetPropertyPayload&) const = default;

  static AirPlayMediaSetPropertyPayload make(const AirPlayControlRequest& request);
  // The first item of the query, up to its "=", percent-decoded.
  static std::optional<std::string> propertyNameFrom(const AirPlayControlRequest& request);
  std::string diagnosticDescription() const;
};

}  // namespace velmora
