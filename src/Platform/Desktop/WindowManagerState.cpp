/*
 * Talks to the X server over Qt's own xcb connection to change how one window is stacked or
 * focused. Both requests first go through connectionFor(), which yields null off X11 and turns the
 * call into a plain false. Requests are sent unchecked, so true means sent, not that the manager
 * or server complied.
 */
#include "Platform/Desktop/WindowManagerState.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>

namespace velmora {

namespace {

// The handle() test comes first because QWindow::winId(), which the callers use next, would
// otherwise create a native window as a side effect.
xcb_connection_t* connectionFor(const QWindow* window) {
  if (!window || !window->handle() || QGuiApplication::platformName() != "xcb") return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// Waits for the server's reply. The 0 lets the server create an unknown name, so XCB_ATOM_NONE
// here means the request failed.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t value = reply->atom;
  std::free(reply);
  return value;
}

xcb_window_t rootOf(xcb_connection_t* connection) {
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  return screens.rem ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

}  // namespace

bool WindowManagerState::requestAbove(const QWindow* window, bool above) {
  xcb_connection_t* connection = connectionFor(window);
  if (!connection) return false;
  const xcb_window_t root = rootOf(connection);
  const xcb_atom_t state = atom(connection, "_NET_WM_STATE"), aboveAtom = atom(connection, "_NET_WM_STATE_ABOVE");
  if (root == XCB_WINDOW_NONE || state == XCB_ATOM_NONE || aboveAtom == XCB_ATOM_NONE) return false;
  // EWMH: a client message to the root; 1 adds the state, 0 removes it; source 1 is an application.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window->winId());
  message.type = state;
  message.data.data32[0] = above ? 1 : 0;
  message.data.data32[1] = aboveAtom;
  // Second property slot: 0 means only one state changes.
  message.data.data32[2] = 0;
  message.data.data32[3] = 1;
  // The substructure masks on the root route the event to the window manager, which selects them
  // there.
  xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // xcb buffers requests; without the flush this one could wait until something else is sent.
  xcb_flush(connection);
  return true;
}

bool WindowManagerState::takeKeyboardFocus(const QWindow* window) {
  xcb_connection_t* connection = connectionFor(window);
  if (!connection) return false;
  xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window->winId()), XCB_CURRENT_TIME);
  xcb_flush(connection);
  return true;
}

}  // namespace velmora
