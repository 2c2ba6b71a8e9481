#pragma once

#include <string>

namespace velmora {

// What ties several input parts together, which a part asks of the side
// that built them: releasing every pointer button, forgetting the local
// pointer state, and the resets on a closing gate or a rotation.
class HIDInputResets {
 public:
  virtual void sendAllPointerButtonsReleased(const std::string& reason) = 0;
  // Forgets every pressed button, drag, armed tap and motion remainder
  // without writing to the phone.
  virtual void clearLocalPointerState() = 0;
  // The gate just closed: work in progress stops before the releases.
  virtual void inputGateClosing() = 0;
  // Forgets the keys and pointer state held, without writing.
  virtual void forgetUserInput() = 0;
  virtual void inputSurfaceRotationChanged(int from, int to) = 0;

 protected:
  ~HIDInputResets() = default;
};

}  // namespace velmora
