// The events always reach the desktop as well; passthrough only forwards
// their meaning.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "Bluetooth/MousePassthrough.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"
#include "Platform/DispatchQueue.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using Kind = DesktopInputEvent::Kind;

std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string flag(bool value) { return value ? "true" : "false"; }

bool offMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() != app->thread();
}

// Off the main thread the operation runs again on it, while the controller
// lives; logged in the panel's log.
bool redispatchedToMain(BluetoothHIDPanelController& controller, DispatchQueue& main, const char* name,
                        void (BluetoothHIDPanelController::*again)()) {
  if (!offMainThread()) return false;
  controller.appendLog(std::string("[BTUI] Dispatching UI update to main: ") + name);
  QPointer<BluetoothHIDPanelController> weak(&controller);
  main.async([weak, again] {
    if (weak) (weak.data()->*again)();
  });
  return true;
}

// Drops and non-key forwards are logged for the first five and every
// hundredth.
bool sparse(int count) { return count < 6 || count % 100 == 0; }

}  // namespace

MousePassthrough::MousePassthrough(BluetoothHIDPanelController& controller)
    : c_(controller), mouseStatsWindowStartedAt_(controller.mediaTime()) {}

bool MousePassthrough::isMonitoredMouseEvent(const DesktopInputEvent& event) { return event.isMouse(); }

void MousePassthrough::startMousePassthrough() {
  if (redispatchedToMain(c_, c_.main_, "startMousePassthrough", &BluetoothHIDPanelController::startMousePassthrough)) return;
  if (!c_.link_.hasInterruptChannel()) {
    c_.appendLog("[Mouse] No interrupt channel \u2014 connect first");
    return;
  }
  if (mouseLocalMonitor_) {
    mousePassthrough_ = true;
    c_.appendLog("[Mouse] NSEvent monitor already active; reusing existing monitor");
    c_.refreshInputGateStatusLabels("startMousePassthrough-reuse");
    return;
  }
  const bool absolute = c_.isAbsolutePointerTransport();
  c_.appendLog("[Mouse] Starting relative NSEvent monitor for mouse passthrough");
  c_.appendLog(F("[Mouse] Input mode clutchEnabled=%@", {c_.easyMouseClutchModeEnabled_}));
  c_.appendLog(F("[MouseLive] monitor starting enabled=%@ focusRequirement=active-key-easy-window appActive=%@ targetWindow=%d "
              "targetKey=%@",
              {c_.easyLiveMouseEnabled_, c_.appActive_, c_.inputWindow_.value_or(-1), c_.isInputWindowKey()}));
  c_.appendLog(F("[TrackpadSwipeDrag] mouse monitor starting enabled=%@ mode=%@ phase=%@",
              {c_.trackpad_->enabled(), c_.trackpad_->mode(), c_.trackpadSwipeDragPhaseName(c_.trackpad_->phase())}));
  c_.appendLog(F("[PointerTransport] activeVariant=%@ spikeEnabled=%@ absoluteMouseReport=%@ absoluteReportID=%d",
              {c_.spike_.variant(), c_.spike_.enabled(), absolute, 11}));
  c_.appendLog(c_.easyMouseClutchModeEnabled_
                ? "[Mouse] Movement clutch enabled: hold right mouse button to forward movement; left button clicks only"
                : "[Mouse] Continuous movement enabled: pointer deltas forward immediately; right button stays suppressed "
                  "locally");
  // The application's event filter feeds every desktop event to the
  // controller; installing the monitor lets the mouse kinds through.
  mouseLocalMonitor_ = true;
  mousePassthrough_ = true;
  c_.mouseEventCount_ = c_.mouseReportCount_ = 0;
  c_.link_.resetWriteCounters();
  c_.pendingAbsolute_.reset();
  c_.pendingRelative_.reset();
  c_.pendingAbsoluteFlushScheduled_ = c_.pendingRelativeFlushScheduled_ = false;
  c_.coalescedAbsolutePointerReportCount_ = c_.coalescedRelativePointerReportCount_ = 0;
  mouseStatsWindowStartedAt_ = c_.mediaTime();
  mouseEventsAtWindowStart_ = mouseReportsAtWindowStart_ = mouseWriteCompletionsAtWindowStart_ = 0;
  c_.updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: ON";
    p.mouseToggleTint = Color::systemGreen;
  });
  c_.refreshInputGateStatusLabels("startMousePassthrough");
}

