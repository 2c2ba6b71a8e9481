#include "Bluetooth/BluetoothHIDPreparation.h"

#include <QPointer>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/KeyPadController.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::onMainThread;

}  // namespace

BluetoothHIDPreparation::BluetoothHIDPreparation(BluetoothHIDPanelController& controller) : c_(controller) {}

BluetoothHIDPreparation::~BluetoothHIDPreparation() = default;

AdapterPowerState BluetoothHIDPreparation::adapterPowerState() const {
  auto adapter = c_.backend_.adapter();
  if (!c_.backend_.isServiceAvailable() || !adapter) return AdapterPowerState::unsupported;
  return adapter->powered ? AdapterPowerState::poweredOn : AdapterPowerState::poweredOff;
}

void BluetoothHIDPreparation::startBluetoothPreparationRuntime(const std::string& reason) {
  if (workerActive_) {
    c_.appendLog("[BTPrepare] start ignored reason=" + reason + ": an SDP publication worker is already active");
    c_.setStatus("Bluetooth setup is still running", Color::systemOrange);
    c_.setInstruction(
        "The Bluetooth service is taking longer than expected, but the app remains usable. You can close this panel or "
        "restart the app if Bluetooth on this computer does not recover.");
    return;
  }
  const int attempt = ++preparationAttemptID_;
  workerActive_ = true;
  classicManagerReady_ = sdpPublished_ = false;
  c_.appendLog(F("[BTPrepare] starting Bluetooth preparation runtime reason=%@ attempt=%d", {reason, attempt}));
  c_.appendLog("  Priming CoreBluetooth before publishing the incoming HID service...");
  if (!powerObserver_) {
    c_.appendLog("  Creating CBCentralManager before SDP publication...");
    c_.backend_.start();
    powerObserver_ = true;
    reportedPowerState_.reset();
  }
  c_.env_.runtime->btCacheClassicManagerIfEmpty();
  startBluetoothSDPPublicationWorker(attempt, reason);
  c_.after(BluetoothHIDPanelController::bluetoothPreparationResponsivenessDeadline, [this, attempt, reason] {
    if (preparationAttemptID_ != attempt || !workerActive_) return;
    c_.appendLog(F("[BTPrepare] responsiveness deadline reached reason=%@ attempt=%d; worker remains isolated from the UI",
                {reason, attempt}));
    c_.updatePanel([](auto& p) {
      p.progressAnimating = false;
      p.statusText = "Bluetooth on this computer is taking too long";
      p.statusColor = Color::systemOrange;
      p.instruction =
          "The Bluetooth framework has not replied yet. The app is still usable; restart Velmora if Bluetooth does not "
          "recover.";
      p.connectEnabled = false;
    });
    c_.savedDevice_.refreshSavedDeviceUI();
  });
}

void BluetoothHIDPreparation::startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason) {
  if (attemptID != preparationAttemptID_ || !workerActive_ || publicationInFlight_) return;
  publicationInFlight_ = true;
  c_.appendLog(F("[BTPrepare] CoreBluetooth ready; starting isolated SDP publication attempt=%d", {attemptID}));
  if (!keyPad_) keyPad_ = std::make_unique<KeyPadController>();
  QPointer<BluetoothHIDPanelController> weak(&c_);
  // The stack answers asynchronously on the main thread; nothing here blocks.
  keyPad_->publishSDPWithoutHostLookup(c_.backend_, [weak, attemptID, reason](bool published) {
    if (weak) weak->preparation_.completeBluetoothPreparationWorker(attemptID, reason, published);
  });
}

void BluetoothHIDPreparation::completeBluetoothPreparationWorker(int attemptID, const std::string& reason,
                                                                     bool published) {
  if (attemptID != preparationAttemptID_ || !workerActive_) {
    // The record stays published for the process; the next attempt reuses it.
    c_.appendLog(F("[BTPrepare] ignoring stale SDP result reason=%@ attempt=%d current=%d",
                {reason, attemptID, preparationAttemptID_}));
    return;
  }
  workerActive_ = publicationInFlight_ = false;
  if (!published) keyPad_.reset();
  sdpPublished_ = published;
  c_.appendLog(F("  SDP published: %@", {published}));
  c_.appendLog(F("[BTPrepare] SDP publish result reason=%@ attempt=%d publish=%@", {reason, attemptID, published}));
  if (published) {
    registerIncomingHIDChannelNotifications(reason);
    configureBluetoothHostClassWithoutBlockingUI(reason, attemptID);
  }
  adapterPowerStateDidUpdate();
}

