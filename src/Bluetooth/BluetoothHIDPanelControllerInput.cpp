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

std::string dictionaryDescription(const std::map<std::string, std::string>& details) {
  if (details.empty()) return "[:]";
  std::string out = "[";
  for (const auto& [key, value] : details) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": \"" + value + "\"";
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- helpers

WorkItemHandle BluetoothHIDPanelController::afterCancellable(double seconds, std::function<void()> work) {
  QPointer<BluetoothHIDPanelController> weak(this);
  auto item = std::make_shared<WorkItem>();
  time_->schedule(main_, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), item,
                  [weak, work = std::move(work)] {
                    if (weak) work();
                  });
  return item;
}

QPointF BluetoothHIDPanelController::clampPhonePointToSurface(QPointF p) const {
  auto axis = [](double value, double side, double virtualValue) {
    const double limit = std::isfinite(side) && side >= 0 ? side : 0;
    const double v = std::isfinite(value) ? value : std::isfinite(virtualValue) ? virtualValue : limit / 2;
    return v > 0 ? std::min(limit, v) : 0.0;
  };
  return {axis(p.x(), pointerSurfaceSize_.width(), virtualPointerPoint_.x()),
          axis(p.y(), pointerSurfaceSize_.height(), virtualPointerPoint_.y())};
}

bool BluetoothHIDPanelController::isInputWindowKey() const {
  return appActive_ && inputWindow_ && keyWindow_ && *inputWindow_ == *keyWindow_;
}

void BluetoothHIDPanelController::bindInputWindow(std::optional<std::int64_t> windowNumber, bool isActive) {
  inputWindow_ = windowNumber;
  if (windowNumber && isActive) {
    keyWindow_ = windowNumber;
    appActive_ = true;
  }
  appendLog(F("[InputSurface] input window bound window=%d key=%@", {windowNumber.value_or(-1), isInputWindowKey()}));
}

bool BluetoothHIDPanelController::countInputEventDrop() {
  ++inputEventDropCount_;
  return inputEventDropCount_ <= 5 || inputEventDropCount_ % 100 == 0;
}

void BluetoothHIDPanelController::recordInputSurfaceDiagnostic(const std::string& event, const std::string& reason,
                                                               std::map<std::string, std::string> details,
                                                               const std::string& severity) {
  const std::string pointerSurface =
      InputSurfaceDiagnostics::pairString(pointerSurfaceSize_.width(), pointerSurfaceSize_.height());
  const std::string orientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_);
  const std::string frame =
      inputSurfaceFrameInWindow_ ? InputSurfaceDiagnostics::rectString(*inputSurfaceFrameInWindow_) : "nil";
  details["mouseEventCount"] = std::to_string(mouseEventCount());
  details["inputSurfaceRotation"] = std::to_string(inputSurfaceRotationDegrees_);
  details["pointerSurface"] = pointerSurface;
  details["pointerSurfaceOrientation"] = orientation;
  details["inputSurfaceFrame"] = frame;
  FrameDropDiagnostics::shared().recordLifecycle("easyInputSurface", event, reason, std::move(details), severity);
  VelmoraLogger::input().info(
      "[EasyInputSurface] event=%{public}s reason=%{public}s rotation=%ld pointerSurface=%{public}s "
      "orientation=%{public}s frame=%{public}s",
      event, reason, static_cast<long>(inputSurfaceRotationDegrees_), pointerSurface, orientation, frame);
}

