#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// One desktop input event as the input side consumes it, free of any
// toolkit: made by QtInputEventFilter from Qt's events, or written by a test.
struct DesktopInputEvent {
  enum class Kind {
    keyDown,
    keyUp,
    windowActivated,    // `window` became the active window
    windowDeactivated,  // `window` stopped being the active window
    applicationActivated,
    applicationDeactivated,
  };
  Kind kind = Kind::keyDown;
  std::optional<std::int64_t> window;  // the window-system number of the event's window
  std::uint32_t nativeKeyCode = 0;     // the X key code (evdev code + 8)
  bool isAutoRepeat = false;
  bool focusTakesText = false;  // the window's focus object accepts text input
  int type = 0;                 // the toolkit's event type code
  std::uint64_t number = 0;     // running count of converted events
  double locationX = 0, locationY = 0;  // in the window, origin bottom-left, y up

  static DesktopInputEvent key(Kind kind, std::uint32_t code, std::optional<std::int64_t> window,
                               bool autoRepeat = false) {
    DesktopInputEvent e;
    e.kind = kind;
    e.nativeKeyCode = code;
    e.window = window;
    e.isAutoRepeat = autoRepeat;
    return e;
  }
  static DesktopInputEvent state(Kind kind, std::optional<std::int64_t> window = std::nullopt) {
    DesktopInputEvent e;
    e.kind = kind;
    e.window = window;
    return e;
  }
};

}  // namespace velmora
