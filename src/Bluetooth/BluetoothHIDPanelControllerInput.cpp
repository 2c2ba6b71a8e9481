// The input side of BluetoothHIDPanelController: HID reports and their
// transport, keyboard forwarding, the input gate, the automatic unlock and the
// input notifications.
#include <QCoreApplication>
#include <QString>
#include <QTextBoundaryFinder>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReports.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/BluetoothL2CAPChannel.h"
#include "Platform/DispatchQueue.h"
#include "Platform/UserDefaults.h"
#include "Shared/EasyAutomationRecorderActivity.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace hidlog;

namespace {

using Color = BluetoothPanelColor;
using Kind = DesktopInputEvent::Kind;

std::string sizeText(QSizeF size) { return InputSurfaceDiagnostics::pairString(size.width(), size.height()); }

}  // namespace

// ---------------------------------------------------------------- helpers


bool BluetoothHIDPanelController::handleDesktopInputEvent(const DesktopInputEvent& event) {
  // The monitor never consumes a mouse event.
  if (event.isMouse()) {
    passthrough_.handleMouseMonitorEvent(event);
    return false;
  }
  switch (event.kind) {
    case Kind::keyDown:
    case Kind::keyUp: {
      bool consumed = false;
      keyboard_.handleKeyEvent(event, consumed);
      return consumed;
    }
    default:
      if (surface_.handleWindowStateEvent(event))
        releaseInputForInactiveWindow(event.kind == Kind::applicationDeactivated ? "application-deactivated"
                                                                                : "input-window-resigned-key");
      return false;
  }
}

// Keys held when the window loses the keyboard would stay down on the phone:
// their releases go to another window.
void BluetoothHIDPanelController::releaseInputForInactiveWindow(const std::string& reason) {
  keyboard_.forgetHeldModifiers();
  if (!link_.hasInterruptChannel()) {
    keyboard_.forgetPressedKeys();
    resetLocalPointerStateAfterInputGateClose();
    return;
  }
  appendLog(BluetoothLogCategory::pointer, "[InputSurface] releasing keyboard and pointer state because the Easy window is no longer key reason=" + reason);
  gate_.writeReleaseReports("[InputSurface]", BluetoothLogCategory::pointer);
  keyboard_.forgetPressedKeys();
  resetLocalPointerStateAfterInputGateClose();
}

// ---------------------------------------------------------------- surface

void BluetoothHIDPanelController::bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frame,
                                                   QSizeF phoneScreenSize, int displayRotationDegrees) {
  if (redispatchedToMain("bindInputSurface", [this, windowNumber, frame, phoneScreenSize, displayRotationDegrees] {
        bindInputSurface(windowNumber, frame, phoneScreenSize, displayRotationDegrees);
      }))
    return;
  surface_.bindInputSurface(windowNumber, frame, phoneScreenSize, displayRotationDegrees);
}

void BluetoothHIDPanelController::bindPointerSurface(QSizeF size, const std::string& reason) {
  if (redispatchedToMain("bindPointerSurface", [this, size, reason] { bindPointerSurface(size, reason); })) return;
  surface_.bindPointerSurface(size, reason);
}

