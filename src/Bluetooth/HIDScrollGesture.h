#pragma once

#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

// A gesture made of scroll events (the trackpad's swipe-to-drag). The pointer
// operations offer it each scroll before it becomes a wheel step; the gesture
// drives the pointer operations itself, so they know it only as this.
class HIDScrollGesture {
 public:
  // true when the gesture took the event
  virtual bool handleScroll(const DesktopInputEvent& event) = 0;
  // Logs the gesture's setting as a passthrough session starts.
  virtual void logGestureMode() const = 0;

 protected:
  ~HIDScrollGesture() = default;
};

}  // namespace velmora
