// Mouse passthrough: the application's mouse, wheel and touchpad events over
// the bound Easy window become pointer input on the phone. The events always
// reach the desktop as well; the controller only forwards their meaning.
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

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

// With no application object this reports false, so callers then carry on in the calling thread
// instead of queueing work.
bool offMainThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() != app->thread();
}

// Drops and non-key forwards are logged for the first five and every
// hundredth.
bool sparse(int count) { return count < 6 || count % 100 == 0; }

}  // namespace

bool BluetoothHIDPanelController::isMonitoredMouseEvent(const DesktopInputEvent& event) { return event.isMouse(); }

// Off the main thread this queues itself again and returns; the QPointer makes the queued call do
// nothing if the controller is destroyed first. Without an interrupt channel it logs and leaves
// the state as it was, so the link has to be up before passthrough can be turned on.
void BluetoothHIDPanelController::startMousePassthrough() {
  if (offMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: startMousePassthrough");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak] {
      if (weak) weak->startMousePassthrough();
    });
    return;
  }
  if (!link_.hasInterruptChannel()) {
    appendLog("[Mouse] No interrupt channel \u2014 connect first");
    return;
  }
  // A monitor that is already installed only needs passthrough switched back on. Counters, pending
  // reports and the statistics window keep their values here, unlike in the full start below.
  if (mouseLocalMonitor_) {
    mousePassthrough_ = true;
    appendLog("[Mouse] NSEvent monitor already active; reusing existing monitor");
    refreshInputGateStatusLabels("startMousePassthrough-reuse");
    return;
  }
  // The transport kind only feeds the log in this method; the monitor and the counters are set up
  // the same way for both kinds.
  const bool absolute = isAbsolutePointerTransport();
  appendLog("[Mouse] Starting relative NSEvent monitor for mouse passthrough");
  appendLog(F("[Mouse] Input mode clutchEnabled=%@", {easyMouseClutchModeEnabled_}));
  appendLog(F("[MouseLive] monitor starting enabled=%@ focusRequirement=active-key-easy-window appActive=%@ targetWindow=%d "
              "targetKey=%@",
              {easyLiveMouseEnabled_, appActive_, inputWindow_.value_or(-1), isInputWindowKey()}));
  appendLog(F("[TrackpadSwipeDrag] mouse monitor starting enabled=%@ mode=%@ phase=%@",
              {trackpad_->enabled(), trackpad_->mode(), trackpadSwipeDragPhaseName(trackpad_->phase())}));
  appendLog(F("[PointerTransport] activeVariant=%@ spikeEnabled=%@ absoluteMouseReport=%@ absoluteReportID=%d",
              {spike_.variant(), spike_.enabled(), absolute, 11}));
  appendLog(easyMouseClutchModeEnabled_
                ? "[Mouse] Movement clutch enabled: hold right mouse button to forward movement; left button clicks only"
                : "[Mouse] Continuous movement enabled: pointer deltas forward immediately; right button stays suppressed "
                  "locally");
  // The application's event filter feeds every desktop event to the
  // controller; installing the monitor lets the mouse kinds through.
  mouseLocalMonitor_ = true;
  // handleMouseMonitorEvent needs both flags: the monitor flag lets events be looked at, and this
  // one lets them be forwarded.
  mousePassthrough_ = true;
  // The counters go to zero together with the window baselines further down, because
  // maybeLogMousePerformance logs their differences. A counter restarted at 0 against an old
  // baseline of 500 would be logged as -500.
  mouseEventCount_ = mouseReportCount_ = link_.mouseWriteCompletionCount_ = link_.queueSpaceAvailableCount_ = 0;
  link_.interruptWritesInFlight_ = 0;
  // Reports left over from an earlier run are discarded along with their flush flags, so neither
  // kind starts with old movement waiting.
  pendingAbsolute_.reset();
  pendingRelative_.reset();
  pendingAbsoluteFlushScheduled_ = pendingRelativeFlushScheduled_ = false;
  coalescedAbsolutePointerReportCount_ = coalescedRelativePointerReportCount_ = 0;
  mouseStatsWindowStartedAt_ = mediaTime();
  mouseEventsAtWindowStart_ = mouseReportsAtWindowStart_ = mouseWriteCompletionsAtWindowStart_ = 0;
  updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: ON";
    p.mouseToggleTint = Color::systemGreen;
  });
  refreshInputGateStatusLabels("startMousePassthrough");
}

