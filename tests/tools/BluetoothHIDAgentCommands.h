#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora {
class BluetoothHIDPanelController;
}

namespace velmora::tools {

// The agent's and the automation replay's operations, named as the
// controller names them:
//   {"command":"agent","op":"agentClick","x":X,"y":Y,"holdMilliseconds":H,"requestID":ID}
//   {"command":"replay","op":"automationReplayKeyboardReport","modifiers":M,"keys":[K,...]}
// Arguments: "x"/"y" (points; also the strings "inf", "-inf", "nan"),
// "holdMilliseconds", "deltaY", "text", "hidUsage", "modifiers", "phase",
// "buttons" (may be absent), "wheel", "keys", "value"; "requestID" defaults to
// "bluetooth-hid-tool". Writes {"event":"result","op":OP,"accepted":B,
// "message":M,"details":{...}}, or an "error" event for a missing or out-of-range
// argument. False for any other command name.
bool handleAgentCommand(BluetoothHIDPanelController& link, const std::string& name, const nlohmann::json& command,
                        const std::function<void(const nlohmann::json&)>& write);

}  // namespace velmora::tools
