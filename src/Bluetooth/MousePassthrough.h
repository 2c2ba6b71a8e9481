#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDInputResets.h"
#include "Bluetooth/MousePassthroughState.h"
#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

class MouseEventDispatcher;

// Mouse passthrough: the application's mouse, wheel and touchpad events over
// the bound Easy window become pointer input on the phone, through the mouse
// dispatcher. Owns whether passthrough is on, the installed monitor, whether
// live movement is wanted, the forwarding rules for each event and the
// performance window of its log.
class MousePassthrough final : public MousePassthroughState {
 public:
  using MouseForwardingContext = velmora::MouseForwardingContext;

  // The dispatcher it hands the events it lets through, and the resets it
  // asks for when it stops.
  struct Parts {
    MouseEventDispatcher& dispatch;
    HIDInputResets& resets;
  };
  // What it asks of the link and of the panel.
  struct Hooks {
    std::function<int()> writeCompletionCount;
    std::function<void()> resetWriteCounters;
    std::function<void(const std::function<void(BluetoothHIDPanelModel&)>&)> updatePanel;
  };

  MousePassthrough(const HIDInputContext& input, const Parts& parts, Hooks hooks);

  // The mouse event kinds the monitor watches (every mouse kind).
  static bool isMonitoredMouseEvent(const DesktopInputEvent& event);
  void startMousePassthrough();
  void stopMousePassthrough();
  void mouseToggleTapped();
  void handleMouseMonitorEvent(const DesktopInputEvent& event);
  std::optional<MouseForwardingContext> mouseForwardingContext(const DesktopInputEvent& event);
  void maybeLogMousePerformance(bool force, const std::string& reason) override;

  bool enabled() const override { return mousePassthrough_; }
  bool liveMouseEnabled() const override { return easyLiveMouseEnabled_; }
  void setLiveMouseEnabled(bool enabled) { easyLiveMouseEnabled_ = enabled; }
  bool isMonitorInstalled() const { return mouseLocalMonitor_; }

 private:
  bool mouseEventReachesInputWindow(const DesktopInputEvent& event);
  void noteMouseForwardTargetKey(const DesktopInputEvent& event, bool key);
  const HIDInputContext in_;
  MouseEventDispatcher& dispatch_;
  HIDInputResets& resets_;
  Hooks hooks_;
  bool easyLiveMouseEnabled_ = true;
  bool mousePassthrough_ = false;
  bool mouseLocalMonitor_ = false;  // the monitor is installed
  double mouseStatsWindowStartedAt_;
  int mouseEventsAtWindowStart_ = 0, mouseReportsAtWindowStart_ = 0, mouseWriteCompletionsAtWindowStart_ = 0;
};

}  // namespace velmora
