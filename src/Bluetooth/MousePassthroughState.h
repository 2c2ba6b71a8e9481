#pragma once

#include <string>

namespace velmora {

// How passthrough lets one mouse event through.
struct MouseForwardingContext {
  bool liveFocus = false;  // live movement may apply to this event
  std::string liveReason;  // "disabled", "app-inactive", "focused-key-window", "focused-non-key-window"
};

// What the parts behind mouse passthrough read of it and tell it, so they
// need not know the part that feeds them.
class MousePassthroughState {
 public:
  virtual bool enabled() const = 0;
  // Live movement: the pointer follows the mouse over the focused window.
  virtual bool liveMouseEnabled() const = 0;
  // Each dispatched event may close the performance window of the log.
  virtual void maybeLogMousePerformance(bool force, const std::string& reason) = 0;

 protected:
  ~MousePassthroughState() = default;
};

}  // namespace velmora
