#pragma once

#include <string_view>

namespace velmora {

// How the phone's pointer is driven while pointer-transport mode is on: absolute
// pointer reports (ID 11) or relative mouse reports (ID 10).
enum class PointerTransportVariant { absoluteMouse, relativeClosedLoop };

// "ABS-MOUSE", "ABS" and "ABSOLUTE" (trimmed, any case) read as absolute;
// every other text, the empty one included, as relative.
PointerTransportVariant pointerTransportVariant(std::string_view label);
// "ABS-MOUSE" or "REL-CL".
std::string_view canonicalLabel(PointerTransportVariant variant);

}  // namespace velmora
