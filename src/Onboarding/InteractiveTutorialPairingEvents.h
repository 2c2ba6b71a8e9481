#pragma once

#include <string>

namespace velmora {

struct InteractiveTutorialEvent;

// What the Bluetooth pairing tells the tutorial, and the one thing it asks
// of it; the coordinator is the one implementation.
class InteractiveTutorialPairingEvents {
 public:
  virtual void recordEvent(const InteractiveTutorialEvent& event, const std::string& source) = 0;
  virtual bool isWaitingForFirstPairingRestartAlert() const = 0;

 protected:
  ~InteractiveTutorialPairingEvents() = default;
};

}  // namespace velmora
