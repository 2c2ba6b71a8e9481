#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPreparation.h"

namespace velmora {

class BluetoothHIDServices;
class UserDefaults;

// Auto-connect to the saved phone when a video path starts, and the overlay
// that shows how it goes. Waits for the preparation when Bluetooth is not
// ready, and asks for the setup tutorial when no phone is saved yet.
class BluetoothAutoConnect {
 public:
  static constexpr int bluetoothAutoConnectOverlayDismissCycles = 2;
  static constexpr double bluetoothAutoConnectOverlayCycleInterval = 1.0;
  // What auto-connect reads from the preparation, the saved phone and the
  // link, and asks of them.
  struct Hooks {
    std::function<bool()> connected;  // the link's published state
    std::function<void()> overlayChanged;
    std::function<AdapterPowerState()> adapterPowerState;
    std::function<bool()> hasPowerObserver;
    std::function<bool()> adapterReady;
    std::function<bool()> sdpPublished;
    std::function<bool()> preparationWorkerActive;
    std::function<void(const std::string& reason)> startPreparation;
    std::function<void()> installPairingNotificationObservers;
    std::function<bool(const std::string& address)> stabilizing;
    std::function<void(const std::string& address, const std::string& name, const std::string& source)>
        connectWhenPairingIsReady;
    std::function<BluetoothHIDLink::PeerState(const std::string& address)> peerState;
  };

  BluetoothAutoConnect(const BluetoothHIDServices& services, UserDefaults& defaults, Hooks hooks)
      : services_(services), defaults_(defaults), hooks_(std::move(hooks)) {}

  bool requestBluetoothAutoConnectIfEnabled(const std::string& source);
  void startBluetoothAutoConnect(const std::string& source);
  void continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(const std::string& reason);
  void completeBluetoothAutoConnectSuccess(int attemptID, const std::string& detail);
  void failBluetoothAutoConnect(int attemptID, const std::string& message, const std::string& detail,
                                const std::string& reason);
  // Fails the active attempt, if one runs.
  void reportAutoConnectFailure(const std::string& detail, const std::string& reason);
  // The channels were refused: the phone has to pair again.
  void failForLostPairing();
  void publishBluetoothAutoConnectOverlay(BluetoothAutoConnectOverlayPhase phase, const std::string& message,
                                          const std::string& detail, int attemptID);

  bool isActive() const { return autoConnectActive_; }
  int attemptID() const { return autoConnectAttemptID_; }
  const std::optional<BluetoothAutoConnectOverlayState>& overlay() const { return overlay_; }

 private:
  void connectBluetoothAutoConnectSavedAppDevice(const std::string& source, int attemptID);
  bool shouldPromptSetupTutorialForAutoConnect(const std::string& source);
  void promptBluetoothSetupTutorialForAutoConnect(int attemptID, const std::string& source);
  void scheduleBluetoothAutoConnectOverlayDismissal(int attemptID, BluetoothAutoConnectOverlayPhase phase);

  const BluetoothHIDServices& services_;
  UserDefaults& defaults_;
  Hooks hooks_;
  std::optional<BluetoothAutoConnectOverlayState> overlay_;
  int autoConnectAttemptID_ = 0;
  int overlayDismissalID_ = 0;
  int autoConnectCycle_ = 0;
  bool autoConnectActive_ = false;
  std::optional<std::pair<std::string, int>> pendingAutoConnectAfterPrepare_;
};

}  // namespace velmora
