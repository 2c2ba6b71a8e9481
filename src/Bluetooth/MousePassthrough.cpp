// The events always reach the desktop as well; passthrough only forwards
// their meaning.

#include "Bluetooth/MousePassthrough.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/MouseEventDispatcher.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using Kind = DesktopInputEvent::Kind;

template <typename... A>
std::string F(LogFormat<A...> format, const A&... args) {
  return formatLogMessage(format, args...);
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Drops and non-key forwards are logged for the first five and every
// hundredth.
bool sparse(int count) { return count < 6 || count % 100 == 0; }

}  // namespace

MousePassthrough::MousePassthrough(const HIDInputContext& input, const Parts& parts, Hooks hooks)
    : in_(input),
      dispatch_(parts.dispatch),
      resets_(parts.resets),
      hooks_(std::move(hooks)),
      mouseStatsWindowStartedAt_(input.services.now()) {}

bool MousePassthrough::isMonitoredMouseEvent(const DesktopInputEvent& event) { return event.isMouse(); }

// When redispatchedToMain returns true, the work is left to the lambda, so a caller cannot rely on
// enabled() having changed on return. Without an interrupt channel neither flag is set, and a
// later call can try again.
void MousePassthrough::startMousePassthrough() {
  if (in_.services.redispatchedToMain("startMousePassthrough", [this] { startMousePassthrough(); })) return;
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[Mouse] No interrupt channel \u2014 connect first");
    return;
  }
  // Stopping clears both flags, so this branch meets a start made while the monitor is already in.
  // It leaves the counters and the log window alone, because startSession would zero the event
  // count in mid-session.
  if (mouseLocalMonitor_) {
    mousePassthrough_ = true;
    in_.services.log("[Mouse] Qt event filter already active; reusing existing monitor");
    in_.gate.refreshInputGateStatusLabels("startMousePassthrough-reuse");
    return;
  }
  in_.services.log("[Mouse] Starting relative Qt event filter for mouse passthrough");
  in_.services.log(F("[Mouse] Input mode clutchEnabled=%@", dispatch_.clutchModeEnabled()));
  in_.services.log(
      F("[MouseLive] monitor starting enabled=%@ focusRequirement=active-key-easy-window appActive=%@ targetWindow=%d "
        "targetKey=%@",
        easyLiveMouseEnabled_, in_.surface.appActive(), in_.surface.inputWindow().value_or(-1),
        in_.surface.isInputWindowKey()));
  dispatch_.logInputModes();
  // The application's event filter feeds every desktop event to the
  // controller; installing the monitor lets the mouse kinds through.
  mouseLocalMonitor_ = true;
  mousePassthrough_ = true;
  dispatch_.startSession();
  hooks_.resetWriteCounters();
  mouseStatsWindowStartedAt_ = in_.services.now();
  // A baseline of zero fits a counter that restarts, so these assignments belong with the resets
  // just above. Moving one without the other would skew the first differences that
  // maybeLogMousePerformance logs.
  mouseEventsAtWindowStart_ = mouseReportsAtWindowStart_ = mouseWriteCompletionsAtWindowStart_ = 0;
  hooks_.updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: ON";
    p.mouseToggleTint = Color::systemGreen;
  });
  in_.gate.refreshInputGateStatusLabels("startMousePassthrough");
}

void MousePassthrough::stopMousePassthrough() {
  if (in_.services.redispatchedToMain("stopMousePassthrough", [this] { stopMousePassthrough(); })) return;
  mouseLocalMonitor_ = false;
  // The release depends on mousePassthrough_, so it has to come before that flag is cleared;
  // otherwise a button held on the phone would stay down. A second stop finds the flag false and
  // sends no release.
  if (in_.reports.hasInterruptChannel() && mousePassthrough_)
    resets_.sendAllPointerButtonsReleased("stopMousePassthrough");
  mousePassthrough_ = false;
  resets_.clearLocalPointerState();
  dispatch_.stopSession();
  hooks_.updatePanel([](auto& p) {
    p.mouseToggleTitle = "Mouse: OFF";
    p.mouseToggleTint.reset();
  });
  // Forced, so the last window is logged even when it is shorter than a second.
  maybeLogMousePerformance(true, "stop");
  // Read once and captured by value, so the text and the lambda do not depend on the channel's
  // state when the panel hook runs it.
  const bool channel = in_.reports.hasInterruptChannel();
  hooks_.updatePanel([channel](auto& p) {
    p.mouseStatusText = channel ? "Mouse passthrough: disabled" : "Mouse passthrough: not connected";
    p.mouseStatusColor = Color::secondaryLabel;
  });
  // The totals are read after stopSession, which therefore has to leave the counts standing until
  // the next start.
  in_.services.log(F("[Mouse] Stopped (captured %d events, sent %d reports)", dispatch_.eventCount(),
                     dispatch_.pathStatus().reports));
}