// Turns the monitor off, releases the buttons on the phone, then wipes the local state, in that
// order. It moves to the main thread in the same way as startMousePassthrough.
void BluetoothHIDPanelController::stopMousePassthrough() {
  if (offMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: stopMousePassthrough");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak] {
      if (weak) weak->stopMousePassthrough();
    });
    return;
  }
  mouseLocalMonitor_ = false;
  // The release has to go out before the lines below clear the flag it tests and the local button
  // state. clearLocalPointerState sends nothing, so without this step a button held at the moment
  // of stopping would stay down on the phone. A second stop in a row finds mousePassthrough_ false
  // and sends no further release.
  if (link_.hasInterruptChannel() && mousePassthrough_) sendAllPointerButtonsReleased("stopMousePassthrough");
  mousePassthrough_ = false;
  clearLocalPointerState();
  // clearLocalPointerState drops the pending relative report but not the absolute one, so that one
  // is cleared here with its flag.
  pendingAbsolute_.reset();
  pendingAbsoluteFlushScheduled_ = false;
  updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: OFF";
    p.mouseToggleTint.reset();
  });
  // Forced, so that the last stretch is logged even when it is shorter than the one-second window.
  maybeLogMousePerformance(true, "stop");
  const bool channel = link_.hasInterruptChannel();
  updatePanel([channel](auto& p) {
    p.mouseStatusText = channel ? "Mouse passthrough: disabled" : "Mouse passthrough: not connected";
    p.mouseStatusColor = Color::secondaryLabel;
  });
  // These are totals since the last full start, not since the last statistics window; stopping
  // leaves the counters as they are.
  appendLog(F("[Mouse] Stopped (captured %d events, sent %d reports)", {mouseEventCount_, mouseReportCount_}));
}

// The choice rests on mousePassthrough_, not on the monitor flag. With the monitor installed but
// passthrough off, a tap therefore goes to startMousePassthrough and takes its reuse branch.
void BluetoothHIDPanelController::mouseToggleTapped() {
  if (mousePassthrough_) stopMousePassthrough();
  else startMousePassthrough();
}

// Passes an event on only when the monitor, the passthrough flag, the channel, the input gate and
// the window checks all agree. The gate is asked last among the conditions on its line, so it is
// not consulted while passthrough is off or the channel is gone.
void BluetoothHIDPanelController::handleMouseMonitorEvent(const DesktopInputEvent& event) {
  if (!mouseLocalMonitor_ || !isMonitoredMouseEvent(event)) return;
  if (!mousePassthrough_ || !link_.hasInterruptChannel() || !canForwardUserHIDInput("Mouse")) return;
  const auto context = mouseForwardingContext(event);
  if (!context) return;
  // The old value is saved and put back rather than set to false, so a nested call that finds true
  // leaves it true for the outer call still in progress.
  const bool previous = isHandlingForwardedInputEvent_;
  isHandlingForwardedInputEvent_ = true;
  dispatchMouseEvent(event, *context);
  isHandlingForwardedInputEvent_ = previous;
}

// An empty result drops the event before dispatch. A context whose first value is false is
// different: the event still reaches dispatchMouseEvent, which receives the reason with it.
std::optional<BluetoothHIDPanelController::MouseForwardingContext> BluetoothHIDPanelController::mouseForwardingContext(
    const DesktopInputEvent& event) {
  const std::string eventWindow = event.window ? std::to_string(*event.window) : "nil";
  const std::int64_t eventWindowNumber = event.window.value_or(-1);
  const std::string eventType = std::to_string(event.type);
  const std::string appActive = flag(appActive_);
  if (!inputWindow_) {
    // The increment sits inside the argument, so drops that are not logged are counted too. The
    // three drop branches share this counter: after two drops for an unbound window, only the next
    // three drops for a mismatched window are logged before the log goes quiet until 100.
    if (sparse(++inputEventDropCount_)) {
      appendLog(F("[InputSurface] Mouse drop: Easy input window is not bound eventWindow=%d", {eventWindowNumber}));
      recordInputSurfaceDiagnostic("inputEventDrop", "missing-target-window",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"eventWindow", eventWindow},
                                    {"appActive", appActive}},
                                   "warning");
    }
    return std::nullopt;
  }
  const bool key = isInputWindowKey();
  const std::string target = std::to_string(*inputWindow_);
  // inputWindow_ is known to be set here, so an event that carries no window cannot match and is
  // dropped as a mismatch, logged with window -1.
  if (event.window != inputWindow_) {
    if (sparse(++inputEventDropCount_)) {
      appendLog(F("[InputSurface] Mouse drop: eventWindow=%d targetWindow=%@ targetKey=%@", {eventWindowNumber, target, key}));
      recordInputSurfaceDiagnostic("inputEventDrop", "event-window-mismatch",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"eventWindow", eventWindow},
                                    {"targetWindow", target}, {"targetWindowKey", flag(key)}, {"appActive", appActive}},
                                   "warning");
    }
    return std::nullopt;
  }
  // Events during a live resize are counted as drops like the others, but the diagnostic is
  // recorded as info, not as a warning.
  if (event.windowInLiveResize) {
    if (sparse(++inputEventDropCount_)) {
      appendLog("[InputSurface] Mouse drop: target window is being resized targetWindow=" + target);
      recordInputSurfaceDiagnostic("inputEventDrop", "target-window-live-resize",
                                   {{"source", "Mouse"}, {"eventType", eventType}, {"targetWindow", target}}, "info");
    }
    return std::nullopt;
  }
  // Lack of key focus does not drop the event. It is only counted and logged, and the count
  // restarts once the window is key, so the next unfocused stretch logs its first events again.
  if (!key) {
    ++nonKeyMouseForwardCount_;
    if (sparse(nonKeyMouseForwardCount_)) {
      appendLog(F("[InputSurface] Mouse forwarding allowed while target window is not key eventWindow=%d targetWindow=%@ "
                  "appActive=%@ count=%d",
                  {eventWindowNumber, target, appActive_, nonKeyMouseForwardCount_}));
      recordInputSurfaceDiagnostic("inputEventForwarded", "mouse-target-window-not-key",
                                   {{"source", "Mouse"},
                                    {"eventType", eventType},
                                    {"eventWindow", eventWindow},
                                    {"targetWindow", target},
                                    {"targetWindowKey", "false"},
                                    {"appActive", appActive},
                                    {"nonKeyMouseForwardCount", std::to_string(nonKeyMouseForwardCount_)}},
                                   "info");
    }
  } else if (nonKeyMouseForwardCount_ > 0) {
    appendLog(F("[InputSurface] Mouse target window became key after nonKeyMouseForwards=%d", {nonKeyMouseForwardCount_}));
    nonKeyMouseForwardCount_ = 0;
  }
  // Reaching this point means the three drop checks passed, so the run of drops is over. After
  // seven drops this logs 7, although only five were logged one by one, and the next run starts
  // counting from 1.
  if (inputEventDropCount_ > 0) {
    appendLog(F("[InputSurface] Mouse forwarding resumed after drops=%d", {inputEventDropCount_}));
    inputEventDropCount_ = 0;
  }
  // The order decides which reason is given: with live mouse off and the application inactive, the
  // result says "disabled".
  if (!easyLiveMouseEnabled_) return MouseForwardingContext{false, "disabled"};
  if (!appActive_) return MouseForwardingContext{false, "app-inactive"};
  if (key) return MouseForwardingContext{true, "focused-key-window"};
  return MouseForwardingContext{true, "focused-non-key-window"};
}

