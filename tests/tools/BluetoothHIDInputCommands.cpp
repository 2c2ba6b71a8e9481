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
      write({{"event", "unlock"}, {"result", result.logName()}});
    }
    return true;
  }
  return false;
}

namespace {

// The window and the filter that feeds its events to the link live together.
class InputWindow final : public QWidget {
 public:
  explicit InputWindow(BluetoothHIDPanelController& link)
      : filter_([&link](const DesktopInputEvent& event) { return link.handleDesktopInputEvent(event); }, this) {
    setWindowTitle("bluetooth-hid-tool");
    setFixedSize(390, 844);
  }
  QtInputEventFilter& filter() { return filter_; }

 private:
  QtInputEventFilter filter_;
};

}  // namespace

std::shared_ptr<QWidget> showInputWindow(BluetoothHIDPanelController& link,
                                         const std::function<void(const json&)>& write) {
  auto window = std::make_shared<InputWindow>(link);
  window->show();
  window->activateWindow();
  QApplication::processEvents();
  const std::int64_t number = QtInputEventFilter::windowNumber(window->windowHandle());
  link.input().surface.bindInputWindow(number, window->isActiveWindow());
  // The phone's picture fills the window.
  link.bindInputSurface(number, QRectF(0, 0, window->width(), window->height()), QSizeF(390, 844), 0);
  link.bindPointerSurface(QSizeF(390, 844), "bluetooth-hid-tool window");
  link.setMirrorInputForwardingEnabled(true, "bluetooth-hid-tool window");
  window->filter().reportCurrentState();
  write({{"event", "window"}, {"id", QtInputEventFilter::windowNumber(window->windowHandle())}});
  return window;
}

}  // namespace velmora::tools
