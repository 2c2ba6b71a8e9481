/*
 * Applies changes to the panel's model and calls changed_ once per update, after the change, if
 * the model then differs from a copy taken before.
 */
#include "Bluetooth/BluetoothHIDPanelState.h"

namespace velmora {

void BluetoothHIDPanelState::update(const Change& change) {
  auto before = model_;
  change(model_);
  if (!(before == model_)) changed_();
}

void BluetoothHIDPanelState::setStatus(const std::string& text, BluetoothPanelColor color) {
  // Both fields change in one update, so listeners hear at most once.
  update([&](auto& p) {
    p.statusText = text;
    p.statusColor = color;
  });
}

void BluetoothHIDPanelState::setInstruction(const std::string& text) {
  update([&](auto& p) { p.instruction = text; });
}

}  // namespace velmora
