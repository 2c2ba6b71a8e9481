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

namespace {

using Color = BluetoothPanelColor;
using Kind = DesktopInputEvent::Kind;

constexpr int writeSucceeded = 0;
constexpr int backpressureWritesInFlight = 8;

std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string hex2(std::uint8_t value) { return F("%02X", {value}); }

std::string reportHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += (out.empty() ? "" : " ") + hex2(b);
  return out;
}

std::string point(QPointF p) { return InputSurfaceDiagnostics::pairString(p.x(), p.y()); }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string dictionaryDescription(const std::map<std::string, std::string>& details) {
  if (details.empty()) return "[:]";
  std::string out = "[";
  for (const auto& [key, value] : details) out += (out.size() > 1 ? ", \"" : "\"") + key + "\": \"" + value + "\"";
  return out + "]";
}

bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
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

// ---------------------------------------------------------------- reports

bool BluetoothHIDPanelController::writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys,
                                                      const std::string& source, bool bypassInputGate) {
  // A bypassing report carries a passcode character: its lines end before
  // the modifier byte and the keys.
  auto tail = [&] {
    return bypassInputGate ? std::string() : " modifiers=0x" + hex2(modifiers) + " keys=" + hidKeyListDescription(keys);
  };
  if (!link_.hasInterruptChannel()) {
    appendLog("[KeyboardReport] " + source + " ignored: no interrupt channel" + tail());
    return false;
  }
  if (bypassInputGate) {
    appendLog("[InputGate] " + source + " keyboard report bypassing ReplayKit gate reason=EasyAutoUnlock");
  } else if (!canForwardUserHIDInput(source)) {
    appendLog("[InputGate] " + source + " keyboard report ignored" + tail());
    return false;
  }
  if (keys.size() > HIDReports::keyboardKeySlots) {
    appendLog(F("[KeyboardReport] %@ truncated keys requested=%d sent=%d", {source, keys.size(), HIDReports::keyboardKeySlots}));
    keys.resize(HIDReports::keyboardKeySlots);
  }
  const auto report = HIDReports::keyboard(modifiers, keys);
  const int status = reports_.writeInterruptReport(report, source);
  appendLog(F("[KeyboardReport] %@ writeAsync result=%d", {source, status}) + tail());
  if (!bypassInputGate) {
    postAutomationInputObserved("keyboardReport", keys.empty() && modifiers == 0 ? "keyRelease" : "keyPress", source,
                                nullptr, nullptr, virtualPointerPoint_, std::nullopt,
                                {{"modifiers", "0x" + hex2(modifiers)},
                                 {"keys", hidKeyListDescription(keys)},
                                 {"writeResult", std::to_string(status)},
                                 {"bypassInputGate", "false"}});
  }
  return status == writeSucceeded;
}

void BluetoothHIDPanelController::sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate) {
  if (!link_.hasInterruptChannel()) {
    appendLog("[Consumer] " + source + " no interrupt channel \u2014 not connected");
    return;
  }
  if (bypassInputGate) {
    appendLog(F("[InputGate] %@ consumer control bypassing ReplayKit gate bit=%d reason=EasyAutoUnlock", {source, bit}));
  } else if (!canForwardUserHIDInput(source)) {
    appendLog(F("[InputGate] %@ consumer control bit %d ignored because ReplayKit broadcast is not live", {source, bit}));
    return;
  }
  const std::uint16_t value = HIDReports::consumerValue(bit);
  appendLog(F("[Consumer] %@ sending consumer control bit %d value=0x%04X", {source, bit, value}));
  const int pressed = reports_.writeInterruptReport(HIDReports::consumer(value), source + " consumer press");
  if (pressed != writeSucceeded) appendLog(F("[Consumer] Press writeAsync failed: %d", {pressed}));
  // The automatic unlock's keys are not the user's input: never observed.
  if (!bypassInputGate)
    postAutomationInputObserved("consumerControl", "consumerPress", source, nullptr, nullptr, virtualPointerPoint_,
                                std::nullopt,
                                {{"bit", std::to_string(bit)},
                                 {"value", F("0x%04X", {value})},
                                 {"writeResult", std::to_string(pressed)},
                                 {"bypassInputGate", "false"}});
  after(consumerReleaseDelay, [this, bit, source, bypassInputGate] {
    if (bypassInputGate) {
      appendLog("[InputGate] " + source + " release bypassing ReplayKit gate reason=EasyAutoUnlock");
    } else if (!canForwardUserHIDInput(source + " release")) {
      return;
    }
    const int released = reports_.writeInterruptReport(HIDReports::consumerRelease(), source + " consumer release");
    if (released != writeSucceeded) appendLog(F("[Consumer] Release writeAsync failed: %d", {released}));
    if (!bypassInputGate)
      postAutomationInputObserved("consumerControl", "consumerRelease", source, nullptr, nullptr, virtualPointerPoint_,
                                  std::nullopt,
                                  {{"bit", std::to_string(bit)},
                                   {"value", "0x0000"},
                                   {"writeResult", std::to_string(released)},
                                   {"bypassInputGate", "false"}});
  });
}

