#pragma once

#include <optional>
#include <string>

#include "Platform/Storage/PlistValue.h"

namespace velmora {

// The display the receiver advertises, from the stored AirPlay quality.
struct AirPlayReceiverDisplayConfiguration {
  std::string quality = "high";  // "high" or "balanced"
  int width = 2560;
  int height = 1440;
  int refreshRateHz = 60;

  bool operator==(const AirPlayReceiverDisplayConfiguration&) const = default;
  // "High 2560x1440@60"
  std::string diagnosticDescription() const;

  // Reads the value stored under "easyAirPlayQuality" (absent, of another
  // type or unknown reads as "high") and logs the decision.
  static AirPlayReceiverDisplayConfiguration fromStoredQuality(const std::optional<PlistValue>& stored);
};

}  // namespace velmora
