#pragma once

#include <functional>
#include <string>

#include "Bluetooth/BluetoothHIDPanelModel.h"

namespace velmora {

// The Bluetooth panel's model as the parts change it: a change that leaves
// the model as it was tells nobody.
class BluetoothHIDPanelState {
 public:
  using Change = std::function<void(BluetoothHIDPanelModel&)>;

  explicit BluetoothHIDPanelState(std::function<void()> changed) : changed_(std::move(changed)) {}

  const BluetoothHIDPanelModel& model() const { return model_; }
  void update(const Change& change);
  void setStatus(const std::string& text, BluetoothPanelColor color);
  void setInstruction(const std::string& text);

 private:
  std::function<void()> changed_;
  BluetoothHIDPanelModel model_;
};

}  // namespace velmora
