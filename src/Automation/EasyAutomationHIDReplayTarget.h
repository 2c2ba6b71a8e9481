/*
 * Lets a replay drive the HID command port through the replay target interface. The port sits in a
 * weak reference that isAvailable and each operation test at the time of the call, so the answer
 * can change from one call to the next.
 */
#pragma once

#include "Automation/EasyAutomationReplayTarget.h"
#include "Bluetooth/HIDPorts.h"

namespace velmora {

// The HID commands' replay operations, held weakly: a replay never keeps
// the controller alive.
class EasyAutomationHIDReplayTarget final : public EasyAutomationReplayTarget {
 public:
  explicit EasyAutomationHIDReplayTarget(HIDCommandPort* commands) : controller_(commands) {}

  // True says only that the port still exists; a command sent to it can still fail.
  bool isAvailable() const override { return static_cast<bool>(controller_); }
  // Empty buttons reach the controller as empty, which stays distinct from a mask of 0.
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, EasyAutomationReplayPoint phonePoint,
                                                 std::optional<std::int64_t> buttons,
                                                 const std::string& requestID) override;
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) override;
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) override;
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                              const std::string& requestID) override;

 private:
  // Not owned: the port's lifetime is decided elsewhere, so test this before each use.
  WeakHIDPort<HIDCommandPort> controller_;
};

}  // namespace velmora