// Unless forced, it does nothing until a second has passed since the last window began, so it can
// be called often. The counters are running totals and the log shows the difference from the
// baselines: 180 events against a baseline of 120 logs 60, and 180 becomes the new baseline. A
// window can run longer than a second, so rates have to be worked out from windowMs.
void BluetoothHIDPanelController::maybeLogMousePerformance(bool force, const std::string& reason) {
  const double now = mediaTime();
  const double elapsed = now - mouseStatsWindowStartedAt_;
  if (!force && elapsed < 1.0) return;
  appendLog(F("[MousePerf] reason=%@ windowMs=%d events=%d reports=%d completions=%d inFlight=%d pendingRelative=%@ "
              "liveMouse=%@ clutchEnabled=%@ clutchLatched=%@ dragButtonDown=%@",
              {reason, static_cast<std::int64_t>(elapsed * 1000), mouseEventCount_ - mouseEventsAtWindowStart_,
               mouseReportCount_ - mouseReportsAtWindowStart_,
               link_.mouseWriteCompletionCount_ - mouseWriteCompletionsAtWindowStart_, link_.interruptWritesInFlight(),
               pendingRelative_.has_value(), easyLiveMouseEnabled_, easyMouseClutchModeEnabled_, isMouseMovementClutched_,
               pointer_.isSwipeButtonDownOnPhone_}));
  mouseStatsWindowStartedAt_ = now;
  mouseEventsAtWindowStart_ = mouseEventCount_;
  mouseReportsAtWindowStart_ = mouseReportCount_;
  mouseWriteCompletionsAtWindowStart_ = link_.mouseWriteCompletionCount_;
}

// The phase is a set of bits, so several names can apply. They are joined in table order, giving
// "began|changed" when both of those bits are set.
std::string BluetoothHIDPanelController::trackpadEventPhaseDescription(std::uint32_t phase) {
  if (phase == 0) return "none";
  static constexpr std::pair<std::uint32_t, const char*> names[] = {
      {DesktopInputEvent::phaseMayBegin, "mayBegin"},     {DesktopInputEvent::phaseBegan, "began"},
      {DesktopInputEvent::phaseStationary, "stationary"}, {DesktopInputEvent::phaseChanged, "changed"},
      {DesktopInputEvent::phaseEnded, "ended"},           {DesktopInputEvent::phaseCancelled, "cancelled"},
  };
  std::string out;
  for (const auto& [bit, name] : names)
    if (phase & bit) out += (out.empty() ? "" : "|") + std::string(name);
  // The number is shown only if no known bit is set; an unknown bit next to a known one leaves no
  // trace in the text.
  return out.empty() ? F("unknown(%u)", {phase}) : out;
}

}  // namespace velmora
