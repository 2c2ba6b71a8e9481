#pragma once

#include <QPoint>
#include <QRect>
#include <optional>

class QWindow;

namespace velmora {

// Where the window system has a window's client area, asked of it directly
// (X11: the server's own coordinates); the toolkit's cached position of a
// window that was reframed can lag behind where the window manager put it.
struct WindowSystemGeometry {
  // The client area's top-left in the toolkit's screen coordinates (device-
  // independent pixels, as every other place is); none off X11 or for a
  // window without a native window.
  static std::optional<QPoint> clientOrigin(const QWindow* window);
  // When the window system's size of the client area is not `wanted`, in
  // device-independent pixels (the window manager can map a window again at
  // a size from before a change Qt already counts as made), asks it again
  // for that size. True when it asked.
  static bool reassertClientSize(const QWindow* window, QSize wanted);
  // A point of the X server's (device pixels) in device-independent pixels:
  // a screen keeps its origin and scales what lies beyond it.
  static QPoint fromDevicePixels(QPoint point, QPoint screenOrigin, double ratio);
  // The whole frame, title bar included, placed at the client origin the
  // window system reports; the toolkit's own origin where it has none.
  static QRect frame(const QWindow* window);
};

}  // namespace velmora
