#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class QWidget;

namespace velmora {
class BluetoothHIDPanelController;
}

namespace velmora::tools {

// The input side's commands: {"command":"gate","enabled":B} opens or closes
// the input gate, {"command":"unlock","passcode":P} runs the automatic unlock
// and writes {"event":"unlock","result":LOG-NAME}. False for any other name.
bool handleInputCommand(BluetoothHIDPanelController& link, const std::string& name, const nlohmann::json& command,
                        const std::function<void(const nlohmann::json&)>& write);

// "--window": a real window titled "bluetooth-hid-tool", 390 × 844, bound as
// the input window and, whole, as the phone's 390 × 844 picture, with the
// gate open; its key, mouse and wheel events reach the link through the
// application's event filter. Writes {"event":"window","id":N}
// with the window's X id once it is shown. Needs a QApplication.
std::shared_ptr<QWidget> showInputWindow(BluetoothHIDPanelController& link,
                                         const std::function<void(const nlohmann::json&)>& write);

}  // namespace velmora::tools
