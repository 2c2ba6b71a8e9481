/*
 * Names the possible origins of mirrored video and declares their conversion to and from raw
 * strings, where unknown text gives nullopt.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class VelmoraVideoSourceKind { broadcast, airPlay, iosScreenCaptureUSB, screenshot, mjpeg, h264, none };

std::string toString(VelmoraVideoSourceKind kind);  // the raw value
std::optional<VelmoraVideoSourceKind> videoSourceKindFromRawValue(std::string_view raw);

}  // namespace velmora