bool BluetoothHIDPanelController::shouldForwardInputEvent(const DesktopInputEvent& event, const std::string& source) {
  const std::string eventWindow = event.window ? std::to_string(*event.window) : "nil";
  const std::string eventWindowNumber = std::to_string(event.window.value_or(-1));
  const std::string appActive = appActive_ ? "true" : "false";
  if (!inputWindow_) {
    if (countInputEventDrop()) {
      appendLog("[InputSurface] " + source + " drop: Easy input window is not bound eventWindow=" + eventWindowNumber);
      recordInputSurfaceDiagnostic("inputEventDrop", "missing-target-window",
                                   {{"source", source},
                                    {"eventType", std::to_string(event.type)},
                                    {"eventWindow", eventWindow},
                                    {"appActive", appActive}},
                                   "warning");
    }
    return false;
  }
  const bool key = isInputWindowKey();
  const std::string target = std::to_string(*inputWindow_);
  auto details = [&] {
    return std::map<std::string, std::string>{{"source", source},
                                              {"eventType", std::to_string(event.type)},
                                              {"eventWindow", eventWindow},
                                              {"targetWindow", target},
                                              {"targetWindowKey", key ? "true" : "false"},
                                              {"appActive", appActive}};
  };
  if (event.window != inputWindow_) {
    if (countInputEventDrop()) {
      appendLog(F("[InputSurface] %@ drop: eventWindow=%@ targetWindow=%@ targetKey=%@", {source, eventWindowNumber, target, key}));
      recordInputSurfaceDiagnostic("inputEventDrop", "event-window-mismatch", details(), "warning");
    }
    return false;
  }
  if (key) {
    if (nonKeyMouseForwardCount_ != 0) {
      appendLog(F("[InputSurface] %@ target window became key after nonKeyMouseForwards=%d", {source, nonKeyMouseForwardCount_}));
      nonKeyMouseForwardCount_ = 0;
    }
    if (inputEventDropCount_ != 0) {
      appendLog(F("[InputSurface] %@ forwarding resumed after drops=%d", {source, inputEventDropCount_}));
      inputEventDropCount_ = 0;
    }
    return true;
  }
  if (countInputEventDrop()) {
    appendLog("[InputSurface] " + source + " drop: Easy input window is not key targetWindow=" + target);
    recordInputSurfaceDiagnostic("inputEventDrop", "target-window-not-key", details(), "warning");
  }
  return false;
}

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
      handleWindowStateEvent(event);
      return false;
  }
}

void BluetoothHIDPanelController::handleWindowStateEvent(const DesktopInputEvent& event) {
  const bool wasKey = isInputWindowKey();
  switch (event.kind) {
    case Kind::windowActivated: keyWindow_ = event.window; appActive_ = true; break;
    case Kind::windowDeactivated:
      if (keyWindow_ == event.window) keyWindow_.reset();
      break;
    case Kind::applicationActivated: appActive_ = true; break;
    case Kind::applicationDeactivated:
      appActive_ = false;
      keyWindow_.reset();
      break;
    default: break;
  }
  if (wasKey && !isInputWindowKey())
    releaseInputForInactiveWindow(event.kind == Kind::applicationDeactivated ? "application-deactivated"
                                                                            : "input-window-resigned-key");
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
  appendLog("[InputSurface] releasing keyboard and pointer state because the Easy window is no longer key reason=" + reason);
  writeReleaseReports("[InputSurface]");
  keyboard_.forgetPressedKeys();
  resetLocalPointerStateAfterInputGateClose();
}

// ---------------------------------------------------------------- gate

void BluetoothHIDPanelController::setReplayKitInputForwardingEnabled(bool enabled, const std::string& reason) {
  if (redispatchedToMainLogged(*this, main_, "setReplayKitInputForwardingEnabled",
                               [this, enabled, reason] { setReplayKitInputForwardingEnabled(enabled, reason); }))
    return;
  const bool old = gateEnabled_;
  gateEnabled_ = enabled;
  gateReason_ = reason;
  if (old == enabled) {
    if (gateDropCount_ == 0)
      appendLog(F("[InputGate] ReplayKit input forwarding unchanged enabled=%@ reason=%@", {enabled, reason}));
  } else {
    appendLog(F("[InputGate] ReplayKit input forwarding %@ reason=%@ interruptConnected=%@ mouseEnabled=%@ pressedKeys=%d "
                "mouseButtons=%d",
                {enabled ? "ENABLED" : "DISABLED", reason, link_.hasInterruptChannel(), passthrough_.enabled(),
                 keyboard_.pressedHIDKeys().size(), mouseButtonState()}));
    gateDropCount_ = 0;
    if (!enabled) {
      agent_.cancelAgentTyping("input-gate-closed");
      releaseUserInputForReplayKitGate(reason);
    }
  }
  refreshInputGateStatusLabels(reason);
}