void BluetoothHIDPanelController::sendConsumerControlCommand(std::uint8_t bit, const std::string& name) {
  appendLog(F("[EasyToolbar] %@ tapped bit=%d", {name, bit}));
  sendConsumerControl(bit, "Consumer", false);
}

void BluetoothHIDPanelController::writeMouseReportImmediately(std::uint8_t buttons, std::int8_t dx, std::int8_t dy,
                                                              std::int8_t dz, std::int8_t wheel, const std::string& source) {
  if (!link_.hasInterruptChannel()) {
    appendLog("[Mouse] ERROR: writeMouseReportImmediately called but interruptChannel is nil");
    return;
  }
  if (!isHandlingForwardedInputEvent_ && !canForwardUserHIDInput("MouseReport")) {
    appendLog(F("[InputGate] relative mouse report ignored buttons=%d dx=%d dy=%d wheel=%d", {buttons, dx, dy, wheel}));
    return;
  }
  const auto report = HIDReports::relativeMouse(buttons, dx, dy, dz, wheel);
  const int n = ++mouseReportCount_;
  if (n <= 10 || n % 100 == 0)
    appendLog(F("[Mouse] Report #%d: [%@] btns=%d dx=%d dy=%d wheel=%d", {n, reportHex(report), buttons, dx, dy, wheel}));
  if (link_.interruptWritesInFlight() > backpressureWritesInFlight) logInterruptBackpressureIfNeeded("relative-mouse");
  const int status = reports_.writeInterruptReport(report, source);
  if (status != writeSucceeded) appendLog(F("[Mouse] writeAsync FAILED: %d (report #%d)", {status, n}));
}

void BluetoothHIDPanelController::writeAbsolutePointerReportImmediately(QPointF p, std::uint8_t buttons,
                                                                        const std::string& reason) {
  if (!link_.hasInterruptChannel()) {
    appendLog("[PointerABS] ERROR: sendAbsolutePointerReport called but interruptChannel is nil reason=" + reason);
    return;
  }
  if (!isHandlingForwardedInputEvent_ && !canForwardUserHIDInput("PointerABS")) {
    appendLog("[InputGate] absolute pointer report ignored reason=" + reason);
    return;
  }
  const double width = pointerSurfaceSize_.width(), height = pointerSurfaceSize_.height();
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) {
    appendLog("[PointerABS] ERROR: invalid pointer surface size=" + InputSurfaceDiagnostics::pairString(width, height) +
              " reason=" + reason);
    return;
  }
  const QPointF clamped = clampPhonePointToSurface(p);
  const std::uint16_t x = HIDReports::absolutePointerLogicalValue(clamped.x(), width);
  const std::uint16_t y = HIDReports::absolutePointerLogicalValue(clamped.y(), height);
  const auto report = HIDReports::absolutePointer(buttons, x, y);
  lastPointerReportDelta_ = {0, 0};
  virtualPointerPoint_ = clamped;
  const int n = ++mouseReportCount_;
  if (n <= 10 || n % 100 == 0 || (spike_.enabled() && !easyLiveMouseEnabled_))
    appendLog(F("[PointerABS] Report #%d reason=%@ bytes=[%@] buttons=%d phoneTopLeft=%@ logical=(%d,%d) surface=%@",
                {n, reason, reportHex(report), buttons, point(clamped), x, y,
                 InputSurfaceDiagnostics::pairString(width, height)}));
  if (link_.interruptWritesInFlight() > backpressureWritesInFlight) logInterruptBackpressureIfNeeded("absolute-pointer");
  const int status = reports_.writeInterruptReport(report, "PointerABS " + reason);
  if (status != writeSucceeded) appendLog(F("[PointerABS] writeAsync FAILED: %d (report #%d) reason=%@", {status, n, reason}));
}


