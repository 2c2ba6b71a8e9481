#pragma once

#include <QRectF>
#include <map>
#include <optional>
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
std::string toString(InteractiveTutorialTarget target);

enum class InteractiveTutorialFlow { firstBluetoothSetup, postBluetoothRestart };
std::string toString(InteractiveTutorialFlow flow);

using InteractiveTutorialTargetFrames = std::map<InteractiveTutorialTarget, QRectF>;

// The coordinate space spotlight targets are measured in: the Easy page.
struct InteractiveTutorialCoordinateSpace {
  static constexpr const char* name = "velmora-interactive-tutorial";
};

// The tutorial as far as the Bluetooth link and the Easy page need it: it
// has no steps yet, so every event is logged as ignored and no step is
// ever active; the persisted phase, the one automatic start per process
// and the reported target frames are real.
class InteractiveTutorialCoordinator {
 public:
  static InteractiveTutorialCoordinator& shared();
  explicit InteractiveTutorialCoordinator(UserDefaults& defaults);

  void recordEvent(const InteractiveTutorialEvent& event, const std::string& source);
  bool hasActiveStep() const { return false; }
  void updateSwiftUITargetFrames(const InteractiveTutorialTargetFrames& frames, const std::string& source);
  const InteractiveTutorialTargetFrames& targetFrames() const { return targetFrames_; }
  // At most once per process; the flow the persisted phase asks for, none
  // when the tutorial is complete.
  void startAutomaticallyIfNeeded(const std::string& source);
  bool didAutoStartThisProcess() const { return didAutoStartThisProcess_; }
  std::optional<InteractiveTutorialFlow> requestedFlow() const { return requestedFlow_; }
  InteractiveTutorialPhase persistedPhase() const;
  // "x=.. y=.. w=.. h=..", each rounded half away from zero.
  static std::string rectDescription(const QRectF& rect);
  bool isWaitingForFirstPairingRestartAlert() const { return false; }
  // Written under "interactiveTutorialPhase".
  void setPersistedPhase(InteractiveTutorialPhase phase, const std::string& reason);
  // The user closed the Bluetooth panel; with no steps there is nothing to return to.
  void returnToOpenKeyboardPanelIfBluetoothPanelClosed(bool isBluetoothConnected, const std::string& source);

 private:
  UserDefaults& defaults_;
  InteractiveTutorialTargetFrames targetFrames_;
  bool didAutoStartThisProcess_ = false;
  std::optional<InteractiveTutorialFlow> requestedFlow_;
};

}  // namespace velmora
