#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Bluetooth/HIDReportSink.h"
#include "Platform/DesktopInputEvent.h"
#include "Platform/DispatchQueue.h"

namespace velmora {

class BluetoothHIDPanelController;

// The keyboard side: keyboard and consumer-control reports, live key
// forwarding from the bound window, toolbar shortcuts and the timed key
// presses of the automatic unlock. Owns whether keys are monitored, the HID
// keys held and the modifier keys held.
class HIDKeyboardInput {
 public:
  // Runs work after a delay on the main queue while the controller lives.
  using Schedule = std::function<WorkItemHandle(double seconds, std::function<void()> work)>;

  HIDKeyboardInput(BluetoothHIDPanelController& controller, HIDReportSink& reports, Schedule schedule)
      : c_(controller), reports_(reports), schedule_(std::move(schedule)) {}

  bool writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys, const std::string& source,
                           bool bypassInputGate);
  void sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate);
  void sendConsumerControlCommand(std::uint8_t bit, const std::string& name);
  static std::string hidKeyListDescription(const std::vector<std::uint8_t>& keys);
  void startKeyMonitoring();
  void stopKeyMonitoring();
  void handleKeyEvent(const DesktopInputEvent& event, bool& consumed);
  void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers, const std::vector<std::uint8_t>& keyCodes,
                                   double holdDuration);
  WorkItemHandle scheduleKeyboardUsage(std::uint8_t usage, std::uint8_t modifiers, const std::string& source, double delay,
                                       bool bypassInputGate);
  // Forget without writing: the window lost the keyboard or the gate closed.
  void forgetHeldModifiers() { heldModifierKeys_.clear(); }
  void forgetPressedKeys() { pressedHIDKeys_.clear(); }

  bool isKeyMonitoring() const { return keyMonitoring_; }
  const std::set<std::uint8_t>& pressedHIDKeys() const { return pressedHIDKeys_; }

 private:
  std::uint8_t currentModifierByte() const;
  std::vector<std::uint8_t> firstSixPressedKeys() const;

  BluetoothHIDPanelController& c_;
  HIDReportSink& reports_;
  Schedule schedule_;
  bool keyMonitoring_ = false;
  std::set<std::uint8_t> pressedHIDKeys_;
  std::set<std::uint32_t> heldModifierKeys_;  // native key codes of held modifier keys
};

}  // namespace velmora