bool BluetoothHIDPanelController::shouldCoalesceAbsolutePointerReport(std::string_view reason) {
  const std::string r = lowered(reason);
  return r.find("moveabsolute") != std::string::npos || r == "drag" || r.starts_with("trackpad-swipe");
}

void BluetoothHIDPanelController::sendAbsolutePointerReport(QPointF p, std::uint8_t buttons, const std::string& reason) {
  const QPointF clamped = clampPhonePointToSurface(p);
  const bool coalescable = shouldCoalesceAbsolutePointerReport(reason);
  if (coalescable && (link_.interruptWritesInFlight() > coalescingWritesInFlightLimit || pendingAbsolute_)) {
    queueCoalescedAbsolutePointerReport(clamped, buttons & 3, reason);
    return;
  }
  if (!coalescable) flushPendingCoalescedAbsolutePointerReportBeforeImmediate(reason);
  writeAbsolutePointerReportImmediately(clamped, buttons, reason);
}

void BluetoothHIDPanelController::sendMouseReport(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz,
                                                  std::int8_t wheel) {
  if (!link_.hasInterruptChannel()) {
    appendLog("[Mouse] ERROR: sendMouseReport called but interruptChannel is nil");
    return;
  }
  if (!isHandlingForwardedInputEvent_ && !canForwardUserHIDInput("MouseReport")) {
    appendLog(F("[InputGate] relative mouse report ignored buttons=%d dx=%d dy=%d wheel=%d", {buttons, dx, dy, wheel}));
    return;
  }
  if (wheel != 0 || dz != 0 || (dx == 0 && dy == 0)) {
    flushPendingCoalescedRelativePointerReportBeforeImmediate("critical-mouse-report");
  } else {
    if (pendingRelative_ && pendingRelative_->buttons != buttons)
      flushPendingCoalescedRelativePointerReportBeforeImmediate("relative-button-state-change");
    if (link_.interruptWritesInFlight() > coalescingWritesInFlightLimit || pendingRelative_) {
      queueCoalescedRelativePointerReport(buttons, dx, dy, "relative-move");
      return;
    }
  }
  writeMouseReportImmediately(buttons, dx, dy, dz, wheel, F("MouseReport buttons=%d", {buttons}));
}

void BluetoothHIDPanelController::queueCoalescedAbsolutePointerReport(QPointF p, std::uint8_t buttons,
                                                                      const std::string& reason) {
  const int replaced = pendingAbsolute_ ? pendingAbsolute_->replacedCount + 1 : 1;
  pendingAbsolute_ = PendingAbsolutePointerReport{p, buttons, reason, mediaTime(), replaced};
  const int n = ++coalescedAbsolutePointerReportCount_;
  if (n < 6 || n % 240 == 0)
    appendLog(F("[PointerABSPerf] coalesced movement count=%d inFlight=%d buttons=%d reason=%@ point=%@",
                {n, link_.interruptWritesInFlight(), buttons, reason, point(p)}));
  scheduleCoalescedAbsolutePointerFlush("queue-" + reason);
}