void BluetoothHIDPanelController::handleInputSurfaceRotationChanged(int from, int to) {
  appendLog(BluetoothLogCategory::pointer, F("[InputSurface] rotation changed from=%d to=%d branch=reset-pointer-state", {from, to}));
  surface_.recordInputSurfaceDiagnostic(
      "inputSurfaceReferenceReset", "display-rotation-changed",
      {{"previousRotation", std::to_string(from)},
       {"nextRotation", std::to_string(to)},
       {"phoneSurface", sizeText(surface_.pointerSurfaceSize())},
       {"phoneOrientation", InputSurfaceDiagnostics::orientationString(surface_.pointerSurfaceSize())},
       {"frame", surface_.frameInWindow() ? InputSurfaceDiagnostics::rectString(*surface_.frameInWindow()) : "nil"},
       {"interruptConnected", flag(link_.hasInterruptChannel())},
       {"mouseButtonState", std::to_string(mouseDispatch_.buttonState())},
       {"clutched", flag(mouseDispatch_.isMovementClutched())},
       {"rightPressed", flag(mouseDispatch_.isRightMousePressed())},
       {"leftSwipePressed", flag(mouseDispatch_.isLeftMousePressedForSwipe())},
       {"dragInProgress", flag(pointer_.isDragGestureInProgress())}},
      "info");
  const bool active = mouseDispatch_.buttonState() != 0 || mouseDispatch_.isMovementClutched() || mouseDispatch_.isRightMousePressed() ||
                      mouseDispatch_.isLeftMousePressedForSwipe() || pointer_.didCurrentLeftPressBecomeDrag() ||
                      pointer_.isDragGestureInProgress() || pointer_.isSwipeButtonDownOnPhone() ||
                      pointer_.isPointerButtonDown() || pointer_.pendingAbsolutePointerDownMapping().has_value();
  if (link_.hasInterruptChannel() && active) {
    appendLog(BluetoothLogCategory::pointer, F("[InputSurface] rotation reset releasing active pointer buttons from=%d to=%d", {from, to}));
    sendAllPointerButtonsReleased(F("inputSurfaceRotationChanged:%d->%d", {from, to}));
  } else if (link_.hasInterruptChannel()) {
    appendLog(BluetoothLogCategory::pointer, F("[InputSurface] rotation reset skipped release branch=no-active-pointer-state from=%d to=%d", {from, to}));
  } else {
    appendLog(BluetoothLogCategory::pointer, F("[InputSurface] rotation reset skipped release branch=no-interrupt-channel from=%d to=%d", {from, to}));
  }
  // Everything pending belongs to the old orientation: scheduled tap steps
  // become stale and a coalesced relative report is dropped, not sent.
  clearLocalPointerState();
  spike_.dropPendingAttempts();
  spike_.resetPointerCalibrationInfluence(F("input-surface-rotation-%d-to-%d", {from, to}));
  if (surface_.centreVirtualPointer()) {
    const QPointF centre = surface_.virtualPointerPoint();
    notifications_.postPointerFeedback("rotationReset", centre);
    if (spike_.enabled())
      spike_.postPointerSpikeVisualization("rotationReset", spike_.pointerSpikeVisualizationSequence(), centre, centre, centre,
                                    std::nullopt, F("Rotation %d->%d", {from, to}));
    appendLog(BluetoothLogCategory::pointer, "[InputSurface] rotation reset anchored virtual pointer center=" + point(centre) +
              " surface=" + sizeText(surface_.pointerSurfaceSize()));
  } else {
    appendLog(BluetoothLogCategory::pointer, "[InputSurface] rotation reset could not anchor virtual pointer branch=invalid-surface surface=" +
              sizeText(surface_.pointerSurfaceSize()));
  }
  spike_.postPointerSpikeMetricsReset();
}


void BluetoothHIDPanelController::clearLocalPointerState() {
  mouseDispatch_.clearPressState();
  pointer_.clearGestureState();
  relativeMotion_.resetRemainder();
  pointerReports_.dropPendingRelative();
  surface_.setLastPointerReportDelta({0, 0});
}


void BluetoothHIDPanelController::sendAllPointerButtonsReleased(const std::string& reason) {
  const bool absoluteTransport = spike_.isAbsolutePointerTransport();
  appendLog(BluetoothLogCategory::pointer, F("[Pointer] releasing all pointer buttons reason=%@ absoluteMouseReport=%@", {reason, absoluteTransport}));
  pointer_.forgetPendingAbsoluteTapDown();
  pointerReports_.sendMouseReport(0, 0, 0, 0, 0);
  if (absoluteTransport)
    pointerReports_.sendAbsolutePointerReport(surface_.clampPhonePointToSurface(surface_.virtualPointerPoint()), 0, reason + ":absolute-release");
}


// ---------------------------------------------------------------- gate

void BluetoothHIDPanelController::setReplayKitInputForwardingEnabled(bool enabled, const std::string& reason) {
  if (services_.redispatchedToMain("setReplayKitInputForwardingEnabled",
                                   [this, enabled, reason] { setReplayKitInputForwardingEnabled(enabled, reason); }))
    return;
  gate_.setReplayKitInputForwardingEnabled(enabled, reason);
}

