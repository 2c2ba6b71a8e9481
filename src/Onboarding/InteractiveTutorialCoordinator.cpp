#include "Onboarding/InteractiveTutorialCoordinator.h"

#include "Platform/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const char* targetName(InteractiveTutorialTarget t) {
  switch (t) {
    case InteractiveTutorialTarget::easyConnectKeyboard: return "easyConnectKeyboard";
    case InteractiveTutorialTarget::easySetupMouseControl: return "easySetupMouseControl";
    case InteractiveTutorialTarget::bluetoothPrepareButton: return "bluetoothPrepareButton";
    case InteractiveTutorialTarget::bluetoothChooseIPhoneButton: return "bluetoothChooseIPhoneButton";
  }
  return "?";
}

}  // namespace

std::string InteractiveTutorialEvent::diagnosticName() const {
  switch (kind) {
    case Kind::targetAction: return std::string("targetAction:") + targetName(target);
    case Kind::primaryAction: return "primaryAction";
    case Kind::bluetoothPrepared: return "bluetoothPrepared";
    case Kind::savedBluetoothDevicePresent: return "savedBluetoothDevicePresent";
    case Kind::bluetoothSelectorAccepted: return "bluetoothSelectorAccepted";
    case Kind::firstPairingRestartAlertShown: return "firstPairingRestartAlertShown";
  }
  return "?";
}

std::string toString(InteractiveTutorialPhase phase) {
  switch (phase) {
    case InteractiveTutorialPhase::fresh: return "fresh";
    case InteractiveTutorialPhase::bluetoothRestartPending: return "bluetoothRestartPending";
    case InteractiveTutorialPhase::completed: return "completed";
  }
  return "fresh";
}

InteractiveTutorialCoordinator& InteractiveTutorialCoordinator::shared() {
  static InteractiveTutorialCoordinator coordinator(UserDefaults::standard());
  return coordinator;
}

InteractiveTutorialCoordinator::InteractiveTutorialCoordinator(UserDefaults& defaults) : defaults_(defaults) {}

void InteractiveTutorialCoordinator::recordEvent(const InteractiveTutorialEvent& event, const std::string& source) {
  VelmoraLogger::ui().info("[Tutorial] event ignored event=%{public}s source=%{public}s: no active step",
                           event.diagnosticName(), source);
}

void InteractiveTutorialCoordinator::setPersistedPhase(InteractiveTutorialPhase phase, const std::string& reason) {
  defaults_.set("interactiveTutorialPhase", PlistValue(toString(phase)));
  VelmoraLogger::ui().info("[Tutorial] persisted phase=%{public}s reason=%{public}s", toString(phase), reason);
}

void InteractiveTutorialCoordinator::returnToOpenKeyboardPanelIfBluetoothPanelClosed(bool isBluetoothConnected,
                                                                                    const std::string& source) {
  VelmoraLogger::ui().info("[Tutorial] Bluetooth panel close ignored source=%{public}s connected=%{public}s: no active flow",
                           source, isBluetoothConnected ? "true" : "false");
}

}  // namespace velmora