void BluetoothHIDPanelController::queueCoalescedRelativePointerReport(std::uint8_t buttons, int dx, int dy,
                                                                      const std::string& reason) {
  const int sumX = dx + (pendingRelative_ ? pendingRelative_->dx : 0);
  const int sumY = dy + (pendingRelative_ ? pendingRelative_->dy : 0);
  if (sumX == 0 && sumY == 0) {
    pendingRelative_.reset();
    return;
  }
  // The whole sum is kept: the phone's pointer must travel as far as the
  // virtual pointer did, so motion beyond one report goes out in further ones.
  if (pendingRelative_) {
    pendingRelative_->dx = sumX;
    pendingRelative_->dy = sumY;
    pendingRelative_->buttons = buttons;
    pendingRelative_->reason = reason;
    ++pendingRelative_->mergedCount;
  } else {
    pendingRelative_ = PendingRelativePointerReport{sumX, sumY, buttons, reason, mediaTime(), 1};
  }
  const int n = ++coalescedRelativePointerReportCount_;
  if (n < 6 || n % 240 == 0)
    appendLog(F("[MousePerf] coalesced relative movement count=%d inFlight=%d buttons=%d delta=(%d,%d)",
                {n, link_.interruptWritesInFlight(), buttons, sumX, sumY}));
  scheduleCoalescedRelativePointerFlush("queue-" + reason);
}

void BluetoothHIDPanelController::scheduleCoalescedAbsolutePointerFlush(const std::string& reason) {
  if (pendingAbsoluteFlushScheduled_) return;
  pendingAbsoluteFlushScheduled_ = true;
  after(coalescedFlushDelay, [this, reason] {
    pendingAbsoluteFlushScheduled_ = false;
    flushPendingCoalescedAbsolutePointerReport(reason);
  });
}

void BluetoothHIDPanelController::scheduleCoalescedRelativePointerFlush(const std::string& reason) {
  if (pendingRelativeFlushScheduled_) return;
  pendingRelativeFlushScheduled_ = true;
  after(coalescedFlushDelay, [this, reason] {
    pendingRelativeFlushScheduled_ = false;
    flushPendingCoalescedRelativePointerReport(reason);
  });
}

void BluetoothHIDPanelController::flushPendingCoalescedAbsolutePointerReport(const std::string& reason) {
  if (!onMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: flushPendingCoalescedAbsolutePointerReport");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, reason] {
      if (weak) weak->flushPendingCoalescedAbsolutePointerReport(reason);
    });
    return;
  }
  if (!pendingAbsolute_) return;
  if (link_.interruptWritesInFlight() > coalescingWritesInFlightLimit) {
    scheduleCoalescedAbsolutePointerFlush("backpressure-" + reason);
    return;
  }
  auto report = *std::exchange(pendingAbsolute_, std::nullopt);
  const int n = coalescedAbsolutePointerReportCount_;
  if (report.replacedCount > 1 || n < 6 || n % 240 == 0)
    appendLog(F("[PointerABSPerf] flushing coalesced movement reason=%@ originalReason=%@ ageMs=%d replaced=%d inFlight=%d "
                "point=%@ buttons=%d",
                {reason, report.reason, static_cast<long long>((mediaTime() - report.createdAt) * 1000), report.replacedCount,
                 link_.interruptWritesInFlight(), point(report.point), report.buttons}));
  writeAbsolutePointerReportImmediately(report.point, report.buttons, report.reason + "-coalesced");
}

// The rest of a sum larger than one report follows in further reports, in order.
void BluetoothHIDPanelController::writeRelativeChunks(const PendingRelativePointerReport& report, const std::string& source) {
  for (const auto& [x, y] : HIDReports::relativeMotionSteps(report.dx, report.dy))
    writeMouseReportImmediately(report.buttons, static_cast<std::int8_t>(x), static_cast<std::int8_t>(y), 0, 0, source);
}