void BluetoothHIDPanelController::resetLocalPointerStateAfterInputGateClose() {
  trackpad_.resetTrackpadSwipeDragState("input-gate-closed");
  clearLocalPointerState();
}

void BluetoothHIDPanelController::setEasyLiveMouseEnabled(bool enabled, const std::string& reason) {
  if (services_.redispatchedToMain("setEasyLiveMouseEnabled",
                                   [this, enabled, reason] { setEasyLiveMouseEnabled(enabled, reason); }))
    return;
  const bool previous = passthrough_.liveMouseEnabled();
  passthrough_.setLiveMouseEnabled(enabled);
  appendLog(F("[MouseLive] setting sync reason=%@ previous=%@ enabled=%@ passthrough=%@ appActive=%@ targetWindow=%d "
              "targetKey=%@ pointerSpike=%@ absoluteMouseReport=%@",
              {reason, previous, enabled, passthrough_.enabled(), surface_.appActive(), surface_.inputWindow().value_or(-1),
               surface_.isInputWindowKey(),
               spike_.enabled(), spike_.isAbsolutePointerTransport()}));
  if (previous != enabled) {
    relativeMotion_.resetRemainder();
    pointerReports_.dropPendingRelative();
    appendLog("[MouseLive] setting changed reason=" + reason + " resetRemainder=true movementRequires=active-key-easy-window");
  }
}

EasyAgentInputStatusSnapshot BluetoothHIDPanelController::easyAgentInputStatusSnapshot() {
  EasyAgentInputStatusSnapshot s;
  s.bluetoothHIDConnected = connected_;
  s.interruptChannelConnected = link_.hasInterruptChannel();
  s.inputGateEnabled = gate_.enabled();
  s.inputGateReason = gate_.reason();
  s.mousePassthroughEnabled = passthrough_.enabled();
  const auto& inputWindow = surface_.inputWindow();
  const QSizeF pointerSurfaceSize = surface_.pointerSurfaceSize();
  s.appActive = surface_.appActive();
  s.targetInputWindowBound = inputWindow.has_value();
  if (inputWindow) {
    s.targetInputWindowKey = surface_.isInputWindowKey();
    s.targetInputWindowNumber = *inputWindow;
  }
  s.pointerSurfaceWidth = pointerSurfaceSize.width();
  s.pointerSurfaceHeight = pointerSurfaceSize.height();
  s.pointerSurfaceOrientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize);
  if (surface_.frameInWindow()) {
    const QRectF r = surface_.frameInWindow()->normalized();
    s.inputSurfaceFrameX = r.x();
    s.inputSurfaceFrameY = r.y();
    s.inputSurfaceFrameWidth = r.width();
    s.inputSurfaceFrameHeight = r.height();
  }
  s.displayRotationDegrees = surface_.rotationDegrees();
  s.absolutePointerTransportEnabled = spike_.isAbsolutePointerTransport();
  appendLog(F("[AgentInput] status snapshot connected=%@ interrupt=%@ gate=%@ mouse=%@ appActive=%@ targetWindow=%d "
              "targetKey=%@ surface=%@ rotation=%d absolute=%@",
              {s.bluetoothHIDConnected, s.interruptChannelConnected, s.inputGateEnabled, s.mousePassthroughEnabled,
               s.appActive, inputWindow.value_or(-1),
               s.targetInputWindowKey ? (*s.targetInputWindowKey ? "true" : "false") : "nil",
               InputSurfaceDiagnostics::pairString(s.pointerSurfaceWidth, s.pointerSurfaceHeight),
               s.displayRotationDegrees, s.absolutePointerTransportEnabled}));
  return s;
}

// ---------------------------------------------------------------- automatic unlock

