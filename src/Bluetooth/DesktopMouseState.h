#pragma once

#include <cstdint>

namespace velmora {

// The desktop mouse as the dispatcher has seen it: the events it counted and
// the buttons held. The dispatcher writes it; the other input parts read it
// for their log lines, and a drag needs the left button held.
struct DesktopMouseState {
  int eventCount = 0;
  std::uint8_t buttons = 0;
  bool movementClutched = false;
  bool rightPressed = false;
  bool leftPressedForSwipe = false;  // the left button is held
};

}  // namespace velmora