void BluetoothHIDPanelController::flushPendingCoalescedRelativePointerReport(const std::string& reason) {
  if (!onMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: flushPendingCoalescedRelativePointerReport");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, reason] {
      if (weak) weak->flushPendingCoalescedRelativePointerReport(reason);
    });
    return;
  }
  if (!pendingRelative_) return;
  if (link_.interruptWritesInFlight() > coalescingWritesInFlightLimit) {
    scheduleCoalescedRelativePointerFlush("backpressure-" + reason);
    return;
  }
  auto report = *pendingRelative_;
  const int n = coalescedRelativePointerReportCount_;
  if (report.mergedCount > 1 || n < 6 || n % 240 == 0)
    appendLog(F("[MousePerf] flushing coalesced relative movement reason=%@ ageMs=%d merged=%d inFlight=%d buttons=%d "
                "delta=(%d,%d)",
                {reason, static_cast<long long>((mediaTime() - report.createdAt) * 1000), report.mergedCount,
                 link_.interruptWritesInFlight(), report.buttons, report.dx, report.dy}));
  // One report per flush; what is left over stays pending for the next.
  const int x = HIDReports::relativeMotionStep(report.dx), y = HIDReports::relativeMotionStep(report.dy);
  pendingRelative_->dx -= x;
  pendingRelative_->dy -= y;
  if (pendingRelative_->dx == 0 && pendingRelative_->dy == 0) pendingRelative_.reset();
  else scheduleCoalescedRelativePointerFlush("remainder-" + reason);
  writeMouseReportImmediately(report.buttons, static_cast<std::int8_t>(x), static_cast<std::int8_t>(y), 0, 0,
                              "MouseReport " + report.reason + "-coalesced");
}

void BluetoothHIDPanelController::flushPendingCoalescedAbsolutePointerReportBeforeImmediate(const std::string& reason) {
  if (!pendingAbsolute_) return;
  auto report = *std::exchange(pendingAbsolute_, std::nullopt);
  appendLog(F("[PointerABSPerf] draining coalesced movement before critical report reason=%@ originalReason=%@ ageMs=%d "
              "replaced=%d inFlight=%d point=%@ buttons=%d",
              {reason, report.reason, static_cast<long long>((mediaTime() - report.createdAt) * 1000), report.replacedCount,
               link_.interruptWritesInFlight(), point(report.point), report.buttons}));
  writeAbsolutePointerReportImmediately(report.point, report.buttons, report.reason + "-before-" + reason);
}

void BluetoothHIDPanelController::flushPendingCoalescedRelativePointerReportBeforeImmediate(const std::string& reason) {
  if (!pendingRelative_) return;
  auto report = *std::exchange(pendingRelative_, std::nullopt);
  appendLog(F("[MousePerf] draining coalesced relative movement before critical report reason=%@ ageMs=%d merged=%d "
              "inFlight=%d buttons=%d delta=(%d,%d)",
              {reason, static_cast<long long>((mediaTime() - report.createdAt) * 1000), report.mergedCount,
               link_.interruptWritesInFlight(), report.buttons, report.dx, report.dy}));
  writeRelativeChunks(report, "MouseReport " + report.reason + "-before-" + reason);
}

void BluetoothHIDPanelController::logInterruptBackpressureIfNeeded(const std::string& source) {
  ++suppressedInterruptBackpressureLogCount_;
  const double now = mediaTime();
  if (now - lastInterruptBackpressureLogAt_ < 1.0) return;
  appendLog(F("[MousePerf] interrupt writes backing up source=%@ inFlight=%d reports=%d events=%d suppressed=%d",
              {source, link_.interruptWritesInFlight(), mouseReportCount_, mouseEventCount_,
               suppressedInterruptBackpressureLogCount_ - 1}));
  lastInterruptBackpressureLogAt_ = now;
  suppressedInterruptBackpressureLogCount_ = 0;
}

// ---------------------------------------------------------------- key tables

std::string BluetoothHIDPanelController::hidKeyListDescription(const std::vector<std::uint8_t>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",0x" : "0x") + hex2(keys[i]);
  return out + "]";
}

// ---------------------------------------------------------------- keyboard

