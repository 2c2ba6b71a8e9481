#pragma once

#include <optional>
#include <string>

namespace velmora {

// Whether the phone's pointer moves by the pointer transport, and the name
// of its variant ("REL", "ABS", "ABS-MOUSE", ...).
struct HIDPointerTransportPreference {
  bool enabled = false;
  std::string variant{};
};

// The Easy window's pointer preferences, handed to the HID input in one
// call: each that is set is applied, in this order, and one left unset
// stays as it is.
struct HIDPointerPreferences {
  std::optional<bool> mouseClutchMode{};
  std::optional<bool> liveMouse{};
  std::optional<HIDPointerTransportPreference> pointerTransport{};
  std::optional<std::string> trackpadSwipeToDragMode{};
  std::optional<bool> trackpadSwipeToDrag{};
};

}  // namespace velmora
