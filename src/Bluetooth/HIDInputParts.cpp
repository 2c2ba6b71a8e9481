/*
 * Joins the input parts into one side of the HID link and carries out the steps that touch several
 * of them. Desktop events divide here: mouse events go to the passthrough, keys to the keyboard,
 * and other kinds to the surface, which tells whether the bound window just lost the keyboard.
 * Binding the video surface can call back in through the reset interface when the rotation
 * changed. A rotation and a lost keyboard both write their releases to the phone, if there is an
 * interrupt channel, before the parts forget what was held.
 */
#include "Bluetooth/HIDInputParts.h"

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"

namespace velmora {

using namespace hidlog;

namespace {

using Kind = DesktopInputEvent::Kind;

std::string sizeText(QSizeF size) { return InputSurfaceDiagnostics::pairString(size.width(), size.height()); }

}  // namespace

// Members are built in the order the class declares them, so hooks_ is filled before the parts
// that copy from it. Some parts receive references to parts declared later, such as the
// passthrough to mouseDispatch and the trackpad to pointer; during construction these may be
// stored but not used. The lambdas reach later parts through this, so they must not run until
// those parts exist.
HIDInputParts::HIDInputParts(Needs needs, Hooks hooks)
    : needs_(needs),
      hooks_(std::move(hooks)),
      surface(needs_.services, mouseState, *this,
              {.interruptConnected = [this] { return needs_.reports.hasInterruptChannel(); },
               .transportScale = [this] { return QPointF(transportMode.scaleX(), transportMode.scaleY()); }}),
      notifications(needs_.services, needs_.center, needs_.recorder, needs_.sender, surface,
                    [this] { return transportMode.isAbsolutePointerTransport(); }),
      gate(needs_.services, needs_.reports, surface, mouseState, *this,
           {.absolutePointerTransport = [this] { return transportMode.isAbsolutePointerTransport(); },
            .mousePassthroughEnabled = [this] { return passthrough.enabled(); },
            .pressedKeyCount = [this] { return keyboard.pressedHIDKeys().size(); },
            .updatePanel = hooks_.updatePanel}),
      context{needs_.services, needs_.reports, gate, surface, notifications},
      pointerReports(
          context, surface, mouseState,
          {.logEveryAbsoluteReport = [this] { return transportMode.enabled() && !passthrough.liveMouseEnabled(); }}),
      keyboard(context, hooks_.updatePanel),
      relativeMotion(context, pointerReports, mouseState),
      transportMode(needs_.services, surface, needs_.center),
      passthrough(context, {.dispatch = mouseDispatch, .resets = *this},
                  {.writeCompletionCount = hooks_.writeCompletionCount,
                   .resetWriteCounters = hooks_.resetWriteCounters,
                   .updatePanel = hooks_.updatePanel}),
      trackpad(context, pointer, passthrough),
      pointer(context, {.transportMode = transportMode,
                        .pointerReports = pointerReports,
                        .relativeMotion = relativeMotion,
                        .scrollGesture = trackpad,
                        .defaults = needs_.defaults,
                        .mouse = mouseState}),
      mouseDispatch(context,
                    {.pointer = pointer, .passthrough = passthrough, .defaults = needs_.defaults, .mouse = mouseState}),
      agent(context, {.pointer = pointer, .keyboard = keyboard, .resets = *this}, {.connected = hooks_.connected}) {}

// True comes back only when the keyboard marks a key event as consumed. A window event returns
// false even if it led to a release.
bool HIDInputParts::handleDesktopInputEvent(const DesktopInputEvent& event) {
  // The monitor never consumes a mouse event.
  if (event.isMouse()) {
    passthrough.handleMouseMonitorEvent(event);
    return false;
  }
  switch (event.kind) {
    case Kind::keyDown:
    case Kind::keyUp: {
      bool consumed = false;
      keyboard.handleKeyEvent(event, consumed);
      return consumed;
    }
    default:
      // The surface answers true only on the step from key to not key. When a window deactivation
      // is followed by the application's, the first one releases with reason
      // input-window-resigned-key and the second finds the window already not key, so the releases
      // go out once.
      if (surface.handleWindowStateEvent(event))
        releaseInputForInactiveWindow(event.kind == Kind::applicationDeactivated ? "application-deactivated"
                                                                                 : "input-window-resigned-key");
      return false;
  }
}

// Keys held when the window loses the keyboard would stay down on the phone:
// their releases go to another window.
void HIDInputParts::releaseInputForInactiveWindow(const std::string& reason) {
  keyboard.forgetHeldModifiers();
  // With no interrupt channel there is nowhere to write the releases, so only the local state is
  // dropped.
  if (!needs_.reports.hasInterruptChannel()) {
    keyboard.forgetPressedKeys();
    resetLocalPointerStateAfterInputGateClose();
    return;
  }
  needs_.services.log(BluetoothLogCategory::pointer,
                      "[InputSurface] releasing keyboard and pointer state because the Easy window is no longer key "
                      "reason=" +
                          reason);
  // The releases are written before the keys are forgotten. The gate's pressedKeyCount hook reads
  // the keyboard's pressed keys, and clearing them first would leave that count at 0 while the
  // gate writes.
  gate.writeReleaseReports("[InputSurface]", BluetoothLogCategory::pointer);
  keyboard.forgetPressedKeys();
  resetLocalPointerStateAfterInputGateClose();
}

// ---------------------------------------------------------------- surface

void HIDInputParts::bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frame,
                                     QSizeF phoneScreenSize, int displayRotationDegrees) {
  // The lambda holds its own copy of the frame, because the caller's rectangle may be gone by the
  // time the queued call runs.
  if (needs_.services.redispatchedToMain(
          "bindInputSurface",
          [this, windowNumber, frame, phoneScreenSize, displayRotationDegrees] {
            bindInputSurface(windowNumber, frame, phoneScreenSize, displayRotationDegrees);
          },
          BluetoothHIDServices::PanelLog::no))
    return;
  surface.bindInputSurface(windowNumber, frame, phoneScreenSize, displayRotationDegrees);
}