EasyAutoUnlockHIDResult BluetoothHIDPanelController::performEasyAutoUnlock(const std::string& passcode,
                                                                           const std::string& source) {
  const std::u32string characters = QString::fromStdString(passcode).toStdU32String();
  const std::size_t n = characters.size();
  const bool interrupt = link_.hasInterruptChannel();
  appendLog(F("[EasyAutoUnlock] controller request source=%@ mainThread=%@ connected=%@ interruptConnected=%@ inputGate=%@ "
              "passcodeLength=%d",
              {source, onMainThread(), connected_, interrupt, gate_.enabled(), n}));
  if (!connected_ || !interrupt) {
    appendLog(F("[EasyAutoUnlock] controller blocked source=%@ reason=bluetooth-disconnected connected=%@ interruptConnected=%@",
                {source, connected_, interrupt}));
    return EasyAutoUnlockHIDResult::bluetoothDisconnected();
  }
  // The passcode goes only to the saved iPhone, over both of its channels.
  const auto saved = defaults_.stringForKey("savedDeviceAddress");
  const bool trusted = saved && link_.channelsBoundTo(*saved) && backend_.isPairedAddress(*saved);
  if (!trusted) {
    appendLog(F("[EasyAutoUnlock] controller blocked source=%@ reason=untrusted-link connected=%@ interruptConnected=%@",
                {source, connected_, interrupt}));
    return EasyAutoUnlockHIDResult::bluetoothDisconnected();
  }
  if (autoUnlock_) {
    appendLog("[EasyAutoUnlock] controller blocked source=" + source + " reason=already-running");
    return EasyAutoUnlockHIDResult::alreadyRunning();
  }
  std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;
  int unsupported = 0;
  for (char32_t c : characters) {
    if (auto key = HIDReports::charToHID(std::u32string_view(&c, 1))) keys.push_back(*key);
    else ++unsupported;
  }
  if (unsupported > 0) {
    appendLog(F("[EasyAutoUnlock] controller blocked source=%@ reason=unsupported-characters unsupportedCount=%d",
                {source, unsupported}));
    return EasyAutoUnlockHIDResult::unsupportedCharacters(unsupported);
  }
  constexpr double homeToFirstReturn = 1.75, firstReturnToPIN = 2.0, keySpacing = 0.25;
  appendLog(F("[EasyAutoUnlock] controller scheduling source=%@ homeToFirstReturn=%@ firstReturnToPIN=%@ keyHold=%@ "
              "keySpacing=%@ pinCharacters=%d",
              {source, shortestDecimalText(homeToFirstReturn), shortestDecimalText(firstReturnToPIN),
               shortestDecimalText(autoUnlockKeyHold), shortestDecimalText(keySpacing), n}));
  const int generation = ++autoUnlockGeneration_;
  autoUnlock_ = AutoUnlockRun{generation, {}};
  keyboard_.sendConsumerControl(2, "EasyAutoUnlock home", true);
  auto schedule = [&](std::uint8_t usage, std::uint8_t modifiers, const std::string& label, double delay, bool showKey) {
    appendLog(F("[EasyAutoUnlock] schedule keyboard usage source=%@ delay=%.2f", {label, delay}) +
              (showKey ? F(" key=0x%02X modifiers=0x%02X", {usage, modifiers}) : std::string()) + " bypass=true");
    autoUnlock_->items.push_back(keyboard_.scheduleKeyboardUsage(usage, modifiers, label, delay, true));
  };
  const double pinStart = homeToFirstReturn + firstReturnToPIN;
  schedule(0x28, 0, "EasyAutoUnlock first-return", homeToFirstReturn, true);
  for (std::size_t i = 0; i < keys.size(); ++i)
    schedule(keys[i].first, keys[i].second, "EasyAutoUnlock pin-" + std::to_string(i + 1), pinStart + keySpacing * i, false);
  const double finalDelay = pinStart + keySpacing * n;
  schedule(0x28, 0, "EasyAutoUnlock final-return", finalDelay, true);
  // The run ends once the final Return's release has gone out.
  autoUnlock_->items.push_back(services_.after(finalDelay + autoUnlockKeyHold, [this, generation] {
    finishEasyAutoUnlock(generation, "finished");
  }));
  appendLog(F("[EasyAutoUnlock] controller scheduled source=%@ finalReturnDelay=%.2f", {source, finalDelay}));
  return EasyAutoUnlockHIDResult::started();
}

void BluetoothHIDPanelController::finishEasyAutoUnlock(int generation, const std::string& reason) {
  if (!autoUnlock_ || autoUnlock_->generation != generation) return;
  autoUnlock_.reset();
  appendLog("[EasyAutoUnlock] sequence ended reason=" + reason);
}

