/*
 * Forwards each replay operation to the HID command port while the weak reference still holds it,
 * and otherwise answers with one fixed failure. Only the pointer operation reshapes its arguments,
 * turning the point into a QPointF and narrowing the button mask.
 */
#include "Automation/EasyAutomationHIDReplayTarget.h"

#include <algorithm>
#include <climits>

namespace velmora {

namespace {

// Gives callers an ordinary result to handle once the controller is gone, instead of a call
// through a null reference.
EasyAgentCommandResult gone() { return {false, "Bluetooth HID input is not ready", {}}; }

}  // namespace

EasyAgentCommandResult EasyAutomationHIDReplayTarget::automationReplayPointer(const std::string& phase,
                                                                              EasyAutomationReplayPoint p,
                                                                              std::optional<std::int64_t> buttons,
                                                                              const std::string& requestID) {
  if (!controller_) return gone();
  // The controller clamps the mask to 0...255; a recorded value beyond an
  // int keeps its side of that range.
  std::optional<int> mask;
  // Clamping comes before the cast because narrowing alone could wrap: 4294967296 would become 0,
  // while clamped it is INT_MAX. A missing mask stays missing.
  if (buttons) mask = static_cast<int>(std::clamp<std::int64_t>(*buttons, INT_MIN, INT_MAX));
  return controller_->automationReplayPointer(phase, QPointF(p.x, p.y), mask, requestID);
}

EasyAgentCommandResult EasyAutomationHIDReplayTarget::automationReplayMouseWheel(std::int8_t wheel,
                                                                                 const std::string& requestID) {
  // The reference is tested on each call, since the controller may go away between two replayed
  // events.
  return controller_ ? controller_->automationReplayMouseWheel(wheel, requestID) : gone();
}

EasyAgentCommandResult EasyAutomationHIDReplayTarget::automationReplayKeyboardReport(
    std::uint8_t modifiers, const std::vector<std::uint8_t>& keys, const std::string& requestID) {
  return controller_ ? controller_->automationReplayKeyboardReport(modifiers, keys, requestID) : gone();
}

EasyAgentCommandResult EasyAutomationHIDReplayTarget::automationReplayConsumerControlValue(
    std::uint16_t value, const std::string& requestID) {
  return controller_ ? controller_->automationReplayConsumerControlValue(value, requestID) : gone();
}

}  // namespace velmora
