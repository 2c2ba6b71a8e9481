#pragma once

#include <QPointer>

#include "Automation/EasyAutomationReplayTarget.h"
#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora {

// The HID controller's replay operations, held weakly: a replay never keeps
// the controller alive.
class EasyAutomationHIDReplayTarget final : public EasyAutomationReplayTarget {
 public:
  explicit EasyAutomationHIDReplayTarget(BluetoothHIDPanelController* controller) : controller_(controller) {}

  bool isAvailable() const override { return !controller_.isNull(); }
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, EasyAutomationReplayPoint phonePoint,
                                                 std::optional<std::int64_t> buttons,
                                                 const std::string& requestID) override;
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) override;
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) override;
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                              const std::string& requestID) override;

 private:
  QPointer<BluetoothHIDPanelController> controller_;
};

}  // namespace velmora
