#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora {
class BluetoothHIDPanelController;
}

namespace velmora::tools {

// The HID link's commands: "prepare", "reset", "autoConnect" (with "source"),
// "connect" (with "address") and "forget". False for any other name.
bool handleLinkCommand(BluetoothHIDPanelController& link, const std::string& name, const nlohmann::json& command,
                       const std::function<void(const nlohmann::json&)>& write);
// Writes {"event":"status","text":...}, {"event":"overlay","phase":...,"message":...,"detail":...}
// (phase null once dismissed) and {"event":"connected","connected":...} as they change.
void reportLinkEvents(BluetoothHIDPanelController& link, std::function<void(const nlohmann::json&)> write);

}  // namespace velmora::tools
