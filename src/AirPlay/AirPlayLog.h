#pragma once

#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The receiver's log, one definition for every source of the receiver that writes to it.
inline const Logger& airPlayLog() { return VelmoraLogger::airPlay(); }

}  // namespace velmora