bool BluetoothHIDPanelController::canForwardUserHIDInput(const std::string& source) {
  if (gateEnabled_) return true;
  ++gateDropCount_;
  if (gateDropCount_ < 6 || gateDropCount_ % 100 == 0)
    appendLog(F("[InputGate] %@ input blocked: ReplayKit is not live reason=%@ drops=%d", {source, gateReason_, gateDropCount_}));
  return false;
}

void BluetoothHIDPanelController::writeReleaseReports(const std::string& logPrefix) {
  appendLog(F("%@ keyboard release writeAsync result=%d",
              {logPrefix, reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "InputGate keyboard release")}));
  appendLog(F("%@ relative pointer release writeAsync result=%d",
              {logPrefix, reports_.writeInterruptReport(HIDReports::relativeMouseRelease(), "InputGate relative pointer release")}));
  appendLog(F("%@ consumer release writeAsync result=%d",
              {logPrefix, reports_.writeInterruptReport(HIDReports::consumerRelease(), "InputGate consumer release")}));
  const double width = pointerSurfaceSize_.width(), height = pointerSurfaceSize_.height();
  if (isAbsolutePointerTransport() && width > 0 && height > 0) {
    const QPointF p = clampPhonePointToSurface(virtualPointerPoint_);
    const auto absolute = HIDReports::absolutePointer(0, HIDReports::absolutePointerLogicalValue(p.x(), width),
                                                      HIDReports::absolutePointerLogicalValue(p.y(), height));
    const int result = reports_.writeInterruptReport(absolute, "InputGate absolute pointer release");
    appendLog(F("%@ absolute pointer release writeAsync result=%d point=%@", {logPrefix, result, point(p)}));
  }
}

void BluetoothHIDPanelController::releaseUserInputForReplayKitGate(const std::string& reason) {
  if (!link_.hasInterruptChannel()) {
    appendLog("[InputGate] release skipped: no interrupt channel reason=" + reason);
  } else {
    appendLog("[InputGate] releasing keyboard and pointer state because ReplayKit input gate closed reason=" + reason);
    writeReleaseReports("[InputGate]");
  }
  keyboard_.forgetPressedKeys();
  resetLocalPointerStateAfterInputGateClose();
}

void BluetoothHIDPanelController::resetLocalPointerStateAfterInputGateClose() {
  resetTrackpadSwipeDragState("input-gate-closed");
  clearLocalPointerState();
}

void BluetoothHIDPanelController::refreshInputGateStatusLabels(const std::string& reason) {
  if (!link_.hasInterruptChannel()) return;
  updatePanel([&](auto& p) {
    if (gateEnabled_) {
      p.keystrokeStatusText = "Keyboard input active in the Easy screen";
      p.keystrokeStatusColor = Color::systemGreen;
      if (passthrough_.enabled()) {
        p.mouseStatusText = "Mouse input active in the Easy screen";
        p.mouseStatusColor = Color::systemGreen;
      }
    } else {
      p.keystrokeStatusText = "Keyboard input paused until broadcast is live";
      p.keystrokeStatusColor = Color::systemOrange;
      p.mouseStatusText = "Mouse input paused until broadcast is live";
      p.mouseStatusColor = Color::systemOrange;
    }
  });
  appendLog(F("[InputGate] status labels refreshed enabled=%@ reason=%@", {gateEnabled_, reason}));
}

