#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NotificationCenter.h"

namespace velmora {

class BluetoothHIDPanelController;
class KeyPadController;

// The adapter's power as the preparation sees it; the values are the ones
// the preparation's log lines print.
enum class AdapterPowerState : int { unsupported = 2, poweredOff = 4, poweredOn = 5 };

// Prepares the adapter for the HID device role: watches its power,
// publishes the service record off the main thread, sets the class of
// device and registers the incoming channels; and undoes it all on a reset.
class BluetoothHIDPreparation {
 public:
  explicit BluetoothHIDPreparation(BluetoothHIDPanelController& controller);
  ~BluetoothHIDPreparation();

  AdapterPowerState adapterPowerState() const;
  void startBluetoothPreparationRuntime(const std::string& reason);
  void resetBluetoothPreparationRuntime(const std::string& reason);
  void adapterPowerStateDidUpdate();
  // The backend reports every adapter property; only a change of power
  // reaches adapterPowerStateDidUpdate, so that the adapter going
  // discoverable does not overwrite the panel's connection status.
  void adapterChanged();
  void installPairingNotificationObservers();

  bool hasPowerObserver() const { return powerObserver_; }
  bool classicManagerReady() const { return classicManagerReady_; }
  bool sdpPublished() const { return sdpPublished_; }
  bool isWorkerActive() const { return workerActive_; }
  bool areIncomingListenersRegistered() const { return listenersRegistered_; }

 private:
  void startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason);
  void completeBluetoothPreparationWorker(int attemptID, const std::string& reason, bool published);
  void registerIncomingHIDChannelNotifications(const std::string& reason);
  void configureBluetoothHostClassWithoutBlockingUI(const std::string& reason, int attemptID);

  BluetoothHIDPanelController& c_;
  std::unique_ptr<KeyPadController> keyPad_;
  bool powerObserver_ = false;  // released by the reset
  std::optional<AdapterPowerState> reportedPowerState_;
  bool classicManagerReady_ = false;
  bool sdpPublished_ = false;
  int preparationAttemptID_ = 0;
  bool workerActive_ = false;
  bool publicationInFlight_ = false;
  bool listenersRegistered_ = false;
  std::vector<ObserverToken> pairingObservers_;
};

}  // namespace velmora