void MousePassthrough::mouseToggleTapped() {
  if (mousePassthrough_) stopMousePassthrough();
  else startMousePassthrough();
}

void MousePassthrough::handleMouseMonitorEvent(const DesktopInputEvent& event) {
  if (!mouseLocalMonitor_ || !isMonitoredMouseEvent(event)) return;
  // These tests come before mouseForwardingContext because that call counts and logs drops. An
  // event turned away here leaves the drop count as it was.
  if (!mousePassthrough_ || !in_.reports.hasInterruptChannel() || !in_.gate.canForwardUserHIDInput("Mouse")) return;
  const auto context = mouseForwardingContext(event);
  if (!context) return;
  // The lambda borrows event and context by reference, so handleForwardedEvent has to run it
  // before returning.
  in_.gate.handleForwardedEvent([&] { dispatch_.dispatchMouseEvent(event, *context); });
}

// Whether a mouse event is for the bound window and may go on; a dropped one
// is logged (the first five and every hundredth).
bool MousePassthrough::mouseEventReachesInputWindow(const DesktopInputEvent& event) {
  const std::string eventWindow = event.window ? std::to_string(*event.window) : "nil";
  const std::int64_t eventWindowNumber = event.window.value_or(-1);
  const std::string eventType = std::to_string(event.type);
  const std::string appActive = flag(in_.surface.appActive());
  if (!in_.surface.inputWindow()) {
    // noteInputEventDrop runs for every drop, logged or not, and sparse judges the number it
    // returns: 1 to 5, 100 and 200 are logged, while 6 to 99 pass silently. All three drop reasons
    // share this count.
    if (sparse(in_.surface.noteInputEventDrop())) {
      in_.services.log(
          BluetoothLogCategory::pointer,
          F("[InputSurface] Mouse drop: Easy input window is not bound eventWindow=%d", eventWindowNumber));
      in_.surface.recordInputSurfaceDiagnostic(
          "inputEventDrop", "missing-target-window",
          {{"source", "Mouse"}, {"eventType", eventType}, {"eventWindow", eventWindow}, {"appActive", appActive}},
          "warning");
    }
    return false;
  }
  const bool key = in_.surface.isInputWindowKey();
  const std::string target = std::to_string(*in_.surface.inputWindow());
  // An event without a window compares unequal to the bound one, so it is dropped here too, shown
  // as -1 in the log and "nil" in the diagnostic.
  if (event.window != in_.surface.inputWindow()) {
    if (sparse(in_.surface.noteInputEventDrop())) {
      in_.services.log(
          BluetoothLogCategory::pointer,
          F("[InputSurface] Mouse drop: eventWindow=%d targetWindow=%@ targetKey=%@", eventWindowNumber, target, key));
      in_.surface.recordInputSurfaceDiagnostic("inputEventDrop", "event-window-mismatch",
                                               {{"source", "Mouse"},
                                                {"eventType", eventType},
                                                {"eventWindow", eventWindow},
                                                {"targetWindow", target},
                                                {"targetWindowKey", flag(key)},
                                                {"appActive", appActive}},
                                               "warning");
    }
    return false;
  }
  // Reached only for the bound window itself. The diagnostic is recorded as "info", where the two
  // drops above are a "warning".
  if (event.windowInInteractiveResize) {
    if (sparse(in_.surface.noteInputEventDrop())) {
      in_.services.log(BluetoothLogCategory::pointer,
                       "[InputSurface] Mouse drop: target window is being resized targetWindow=" + target);
      in_.surface.recordInputSurfaceDiagnostic(
          "inputEventDrop", "target-window-live-resize",
          {{"source", "Mouse"}, {"eventType", eventType}, {"targetWindow", target}}, "info");
    }
    return false;
  }
  return true;
}

