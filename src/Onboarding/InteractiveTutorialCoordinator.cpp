#include "Onboarding/InteractiveTutorialCoordinator.h"

#include <cmath>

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

std::string toString(InteractiveTutorialTarget target) { return targetName(target); }

std::string toString(InteractiveTutorialFlow flow) {
  return flow == InteractiveTutorialFlow::firstBluetoothSetup ? "firstBluetoothSetup" : "postBluetoothRestart";
}

void InteractiveTutorialCoordinator::recordEvent(const InteractiveTutorialEvent& event, const std::string& source) {
  VelmoraLogger::ui().info("[InteractiveTutorial] event ignored source=%{public}s event=%{public}s branch=no-active-step",
                           source, event.diagnosticName());
}

void InteractiveTutorialCoordinator::updateSwiftUITargetFrames(const InteractiveTutorialTargetFrames& frames,
                                                               const std::string& source) {
  if (frames == targetFrames_) return;
  targetFrames_ = frames;
  std::string summary;
  for (const auto& [target, rect] : frames)
    summary += (summary.empty() ? "" : ",") + toString(target) + "{" + rectDescription(rect) + "}";
  VelmoraLogger::ui().debug("[InteractiveTutorial] target frames updated source=%{public}s targets=%{public}s", source,
                            summary);
}

InteractiveTutorialPhase InteractiveTutorialCoordinator::persistedPhase() const {
  const auto stored = defaults_.stringForKey("interactiveTutorialPhase");
  if (stored == "completed") return InteractiveTutorialPhase::completed;
  if (stored == "bluetoothRestartPending") return InteractiveTutorialPhase::bluetoothRestartPending;
  return InteractiveTutorialPhase::fresh;
}

void InteractiveTutorialCoordinator::startAutomaticallyIfNeeded(const std::string& source) {
  if (didAutoStartThisProcess_) {
    VelmoraLogger::ui().debug("[InteractiveTutorial] auto-start skipped source=%{public}s branch=already-started-this-process",
                              source);
    return;
  }
  // Set first: a completed tutorial also uses up the process's one start.
  didAutoStartThisProcess_ = true;
  const InteractiveTutorialPhase phase = persistedPhase();
  VelmoraLogger::ui().info("[InteractiveTutorial] auto-start evaluated source=%{public}s persistedPhase=%{public}s", source,
                           toString(phase));
  switch (phase) {
    case InteractiveTutorialPhase::fresh: requestedFlow_ = InteractiveTutorialFlow::firstBluetoothSetup; break;
    case InteractiveTutorialPhase::bluetoothRestartPending:
      requestedFlow_ = InteractiveTutorialFlow::postBluetoothRestart;
      break;
    case InteractiveTutorialPhase::completed:
      VelmoraLogger::ui().info("[InteractiveTutorial] auto-start skipped source=%{public}s branch=completed", source);
      break;
  }
}

std::string InteractiveTutorialCoordinator::rectDescription(const QRectF& r) {
  auto n = [](double v) { return std::to_string(static_cast<long long>(std::round(v))); };
  return "x=" + n(r.x()) + " y=" + n(r.y()) + " w=" + n(r.width()) + " h=" + n(r.height());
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
