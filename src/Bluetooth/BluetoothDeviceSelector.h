#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The dialog in which the user picks the phone while it pairs. The HID
// link decides what a choice means; the dialog only shows the devices that
// discovery finds.
class BluetoothDeviceSelector {
 public:
  static constexpr int successCode = -1000;
  struct Device {
    std::string address;
    std::string name;
  };
  // Called once: successCode with the chosen devices, any other code with
  // none. Missing results count as no choice.
  using DidEnd = std::function<void(int code, std::optional<std::vector<Device>> results)>;

  virtual ~BluetoothDeviceSelector() = default;
  virtual void setTitle(const std::string& title) = 0;
  // Opens the dialog; 0 when it is up, else an error code (and didEnd is
  // never called).
  virtual int beginSheet(DidEnd didEnd) = 0;
};

// Makes a selector for the panel; none when no dialog can be shown.
using BluetoothDeviceSelectorFactory = std::function<std::shared_ptr<BluetoothDeviceSelector>()>;

// The alert that asks for a restart after the first pairing; answers 1000
// for the first button, 1001 for the second.
class BluetoothRestartAlert {
 public:
  virtual ~BluetoothRestartAlert() = default;
  virtual int runModal(const std::string& message, const std::string& informativeText,
                       const std::vector<std::string>& buttons) = 0;
};

}  // namespace velmora
