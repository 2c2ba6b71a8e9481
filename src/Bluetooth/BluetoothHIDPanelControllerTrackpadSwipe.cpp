// Trackpad swipe-to-drag of BluetoothHIDPanelController.
#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora {

void BluetoothHIDPanelController::setTrackpadSwipeToDragEnabled(bool, const std::string&) {}
void BluetoothHIDPanelController::setTrackpadSwipeToDragMode(const std::string&, const std::string&) {}
bool BluetoothHIDPanelController::handleTrackpadSwipeToDragIfNeeded(const DesktopInputEvent&) { return false; }
void BluetoothHIDPanelController::resetTrackpadSwipeDragState(const std::string&) {}

}  // namespace velmora