void HIDInputParts::bindPointerSurface(QSizeF size, const std::string& reason) {
  if (needs_.services.redispatchedToMain(
          "bindPointerSurface", [this, size, reason] { bindPointerSurface(size, reason); },
          BluetoothHIDServices::PanelLog::no))
    return;
  surface.bindPointerSurface(size, reason);
}

// Called from the surface's bind once the new rotation and any accepted phone size are stored, so
// the centre worked out below belongs to the new picture. The virtual pointer itself is still the
// old one until centreVirtualPointer runs.
void HIDInputParts::inputSurfaceRotationChanged(int from, int to) {
  const bool interrupt = needs_.reports.hasInterruptChannel();
  const auto log = [this](const std::string& line) { needs_.services.log(BluetoothLogCategory::pointer, line); };
  log(F("[InputSurface] rotation changed from=%d to=%d branch=reset-pointer-state", from, to));
  // Recorded ahead of the reset, so the button, clutch and drag values show what was held when the
  // picture turned.
  surface.recordInputSurfaceDiagnostic(
      "inputSurfaceReferenceReset", "display-rotation-changed",
      {{"previousRotation", std::to_string(from)},
       {"nextRotation", std::to_string(to)},
       {"phoneSurface", sizeText(surface.pointerSurfaceSize())},
       {"phoneOrientation", InputSurfaceDiagnostics::orientationString(surface.pointerSurfaceSize())},
       {"frame", surface.frameInWindow() ? InputSurfaceDiagnostics::rectString(*surface.frameInWindow()) : "nil"},
       {"interruptConnected", flag(interrupt)},
       {"mouseButtonState", std::to_string(mouseDispatch.buttonState())},
       {"clutched", flag(mouseDispatch.isMovementClutched())},
       {"rightPressed", flag(mouseDispatch.isRightMousePressed())},
       {"leftSwipePressed", flag(mouseDispatch.isLeftMousePressedForSwipe())},
       {"dragInProgress", flag(pointer.isDragGestureInProgress())}},
      "info");
  // One of these is enough to call for a release. A swipe button held down on the phone counts
  // even if the desktop button state is 0, and so does a press that is still pending.
  const bool active = mouseDispatch.buttonState() != 0 || mouseDispatch.isMovementClutched() ||
                      mouseDispatch.isRightMousePressed() || mouseDispatch.isLeftMousePressedForSwipe() ||
                      pointer.didCurrentLeftPressBecomeDrag() || pointer.isDragGestureInProgress() ||
                      pointer.isSwipeButtonDownOnPhone() || pointer.isPointerButtonDown() ||
                      pointer.pendingAbsolutePointerDownMapping().has_value();
  if (interrupt && active) {
    log(F("[InputSurface] rotation reset releasing active pointer buttons from=%d to=%d", from, to));
    // Must come before clearLocalPointerState, and it still uses the old pointer position, clamped
    // to the new surface. If the phone went from 390x844 to 844x390 with the pointer at (200,
    // 800), the absolute release lands at (200, 390).
    sendAllPointerButtonsReleased(F("inputSurfaceRotationChanged:%d->%d", from, to));
  } else if (interrupt) {
    log(F("[InputSurface] rotation reset skipped release branch=no-active-pointer-state from=%d to=%d", from, to));
  } else {
    log(F("[InputSurface] rotation reset skipped release branch=no-interrupt-channel from=%d to=%d", from, to));
  }
  // Everything pending belongs to the old orientation: scheduled tap steps
  // become stale and a coalesced relative report is dropped, not sent.
  clearLocalPointerState();
  transportMode.dropPendingAttempts();
  transportMode.resetPointerCalibrationInfluence(F("input-surface-rotation-%d-to-%d", from, to));
  // False means the phone size is unusable and the pointer was put at (0, 0), so no position is
  // posted. For a surface of 844x390 the anchor is (422, 195).
  if (surface.centreVirtualPointer()) {
    const QPointF centre = surface.virtualPointerPoint();
    notifications.postPointerFeedback("rotationReset", centre);
    if (transportMode.enabled())
      transportMode.postPointerTransportVisualization("rotationReset",
                                                      transportMode.pointerTransportVisualizationSequence(), centre,
                                                      centre, centre, std::nullopt, F("Rotation %d->%d", from, to));
    log("[InputSurface] rotation reset anchored virtual pointer center=" + point(centre) +
        " surface=" + sizeText(surface.pointerSurfaceSize()));
  } else {
    log("[InputSurface] rotation reset could not anchor virtual pointer branch=invalid-surface surface=" +
        sizeText(surface.pointerSurfaceSize()));
  }
  transportMode.postPointerTransportMetricsReset();
}

