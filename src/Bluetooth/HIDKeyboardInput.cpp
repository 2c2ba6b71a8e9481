/*
 * Turns desktop key events, toolbar commands and timed key presses into HID keyboard and
 * consumer-control reports for the phone. Keyboard states go through writeKeyboardReport, apart
 * from the closing all-released report of stopKeyMonitoring, and consumer controls through
 * sendConsumerControl; both check the interrupt channel first, then the input gate unless told to
 * bypass it. A keyboard report carries the whole current state, so live typing rebuilds it from
 * the sets of held usages and held modifier keys on each change. Shortcuts, consumer controls and
 * scheduled keys need a second, delayed report to release what they pressed.
 */
#include "Bluetooth/HIDKeyboardInput.h"

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/HIDReports.h"

namespace velmora {

using namespace hidlog;

namespace {

// The status writeInterruptReport returns for a write that went through; other values are logged
// and treated as failure.
constexpr int writeSucceeded = 0;

}  // namespace

// Returns true when the report was written with status 0, and false when the channel is absent,
// the gate refuses or the write fails. Callers use this to decide whether a release is needed. An
// empty key list with modifiers 0 releases everything.
bool HIDKeyboardInput::writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys,
                                           const std::string& source, bool bypassInputGate) {
  // A bypassing report carries a passcode character: its lines end before
  // the modifier byte and the keys.
  auto tail = [&] {
    return bypassInputGate ? std::string() : " modifiers=0x" + hex2(modifiers) + " keys=" + hidKeyListDescription(keys);
  };
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[KeyboardReport] " + source + " ignored: no interrupt channel" + tail());
    return false;
  }
  // The bypass is tested first, so the gate is not even asked about such a report.
  if (bypassInputGate) {
    in_.services.log("[InputGate] " + source + " keyboard report bypassing mirror gate reason=EasyAutoUnlock");
  } else if (!in_.gate.canForwardUserHIDInput(source)) {
    in_.services.log("[InputGate] " + source + " keyboard report ignored" + tail());
    return false;
  }
  if (keys.size() > HIDReports::keyboardKeySlots) {
    // Logged before the resize, while keys.size() is still the requested count. The keys at the
    // end of the list are the ones dropped.
    in_.services.log(F("[KeyboardReport] %@ truncated keys requested=%d sent=%d", source, keys.size(),
                       HIDReports::keyboardKeySlots));
    keys.resize(HIDReports::keyboardKeySlots);
  }
  const auto report = HIDReports::keyboard(modifiers, keys);
  const int status = in_.reports.writeInterruptReport(report, source);
  in_.services.log(F("[KeyboardReport] %@ writeAsync result=%d", source, status) + tail());
  // Judged by the state sent, not by the key that changed: lifting one of two held keys still
  // leaves a key in the report and is posted as keyPress. A failed write is posted too, with its
  // status in writeResult.
  if (!bypassInputGate) {
    in_.notifications.postAutomationInputObserved("keyboardReport",
                                                  keys.empty() && modifiers == 0 ? "keyRelease" : "keyPress", source,
                                                  nullptr, nullptr, in_.surface.virtualPointerPoint(), std::nullopt,
                                                  {{"modifiers", "0x" + hex2(modifiers)},
                                                   {"keys", hidKeyListDescription(keys)},
                                                   {"writeResult", std::to_string(status)},
                                                   {"bypassInputGate", "false"}});
  }
  return status == writeSucceeded;
}