void BluetoothHIDPanelController::startKeyMonitoring() {
  if (keyMonitoring_) {
    appendLog("[KeyMonitor] Already active");
    return;
  }
  appendLog("[KeyMonitor] Starting live keystroke capture");
  appendLog("[KeyMonitor] Focus the Easy window and type \u2014 keystrokes forward to device");
  refreshInputGateStatusLabels("startKeyMonitoring");
  keyMonitoring_ = true;
}

void BluetoothHIDPanelController::stopKeyMonitoring() {
  if ((!pressedHIDKeys_.empty() || keyMonitoring_) && link_.hasInterruptChannel()) {
    reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "KeyMonitor all-keys-released");
    appendLog("[KeyMonitor] Sent all-keys-released report");
  }
  keyMonitoring_ = false;
  pressedHIDKeys_.clear();
  heldModifierKeys_.clear();
  updatePanel([](auto& p) {
    p.keystrokeStatusText = "Live keys: not connected";
    p.keystrokeStatusColor = Color::secondaryLabel;
  });
  appendLog("[KeyMonitor] Stopped");
}

std::uint8_t BluetoothHIDPanelController::currentModifierByte() const {
  std::uint8_t byte = 0;
  for (auto code : heldModifierKeys_) byte |= HIDReports::modifierByteForKeyCode(code);
  return byte;
}

std::vector<std::uint8_t> BluetoothHIDPanelController::firstSixPressedKeys() const {
  std::vector<std::uint8_t> keys;
  for (auto usage : pressedHIDKeys_) {
    if (keys.size() == 6) break;
    keys.push_back(usage);
  }
  return keys;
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
  details["mouseEventCount"] = std::to_string(mouseEventCount_);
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
      handleKeyEvent(event, consumed);
      return consumed;
    }
    default:
      handleWindowStateEvent(event);
      return false;
  }
}

void BluetoothHIDPanelController::handleKeyEvent(const DesktopInputEvent& event, bool& consumed) {
  const bool down = event.kind == Kind::keyDown;
  const std::uint8_t modifier = HIDReports::modifierByteForKeyCode(event.nativeKeyCode);
  // Qt has no flags-changed event: the modifier state follows the keys.
  if (modifier) {
    if (down) heldModifierKeys_.insert(event.nativeKeyCode);
    else heldModifierKeys_.erase(event.nativeKeyCode);
  }
  if (!keyMonitoring_) return;
  const std::string source = modifier ? "Flags" : "Keyboard";
  if (!link_.hasInterruptChannel() || !canForwardUserHIDInput(source) || !shouldForwardInputEvent(event, source)) return;
  // The user is typing into a text field of the Easy window.
  if (event.focusTakesText) return;
  if (modifier) {
    // A modifier change always reaches the application as well.
    writeKeyboardReport(currentModifierByte(), firstSixPressedKeys(), "KeyboardReport", false);
    return;
  }
  consumed = true;
  if (auto bit = HIDReports::consumerBitForKeyCode(event.nativeKeyCode)) {
    if (down) sendConsumerControl(*bit, "Consumer", false);
    return;
  }
  if (auto usage = HIDReports::hidUsageForKeyCode(event.nativeKeyCode)) {
    // The window system's repeat sends a release before each repeated
    // press; the phone repeats on the held key instead.
    if (!down && event.isAutoRepeat) return;
    if (down) pressedHIDKeys_.insert(*usage);
    else pressedHIDKeys_.erase(*usage);
    writeKeyboardReport(currentModifierByte(), firstSixPressedKeys(), "KeyboardReport", false);
    return;
  }
  appendLog(F("[KeyMonitor] Unmapped system keyCode=0x%02X", {event.nativeKeyCode}));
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
  heldModifierKeys_.clear();
  if (!link_.hasInterruptChannel()) {
    pressedHIDKeys_.clear();
    resetLocalPointerStateAfterInputGateClose();
    return;
  }
  appendLog("[InputSurface] releasing keyboard and pointer state because the Easy window is no longer key reason=" + reason);
  writeReleaseReports("[InputSurface]");
  pressedHIDKeys_.clear();
  resetLocalPointerStateAfterInputGateClose();
}

