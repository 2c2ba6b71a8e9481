#pragma once

#include <optional>
#include <string>
#include <utility>

#include "Bluetooth/BluetoothAutoConnectOverlayState.h"

namespace velmora {

class BluetoothHIDPanelController;

// Auto-connect to the saved phone when a video path starts, and the overlay
// that shows how it goes. Waits for the preparation when Bluetooth is not
// ready, and asks for the setup tutorial when no phone is saved yet.
class BluetoothAutoConnect {
 public:
  explicit BluetoothAutoConnect(BluetoothHIDPanelController& controller) : c_(controller) {}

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

  BluetoothHIDPanelController& c_;
  std::optional<BluetoothAutoConnectOverlayState> overlay_;
  int autoConnectAttemptID_ = 0;
  int overlayDismissalID_ = 0;
  int autoConnectCycle_ = 0;
  bool autoConnectActive_ = false;
  std::optional<std::pair<std::string, int>> pendingAutoConnectAfterPrepare_;
};

}  // namespace velmora
