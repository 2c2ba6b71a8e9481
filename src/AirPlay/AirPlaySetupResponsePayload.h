#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Storage/PlistValue.h"

namespace velmora {

// One SETUP reply before it is written as a binary property list.
struct AirPlaySetupResponsePayload {
  PlistValue::Dictionary plist;
  std::string branch;  // "TIMING_ONLY" or "STREAMS"
  std::vector<std::string> keys;

  // "eventPort" 0 and the receiver's "timingPort": no event channel is served.
  static AirPlaySetupResponsePayload timingOnly(std::uint16_t timingPort);
  static AirPlaySetupResponsePayload streams(std::optional<std::uint16_t> timingPort,
                                             const std::vector<PlistValue::Dictionary>& streams);
};

}  // namespace velmora
