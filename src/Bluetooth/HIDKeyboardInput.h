#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/HIDInputContext.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

// The keyboard side: keyboard and consumer-control reports, live key
// forwarding from the bound window, toolbar shortcuts and the timed key
// presses of the automatic unlock. Owns whether keys are monitored, the HID
// keys held and the modifier keys held.
class HIDKeyboardInput {
 public:
  using UpdatePanel = std::function<void(const std::function<void(BluetoothHIDPanelModel&)>&)>;
  // How long a consumer-control press and an automatic-unlock key are held.
  static constexpr double consumerReleaseDelay = 0.05;
  static constexpr double autoUnlockKeyHold = 0.03;

  HIDKeyboardInput(const HIDInputContext& input, UpdatePanel updatePanel)
      : in_(input), updatePanel_(std::move(updatePanel)) {}

  bool writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys, const std::string& source,
                           bool bypassInputGate);
  void sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate);
  void sendConsumerControlCommand(std::uint8_t bit, const std::string& name);
  static std::string hidKeyListDescription(const std::vector<std::uint8_t>& keys);
  void startKeyMonitoring();
  void stopKeyMonitoring();
  void handleKeyEvent(const DesktopInputEvent& event, bool& consumed);
  void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers,
                                   const std::vector<std::uint8_t>& keyCodes, double holdDuration);
  WorkItemHandle scheduleKeyboardUsage(std::uint8_t usage, std::uint8_t modifiers, const std::string& source,
                                       double delay, bool bypassInputGate);
  // Forget without writing: the window lost the keyboard or the gate closed.
  void forgetHeldModifiers() { heldModifierKeys_.clear(); }
  void forgetPressedKeys() { pressedHIDKeys_.clear(); }

  bool isKeyMonitoring() const { return keyMonitoring_; }
  const std::set<std::uint8_t>& pressedHIDKeys() const { return pressedHIDKeys_; }

 private:
  std::uint8_t currentModifierByte() const;
  std::vector<std::uint8_t> firstSixPressedKeys() const;

  const HIDInputContext in_;
  UpdatePanel updatePanel_;
  bool keyMonitoring_ = false;
  std::set<std::uint8_t> pressedHIDKeys_;
  std::set<std::uint32_t> heldModifierKeys_;  // native key codes of held modifier keys
};

}  // namespace velmora
