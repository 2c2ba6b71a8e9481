// What BluetoothHIDPanelController itself does with the input parts: the
// automatic unlock, the panel's manual typing and its test-mouse actions.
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
#include "Input/EasyPointerInputGeometry.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace hidlog;

// ---------------------------------------------------------------- automatic unlock

EasyAutoUnlockHIDResult BluetoothHIDPanelController::performEasyAutoUnlock(const std::string& passcode,
                                                                           const std::string& source) {
  // Decoded to UTF-32 so that n counts code points and not UTF-8 bytes. The key conversion, the
  // schedule and the logged length all use this count.
  const std::u32string characters = QString::fromStdString(passcode).toStdU32String();
  const std::size_t n = characters.size();
  const bool interrupt = link_.hasInterruptChannel();
  appendLog(
      F("[EasyAutoUnlock] controller request source=%@ mainThread=%@ connected=%@ interruptConnected=%@ inputGate=%@ "
        "passcodeLength=%d",
        source, onMainThread(), connected_, interrupt, inputParts_.gate.enabled(), n));
  // Both flags are needed, because the keys travel over the interrupt channel and connected_ alone
  // does not show that it is open.
  if (!connected_ || !interrupt) {
    appendLog(F(
        "[EasyAutoUnlock] controller blocked source=%@ reason=bluetooth-disconnected connected=%@ interruptConnected=%@",
        source, connected_, interrupt));
    return EasyAutoUnlockHIDResult::bluetoothDisconnected();
  }
  // The passcode goes only to the saved iPhone, over both of its channels.
  const auto saved = defaults_.stringForKey("savedDeviceAddress");
  // An unset address stops the test before the dereference. The channels must be bound to the
  // saved address and that address must still be paired. A failure returns the same result as a
  // lost connection, so only the logged reason tells the two apart.
  const bool trusted = saved && link_.channelsBoundTo(*saved) && backend_.isPairedAddress(*saved);
  if (!trusted) {
    appendLog(
        F("[EasyAutoUnlock] controller blocked source=%@ reason=untrusted-link connected=%@ interruptConnected=%@",
          source, connected_, interrupt));
    return EasyAutoUnlockHIDResult::bluetoothDisconnected();
  }
  // autoUnlock_ holds a value for as long as a run is active, so a second request is turned away
  // before it can mix its keys with those of the first. finishEasyAutoUnlock and
  // cancelEasyAutoUnlock empty it again.
  if (autoUnlock_) {
    appendLog("[EasyAutoUnlock] controller blocked source=" + source + " reason=already-running");
    return EasyAutoUnlockHIDResult::alreadyRunning();
  }
  // The whole passcode is converted before anything is sent. One character without a key therefore
  // stops the run before even the home press, instead of leaving a partial passcode typed on the
  // phone.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> keys;
  int unsupported = 0;
  for (char32_t c : characters) {
    if (auto key = HIDReports::charToHID(std::u32string_view(&c, 1))) keys.push_back(*key);
    else ++unsupported;
  }
  if (unsupported > 0) {
    appendLog(F("[EasyAutoUnlock] controller blocked source=%@ reason=unsupported-characters unsupportedCount=%d",
                source, unsupported));
    return EasyAutoUnlockHIDResult::unsupportedCharacters(unsupported);
  }
  // Delays in seconds. With four digits the first Return goes at 1.75, the digits at 3.75, 4.00,
  // 4.25 and 4.50, and the final Return at 4.75.
  constexpr double homeToFirstReturn = 1.75, firstReturnToPIN = 2.0, keySpacing = 0.25;
  appendLog(F("[EasyAutoUnlock] controller scheduling source=%@ homeToFirstReturn=%@ firstReturnToPIN=%@ keyHold=%@ "
              "keySpacing=%@ pinCharacters=%d",
              source, shortestDecimalText(homeToFirstReturn), shortestDecimalText(firstReturnToPIN),
              shortestDecimalText(HIDKeyboardInput::autoUnlockKeyHold), shortestDecimalText(keySpacing), n));
  // The number ties the finishing timer to this run, so that a late timer from an earlier run
  // cannot end this one.
  const int generation = ++autoUnlockGeneration_;
  // Must be set before the first call to schedule, which appends to autoUnlock_->items.
  autoUnlock_ = AutoUnlockRun{generation, {}};
  // Sent right away and not kept in items, so cancelEasyAutoUnlock does not take it back.
  inputParts_.keyboard.sendConsumerControl(2, "EasyAutoUnlock home", true);
  // Every delay counts from now, not from the previous key. The handle is kept so that a cancel
  // can reach the key. showKey is false for the passcode keys, which keeps their usage codes out
  // of the log; the two Returns are logged in full.
  auto schedule = [&](std::uint8_t usage, std::uint8_t modifiers, const std::string& label, double delay,
                      bool showKey) {
    appendLog(F("[EasyAutoUnlock] schedule keyboard usage source=%@ delay=%.2f", label, delay) +
              (showKey ? F(" key=0x%02X modifiers=0x%02X", usage, modifiers) : std::string()) + " bypass=true");
    autoUnlock_->items.push_back(inputParts_.keyboard.scheduleKeyboardUsage(usage, modifiers, label, delay, true));
  };
  const double pinStart = homeToFirstReturn + firstReturnToPIN;
  schedule(0x28, 0, "EasyAutoUnlock first-return", homeToFirstReturn, true);
  for (std::size_t i = 0; i < keys.size(); ++i)
    schedule(keys[i].first, keys[i].second, "EasyAutoUnlock pin-" + std::to_string(i + 1), pinStart + keySpacing * i,
             false);
  // One spacing after the last digit. n equals keys.size() here, because a passcode with
  // unsupported characters has already returned.
  const double finalDelay = pinStart + keySpacing * n;
  schedule(0x28, 0, "EasyAutoUnlock final-return", finalDelay, true);
  // The run ends once the final Return's release has gone out.
  autoUnlock_->items.push_back(services_.after(finalDelay + HIDKeyboardInput::autoUnlockKeyHold,
                                               [this, generation] { finishEasyAutoUnlock(generation, "finished"); }));
  appendLog(F("[EasyAutoUnlock] controller scheduled source=%@ finalReturnDelay=%.2f", source, finalDelay));
  // Reports only that the keys are scheduled. They go out after this returns, and nothing here
  // learns whether the phone unlocked.
  return EasyAutoUnlockHIDResult::started();
}