// Sends a press now and its release consumerReleaseDelay (0.05 s) later, so callers must not send
// a release themselves.
void HIDKeyboardInput::sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate) {
  if (!in_.reports.hasInterruptChannel()) {
    in_.services.log("[Consumer] " + source + " no interrupt channel \u2014 not connected");
    return;
  }
  if (bypassInputGate) {
    in_.services.log(
        F("[InputGate] %@ consumer control bypassing mirror gate bit=%d reason=EasyAutoUnlock", source, bit));
  } else if (!in_.gate.canForwardUserHIDInput(source)) {
    in_.services.log(
        F("[InputGate] %@ consumer control bit %d ignored because mirror broadcast is not live", source, bit));
    return;
  }
  const std::uint16_t value = HIDReports::consumerValue(bit);
  in_.services.log(F("[Consumer] %@ sending consumer control bit %d value=0x%04X", source, bit, value));
  const int pressed = in_.reports.writeInterruptReport(HIDReports::consumer(value), source + " consumer press");
  // A failed press is logged but does not end the method: the release is still scheduled.
  if (pressed != writeSucceeded) in_.services.log(F("[Consumer] Press writeAsync failed: %d", pressed));
  // The automatic unlock's keys are not the user's input: never observed.
  if (!bypassInputGate)
    in_.notifications.postAutomationInputObserved("consumerControl", "consumerPress", source, nullptr, nullptr,
                                                  in_.surface.virtualPointerPoint(), std::nullopt,
                                                  {{"bit", std::to_string(bit)},
                                                   {"value", F("0x%04X", value)},
                                                   {"writeResult", std::to_string(pressed)},
                                                   {"bypassInputGate", "false"}});
  // The gate is asked again here because it may have closed during the delay; in that case no
  // release is written. Source is captured by copy since the caller's string may be gone by then.
  in_.services.after(consumerReleaseDelay, [this, bit, source, bypassInputGate] {
    if (bypassInputGate) {
      in_.services.log("[InputGate] " + source + " release bypassing mirror gate reason=EasyAutoUnlock");
    } else if (!in_.gate.canForwardUserHIDInput(source + " release")) {
      return;
    }
    const int released = in_.reports.writeInterruptReport(HIDReports::consumerRelease(), source + " consumer release");
    if (released != writeSucceeded) in_.services.log(F("[Consumer] Release writeAsync failed: %d", released));
    if (!bypassInputGate)
      in_.notifications.postAutomationInputObserved("consumerControl", "consumerRelease", source, nullptr, nullptr,
                                                    in_.surface.virtualPointerPoint(), std::nullopt,
                                                    {{"bit", std::to_string(bit)},
                                                     {"value", "0x0000"},
                                                     {"writeResult", std::to_string(released)},
                                                     {"bypassInputGate", "false"}});
  });
}

void HIDKeyboardInput::sendConsumerControlCommand(std::uint8_t bit, const std::string& name) {
  in_.services.log(BluetoothLogCategory::panel, F("[EasyToolbar] %@ tapped bit=%d", name, bit));
  sendConsumerControl(bit, "Consumer", false);
}

// For example, {0x04, 0x1A} becomes "[0x04,0x1A]" and an empty list "[]".
std::string HIDKeyboardInput::hidKeyListDescription(const std::vector<std::uint8_t>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ",0x" : "0x") + hex2(keys[i]);
  return out + "]";
}

// Monitoring is just a flag that handleKeyEvent reads. Modifiers are tracked before it is set, so
// one already held counts in the first report.
void HIDKeyboardInput::startKeyMonitoring() {
  if (keyMonitoring_) {
    in_.services.log("[KeyMonitor] Already active");
    return;
  }
  in_.services.log("[KeyMonitor] Starting live keystroke capture");
  in_.services.log("[KeyMonitor] Focus the Easy window and type \u2014 keystrokes forward to device");
  in_.gate.refreshInputGateStatusLabels("startKeyMonitoring");
  keyMonitoring_ = true;
}

void HIDKeyboardInput::stopKeyMonitoring() {
  // Written straight to the report sink, so a closed gate cannot hold back the release. With
  // nothing held and monitoring already off, a repeated call writes no report.
  if ((!pressedHIDKeys_.empty() || keyMonitoring_) && in_.reports.hasInterruptChannel()) {
    in_.reports.writeInterruptReport(HIDReports::emptyKeyboard(), "KeyMonitor all-keys-released");
    in_.services.log("[KeyMonitor] Sent all-keys-released report");
  }
  keyMonitoring_ = false;
  pressedHIDKeys_.clear();
  heldModifierKeys_.clear();
  updatePanel_([](auto& p) {
    p.keystrokeStatusText = "Live keys: not connected";
    p.keystrokeStatusColor = BluetoothPanelColor::secondaryLabel;
  });
  in_.services.log("[KeyMonitor] Stopped");
}

// Combines the bits of the held modifier keys: keys mapping to 0x01 and 0x02 give 0x03. Key codes
// are stored rather than bits, so if two held keys share a bit, it stays set until both are up.
std::uint8_t HIDKeyboardInput::currentModifierByte() const {
  std::uint8_t byte = 0;
  for (auto code : heldModifierKeys_) byte |= HIDReports::modifierByteForKeyCode(code);
  return byte;
}

// The set is sorted, so these are the six lowest usages, not the six pressed earliest. With 0x04
// to 0x0A held, 0x0A is left out; it comes back in the next report after a lower one is lifted.
std::vector<std::uint8_t> HIDKeyboardInput::firstSixPressedKeys() const {
  std::vector<std::uint8_t> keys;
  for (auto usage : pressedHIDKeys_) {
    if (keys.size() == 6) break;
    keys.push_back(usage);
  }
  return keys;
}

