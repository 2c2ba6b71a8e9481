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
    // mouse, trackpad and wheel
    leftMouseDown,
    leftMouseUp,
    rightMouseDown,
    rightMouseUp,
    mouseMoved,
    leftMouseDragged,
    rightMouseDragged,
    scrollWheel,
    otherMouseDown,
    otherMouseUp,
    otherMouseDragged,
  };
  // Scroll phase bits, as trackpads report them.
  enum Phase : std::uint32_t {
    phaseBegan = 1u << 0,
    phaseStationary = 1u << 1,
    phaseChanged = 1u << 2,
    phaseEnded = 1u << 3,
    phaseCancelled = 1u << 4,
    phaseMayBegin = 1u << 5,
  };
  Kind kind = Kind::keyDown;
  std::optional<std::int64_t> window;  // the window-system number of the event's window
  std::uint32_t nativeKeyCode = 0;     // the X key code (evdev code + 8)
  bool isAutoRepeat = false;
  bool focusTakesText = false;  // the window's focus object accepts text input
  int type = 0;                 // the toolkit's event type code
  std::uint64_t number = 0;     // running count of converted events
  double locationX = 0, locationY = 0;  // in the window, origin bottom-left, y up
  double timestamp = 0;                 // event time in seconds
  // Movement since the previous mouse event in the same window, in points,
  // y pointing down.
  double deltaX = 0, deltaY = 0;
  // Scroll amounts: lines for a wheel, points for a touchpad (precise).
  double scrollingDeltaX = 0, scrollingDeltaY = 0;
  bool hasPreciseScrollingDeltas = false;
  std::uint32_t phase = 0, momentumPhase = 0;  // Phase bits, 0 for none
  bool windowInInteractiveResize = false;             // the event's window is being resized

  bool isMouse() const { return kind >= Kind::leftMouseDown; }

  static DesktopInputEvent key(Kind kind, std::uint32_t code, std::optional<std::int64_t> window,
                               bool autoRepeat = false) {
    DesktopInputEvent e;
    e.kind = kind;
    e.nativeKeyCode = code;
    e.window = window;
    e.isAutoRepeat = autoRepeat;
    return e;
  }
  static DesktopInputEvent mouse(Kind kind, std::optional<std::int64_t> window, double x, double y,
                                 double timestamp = 0) {
    DesktopInputEvent e;
    e.kind = kind;
    e.window = window;
    e.locationX = x;
    e.locationY = y;
    e.timestamp = timestamp;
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