void MousePassthrough::stopMousePassthrough() {
  if (redispatchedToMain(c_, c_.main_, "stopMousePassthrough", &BluetoothHIDPanelController::stopMousePassthrough)) return;
  mouseLocalMonitor_ = false;
  if (c_.link_.hasInterruptChannel() && mousePassthrough_) c_.sendAllPointerButtonsReleased("stopMousePassthrough");
  mousePassthrough_ = false;
  c_.clearLocalPointerState();
  c_.pendingAbsolute_.reset();
  c_.pendingAbsoluteFlushScheduled_ = false;
  c_.updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: OFF";
    p.mouseToggleTint.reset();
  });
  maybeLogMousePerformance(true, "stop");
  const bool channel = c_.link_.hasInterruptChannel();
  c_.updatePanel([channel](auto& p) {
    p.mouseStatusText = channel ? "Mouse passthrough: disabled" : "Mouse passthrough: not connected";
    p.mouseStatusColor = Color::secondaryLabel;
  });
  c_.appendLog(F("[Mouse] Stopped (captured %d events, sent %d reports)", {c_.mouseEventCount_, c_.mouseReportCount_}));
}

void MousePassthrough::mouseToggleTapped() {
  if (mousePassthrough_) stopMousePassthrough();
  else startMousePassthrough();
}

void MousePassthrough::handleMouseMonitorEvent(const DesktopInputEvent& event) {
  if (!mouseLocalMonitor_ || !isMonitoredMouseEvent(event)) return;
  if (!mousePassthrough_ || !c_.link_.hasInterruptChannel() || !c_.canForwardUserHIDInput("Mouse")) return;
  const auto context = mouseForwardingContext(event);
  if (!context) return;
  const bool previous = c_.isHandlingForwardedInputEvent_;
  c_.isHandlingForwardedInputEvent_ = true;
  c_.dispatchMouseEvent(event, *context);
  c_.isHandlingForwardedInputEvent_ = previous;
}

