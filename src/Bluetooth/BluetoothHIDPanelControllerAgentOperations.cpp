// Agent and automation-replay commands of BluetoothHIDPanelController.
#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora {

namespace {
// Builds the one refusal that the agent and replay commands below return: a false first field, a
// fixed message and an empty third field. Their parameters are left unnamed because nothing reads
// them, so a command gives the same answer for a valid and an invalid point, key or text, and no
// report is written.
EasyAgentCommandResult notReady() { return {false, "Bluetooth HID input is not ready", {}}; }
}  // namespace

// Answers false for every pair of arguments, in step with the agent commands below, which refuse
// as well. A caller that asks first and one that calls directly therefore reach the same outcome.
bool BluetoothHIDPanelController::agentCanStartHIDCommand(const std::string&, const std::string&) { return false; }
// The replay counterpart of the check above; the bool makes no difference to the answer.
bool BluetoothHIDPanelController::automationReplayCanForward(const std::string&, const std::string&, bool) { return false; }
EasyAgentCommandResult BluetoothHIDPanelController::agentMovePointer(QPointF, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentPointerDown(QPointF, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentPointerUp(QPointF, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentClick(QPointF, int, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentScroll(double, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentTypeText(const std::string&, const std::string&) { return notReady(); }
EasyAgentCommandResult BluetoothHIDPanelController::agentPressKey(std::uint8_t, std::uint8_t, int, const std::string&) {
  return notReady();
}
EasyAgentCommandResult BluetoothHIDPanelController::agentDragStep(QPointF, const std::string&) { return notReady(); }
// Returns the shared refusal whether or not the optional int is set, and leaves pointer and button
// state as it was.
EasyAgentCommandResult BluetoothHIDPanelController::automationReplayPointer(const std::string&, QPointF, std::optional<int>,
                                                                            const std::string&) {
  return notReady();
}
EasyAgentCommandResult BluetoothHIDPanelController::automationReplayMouseWheel(std::int8_t, const std::string&) {
  return notReady();
}
EasyAgentCommandResult BluetoothHIDPanelController::automationReplayKeyboardReport(std::uint8_t,
                                                                                   const std::vector<std::uint8_t>&,
                                                                                   const std::string&) {
  return notReady();
}
EasyAgentCommandResult BluetoothHIDPanelController::automationReplayConsumerControlValue(std::uint16_t,
                                                                                        const std::string&) {
  return notReady();
}

}  // namespace velmora
