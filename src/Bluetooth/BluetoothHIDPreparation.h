#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/BluetoothHIDConnectionContext.h"
#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

class KeyPadController;

// The adapter's power as the preparation sees it; the values are the ones
// the preparation's log lines print.
enum class AdapterPowerState : int { unsupported = 2, poweredOff = 4, poweredOn = 5 };

// Prepares the adapter for the HID device role: watches its power,
// publishes the service record off the main thread, sets the class of
// device and registers the incoming channels; and undoes it all on a reset.
class BluetoothHIDPreparation {
 public:
  static constexpr double bluetoothPreparationResponsivenessDeadline = 12.0;
  // What the preparation asks of the link, the saved phone and auto-connect.
  struct Hooks {
    std::function<void(const std::string& reason, bool closeChannels, bool closeConnection)>
        resetTrackedConnectionState;
    std::function<const std::optional<std::string>&()> pairingStabilizationAddress;
    std::function<void(const std::string& address, const std::string& name, const std::string& source,
                       bool autoConnect)>
        beginPairingStabilization;
    std::function<void(const std::optional<std::string>& address, const std::string& reason)>
        removeRetainedPairingPeerIfMatching;
    std::function<void()> refreshSavedDeviceUI;
    std::function<void(const std::string& detail, const std::string& reason)> autoConnectFailed;
    std::function<void(const std::string& reason)> continueAutoConnectAfterPrepare;
    // The pairing notifications, once observed.
    std::function<void(const Notification&)> pairingCompleted;
    std::function<void(const Notification&)> pairingFailed;
    std::function<void(const Notification&)> peerUnpaired;
  };

  BluetoothHIDPreparation(const BluetoothHIDConnectionContext& context, NotificationCenter& center, Hooks hooks);
  ~BluetoothHIDPreparation();

  AdapterPowerState adapterPowerState() const;
  void startBluetoothPreparationRuntime(const std::string& reason);
  void resetBluetoothPreparationRuntime(const std::string& reason);
  void adapterPowerStateDidUpdate();
  // The backend reports every adapter property; only a change of power
  // reaches adapterPowerStateDidUpdate, so that the adapter going
  // discoverable does not overwrite the panel's connection status.
  void adapterChanged();
  // bluetoothd came or went on the bus; a preparation that found it missing runs again once it is back.
  void serviceAvailabilityChanged(bool available);
  bool isWaitingForService() const { return waitingForService_; }
  void installPairingNotificationObservers();

  bool hasPowerObserver() const { return powerObserver_; }
  bool adapterReady() const { return adapterReady_; }
  bool sdpPublished() const { return sdpPublished_; }
  bool isWorkerActive() const { return workerActive_; }
  bool areIncomingListenersRegistered() const { return listenersRegistered_; }

 private:
  void startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason);
  void completeBluetoothPreparationWorker(int attemptID, const std::string& reason, bool published);
  void registerIncomingHIDChannelNotifications(const std::string& reason);
  void configureBluetoothHostClassWithoutBlockingUI(const std::string& reason, int attemptID);

  const BluetoothHIDConnectionContext ctx_;
  NotificationCenter& center_;
  Hooks hooks_;
  std::unique_ptr<KeyPadController> keyPad_;
  bool powerObserver_ = false;  // released by the reset
  std::optional<AdapterPowerState> reportedPowerState_;
  bool adapterReady_ = false;
  bool sdpPublished_ = false;
  int preparationAttemptID_ = 0;
  bool workerActive_ = false;
  bool publicationInFlight_ = false;
  bool listenersRegistered_ = false;
  std::optional<BluetoothBackend::Error> listenerFailure_;
  std::optional<bool> reportedKeyboardClass_;
  bool waitingForService_ = false;
  std::vector<ObserverToken> pairingObservers_;
};

}  // namespace velmora