void BluetoothHIDPanelController::cancelEasyAutoUnlock(const std::string& reason) {
  if (!autoUnlock_) return;
  for (auto& item : autoUnlock_->items) item->cancel();
  appendLog(F("[EasyAutoUnlock] remaining keys cancelled reason=%@ items=%d", {reason, autoUnlock_->items.size()}));
  autoUnlock_.reset();
}

}  // namespace velmora

namespace velmora {

// ---------------------------------------------------------------- panel typing and test mouse

bool BluetoothHIDPanelController::sendTapped(const std::string& text) {
  if (text.empty()) return false;
  if (!link_.hasInterruptChannel()) {
    appendLog(BluetoothLogCategory::steps, "No interrupt channel \u2014 connect first");
    return false;
  }
  if (!gate_.canForwardUserHIDInput("Manual text")) {
    appendLog("[InputGate] Manual text send ignored because ReplayKit broadcast is not live");
    return false;
  }
  // What the user characters are, as the user sees them: one per grapheme.
  const auto characters = userCharacters(text);
  // The text itself may be a password: the log keeps only its length.
  appendLog(BluetoothLogCategory::steps, F("Sending: %d characters", {characters.size()}));
  updatePanel([](auto& p) { p.sendEnabled = false; });
  double delay = 0;
  for (const auto& character : characters) {
    const auto key = HIDReports::charToHID(character);
    if (!key) continue;
    const auto [usage, modifier] = *key;
    after(delay, [this, usage, modifier] {
      if (!gate_.canForwardUserHIDInput("Manual text keyDown")) return;
      const std::uint8_t keys[] = {usage};
      reports_.writeInterruptReport(HIDReports::keyboard(modifier, keys), "Manual text keyDown");
    });
    delay += 0.03;
    after(delay, [this] {
      if (!gate_.canForwardUserHIDInput("Manual text keyUp")) return;
      reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "Manual text keyUp");
    });
    delay += 0.05;
  }
  after(delay, [this, count = characters.size()] {
    appendLog(BluetoothLogCategory::steps, F("Sent %d characters", {count}));
    if (link_.hasInterruptChannel()) updatePanel([](auto& p) { p.sendEnabled = true; });
  });
  return true;
}

void BluetoothHIDPanelController::specialKeyTapped(std::uint8_t bit, const std::string& title) {
  appendLog(F("[Consumer] Button tapped: %@ (bit %d)", {title, bit}));
  keyboard_.sendConsumerControl(bit, "Consumer", false);
}

void BluetoothHIDPanelController::testMouseClick() {
  appendLog("[MouseTest] Sending left click (press + release)");
  pointerReports_.sendMouseReport(1, 0, 0, 0, 0);
  after(0.05, [this] { pointerReports_.sendMouseReport(0, 0, 0, 0, 0); });
}

void BluetoothHIDPanelController::testMouseMoveLeft() {
  appendLog("[MouseTest] Sending move left dx=-20");
  pointerReports_.sendMouseReport(0, -20, 0, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveRight() {
  appendLog("[MouseTest] Sending move right dx=+20");
  pointerReports_.sendMouseReport(0, 20, 0, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveUp() {
  appendLog("[MouseTest] Sending move up dy=-20");
  pointerReports_.sendMouseReport(0, 0, -20, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveDown() {
  appendLog("[MouseTest] Sending move down dy=+20");
  pointerReports_.sendMouseReport(0, 0, 20, 0, 0);
}

void BluetoothHIDPanelController::testMouseScroll() {
  appendLog("[MouseTest] Sending scroll down wheel=-3");
  pointerReports_.sendMouseReport(0, 0, 0, 0, -3);
}

void BluetoothHIDPanelController::testMouseJiggle() {
  appendLog("[MouseTest] Sending jiggle sequence (5 moves)");
  static constexpr std::pair<std::int8_t, std::int8_t> moves[] = {{10, 0}, {-10, 0}, {0, 10}, {0, -10}, {5, 5}};
  for (int i = 0; i < 5; ++i)
    after(0.1 * i, [this, i] {
      const auto [dx, dy] = moves[i];
      pointerReports_.sendMouseReport(0, dx, dy, 0, 0);
      appendLog(F("[MouseTest] Jiggle step %d: dx=%d dy=%d", {i, dx, dy}));
    });
}

}  // namespace velmora
