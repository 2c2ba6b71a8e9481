#pragma once

class QWindow;

namespace velmora {

// The window manager's state of a mapped window, asked of it directly
// (X11: _NET_WM_STATE). A manager may drop a state when the window is
// mapped again, so a window that needs one asks again after each map.
struct WindowManagerState {
  // Asks the window manager to keep the window above others, or not; false
  // off X11 or for a window without a native window.
  static bool requestAbove(const QWindow* window, bool above);
  // Gives the keyboard to a mapped window the window manager does not
  // manage (override-redirect), as of now: a focus request stamped with an
  // older event's time is ignored by the server once the manager has moved
  // the focus since. False off X11 or for a window without a native window.
  static bool takeKeyboardFocus(const QWindow* window);
};

}  // namespace velmora