// Ends the run only if it is still the one the timer was made for. A run that was cancelled, or
// replaced by a newer generation, makes this a no-op.
void BluetoothHIDPanelController::finishEasyAutoUnlock(int generation, const std::string& reason) {
  if (!autoUnlock_ || autoUnlock_->generation != generation) return;
  autoUnlock_.reset();
  appendLog("[EasyAutoUnlock] sequence ended reason=" + reason);
}

// Does nothing when no run is active, so it can be called repeatedly. The finishing timer is among
// the cancelled items, which is why the run is cleared here by hand. The logged count covers the
// whole list: four digits, two Returns and the timer give 7, however many have already fired.
void BluetoothHIDPanelController::cancelEasyAutoUnlock(const std::string& reason) {
  if (!autoUnlock_) return;
  for (auto& item : autoUnlock_->items) item->cancel();
  appendLog(F("[EasyAutoUnlock] remaining keys cancelled reason=%@ items=%d", reason, autoUnlock_->items.size()));
  autoUnlock_.reset();
}

}  // namespace velmora

namespace velmora {

// ---------------------------------------------------------------- panel typing and test mouse

bool BluetoothHIDPanelController::sendTapped(const std::string& text) {
  // Returns false if nothing was scheduled and true once the strokes are queued, which is before
  // they are sent.
  if (text.empty()) return false;
  if (!link_.hasInterruptChannel()) {
    appendLog(BluetoothLogCategory::steps, "No interrupt channel \u2014 connect first");
    return false;
  }
  if (!inputParts_.gate.canForwardUserHIDInput("Manual text")) {
    appendLog("[InputGate] Manual text send ignored because mirror broadcast is not live");
    return false;
  }
  // What the user characters are, as the user sees them: one per grapheme.
  const auto characters = userCharacters(text);
  // The text itself may be a password: the log keeps only its length.
  appendLog(BluetoothLogCategory::steps, F("Sending: %d characters", characters.size()));
  // Send stays disabled while the strokes run, so that a second text cannot interleave with this
  // one. The last timer below enables it again.
  updatePanel([](auto& p) { p.sendEnabled = false; });
  double delay = 0;
  for (const auto& character : characters) {
    const auto key = HIDReports::charToHID(character);
    // A character without a key is skipped and takes no time, but still counts in the logged
    // totals.
    if (!key) continue;
    const auto [usage, modifier] = *key;
    // Each key is held for 0.03 s and followed by a 0.05 s pause, so three supported characters go
    // down at 0, 0.08 and 0.16 and the closing step runs at 0.24. The gate is asked again at each
    // stroke because the mirror may stop being live while the text is under way.
    after(delay, [this, usage, modifier] {
      if (!inputParts_.gate.canForwardUserHIDInput("Manual text keyDown")) return;
      const std::uint8_t keys[] = {usage};
      reports_.writeInterruptReport(HIDReports::keyboard(modifier, keys), "Manual text keyDown");
    });
    delay += 0.03;
    after(delay, [this] {
      if (!inputParts_.gate.canForwardUserHIDInput("Manual text keyUp")) return;
      reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "Manual text keyUp");
    });
    delay += 0.05;
  }
  // Queued at the final delay, after the last key's release and pause. If the interrupt channel
  // has gone by then, Send stays disabled.
  after(delay, [this, count = characters.size()] {
    appendLog(BluetoothLogCategory::steps, F("Sent %d characters", count));
    if (link_.hasInterruptChannel()) updatePanel([](auto& p) { p.sendEnabled = true; });
  });
  return true;
}

