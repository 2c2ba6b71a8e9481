#pragma once

#include <string>

namespace velmora {

class UserDefaults;

enum class InteractiveTutorialTarget { easyConnectKeyboard, easySetupMouseControl, bluetoothPrepareButton, bluetoothChooseIPhoneButton };

struct InteractiveTutorialEvent {
  enum class Kind {
    targetAction,
    primaryAction,
    bluetoothPrepared,
    savedBluetoothDevicePresent,
    bluetoothSelectorAccepted,
    firstPairingRestartAlertShown
  };
  Kind kind;
  InteractiveTutorialTarget target = InteractiveTutorialTarget::easyConnectKeyboard;  // targetAction only

  static InteractiveTutorialEvent targetAction(InteractiveTutorialTarget t) { return {Kind::targetAction, t}; }
  // "targetAction:" and the target's name, or the case name.
  std::string diagnosticName() const;
};

enum class InteractiveTutorialPhase { fresh, bluetoothRestartPending, completed };
std::string toString(InteractiveTutorialPhase phase);

// The tutorial as far as the Bluetooth link needs it: it has no steps yet,
// so every event is logged as ignored; the persisted phase is real.
class InteractiveTutorialCoordinator {
 public:
  static InteractiveTutorialCoordinator& shared();
  explicit InteractiveTutorialCoordinator(UserDefaults& defaults);

  void recordEvent(const InteractiveTutorialEvent& event, const std::string& source);
  bool isWaitingForFirstPairingRestartAlert() const { return false; }
  // Written under "interactiveTutorialPhase".
  void setPersistedPhase(InteractiveTutorialPhase phase, const std::string& reason);
  // The user closed the Bluetooth panel; with no steps there is nothing to return to.
  void returnToOpenKeyboardPanelIfBluetoothPanelClosed(bool isBluetoothConnected, const std::string& source);

 private:
  UserDefaults& defaults_;
};

}  // namespace velmora