// Forwarding to a window that does not hold the keyboard is allowed and
// logged; the count starts again once it does.
void MousePassthrough::noteMouseForwardTargetKey(const DesktopInputEvent& event, bool key) {
  if (key) {
    // Logs once on the change to key; the reset then keeps later events over a key window silent.
    if (in_.surface.nonKeyMouseForwardCount() > 0) {
      in_.services.log(BluetoothLogCategory::pointer,
                       F("[InputSurface] Mouse target window became key after nonKeyMouseForwards=%d",
                         in_.surface.nonKeyMouseForwardCount()));
      in_.surface.resetNonKeyMouseForwardCount();
    }
    return;
  }
  if (!sparse(in_.surface.noteNonKeyMouseForward())) return;
  // Dereferenced without a check because the one caller first runs mouseEventReachesInputWindow,
  // which returns false when no window is bound.
  const std::string target = std::to_string(*in_.surface.inputWindow());
  in_.services.log(
      BluetoothLogCategory::pointer,
      F("[InputSurface] Mouse forwarding allowed while target window is not key eventWindow=%d targetWindow=%@ "
        "appActive=%@ count=%d",
        event.window.value_or(-1), target, in_.surface.appActive(), in_.surface.nonKeyMouseForwardCount()));
  in_.surface.recordInputSurfaceDiagnostic(
      "inputEventForwarded", "mouse-target-window-not-key",
      {{"source", "Mouse"},
       {"eventType", std::to_string(event.type)},
       {"eventWindow", event.window ? std::to_string(*event.window) : "nil"},
       {"targetWindow", target},
       {"targetWindowKey", "false"},
       {"appActive", flag(in_.surface.appActive())},
       {"nonKeyMouseForwardCount", std::to_string(in_.surface.nonKeyMouseForwardCount())}},
      "info");
}

// An empty result means the event must not be forwarded. A context with liveFocus false still goes
// to the dispatcher, with live movement ruled out for that event.
std::optional<MousePassthrough::MouseForwardingContext> MousePassthrough::mouseForwardingContext(
    const DesktopInputEvent& event) {
  if (!mouseEventReachesInputWindow(event)) return std::nullopt;
  const bool key = in_.surface.isInputWindowKey();
  noteMouseForwardTargetKey(event, key);
  // The first accepted event ends a run of drops. After seven drops it logs drops=7, and the reset
  // makes the next drop number one again, so a new run is logged from its start.
  if (in_.surface.inputEventDropCount() > 0) {
    in_.services.log(BluetoothLogCategory::pointer,
                     F("[InputSurface] Mouse forwarding resumed after drops=%d", in_.surface.inputEventDropCount()));
    in_.surface.resetInputEventDropCount();
  }
  // The first match gives the reason, so with live movement off and the application inactive the
  // result is "disabled". Whether the window is key changes the reason alone; liveFocus is true
  // either way.
  if (!easyLiveMouseEnabled_) return MouseForwardingContext{false, "disabled"};
  if (!in_.surface.appActive()) return MouseForwardingContext{false, "app-inactive"};
  if (key) return MouseForwardingContext{true, "focused-key-window"};
  return MouseForwardingContext{true, "focused-non-key-window"};
}

void MousePassthrough::maybeLogMousePerformance(bool force, const std::string& reason) {
  const double now = in_.services.now();
  const double elapsed = now - mouseStatsWindowStartedAt_;
  // The window is closed by a call, not by a timer, so a quiet spell stretches it: a call 2.5
  // seconds after it opened logs windowMs=2500, and the counts have to be read against that
  // length.
  if (!force && elapsed < 1.0) return;
  const auto path = dispatch_.pathStatus();
  in_.services.log(
      BluetoothLogCategory::pointer,
      F("[MousePerf] reason=%@ windowMs=%d events=%d reports=%d completions=%d inFlight=%d pendingRelative=%@ "
        "liveMouse=%@ clutchEnabled=%@ clutchLatched=%@ dragButtonDown=%@",
        reason, static_cast<std::int64_t>(elapsed * 1000), dispatch_.eventCount() - mouseEventsAtWindowStart_,
        path.reports - mouseReportsAtWindowStart_, hooks_.writeCompletionCount() - mouseWriteCompletionsAtWindowStart_,
        in_.reports.interruptWritesInFlight(), path.relativePending, easyLiveMouseEnabled_,
        dispatch_.clutchModeEnabled(), dispatch_.isMovementClutched(), path.dragButtonDown));
  // The next window starts from the running totals, which are not reset here. With a baseline of
  // 300 and an event count of 340, the line shows events=40 and the baseline becomes 340. The
  // reports baseline comes from the same snapshot that was logged.
  mouseStatsWindowStartedAt_ = now;
  mouseEventsAtWindowStart_ = dispatch_.eventCount();
  mouseReportsAtWindowStart_ = path.reports;
  mouseWriteCompletionsAtWindowStart_ = hooks_.writeCompletionCount();
}

}  // namespace velmora