void BluetoothHIDPanelController::specialKeyTapped(std::uint8_t bit, const std::string& title) {
  appendLog(F("[Consumer] Button tapped: %@ (bit %d)", title, bit));
  // Passes false as the last argument, where the automatic unlock passes true for its home press.
  inputParts_.keyboard.sendConsumerControl(bit, "Consumer", false);
}

// Sends the press and, 50 ms later, a release with all buttons clear. The release is a separate
// report because the button counts as held until a report without it arrives.
void BluetoothHIDPanelController::testMouseClick() {
  appendLog("[MouseTest] Sending left click (press + release)");
  inputParts_.pointerReports.sendMouseReport(1, 0, 0, 0, 0);
  after(0.05, [this] { inputParts_.pointerReports.sendMouseReport(0, 0, 0, 0, 0); });
}

// The arguments are buttons, dx, dy, an unused zero and wheel. With no button set, the four move
// tests shift the pointer without dragging.
void BluetoothHIDPanelController::testMouseMoveLeft() {
  appendLog("[MouseTest] Sending move left dx=-20");
  inputParts_.pointerReports.sendMouseReport(0, -20, 0, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveRight() {
  appendLog("[MouseTest] Sending move right dx=+20");
  inputParts_.pointerReports.sendMouseReport(0, 20, 0, 0, 0);
}

// Negative dy is up and positive dy is down, as in screen coordinates.
void BluetoothHIDPanelController::testMouseMoveUp() {
  appendLog("[MouseTest] Sending move up dy=-20");
  inputParts_.pointerReports.sendMouseReport(0, 0, -20, 0, 0);
}

void BluetoothHIDPanelController::testMouseMoveDown() {
  appendLog("[MouseTest] Sending move down dy=+20");
  inputParts_.pointerReports.sendMouseReport(0, 0, 20, 0, 0);
}

void BluetoothHIDPanelController::testMouseScroll() {
  appendLog("[MouseTest] Sending scroll down wheel=-3");
  inputParts_.pointerReports.sendMouseReport(0, 0, 0, 0, -3);
}

// Queues five moves 0.1 s apart and returns at once. The first four cancel out in pairs and the
// last is diagonal, so the deltas add up to (5, 5) and the pointer is not meant to end where it
// began.
void BluetoothHIDPanelController::testMouseJiggle() {
  appendLog("[MouseTest] Sending jiggle sequence (5 moves)");
  // Static, so that the timers can still read it after this method has returned.
  static constexpr std::pair<std::int8_t, std::int8_t> moves[] = {{10, 0}, {-10, 0}, {0, 10}, {0, -10}, {5, 5}};
  for (int i = 0; i < 5; ++i)
    after(0.1 * i, [this, i] {
      const auto [dx, dy] = moves[i];
      inputParts_.pointerReports.sendMouseReport(0, dx, dy, 0, 0);
      appendLog(F("[MouseTest] Jiggle step %d: dx=%d dy=%d", i, dx, dy));
    });
}

}  // namespace velmora