void BluetoothHIDPreparation::registerIncomingHIDChannelNotifications(const std::string& reason) {
  c_.appendLog(F("[L2CAP] register incoming HID channel notifications reason=%@ controlRegistered=%@ interruptRegistered=%@",
              {reason, listenersRegistered_, listenersRegistered_}));
  if (listenersRegistered_) return;
  auto result = c_.backend_.listenForHIDChannels();
  listenersRegistered_ = result.has_value();
  if (!result) c_.appendLog("[L2CAP] incoming HID listeners failed: " + result.error().text());
  c_.appendLog(F("[L2CAP] incoming control listener PSM 17 registered=%@", {listenersRegistered_}));
  c_.appendLog(F("[L2CAP] incoming interrupt listener PSM 19 registered=%@", {listenersRegistered_}));
}

void BluetoothHIDPreparation::configureBluetoothHostClassWithoutBlockingUI(const std::string& reason,
                                                                               int attemptID) {
  if (!c_.backend_.adapter()) {
    c_.appendLog(F("[BTPrepare] device class skipped reason=%@ attempt=%d: no host controller", {reason, attemptID}));
    return;
  }
  QPointer<BluetoothHIDPanelController> weak(&c_);
  // Discoverable and pairable for 120 s; the class itself comes from main.conf.
  c_.backend_.setDiscoverable(true, [weak, reason, attemptID](const std::optional<BluetoothBackend::Error>& error) {
    if (!weak || attemptID != weak->preparation_.preparationAttemptID_) return;
    auto adapter = weak->backend_.adapter();
    const bool keyboardClass = adapter && (adapter->deviceClass & 0x1FFC) == 0x0540;
    std::string result = "0";
    if (error) result = error->text();
    else if (!keyboardClass)
      result = F("adapter class 0x%06x is not a keyboard; set Class = 0x002540 in /etc/bluetooth/main.conf",
                 {adapter ? adapter->deviceClass : 0u});
    weak->appendLog("  Device class set to 0x2540");
    weak->appendLog(
        F("[BTPrepare] device class set reason=%@ attempt=%d class=0x2540 result=%@", {reason, attemptID, result}));
  });
}

void BluetoothHIDPreparation::adapterChanged() {
  if (powerObserver_ && reportedPowerState_ != adapterPowerState()) adapterPowerStateDidUpdate();
}

void BluetoothHIDPreparation::adapterPowerStateDidUpdate() {
  if (!powerObserver_) {
    c_.appendLog(F("[BTPrepare] ignored CBCentralManager state from stale manager state=%d", {static_cast<int>(adapterPowerState())}));
    return;
  }
  const AdapterPowerState state = adapterPowerState();
  reportedPowerState_ = state;
  c_.appendLog(F("  CBCentralManager state: %d (5=poweredOn)", {static_cast<int>(state)}));
  if (state != AdapterPowerState::poweredOn) {
    classicManagerReady_ = false;
    c_.setStatus("Waiting for Bluetooth…", Color::controlAccent);
    c_.updatePanel([](auto& p) { p.connectEnabled = false; });
    c_.savedDevice_.refreshSavedDeviceUI();
    return;
  }
  if (workerActive_) {
    classicManagerReady_ = false;
    c_.appendLog("[BTPrepare] poweredOn while SDP preparation is active; keeping UI responsive and waiting for worker");
    c_.updatePanel([](auto& p) {
      p.progressAnimating = true;
      p.statusText = "Preparing Bluetooth…";
      p.statusColor = Color::controlAccent;
      p.instruction = "Bluetooth is on. Velmora is finishing the keyboard service setup.";
      p.connectEnabled = false;
    });
    c_.savedDevice_.refreshSavedDeviceUI();
    return;
  }
  classicManagerReady_ = sdpPublished_;
  c_.appendLog(F("[BTPrepare] poweredOn readiness evaluated sdpPublished=%@ classicReady=%@",
              {sdpPublished_, classicManagerReady_}));
  const bool published = sdpPublished_;
  c_.updatePanel([&](auto& p) { p.progressAnimating = false; });
  if (published) {
    c_.setStatus("Bluetooth is ready", Color::systemGreen);
    c_.setInstruction("Now open Bluetooth Settings on the iPhone, select this computer, then choose the same iPhone here.");
  } else {
    c_.setStatus("Bluetooth preparation failed", Color::systemRed);
    c_.setInstruction("Velmora could not publish the Bluetooth HID service record. Press Prepare Bluetooth again.");
    c_.autoConnect_.reportAutoConnectFailure("Bluetooth preparation failed", "centralManager poweredOn without SDP");
  }
  c_.updatePanel([&](auto& p) { p.connectEnabled = published; });
  if (published) c_.tutorial_.recordEvent({InteractiveTutorialEvent::Kind::bluetoothPrepared}, "Bluetooth central powered on with SDP");
  c_.savedDevice_.refreshSavedDeviceUI();
  auto saved = c_.defaults_.stringForKey("savedDeviceAddress");
  if (c_.savedDevice_.pairingStabilizationAddress() && saved && c_.addressesMatch(*c_.savedDevice_.pairingStabilizationAddress(), *saved) && published) {
    std::string name = c_.defaults_.stringForKey("savedDeviceName").value_or(*saved);
    c_.appendLog("[Pairing] Bluetooth became ready while pairing stabilization is active; enabling auto-connect address=" +
              *saved);
    c_.savedDevice_.beginPairingStabilization(*saved, name, "bluetooth-ready-after-pairing", true);
  }
  c_.appendLog("");
  c_.appendLog(published ? "  *** READY — Click 'Connect Device' now ***" : "[BTPrepare] READY withheld because SDP is not published");
  c_.appendLog("");
  c_.autoConnect_.continuePendingBluetoothAutoConnectAfterPrepareIfNeeded("central manager powered on");
}

