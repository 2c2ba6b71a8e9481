/*
 * Maps command names to calls on the HID link and, separately, turns the link's change signals
 * into JSON events. The commands return no outcome of their own; what they lead to shows up
 * through the signals, so reportLinkEvents should be called before the first command if its
 * effects are to be seen.
 */
#include "BluetoothHIDLinkCommands.h"

#include <memory>

#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora::tools {

using json = nlohmann::json;

namespace {

// Folds a missing key, a value that is no string and an empty string into "", so callers need a
// single check.
std::string text(const json& command, const char* key) {
  return command.contains(key) && command[key].is_string() ? command[key].get<std::string>() : "";
}

}  // namespace

bool handleLinkCommand(BluetoothHIDPanelController& link, const std::string& name, const json& command,
                       const std::function<void(const json&)>& write) {
  if (name == "prepare") {
    link.prepareTapped();
  } else if (name == "reset") {
    link.resetPrepareTapped();
  } else if (name == "autoConnect") {
    auto source = text(command, "source");
    if (source.empty()) write({{"event", "error"}, {"message", "autoConnect needs a source"}});
    else link.requestBluetoothAutoConnectIfEnabled(source);
  } else if (name == "connect") {
    auto address = text(command, "address");
    // The address fills both of the first two arguments, as the command carries nothing else to
    // tell the device by.
    if (address.empty()) write({{"event", "error"}, {"message", "connect needs an address"}});
    else link.connection().savedDevice.connectWhenPairingIsReady(address, address, "bluetooth-hid-tool");
  } else if (name == "forget") {
    link.forgetSavedDeviceTapped();
  } else {
    return false;
  }
  return true;
}

void reportLinkEvents(BluetoothHIDPanelController& link, std::function<void(const json&)> write) {
  // Shared because the handler outlives this function. It starts with the present text, so only
  // later changes are written, not the status at the time of the call.
  auto lastStatus = std::make_shared<std::string>(link.panel().statusText);
  // The link is also the context object, so the connection ends with it and the captured reference
  // cannot outlast it.
  QObject::connect(&link, &BluetoothHIDPanelController::panelChanged, &link, [&link, write, lastStatus] {
    // The signal covers the whole panel; a change that leaves the status text alone is dropped
    // here.
    if (link.panel().statusText == *lastStatus) return;
    *lastStatus = link.panel().statusText;
    write({{"event", "status"}, {"text", *lastStatus}});
  });
  QObject::connect(&link, &BluetoothHIDPanelController::overlayChanged, &link, [&link, write] {
    const auto& overlay = link.bluetoothAutoConnectOverlay();
    if (!overlay) return write({{"event", "overlay"}, {"phase", nullptr}});
    write({{"event", "overlay"},
           {"phase", toString(overlay->phase)},
           {"message", overlay->message},
           {"detail", overlay->detail}});
  });
  QObject::connect(&link, &BluetoothHIDPanelController::connectedChanged, &link, [write](bool connected) {
    write({{"event", "connected"}, {"connected", connected}});
  });
}

}  // namespace velmora::tools
