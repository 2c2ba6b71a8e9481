#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothHIDLink.h"
#include "Platform/NotificationCenter.h"

namespace velmora {

class BluetoothBackend;
class BluetoothHIDPanelState;
class BluetoothHIDServices;
class ClassicBluetoothRuntime;
class InteractiveTutorialCoordinator;
class UserDefaults;

// The saved phone: kept in the defaults, shown on the panel, and connected
// only once its pairing has stabilised (the device record paired and its
// classic peer ready), polling for that for a while after a pairing.
class BluetoothSavedDevice {
 public:
  static constexpr double pairingStabilizationPollInterval = 1.0;
  static constexpr double pairingStabilizationTimeout = 20.0;
  // What the saved phone reads from the preparation, the link and the
  // device selector, and asks of them.
  struct Hooks {
    std::function<bool()> classicManagerReady;
    std::function<BluetoothHIDLink::PeerState(const std::string& address)> peerState;
    std::function<void(const std::string& address, const std::string& name)> connectToAddress;
    std::function<bool()> selectorOpen;
    std::function<void(const std::string& detail, const std::string& reason)> autoConnectFailed;
  };

  BluetoothSavedDevice(const BluetoothHIDServices& services, BluetoothHIDPanelState& panel, BluetoothBackend& backend,
                       ClassicBluetoothRuntime& runtime, UserDefaults& defaults, InteractiveTutorialCoordinator& tutorial,
                       Hooks hooks)
      : services_(services),
        panel_(panel),
        backend_(backend),
        runtime_(runtime),
        defaults_(defaults),
        tutorial_(tutorial),
        hooks_(std::move(hooks)) {}

  void saveDeviceForReconnect(const std::string& address, const std::string& name, const std::string& source);
  void clearSavedDeviceIfMatching(const std::optional<std::string>& address, const std::string& reason);
  void clearSavedDevice(const std::string& reason);
  void refreshSavedDeviceUI();
  void connectWhenPairingIsReady(const std::string& address, const std::string& name, const std::string& source);
  void beginPairingStabilization(const std::string& address, const std::string& name, const std::string& source,
                                 bool autoConnect);
  void cancelPairingStabilization(const std::string& reason);
  bool stabilizing(const std::string& address) const;
  const std::optional<std::string>& pairingStabilizationAddress() const { return stabilizationAddress_; }

  void rememberPairingPeer(const Notification& notification, const std::string& address, const std::string& source);
  std::optional<std::string> retainedPairingPeer(const std::string& address, const std::string& source);
  void removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address, const std::string& reason);
  bool attachClassicPeerIfAvailable(const std::string& address, const std::string& source);

 private:
  void checkPairingStabilization(const std::string& address, const std::string& name, int attemptID, int pollIndex,
                                 bool autoConnect, const std::string& source);

  const BluetoothHIDServices& services_;
  BluetoothHIDPanelState& panel_;
  BluetoothBackend& backend_;
  ClassicBluetoothRuntime& runtime_;
  UserDefaults& defaults_;
  InteractiveTutorialCoordinator& tutorial_;
  Hooks hooks_;
  int stabilizationAttemptID_ = 0;
  std::optional<std::string> stabilizationAddress_;
  double stabilizationDeadline_ = 0;
  std::map<std::string, std::string> retainedPeers_;  // address key -> device path
};

}  // namespace velmora
