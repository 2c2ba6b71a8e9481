// The controller's trackpad swipe-to-drag operations, kept by
// TrackpadSwipeToDrag.
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"

namespace velmora {

// Gives fixed text for a phase, the same spelling as its enumerator; the literals live as long as
// the program, so callers may keep the pointer.
const char* BluetoothHIDPanelController::trackpadSwipeDragPhaseName(TrackpadSwipeDragPhase phase) {
  using Phase = TrackpadSwipeDragPhase;
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::evaluating: return "evaluating";
    case Phase::delayedReady: return "delayedReady";
    case Phase::dragging: return "dragging";
  }
  // Reached only when phase holds a value that no case names. With no default in the switch,
  // compilers can warn when an enumerator is added without its name here.
  return "idle";
}

void BluetoothHIDPanelController::setTrackpadSwipeToDragEnabled(bool enabled, const std::string& reason) {
  trackpad_->setTrackpadSwipeToDragEnabled(enabled, reason);
}

void BluetoothHIDPanelController::setTrackpadSwipeToDragMode(const std::string& mode, const std::string& reason) {
  trackpad_->setTrackpadSwipeToDragMode(mode, reason);
}

// The answer of trackpad_ goes back unchanged, so the decision about the event is made there and
// not in the controller.
bool BluetoothHIDPanelController::handleTrackpadSwipeToDragIfNeeded(const DesktopInputEvent& event) {
  return trackpad_->handleTrackpadSwipeToDragIfNeeded(event);
}

void BluetoothHIDPanelController::resetTrackpadSwipeDragState(const std::string& reason) {
  trackpad_->resetTrackpadSwipeDragState(reason);
}

bool BluetoothHIDPanelController::trackpadSwipeToDragEnabled() const { return trackpad_->enabled(); }
// Handed out by reference: a caller that must keep the mode past a later change takes a copy.
const std::string& BluetoothHIDPanelController::trackpadSwipeToDragMode() const { return trackpad_->mode(); }
BluetoothHIDPanelController::TrackpadSwipeDragPhase BluetoothHIDPanelController::trackpadSwipeDragPhase() const {
  return trackpad_->phase();
}
bool BluetoothHIDPanelController::trackpadSwipeDragSyntheticButtonDown() const { return trackpad_->syntheticButtonDown(); }
int BluetoothHIDPanelController::trackpadSwipeDragGestureID() const { return trackpad_->gestureID(); }

}  // namespace velmora
