/*
 * Asks the X server where a window is and how large it is, and converts between its device pixels
 * and Qt's device-independent ones. clientOrigin() supplies the position that frame() builds on,
 * with fromDevicePixels() doing the scaling. reassertClientSize() goes the other way, scaling the
 * wanted size up before comparing it with the server's.
 */
#include "Platform/Desktop/WindowSystemGeometry.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cstdlib>

namespace velmora {

std::optional<QPoint> WindowSystemGeometry::clientOrigin(const QWindow* window) {
  if (!window || !window->handle() || QGuiApplication::platformName() != "xcb") return std::nullopt;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return std::nullopt;
  const auto id = static_cast<xcb_window_t>(window->winId());
  // Translates the window's own (0, 0) to the root, since a window manager usually reparents the
  // window and its stored position is then relative to the frame. This waits for a reply.
  xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, id, screens.data->root, 0, 0), nullptr);
  if (!reply) return std::nullopt;
  const QPoint device(reply->dst_x, reply->dst_y);
  std::free(reply);
  const QScreen* screen = window->screen();
  if (!screen) return device;
  return fromDevicePixels(device, screen->geometry().topLeft(), window->devicePixelRatio());
}

// With origin (1920, 0) and ratio 2, point (2120, 100) lies (200, 100) beyond the origin, which
// becomes (100, 50), giving (2020, 50).
QPoint WindowSystemGeometry::fromDevicePixels(QPoint point, QPoint screenOrigin, double ratio) {
  // Written as a negation so that NaN is caught along with zero and negative ratios.
  if (!(ratio > 0)) return point;
  const QPointF beyond = QPointF(point - screenOrigin) / ratio;
  return screenOrigin + QPoint(qRound(beyond.x()), qRound(beyond.y()));
}

bool WindowSystemGeometry::reassertClientSize(const QWindow* window, QSize wantedSize) {
  if (!window || !window->handle() || QGuiApplication::platformName() != "xcb") return false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  const auto id = static_cast<xcb_window_t>(window->winId());
  xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr);
  if (!reply) return false;
  const QSize server(reply->width, reply->height);
  std::free(reply);
  // The toolkit's size is in device-independent pixels; X has device pixels.
  const QSize wanted = (QSizeF(wantedSize) * window->devicePixelRatio()).toSize();
  // A wanted 800x600 at ratio 1.5 is compared as 1200x900. Empty sizes are dropped because X
  // rejects a zero width or height.
  if (server == wanted || wanted.isEmpty()) return false;
  const uint32_t values[] = {uint32_t(wanted.width()), uint32_t(wanted.height())};
  xcb_configure_window(connection, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  xcb_flush(connection);
  return true;
}

QRect WindowSystemGeometry::frame(const QWindow* window) {
  if (!window) return {};
  const QPoint origin = clientOrigin(window).value_or(window->mapToGlobal(QPoint(0, 0)));
  const QMargins m = window->frameMargins();
  const QSize size = window->size();
  // Client origin (100, 130), size 800x600 and margins of 30 on top and 2 elsewhere give a frame
  // at (98, 100) of 804x632.
  return {origin.x() - m.left(), origin.y() - m.top(), size.width() + m.left() + m.right(),
          size.height() + m.top() + m.bottom()};
}

}  // namespace velmora