void BluetoothHIDPanelController::sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers,
                                                              const std::vector<std::uint8_t>& keyCodes, double holdDuration) {
  appendLog(F("[EasyToolbar] shortcut requested name=%@ modifiers=0x%02X keys=%@ holdDuration=%.3f",
              {name, modifiers, hidKeyListDescription(keyCodes), holdDuration}));
  if (keyCodes.empty()) {
    appendLog("[EasyToolbar] shortcut ignored name=" + name + " reason=no-key-codes");
    return;
  }
  if (!writeKeyboardReport(modifiers, keyCodes, "ToolbarShortcut press " + name, false)) {
    appendLog("[EasyToolbar] shortcut press dropped name=" + name);
    return;
  }
  after(holdDuration, [this, name] {
    const bool released = writeKeyboardReport(0, {}, "ToolbarShortcut release " + name, false);
    appendLog(F("[EasyToolbar] shortcut release name=%@ released=%@", {name, released}));
  });
}

WorkItemHandle BluetoothHIDPanelController::scheduleKeyboardUsage(std::uint8_t usage, std::uint8_t modifiers,
                                                                  const std::string& source, double delay,
                                                                  bool bypassInputGate) {
  return afterCancellable(delay, [this, usage, modifiers, source, bypassInputGate] {
    const bool pressed = writeKeyboardReport(modifiers, {usage}, source + " press", bypassInputGate);
    appendLog(F("[EasyAutoUnlock] keyboard press source=%@ result=%@", {source, pressed}));
    after(autoUnlockKeyHold, [this, source, bypassInputGate] {
      const bool released = writeKeyboardReport(0, {}, source + " release", bypassInputGate);
      appendLog(F("[EasyAutoUnlock] keyboard release source=%@ result=%@", {source, released}));
    });
  });
}

// ---------------------------------------------------------------- gate

void BluetoothHIDPanelController::setReplayKitInputForwardingEnabled(bool enabled, const std::string& reason) {
  if (!onMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: setReplayKitInputForwardingEnabled");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, enabled, reason] {
      if (weak) weak->setReplayKitInputForwardingEnabled(enabled, reason);
    });
    return;
  }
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
                 pressedHIDKeys_.size(), mouseButtonState_}));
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
  pressedHIDKeys_.clear();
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

void BluetoothHIDPanelController::setEasyMouseClutchModeEnabled(bool enabled) {
  if (enabled == easyMouseClutchModeEnabled_) {
    appendLog(F("[Mouse] clutch preference unchanged enabled=%@", {enabled}));
    return;
  }
  easyMouseClutchModeEnabled_ = enabled;
  appendLog(F("[Mouse] clutch preference updated enabled=%@", {enabled}));
  if (!enabled) {
    isMouseMovementClutched_ = false;
    appendLog("[Mouse] clutch latch cleared because continuous movement mode is enabled");
  }
}

void BluetoothHIDPanelController::setEasyLiveMouseEnabled(bool enabled, const std::string& reason) {
  if (!onMainThread()) {
    appendLog("[BTUI] Dispatching UI update to main: setEasyLiveMouseEnabled");
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, enabled, reason] {
      if (weak) weak->setEasyLiveMouseEnabled(enabled, reason);
    });
    return;
  }
  const bool previous = easyLiveMouseEnabled_;
  easyLiveMouseEnabled_ = enabled;
  appendLog(F("[MouseLive] setting sync reason=%@ previous=%@ enabled=%@ passthrough=%@ appActive=%@ targetWindow=%d "
              "targetKey=%@ pointerSpike=%@ absoluteMouseReport=%@",
              {reason, previous, enabled, passthrough_.enabled(), appActive_, inputWindow_.value_or(-1), isInputWindowKey(),
               spike_.enabled(), isAbsolutePointerTransport()}));
  if (previous != enabled) {
    relativeMotion_.resetRemainder();
    pendingRelative_.reset();
    pendingRelativeFlushScheduled_ = false;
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
  const auto characters = hidlog::userCharacters(text);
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
