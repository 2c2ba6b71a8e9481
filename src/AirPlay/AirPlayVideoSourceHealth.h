#pragma once

#include "AirPlay/AirPlayStreamHealth.h"
#include "Display/VideoSource.h"

namespace velmora {

// The receiver's health as every source's: a session that shows no new
// frame because the phone's screen is still (video idle) is live.
VideoSourceHealth videoSourceHealth(const AirPlayStreamHealth& health);

}  // namespace velmora
