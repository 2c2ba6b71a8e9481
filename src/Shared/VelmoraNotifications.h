#pragma once

namespace velmora::NotificationName {

// Application-wide notifications, posted on the default centre with no object.
inline constexpr const char* saveScreenshot = "saveScreenshot";
inline constexpr const char* velmoraOpenMainSettings = "velmoraOpenMainSettings";
inline constexpr const char* velmoraMirroringDidDisconnect = "velmoraMirroringDidDisconnect";

}  // namespace velmora::NotificationName
