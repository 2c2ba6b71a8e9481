/*
 * Lets a replay send pointer, wheel, keyboard and consumer control input through an abstract
 * interface, without depending on the class that implements it. Each operation takes a request ID
 * and returns its own command result.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Automation/EasyAutomationReplayInput.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

// The HID controller's four replay operations, as a replay sends through
// them. `isAvailable` is false once the controller is gone.
class EasyAutomationReplayTarget {
 public:
  virtual ~EasyAutomationReplayTarget() = default;
  virtual bool isAvailable() const = 0;
  // An absent button state stays distinct from 0, as in EasyAutomationReplayInput::buttons.
  virtual EasyAgentCommandResult automationReplayPointer(const std::string& phase, EasyAutomationReplayPoint phonePoint,
                                                         std::optional<std::int64_t> buttons,
                                                         const std::string& requestID) = 0;
  // The parameter type has the same range, -128...127, to which replayWheelDelta holds its result.
  virtual EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers,
                                                                const std::vector<std::uint8_t>& keys,
                                                                const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                                      const std::string& requestID) = 0;
};

}  // namespace velmora