std::optional<MousePassthrough::MouseForwardingContext> MousePassthrough::mouseForwardingContext(
    const DesktopInputEvent& event) {
  const std::string eventWindow = event.window ? std::to_string(*event.window) : "nil";
  const std::int64_t eventWindowNumber = event.window.value_or(-1);
  const std::string eventType = std::to_string(event.type);
  const std::string appActive = flag(c_.appActive_);
  if (!c_.inputWindow_) {
    if (sparse(++c_.inputEventDropCount_)) {
      c_.appendLog(F("[InputSurface] Mouse drop: Easy input window is not bound eventWindow=%d", {eventWindowNumber}));
      c_.recordInputSurfaceDiagnostic("inputEventDrop", "missing-target-window",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"eventWindow", eventWindow},
                                    {"appActive", appActive}},
                                   "warning");
    }
    return std::nullopt;
  }
  const bool key = c_.isInputWindowKey();
  const std::string target = std::to_string(*c_.inputWindow_);
  if (event.window != c_.inputWindow_) {
    if (sparse(++c_.inputEventDropCount_)) {
      c_.appendLog(F("[InputSurface] Mouse drop: eventWindow=%d targetWindow=%@ targetKey=%@", {eventWindowNumber, target, key}));
      c_.recordInputSurfaceDiagnostic("inputEventDrop", "event-window-mismatch",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"eventWindow", eventWindow},
                                    {"targetWindow", target}, {"targetWindowKey", flag(key)}, {"appActive", appActive}},
                                   "warning");
    }
    return std::nullopt;
  }
  if (event.windowInLiveResize) {
    if (sparse(++c_.inputEventDropCount_)) {
      c_.appendLog("[InputSurface] Mouse drop: target window is being resized targetWindow=" + target);
      c_.recordInputSurfaceDiagnostic("inputEventDrop", "target-window-live-resize",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"targetWindow", target}}, "info");
    }
    return std::nullopt;
  }
  if (!key) {
    ++c_.nonKeyMouseForwardCount_;
    if (sparse(c_.nonKeyMouseForwardCount_)) {
      c_.appendLog(F("[InputSurface] Mouse forwarding allowed while target window is not key eventWindow=%d targetWindow=%@ "
                  "appActive=%@ count=%d",
                  {eventWindowNumber, target, c_.appActive_, c_.nonKeyMouseForwardCount_}));
      c_.recordInputSurfaceDiagnostic("inputEventForwarded", "mouse-target-window-not-key",
                                   {{"source", "Mouse"},
                                    {"eventType", eventType},
                                    {"eventWindow", eventWindow},
                                    {"targetWindow", target},
                                    {"targetWindowKey", "false"},
                                    {"appActive", appActive},
                                    {"nonKeyMouseForwardCount", std::to_string(c_.nonKeyMouseForwardCount_)}},
                                   "info");
    }
  } else if (c_.nonKeyMouseForwardCount_ > 0) {
    c_.appendLog(F("[InputSurface] Mouse target window became key after nonKeyMouseForwards=%d", {c_.nonKeyMouseForwardCount_}));
    c_.nonKeyMouseForwardCount_ = 0;
  }
  if (c_.inputEventDropCount_ > 0) {
    c_.appendLog(F("[InputSurface] Mouse forwarding resumed after drops=%d", {c_.inputEventDropCount_}));
    c_.inputEventDropCount_ = 0;
  }
  if (!c_.easyLiveMouseEnabled_) return MouseForwardingContext{false, "disabled"};
  if (!c_.appActive_) return MouseForwardingContext{false, "app-inactive"};
  if (key) return MouseForwardingContext{true, "focused-key-window"};
  return MouseForwardingContext{true, "focused-non-key-window"};
}

void MousePassthrough::maybeLogMousePerformance(bool force, const std::string& reason) {
  const double now = c_.mediaTime();
  const double elapsed = now - mouseStatsWindowStartedAt_;
  if (!force && elapsed < 1.0) return;
  c_.appendLog(F("[MousePerf] reason=%@ windowMs=%d events=%d reports=%d completions=%d inFlight=%d pendingRelative=%@ "
              "liveMouse=%@ clutchEnabled=%@ clutchLatched=%@ dragButtonDown=%@",
              {reason, static_cast<std::int64_t>(elapsed * 1000), c_.mouseEventCount_ - mouseEventsAtWindowStart_,
               c_.mouseReportCount_ - mouseReportsAtWindowStart_,
               c_.link_.mouseWriteCompletionCount() - mouseWriteCompletionsAtWindowStart_, c_.link_.interruptWritesInFlight(),
               c_.pendingRelative_.has_value(), c_.easyLiveMouseEnabled_, c_.easyMouseClutchModeEnabled_, c_.isMouseMovementClutched_,
               c_.pointer_.isSwipeButtonDownOnPhone()}));
  mouseStatsWindowStartedAt_ = now;
  mouseEventsAtWindowStart_ = c_.mouseEventCount_;
  mouseReportsAtWindowStart_ = c_.mouseReportCount_;
  mouseWriteCompletionsAtWindowStart_ = c_.link_.mouseWriteCompletionCount();
}

std::string MousePassthrough::trackpadEventPhaseDescription(std::uint32_t phase) {
  if (phase == 0) return "none";
  static constexpr std::pair<std::uint32_t, const char*> names[] = {
      {DesktopInputEvent::phaseMayBegin, "mayBegin"},     {DesktopInputEvent::phaseBegan, "began"},
      {DesktopInputEvent::phaseStationary, "stationary"}, {DesktopInputEvent::phaseChanged, "changed"},
      {DesktopInputEvent::phaseEnded, "ended"},           {DesktopInputEvent::phaseCancelled, "cancelled"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (phase & bit) out += (out.empty() ? "" : "|") + std::string(name);
  return out.empty() ? F("unknown(%u)", {phase}) : out;
}

}  // namespace velmora