// Any kind other than keyDown is handled as a release. The caller's consumed flag is left
// untouched unless a non-modifier key passes all the checks.
void HIDKeyboardInput::handleKeyEvent(const DesktopInputEvent& event, bool& consumed) {
  const bool down = event.kind == DesktopInputEvent::Kind::keyDown;
  const std::uint8_t modifier = HIDReports::modifierByteForKeyCode(event.nativeKeyCode);
  // Qt has no flags-changed event: the modifier state follows the keys.
  if (modifier) {
    // Done before the monitoring and gate checks, so a modifier lifted while forwarding is off
    // does not linger in later reports.
    if (down) heldModifierKeys_.insert(event.nativeKeyCode);
    else heldModifierKeys_.erase(event.nativeKeyCode);
  }
  if (!keyMonitoring_) return;
  const std::string source = modifier ? "Flags" : "Keyboard";
  if (!in_.reports.hasInterruptChannel() || !in_.gate.canForwardUserHIDInput(source) ||
      !in_.surface.shouldForwardInputEvent(event, source))
    return;
  // The user is typing into a text field of the Easy window.
  if (event.focusTakesText) return;
  if (modifier) {
    // A modifier change always reaches the application as well.
    writeKeyboardReport(currentModifierByte(), firstSixPressedKeys(), "KeyboardReport", false);
    return;
  }
  // From here the key is kept from the application, even if it turns out to have no mapping.
  consumed = true;
  // The key-up needs no report, because sendConsumerControl schedules its own release.
  if (auto bit = HIDReports::consumerBitForKeyCode(event.nativeKeyCode)) {
    if (down) sendConsumerControl(*bit, "Consumer", false);
    return;
  }
  if (auto usage = HIDReports::hidUsageForKeyCode(event.nativeKeyCode)) {
    // The window system's repeat sends a release before each repeated
    // press; the phone repeats on the held key instead.
    if (!down && event.isAutoRepeat) return;
    // A repeated press finds its usage already in the set, so the report written again is
    // unchanged.
    if (down) pressedHIDKeys_.insert(*usage);
    else pressedHIDKeys_.erase(*usage);
    writeKeyboardReport(currentModifierByte(), firstSixPressedKeys(), "KeyboardReport", false);
    return;
  }
  in_.services.log(F("[KeyMonitor] Unmapped system keyCode=0x%02X", event.nativeKeyCode));
}

void HIDKeyboardInput::sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers,
                                                   const std::vector<std::uint8_t>& keyCodes, double holdDuration) {
  in_.services.log(BluetoothLogCategory::panel,
                   F("[EasyToolbar] shortcut requested name=%@ modifiers=0x%02X keys=%@ holdDuration=%.3f", name,
                     modifiers, hidKeyListDescription(keyCodes), holdDuration));
  // Modifiers alone do not make a shortcut: without a key nothing is sent.
  if (keyCodes.empty()) {
    in_.services.log(BluetoothLogCategory::panel,
                     "[EasyToolbar] shortcut ignored name=" + name + " reason=no-key-codes");
    return;
  }
  if (!writeKeyboardReport(modifiers, keyCodes, "ToolbarShortcut press " + name, false)) {
    in_.services.log(BluetoothLogCategory::panel, "[EasyToolbar] shortcut press dropped name=" + name);
    return;
  }
  // Reached after a successful press. The release passes the gate again and carries an empty
  // state, so it also lifts live keys the phone had as held; pressedHIDKeys_ is left as it is.
  in_.services.after(holdDuration, [this, name] {
    const bool released = writeKeyboardReport(0, {}, "ToolbarShortcut release " + name, false);
    in_.services.log(BluetoothLogCategory::panel,
                     F("[EasyToolbar] shortcut release name=%@ released=%@", name, released));
  });
}

// With delay 0.10 the press goes out at about 0.10 s and the release at 0.13 s. The returned
// handle belongs to the press; the release is scheduled from within it, whether or not the press
// was written, and its handle is not passed on. The log lines here name source and result but not
// the usage.
WorkItemHandle HIDKeyboardInput::scheduleKeyboardUsage(std::uint8_t usage, std::uint8_t modifiers,
                                                       const std::string& source, double delay, bool bypassInputGate) {
  return in_.services.after(delay, [this, usage, modifiers, source, bypassInputGate] {
    const bool pressed = writeKeyboardReport(modifiers, {usage}, source + " press", bypassInputGate);
    in_.services.log(F("[EasyAutoUnlock] keyboard press source=%@ result=%@", source, pressed));
    in_.services.after(autoUnlockKeyHold, [this, source, bypassInputGate] {
      const bool released = writeKeyboardReport(0, {}, source + " release", bypassInputGate);
      in_.services.log(F("[EasyAutoUnlock] keyboard release source=%@ result=%@", source, released));
    });
  });
}

}  // namespace velmora
