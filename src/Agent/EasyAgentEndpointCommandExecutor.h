#pragma once

#include <QPointF>
#include <functional>
#include <string>
#include <vector>

#include "Agent/EasyAgentEndpointCommand.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

class HIDCommandPort;
class DispatchQueue;

// Runs one parsed agent command through the HID controller's agent
// operations. Everything runs on `mainQueue`, the controller's thread; a
// drag paces its steps with timers on that queue instead of blocking it, so
// other requests are served between them. The completion is called once,
// on `mainQueue`.
struct EasyAgentEndpointCommandExecutor {
  using Completion = std::function<void(EasyAgentCommandResult)>;

  static constexpr int maximumDragMilliseconds = 10000;

  static void run(const EasyAgentEndpointCommand& command, HIDCommandPort& bluetoothHIDPanel, DispatchQueue& mainQueue,
                  Completion completion);
  static void runDrag(std::vector<QPointF> points, int durationMilliseconds, const std::string& requestID,
                      HIDCommandPort& bluetoothHIDPanel, DispatchQueue& mainQueue, Completion completion);
};

}  // namespace velmora
