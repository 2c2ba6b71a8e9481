#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothHIDConnectionContext.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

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
    std::function<bool()> adapterReady;
    std::function<BluetoothHIDLink::PeerState(const std::string& address)> peerState;
    std::function<void(const std::string& address, const std::string& name)> connectToAddress;
    std::function<bool()> selectorOpen;
    std::function<void(const std::string& detail, const std::string& reason)> autoConnectFailed;
  };

  BluetoothSavedDevice(const BluetoothHIDConnectionContext& context, Hooks hooks)
      : ctx_(context), hooks_(std::move(hooks)) {}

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
  bool attachPeerDeviceIfAvailable(const std::string& address, const std::string& source);

 private:
  void checkPairingStabilization(const std::string& address, const std::string& name, int attemptID, int pollIndex,
                                 bool autoConnect, const std::string& source);

  const BluetoothHIDConnectionContext ctx_;
  Hooks hooks_;
  int stabilizationAttemptID_ = 0;
  std::optional<std::string> stabilizationAddress_;
  double stabilizationDeadline_ = 0;
  std::map<std::string, std::string> retainedPeers_;  // address key -> device path
};

}  // namespace velmora