// A caller that may have buttons down on the phone has to send the releases first, since after
// this the parts no longer know about them.
void HIDInputParts::clearLocalPointerState() {
  mouseDispatch.clearPressState();
  pointer.clearGestureState();
  relativeMotion.resetRemainder();
  pointerReports.dropPendingRelative();
  surface.setLastPointerReportDelta({0, 0});
}

void HIDInputParts::sendAllPointerButtonsReleased(const std::string& reason) {
  const bool absoluteTransport = transportMode.isAbsolutePointerTransport();
  needs_.services.log(
      BluetoothLogCategory::pointer,
      F("[Pointer] releasing all pointer buttons reason=%@ absoluteMouseReport=%@", reason, absoluteTransport));
  // The pending tap is forgotten before the reports go out, so that it is no longer waiting to
  // press once the buttons are released.
  pointer.forgetPendingAbsoluteTapDown();
  pointerReports.sendMouseReport(0, 0, 0, 0, 0);
  // An absolute report carries a position as well as the buttons, so the release is sent where the
  // virtual pointer already is, held within the phone's surface. It follows the relative release
  // and does not replace it.
  if (absoluteTransport)
    pointerReports.sendAbsolutePointerReport(surface.clampPhonePointToSurface(surface.virtualPointerPoint()), 0,
                                             reason + ":absolute-release");
}

// ---------------------------------------------------------------- gate and modes

void HIDInputParts::setMirrorInputForwardingEnabled(bool enabled, const std::string& reason) {
  if (needs_.services.redispatchedToMain("setMirrorInputForwardingEnabled",
                                         [this, enabled, reason] { setMirrorInputForwardingEnabled(enabled, reason); }))
    return;
  gate.setMirrorInputForwardingEnabled(enabled, reason);
}

void HIDInputParts::inputGateClosing() { agent.cancelAgentTyping("input-gate-closed"); }

void HIDInputParts::forgetUserInput() {
  keyboard.forgetPressedKeys();
  resetLocalPointerStateAfterInputGateClose();
}

// Also used when the window loses the keyboard, so the reason input-gate-closed does not prove
// that the gate closed. A rotation calls clearLocalPointerState directly and skips the trackpad
// step.
void HIDInputParts::resetLocalPointerStateAfterInputGateClose() {
  trackpad.resetTrackpadSwipeDragState("input-gate-closed");
  clearLocalPointerState();
}

