#pragma once

#include <QPointF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDInputResets.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

class HIDKeyboardInput;
class HIDPointerOperations;

// The agent's and the automation replay's HID commands: a readiness gate,
// the argument checks, then the pointer and keyboard operations or a report
// of their own. Owns the text being typed.
class HIDAgentOperations {
 public:
  // The parts the commands drive.
  struct Parts {
    HIDPointerOperations& pointer;
    HIDKeyboardInput& keyboard;
    HIDInputResets& resets;
  };
  // What they ask of the link.
  struct Hooks {
    std::function<bool()> connected;  // the link's published state
  };

  HIDAgentOperations(const HIDInputContext& input, const Parts& parts, Hooks hooks)
      : in_(input),
        pointer_(parts.pointer),
        keyboard_(parts.keyboard),
        resets_(parts.resets),
        hooks_(std::move(hooks)) {}

  EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID);
  EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID);
  EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID);
  EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID);
  EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                       const std::string& requestID);
  EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID);
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint,
                                                 std::optional<int> buttons, const std::string& requestID);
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
  std::optional<EasyAgentCommandResult> replayPointerDrag(const std::string& phase, QPointF at, QPointF feedbackPoint,
                                                          const std::string& requestID);
  std::optional<EasyAgentCommandResult> agentPointCommandRefusal(const std::string& name, const std::string& source,
                                                                 QPointF at, const std::string& requestID);
  void continueAgentTyping(const std::shared_ptr<AgentTyping>& typing);

  const HIDInputContext in_;
  HIDPointerOperations& pointer_;
  HIDKeyboardInput& keyboard_;
  HIDInputResets& resets_;
  Hooks hooks_;
  std::shared_ptr<AgentTyping> agentTyping_;
};

}  // namespace velmora
