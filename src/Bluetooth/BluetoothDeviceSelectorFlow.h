#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Bluetooth/BluetoothHIDConnectionContext.h"

namespace velmora {

class BluetoothHIDLink;
class BluetoothHIDPreparation;
class BluetoothSavedDevice;

// "Choose iPhone…": opens the device selector while the pairing agent puts
// passkeys to the user, and turns what the user chose (or a phone saved by
// a pairing while the dialog was open) into the saved phone and its
// connection. A phone whose first pairing completed in this dialog asks for
// the restart instead.
class BluetoothDeviceSelectorFlow {
 public:
  struct Hooks {
    std::function<void(const std::string& address, const std::string& name)> firstPairingRestartRequired;
  };

  BluetoothDeviceSelectorFlow(const BluetoothHIDConnectionContext& context, BluetoothHIDPreparation& preparation,
                              BluetoothHIDLink& link, BluetoothSavedDevice& savedDevice, Hooks hooks)
      : ctx_(context), preparation_(preparation), link_(link), savedDevice_(savedDevice), hooks_(std::move(hooks)) {}

  void setFactory(BluetoothDeviceSelectorFactory factory) { factory_ = std::move(factory); }
  void connectTapped();
  bool isOpen() const { return open_; }
  // A pairing completed while the dialog is open; choosing that phone then
  // asks for the restart.
  void pairingCompletedWhileOpen(const std::string& address, const std::string& name) {
    pairingCompletedWhileOpen_ = std::pair{address, name};
  }

 private:
  bool redispatchedToMain(const char* name, std::function<void()> again);
  void sheetDidEnd(const std::shared_ptr<BluetoothDeviceSelector>& selector, int code,
                   const std::optional<std::vector<BluetoothDeviceSelector::Device>>& results);

  const BluetoothHIDConnectionContext ctx_;
  BluetoothHIDPreparation& preparation_;
  BluetoothHIDLink& link_;
  BluetoothSavedDevice& savedDevice_;
  Hooks hooks_;
  BluetoothDeviceSelectorFactory factory_;
  std::shared_ptr<BluetoothDeviceSelector> selector_;
  bool open_ = false;
  std::optional<std::pair<std::string, std::string>> pairingCompletedWhileOpen_;
};

}  // namespace velmora