void HIDInputParts::setPointerPreferences(const HIDPointerPreferences& preferences, const std::string& reason) {
  // These tests ask whether a preference is present, not whether it is true: one set to false is
  // still applied, and an absent one leaves its part as it was.
  if (preferences.mouseClutchMode) mouseDispatch.setEasyMouseClutchModeEnabled(*preferences.mouseClutchMode);
  if (preferences.liveMouse) setEasyLiveMouseEnabled(*preferences.liveMouse, reason);
  if (const auto& transport = preferences.pointerTransport)
    transportMode.setEasyPointerTransportEnabled(transport->enabled, transport->variant);
  if (preferences.trackpadSwipeToDragMode)
    trackpad.setTrackpadSwipeToDragMode(*preferences.trackpadSwipeToDragMode, reason);
  if (preferences.trackpadSwipeToDrag) trackpad.setTrackpadSwipeToDragEnabled(*preferences.trackpadSwipeToDrag, reason);
}

void HIDInputParts::setEasyLiveMouseEnabled(bool enabled, const std::string& reason) {
  if (needs_.services.redispatchedToMain("setEasyLiveMouseEnabled",
                                         [this, enabled, reason] { setEasyLiveMouseEnabled(enabled, reason); }))
    return;
  const bool previous = passthrough.liveMouseEnabled();
  passthrough.setLiveMouseEnabled(enabled);
  needs_.services.log(
      F("[MouseLive] setting sync reason=%@ previous=%@ enabled=%@ passthrough=%@ appActive=%@ targetWindow=%d "
        "targetKey=%@ pointerSpike=%@ absoluteMouseReport=%@",
        reason, previous, enabled, passthrough.enabled(), surface.appActive(), surface.inputWindow().value_or(-1),
        surface.isInputWindowKey(), transportMode.enabled(), transportMode.isAbsolutePointerTransport()));
  // Setting the same value again is logged but keeps the motion in progress. On a real change the
  // remainder and the unsent relative report are dropped, so movement gathered under the old
  // setting does not leak into the new one.
  if (previous != enabled) {
    relativeMotion.resetRemainder();
    pointerReports.dropPendingRelative();
    needs_.services.log("[MouseLive] setting changed reason=" + reason +
                        " resetRemainder=true movementRequires=active-key-easy-window");
  }
}

EasyAgentInputStatusSnapshot HIDInputParts::easyAgentInputStatusSnapshot() {
  EasyAgentInputStatusSnapshot s;
  s.bluetoothHIDConnected = hooks_.connected();
  s.interruptChannelConnected = needs_.reports.hasInterruptChannel();
  s.inputGateEnabled = gate.enabled();
  s.inputGateReason = gate.reason();
  s.mousePassthroughEnabled = passthrough.enabled();
  const auto& inputWindow = surface.inputWindow();
  const QSizeF pointerSurfaceSize = surface.pointerSurfaceSize();
  s.appActive = surface.appActive();
  s.targetInputWindowBound = inputWindow.has_value();
  // Without a bound window the key state and number stay unset, so a reader can tell no window
  // from a window that is not key. The log shows these cases as nil and as window -1. The frame
  // fields below are likewise filled only when a frame is bound.
  if (inputWindow) {
    s.targetInputWindowKey = surface.isInputWindowKey();
    s.targetInputWindowNumber = *inputWindow;
  }
  s.pointerSurfaceWidth = pointerSurfaceSize.width();
  s.pointerSurfaceHeight = pointerSurfaceSize.height();
  s.pointerSurfaceOrientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize);
  if (surface.frameInWindow()) {
    const QRectF r = surface.frameInWindow()->normalized();
    s.inputSurfaceFrameX = r.x();
    s.inputSurfaceFrameY = r.y();
    s.inputSurfaceFrameWidth = r.width();
    s.inputSurfaceFrameHeight = r.height();
  }
  s.displayRotationDegrees = surface.rotationDegrees();
  s.absolutePointerTransportEnabled = transportMode.isAbsolutePointerTransport();
  needs_.services.log(F(
      "[AgentInput] status snapshot connected=%@ interrupt=%@ gate=%@ mouse=%@ appActive=%@ targetWindow=%d "
      "targetKey=%@ surface=%@ rotation=%d absolute=%@",
      s.bluetoothHIDConnected, s.interruptChannelConnected, s.inputGateEnabled, s.mousePassthroughEnabled, s.appActive,
      inputWindow.value_or(-1), s.targetInputWindowKey ? (*s.targetInputWindowKey ? "true" : "false") : "nil",
      InputSurfaceDiagnostics::pairString(s.pointerSurfaceWidth, s.pointerSurfaceHeight), s.displayRotationDegrees,
      s.absolutePointerTransportEnabled));
  return s;
}

}  // namespace velmora
