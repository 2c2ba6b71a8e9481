/*
 * Gives the tool two ways to drive the link's input side: commands that switch forwarding or run
 * the unlock, and a real window bound to the link as its input surface. Both change the same
 * forwarding switch, so a gate command can later close what opening the window opened.
 */
#include "BluetoothHIDInputCommands.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Platform/Desktop/QtInputEventFilter.h"

namespace velmora::tools {

using json = nlohmann::json;

bool handleInputCommand(BluetoothHIDPanelController& link, const std::string& name, const json& command,
                        const std::function<void(const json&)>& write) {
  if (name == "gate") {
    // A wrong argument still counts as handled: the error is written and true returned, because
    // the name was recognised.
    if (!command.contains("enabled") || !command["enabled"].is_boolean()) {
      write({{"event", "error"}, {"message", "gate needs enabled"}});
    } else {
      link.setMirrorInputForwardingEnabled(command["enabled"].get<bool>(), "bluetooth-hid-tool gate command");
    }
    return true;
  }
  if (name == "unlock") {
    if (!command.contains("passcode") || !command["passcode"].is_string()) {
      write({{"event", "error"}, {"message", "unlock needs a passcode"}});
    } else {
      auto result = link.performEasyAutoUnlock(command["passcode"].get<std::string>(), "bluetooth-hid-tool");
      // Only the outcome's log name is written; the passcode is not echoed.
      write({{"event", "unlock"}, {"result", result.logName()}});
    }
    return true;
  }
  return false;
}

// The link watches the application's events itself, as in velmora.
std::shared_ptr<QWidget> showInputWindow(BluetoothHIDPanelController& link,
                                         const std::function<void(const json&)>& write) {
  auto window = std::make_shared<QWidget>();
  window->setWindowTitle("bluetooth-hid-tool");
  window->setFixedSize(390, 844);
  window->show();
  window->activateWindow();
  QApplication::processEvents();
  // Needs the native window, which exists only after show(); windowHandle() is null before that.
  const std::int64_t number = QtInputEventFilter::windowNumber(window->windowHandle());
  // The phone's picture fills the window.
  link.bindInputSurface(number, QRectF(0, 0, window->width(), window->height()), QSizeF(390, 844), 0);
  link.bindPointerSurface(QSizeF(390, 844), "bluetooth-hid-tool window");
  // Opened last, once both surfaces are bound.
  link.setMirrorInputForwardingEnabled(true, "bluetooth-hid-tool window");
  write({{"event", "window"}, {"id", QtInputEventFilter::windowNumber(window->windowHandle())}});
  return window;
}

}  // namespace velmora::tools