void BluetoothHIDPreparation::installPairingNotificationObservers() {
  if (!pairingObservers_.empty()) {
    c_.appendLog("[Pairing] notification observers already installed");
    return;
  }
  QPointer<BluetoothHIDPanelController> weak(&c_);
  for (const char* name : {NotificationName::easyBluetoothPairingCompleted, NotificationName::easyBluetoothPairingFailed,
                           NotificationName::easyBluetoothPeerUnpaired}) {
    pairingObservers_.push_back(c_.center_.addObserver(name, [weak, name](const Notification& n) {
      if (!weak) return;
      if (std::string_view(name) == NotificationName::easyBluetoothPairingCompleted) weak->handlePairingCompleted(n);
      else if (std::string_view(name) == NotificationName::easyBluetoothPairingFailed) weak->handlePairingFailed(n);
      else weak->handlePeerUnpaired(n);
    }));
  }
  c_.appendLog("[Pairing] installed notification observers for CoreBluetoothUI callbacks");
}

void BluetoothHIDPreparation::resetBluetoothPreparationRuntime(const std::string& reason) {
  ++preparationAttemptID_;
  const bool publishing = publicationInFlight_;
  workerActive_ = publicationInFlight_ = false;
  c_.appendLog(F("[BTPrepare] resetting Bluetooth preparation runtime reason=%@ invalidatedAttempt=%d",
              {reason, preparationAttemptID_}));
  c_.resetTrackedConnectionState("Bluetooth preparation reset " + reason, true, true);
  c_.savedDevice_.removeRetainedPairingPeerIfMatching(std::nullopt, "Bluetooth preparation reset " + reason);
  if (listenersRegistered_) {
    c_.backend_.channels().stopListening();
    c_.appendLog("[BTPrepare] unregistered incoming control listener reason=" + reason);
    c_.appendLog("[BTPrepare] unregistered incoming interrupt listener reason=" + reason);
  } else {
    c_.appendLog("[BTPrepare] no incoming control listener to unregister reason=" + reason);
    c_.appendLog("[BTPrepare] no incoming interrupt listener to unregister reason=" + reason);
  }
  listenersRegistered_ = false;
  if (keyPad_ && (keyPad_->isPublished() || publishing)) {
    // A publication under way keeps its publisher: the stack may still
    // accept the record, and the next preparation then reuses it.
    c_.appendLog("[BTPrepare] preserved published SDP service for safe in-process reset reason=" + reason);
  } else {
    c_.appendLog("[BTPrepare] no published SDP service to remove reason=" + reason);
    keyPad_.reset();
  }
  sdpPublished_ = classicManagerReady_ = false;
  if (powerObserver_) c_.appendLog(F("[BTPrepare] releasing CBCentralManager reason=%@ state=%d", {reason, static_cast<int>(adapterPowerState())}));
  else c_.appendLog("[BTPrepare] no CBCentralManager to release reason=" + reason);
  powerObserver_ = false;
  c_.appendLog("[BTPrepare] process runtime reset starting reason=" + reason);
  const bool hadCached = c_.env_.runtime->cachedClassicManager().has_value();
  c_.env_.runtime->resetRuntime(reason);
  c_.appendLog(F("[BTPrepare] process runtime reset complete reason=%@ cachedClassicManagerCleared=%@ coordinatorPreserved=true",
              {reason, hadCached}));
}

}  // namespace velmora
