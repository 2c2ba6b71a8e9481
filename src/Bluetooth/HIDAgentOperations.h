#pragma once

#include <QPointF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/HIDReportSink.h"
#include "Platform/DispatchQueue.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

class BluetoothHIDPanelController;

// The agent's and the automation replay's HID commands: a readiness gate,
// the argument checks, then the controller's pointer and keyboard operations
// or a report of their own. Owns the text being typed. Reaches the
// controller through its public operations only.
class HIDAgentOperations {
 public:
  // Runs work after a delay on the main queue while the controller lives.
  using Schedule = std::function<WorkItemHandle(double seconds, std::function<void()> work)>;

  HIDAgentOperations(BluetoothHIDPanelController& controller, HIDReportSink& reports, Schedule schedule)
      : c_(controller), reports_(reports), schedule_(std::move(schedule)) {}

  EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID);
  EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID);
  EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID);
  EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                       const std::string& requestID);
  EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID);
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint, std::optional<int> buttons,
                                                 const std::string& requestID);
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID);
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID);
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value, const std::string& requestID);
  // A new text or the input gate closing cancels what is left of the typing.
  void cancelAgentTyping(const std::string& reason);

 private:
  // The text being typed, one timer at a time.
  struct AgentTyping;

  bool hidCommandCanStart(const std::string& head, const std::string& requestID, bool requiresPointerSurface);
  bool agentCanStartHIDCommand(const std::string& source, const std::string& requestID);
  bool automationReplayCanForward(const std::string& source, const std::string& requestID, bool requiresPointerSurface);
  std::optional<EasyAgentCommandResult> agentPointCommandRefusal(const std::string& name, const std::string& source,
                                                                 QPointF at, const std::string& requestID);
  void continueAgentTyping(const std::shared_ptr<AgentTyping>& typing);

  BluetoothHIDPanelController& c_;
  HIDReportSink& reports_;
  Schedule schedule_;
  std::shared_ptr<AgentTyping> agentTyping_;
};

}  // namespace velmora
