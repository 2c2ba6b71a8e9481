#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The receiver's log, one definition for every source of the receiver that writes to it.
inline const Logger& airPlayLog() { return VelmoraLogger::airPlay(); }

// A port in a log line; "nil" while none is bound.
inline std::string airPlayPortText(std::optional<std::uint16_t> port) {
  return port ? std::to_string(*port) : std::string("nil");
}

}  // namespace velmora
