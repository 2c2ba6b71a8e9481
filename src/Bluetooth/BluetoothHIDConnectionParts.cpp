/*
 * Builds the connection parts and joins them in a ring: preparation, link, saved phone and
 * auto-connect call one another through lambdas, while the connect attempts and the selector flow
 * get direct references to parts built before them. Each lambda finds its target when it is
 * called, so it may name a part that is built later, as long as nothing calls it before that part
 * exists. The owner's own hooks are moved in, each to the one part that uses it.
 */
#include "Bluetooth/BluetoothHIDConnectionParts.h"

#include "Bluetooth/BluetoothRuntime.h"

namespace velmora {

// Members are built in the order the class declares them, whatever the order written here. The
// context comes first because the parts are given it, and link, savedDevice and autoConnect must
// precede connectAttempt, which takes references to them. The lambdas capture this, so the object
// has to stay at its address. The environment's references are kept on, so what they name must
// outlive the parts.
BluetoothHIDConnectionParts::BluetoothHIDConnectionParts(Environment env, Hooks hooks)
    : context{env.services, env.panel, env.runtime.backend(), env.runtime, env.defaults, env.tutorial},
      preparation{
          context,
          env.center,
          {.resetTrackedConnectionState =
               [this](const std::string& reason, bool closeChannels, bool closeConnection) {
                 link.resetTrackedConnectionState(reason, closeChannels, closeConnection);
               },
           .pairingStabilizationAddress = [this]() -> const std::optional<std::string>& {
             // The spelled-out return type makes the lambda hand on a reference; a deduced one
             // would copy the optional.
             return savedDevice.pairingStabilizationAddress();
           },
           .beginPairingStabilization =
               [this](const std::string& address, const std::string& name, const std::string& source,
                      bool autoConnect) { savedDevice.beginPairingStabilization(address, name, source, autoConnect); },
           .removeRetainedPairingPeerIfMatching =
               [this](const std::optional<std::string>& address, const std::string& reason) {
                 savedDevice.removeRetainedPairingPeerIfMatching(address, reason);
               },
           .refreshSavedDeviceUI = [this] { savedDevice.refreshSavedDeviceUI(); },
           .autoConnectFailed =
               [this](const std::string& detail, const std::string& reason) {
                 // Preparation, link and saved phone each report failures here, so auto-connect
                 // hears of them whichever stage went wrong.
                 autoConnect.reportAutoConnectFailure(detail, reason);
               },
           .continueAutoConnectAfterPrepare =
               [this](const std::string& reason) {
                 // Lets an auto-connect that was waiting for the adapter go on once the
                 // preparation says so.
                 autoConnect.continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(reason);
               },
           .pairingCompleted = std::move(hooks.pairingCompleted),
           .pairingFailed = std::move(hooks.pairingFailed),
           .peerUnpaired = std::move(hooks.peerUnpaired)}},
      link{context,
           {.publishConnectionStatus = std::move(hooks.publishConnectionStatus),
            .setInputControls = std::move(hooks.setInputControls),
            .interruptWriteCompleted = std::move(hooks.interruptWriteCompleted),
            .interruptQueueSpaceAvailable = std::move(hooks.interruptQueueSpaceAvailable),
            .attachPeerDeviceIfAvailable =
                [this](const std::string& address, const std::string& source) {
                  return savedDevice.attachPeerDeviceIfAvailable(address, source);
                },
            .autoConnectFailed =
                [this](const std::string& detail, const std::string& reason) {
                  autoConnect.reportAutoConnectFailure(detail, reason);
                },
            .autoConnectSucceeded =
                [this](const std::string& detail) {
                  // The attempt number is read when the link reports success, not when the hook is
                  // made, so the success counts for the auto-connect attempt current at that
                  // moment.
                  autoConnect.completeBluetoothAutoConnectSuccess(autoConnect.attemptID(), detail);
                },
            .pairingLost = [this] { autoConnect.failForLostPairing(); },
            .abandonConnectAttempt = [this] { return connectAttempt.abandon(); }}},
      savedDevice{
          context,
          {.adapterReady = [this] { return preparation.adapterReady(); },
           .peerState = [this](const std::string& address) { return link.peerState(address); },
           .connectToAddress = [this](const std::string& address,
                                      const std::string& name) { connectAttempt.connectToAddress(address, name); },
           .selectorOpen = [this] { return selectorFlow.isOpen(); },
           .autoConnectFailed =
               [this](const std::string& detail, const std::string& reason) {
                 autoConnect.reportAutoConnectFailure(detail, reason);
               }}},
      autoConnect{env.services,
                  env.defaults,
                  {.connected = std::move(hooks.connected),
                   .overlayChanged = std::move(hooks.overlayChanged),
                   .adapterPowerState = [this] { return preparation.adapterPowerState(); },
                   .hasPowerObserver = [this] { return preparation.hasPowerObserver(); },
                   .adapterReady = [this] { return preparation.adapterReady(); },
                   .sdpPublished = [this] { return preparation.sdpPublished(); },
                   .preparationWorkerActive = [this] { return preparation.isWorkerActive(); },
                   .startPreparation =
                       [this](const std::string& reason) { preparation.startBluetoothPreparationRuntime(reason); },
                   .installPairingNotificationObservers = [this] { preparation.installPairingNotificationObservers(); },
                   .stabilizing = [this](const std::string& address) { return savedDevice.stabilizing(address); },
                   .connectWhenPairingIsReady =
                       [this](const std::string& address, const std::string& name, const std::string& source) {
                         // Auto-connect enters by the same call as the device selector. The saved
                         // phone holds the connectToAddress hook, so auto-connect needs no
                         // reference to the connect attempts, which are built after it.
                         savedDevice.connectWhenPairingIsReady(address, name, source);
                       },
                   .peerState = [this](const std::string& address) { return link.peerState(address); }}},
      connectAttempt{context, link, savedDevice, autoConnect},
      selectorFlow{context,
                   preparation,
                   link,
                   savedDevice,
                   {.firstPairingRestartRequired = std::move(hooks.firstPairingRestartRequired)}} {}

}  // namespace velmora
