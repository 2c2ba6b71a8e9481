#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/DesktopInputEvent.h"

namespace velmora {

class BluetoothHIDPanelController;

// Mouse passthrough: the application's mouse, wheel and touchpad events over
// the bound Easy window become pointer input on the phone, through the mouse
// dispatcher. Owns whether passthrough is on, the installed monitor, the
// forwarding rules for each event and the performance window of its log.
class MousePassthrough {
 public:
  struct MouseForwardingContext {
    bool liveFocus = false;  // live movement may apply to this event
    std::string liveReason;  // "disabled", "app-inactive", "focused-key-window", "focused-non-key-window"
  };

  explicit MousePassthrough(BluetoothHIDPanelController& controller);

  // The mouse event kinds the monitor watches (every mouse kind).
  static bool isMonitoredMouseEvent(const DesktopInputEvent& event);
  void startMousePassthrough();
  void stopMousePassthrough();
  void mouseToggleTapped();
  void handleMouseMonitorEvent(const DesktopInputEvent& event);
  std::optional<MouseForwardingContext> mouseForwardingContext(const DesktopInputEvent& event);
  void maybeLogMousePerformance(bool force, const std::string& reason);
  static std::string trackpadEventPhaseDescription(std::uint32_t phase);

  bool enabled() const { return mousePassthrough_; }
  bool isMonitorInstalled() const { return mouseLocalMonitor_; }

 private:
  BluetoothHIDPanelController& c_;
  bool mousePassthrough_ = false;
  bool mouseLocalMonitor_ = false;  // the monitor is installed
  double mouseStatsWindowStartedAt_;
  int mouseEventsAtWindowStart_ = 0, mouseReportsAtWindowStart_ = 0, mouseWriteCompletionsAtWindowStart_ = 0;
};

}  // namespace velmora
