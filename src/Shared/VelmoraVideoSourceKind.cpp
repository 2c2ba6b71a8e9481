/*
 * Converts video source kinds to their raw strings and back through one shared table, so both
 * directions agree.
 */
#include "Shared/VelmoraVideoSourceKind.h"

#include <array>
#include <utility>

namespace velmora {

namespace {
// The raw strings need not match the enumerators: broadcast is written "replayKit". A kind missing
// here would read as "none".
constexpr std::array<std::pair<VelmoraVideoSourceKind, std::string_view>, 7> kRawValues{{
    {VelmoraVideoSourceKind::broadcast, "replayKit"},
    {VelmoraVideoSourceKind::airPlay, "airPlay"},
    {VelmoraVideoSourceKind::iosScreenCaptureUSB, "iosScreenCaptureUSB"},
    {VelmoraVideoSourceKind::screenshot, "screenshot"},
    {VelmoraVideoSourceKind::mjpeg, "mjpeg"},
    {VelmoraVideoSourceKind::h264, "h264"},
    {VelmoraVideoSourceKind::none, "none"},
}};
}  // namespace

std::string toString(VelmoraVideoSourceKind kind) {
  for (auto [k, raw] : kRawValues)
    if (k == kind) return std::string(raw);
  return "none";
}

// The match is exact and case-sensitive, so "airplay" gives nullopt.
std::optional<VelmoraVideoSourceKind> videoSourceKindFromRawValue(std::string_view raw) {
  for (auto [k, value] : kRawValues)
    if (value == raw) return k;
  return std::nullopt;
}

}  // namespace velmora