void BluetoothHIDPanelController::setEasyLiveMouseEnabled(bool enabled, const std::string& reason) {
  if (redispatchedToMainLogged(*this, main_, "setEasyLiveMouseEnabled",
                               [this, enabled, reason] { setEasyLiveMouseEnabled(enabled, reason); }))
    return;
  const bool previous = easyLiveMouseEnabled_;
  easyLiveMouseEnabled_ = enabled;
  appendLog(F("[MouseLive] setting sync reason=%@ previous=%@ enabled=%@ passthrough=%@ appActive=%@ targetWindow=%d "
              "targetKey=%@ pointerSpike=%@ absoluteMouseReport=%@",
              {reason, previous, enabled, passthrough_.enabled(), appActive_, inputWindow_.value_or(-1), isInputWindowKey(),
               spike_.enabled(), isAbsolutePointerTransport()}));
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
  s.inputGateEnabled = gateEnabled_;
  s.inputGateReason = gateReason_;
  s.mousePassthroughEnabled = passthrough_.enabled();
  s.appActive = appActive_;
  s.targetInputWindowBound = inputWindow_.has_value();
  if (inputWindow_) {
    s.targetInputWindowKey = isInputWindowKey();
    s.targetInputWindowNumber = *inputWindow_;
  }
  s.pointerSurfaceWidth = pointerSurfaceSize_.width();
  s.pointerSurfaceHeight = pointerSurfaceSize_.height();
  s.pointerSurfaceOrientation = InputSurfaceDiagnostics::orientationString(pointerSurfaceSize_);
  if (inputSurfaceFrameInWindow_) {
    const QRectF r = inputSurfaceFrameInWindow_->normalized();
    s.inputSurfaceFrameX = r.x();
    s.inputSurfaceFrameY = r.y();
    s.inputSurfaceFrameWidth = r.width();
    s.inputSurfaceFrameHeight = r.height();
  }
  s.displayRotationDegrees = inputSurfaceRotationDegrees_;
  s.absolutePointerTransportEnabled = isAbsolutePointerTransport();
  appendLog(F("[AgentInput] status snapshot connected=%@ interrupt=%@ gate=%@ mouse=%@ appActive=%@ targetWindow=%d "
              "targetKey=%@ surface=%@ rotation=%d absolute=%@",
              {s.bluetoothHIDConnected, s.interruptChannelConnected, s.inputGateEnabled, s.mousePassthroughEnabled,
               s.appActive, inputWindow_.value_or(-1),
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
              {source, onMainThread(), connected_, interrupt, gateEnabled_, n}));
  if (!connected_ || !interrupt) {
    appendLog(F("[EasyAutoUnlock] controller blocked source=%@ reason=bluetooth-disconnected connected=%@ interruptConnected=%@",
                {source, connected_, interrupt}));
    return EasyAutoUnlockHIDResult::bluetoothDisconnected();
  }
  // The passcode goes only to the saved iPhone, over both of its channels.
  const auto saved = defaults_.stringForKey("savedDeviceAddress");
  const bool trusted = saved && link_.controlChannel_ && addressesMatch(link_.controlChannel_->remoteAddress(), *saved) &&
                       addressesMatch(link_.interruptChannel_->remoteAddress(), *saved) && backend_.isPairedAddress(*saved);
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
  sendConsumerControl(2, "EasyAutoUnlock home", true);
  auto schedule = [&](std::uint8_t usage, std::uint8_t modifiers, const std::string& label, double delay, bool showKey) {
    appendLog(F("[EasyAutoUnlock] schedule keyboard usage source=%@ delay=%.2f", {label, delay}) +
              (showKey ? F(" key=0x%02X modifiers=0x%02X", {usage, modifiers}) : std::string()) + " bypass=true");
    autoUnlock_->items.push_back(scheduleKeyboardUsage(usage, modifiers, label, delay, true));
  };
  const double pinStart = homeToFirstReturn + firstReturnToPIN;
  schedule(0x28, 0, "EasyAutoUnlock first-return", homeToFirstReturn, true);
  for (std::size_t i = 0; i < keys.size(); ++i)
    schedule(keys[i].first, keys[i].second, "EasyAutoUnlock pin-" + std::to_string(i + 1), pinStart + keySpacing * i, false);
  const double finalDelay = pinStart + keySpacing * n;
  schedule(0x28, 0, "EasyAutoUnlock final-return", finalDelay, true);
  // The run ends once the final Return's release has gone out.
  autoUnlock_->items.push_back(afterCancellable(finalDelay + autoUnlockKeyHold, [this, generation] {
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

// ---------------------------------------------------------------- notifications

bool BluetoothHIDPanelController::isHighFrequencyPointerFeedback(std::string_view kind) {
  return kind == "liveMove" || kind == "liveMoveAbsolute" || kind == "clutchMove" || kind == "clutchMoveAbsolute" ||
         kind == "dragMove" || kind == "dragMoveAbsolute";
}

void BluetoothHIDPanelController::postPointerFeedback(const std::string& kind, QPointF p) {
  if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(pointerSurfaceSize_.width()) ||
      !std::isfinite(pointerSurfaceSize_.height())) {
    appendLog("[PointerFeedback] skipped non-finite feedback kind=" + kind + " point=" + point(p) + " surface=" +
              InputSurfaceDiagnostics::pairString(pointerSurfaceSize_.width(), pointerSurfaceSize_.height()));
    return;
  }
  if (isHighFrequencyPointerFeedback(kind)) {
    const double now = mediaTime();
    if (now - lastHighFrequencyPointerFeedbackAt_ < 1.0 / 30.0) return;
    lastHighFrequencyPointerFeedbackAt_ = now;
  }
  QPointer<BluetoothHIDPanelController> weak(this);
  main_.async([weak, kind, p] {
    if (!weak) return;
    weak->center_.post(NotificationName::easyBluetoothPointerFeedback, nullptr,
                       {{"kind", kind},
                        {"x", p.x()},
                        {"y", p.y()},
                        {"width", weak->pointerSurfaceSize_.width()},
                        {"height", weak->pointerSurfaceSize_.height()}});
  });
}

void BluetoothHIDPanelController::postAutomationInputObserved(const std::string& kind, const std::string& phase,
                                                              const std::string& source, const DesktopInputEvent* event,
                                                              const PointerInputMapping* mapping,
                                                              std::optional<QPointF> phonePoint,
                                                              std::optional<std::uint8_t> buttons,
                                                              const std::map<std::string, std::string>& details) {
  if (!EasyAutomationRecorderActivity::shared().isActive()) return;
  std::map<std::string, std::any> info{
      {"kind", kind},
      {"phase", phase},
      {"source", source},
      {"timestamp", std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()},
      {"displayRotationDegrees", static_cast<std::int64_t>(inputSurfaceRotationDegrees_)},
      {"absolutePointerTransportEnabled", isAbsolutePointerTransport()},
      {"pointerSurfaceWidth", pointerSurfaceSize_.width()},
      {"pointerSurfaceHeight", pointerSurfaceSize_.height()},
      {"virtualPointerPointX", virtualPointerPoint_.x()},
      {"virtualPointerPointY", virtualPointerPoint_.y()},
      {"details", details},
  };
  if (buttons) info["buttons"] = static_cast<std::int64_t>(*buttons);
  if (event) {
    info["eventType"] = std::to_string(event->type);
    info["eventNumber"] = static_cast<std::int64_t>(event->number);
    info["eventLocationInWindowX"] = event->locationX;
    info["eventLocationInWindowY"] = event->locationY;
  }
  std::optional<QPointF> phone = phonePoint;
  if (!phone && mapping) phone = mapping->phonePoint;
  if (phone) {
    info["phonePointX"] = phone->x();
    info["phonePointY"] = phone->y();
  }
  if (mapping) {
    const QRectF frame = mapping->surfaceFrameInWindow.normalized();
    info["localPointX"] = mapping->localPoint.x();
    info["localPointY"] = mapping->localPoint.y();
    info["normalizedPointX"] = mapping->normalizedPoint.x();
    info["normalizedPointY"] = mapping->normalizedPoint.y();
    info["surfaceFrameInWindowX"] = frame.x();
    info["surfaceFrameInWindowY"] = frame.y();
    info["surfaceFrameInWindowWidth"] = frame.width();
    info["surfaceFrameInWindowHeight"] = frame.height();
  }
  if (inputSurfaceFrameInWindow_) {
    const QRectF frame = inputSurfaceFrameInWindow_->normalized();
    info["inputSurfaceFrameInWindowX"] = frame.x();
    info["inputSurfaceFrameInWindowY"] = frame.y();
    info["inputSurfaceFrameInWindowWidth"] = frame.width();
    info["inputSurfaceFrameInWindowHeight"] = frame.height();
  }
  appendLog(F("[EasyAutomationInput] observed kind=%@ phase=%@ source=%@ mapped=%@ phone=%@ details=%@",
              {kind, phase, source, mapping != nullptr, phone ? point(*phone) : std::string("nil"),
               dictionaryDescription(details)}));
  center_.post(NotificationName::easyAutomationInputObserved, this, std::move(info));
}

}  // namespace velmora

namespace velmora {

// ---------------------------------------------------------------- panel typing and test mouse

bool BluetoothHIDPanelController::sendTapped(const std::string& text) {
  if (text.empty()) return false;
  if (!link_.hasInterruptChannel()) {
    appendLog("No interrupt channel \u2014 connect first");
    return false;
  }
  if (!canForwardUserHIDInput("Manual text")) {
    appendLog("[InputGate] Manual text send ignored because ReplayKit broadcast is not live");
    return false;
  }
  // What the user characters are, as the user sees them: one per grapheme.
  const auto characters = userCharacters(text);
  // The text itself may be a password: the log keeps only its length.
  appendLog(F("Sending: %d characters", {characters.size()}));
  updatePanel([](auto& p) { p.sendEnabled = false; });
  double delay = 0;
  for (const auto& character : characters) {
    const auto key = HIDReports::charToHID(character);
    if (!key) continue;
    const auto [usage, modifier] = *key;
    after(delay, [this, usage, modifier] {
      if (!canForwardUserHIDInput("Manual text keyDown")) return;
      const std::uint8_t keys[] = {usage};
      reports_.writeInterruptReport(HIDReports::keyboard(modifier, keys), "Manual text keyDown");
    });
    delay += 0.03;
    after(delay, [this] {
      if (!canForwardUserHIDInput("Manual text keyUp")) return;
      reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "Manual text keyUp");
    });
    delay += 0.05;
  }
  after(delay, [this, count = characters.size()] {
    appendLog(F("Sent %d characters", {count}));
    if (link_.hasInterruptChannel()) updatePanel([](auto& p) { p.sendEnabled = true; });
  });
  return true;
}

void BluetoothHIDPanelController::specialKeyTapped(std::uint8_t bit, const std::string& title) {
  appendLog(F("[Consumer] Button tapped: %@ (bit %d)", {title, bit}));
  sendConsumerControl(bit, "Consumer", false);
}

void BluetoothHIDPanelController::testMouseClick() {
  appendLog("[MouseTest] Sending left click (press + release)");
  sendMouseReport(1, 0, 0, 0, 0);
  after(0.05, [this] { sendMouseReport(0, 0, 0, 0, 0); });
}

void BluetoothHIDPanelController::testMouseMoveLeft() {
  appendLog("[MouseTest] Sending move left dx=-20");
  sendMouseReport(0, -20, 0, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveRight() {
  appendLog("[MouseTest] Sending move right dx=+20");
  sendMouseReport(0, 20, 0, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveUp() {
  appendLog("[MouseTest] Sending move up dy=-20");
  sendMouseReport(0, 0, -20, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveDown() {
  appendLog("[MouseTest] Sending move down dy=+20");
  sendMouseReport(0, 0, 20, 0, 0);
}

void BluetoothHIDPanelController::testMouseScroll() {
  appendLog("[MouseTest] Sending scroll down wheel=-3");
  sendMouseReport(0, 0, 0, 0, -3);
}

void BluetoothHIDPanelController::testMouseJiggle() {
  appendLog("[MouseTest] Sending jiggle sequence (5 moves)");
  static constexpr std::pair<std::int8_t, std::int8_t> moves[] = {{10, 0}, {-10, 0}, {0, 10}, {0, -10}, {5, 5}};
  for (int i = 0; i < 5; ++i)
    after(0.1 * i, [this, i] {
      const auto [dx, dy] = moves[i];
      sendMouseReport(0, dx, dy, 0, 0);
      appendLog(F("[MouseTest] Jiggle step %d: dx=%d dy=%d", {i, dx, dy}));
    });
}

}  // namespace velmora
