#include "Bluetooth/BluetoothAutoConnect.h"

#include <QString>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/HIDInputText.h"
#include "Platform/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"

namespace velmora {

namespace {

using Phase = BluetoothAutoConnectOverlayPhase;
using hidlog::F;
using hidlog::trimmed;
using hidlog::onMainThread;

}  // namespace

void BluetoothAutoConnect::reportAutoConnectFailure(const std::string& detail, const std::string& reason) {
  if (autoConnectActive_) failBluetoothAutoConnect(autoConnectAttemptID_, "Bluetooth unavailable", detail, reason);
  else c_.appendLog("[AutoConnect] active failure skipped branch=no-active-attempt reason=" + reason);
}

void BluetoothAutoConnect::failForLostPairing() {
  if (!autoConnectActive_) return;
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Refresh Bluetooth pairing",
                                     "Forget Velmora on the iPhone, then pair again", autoConnectAttemptID_);
}

bool BluetoothAutoConnect::requestBluetoothAutoConnectIfEnabled(const std::string& source) {
  const bool enabled = BluetoothInputSettings::bluetoothAutoConnectEnabled(c_.defaults_);
  c_.appendLog(F("[AutoConnect] request evaluated source=%@ enabled=%@ mainThread=%@ connected=%@ active=%@",
              {source, enabled, onMainThread(), c_.connected_, autoConnectActive_}));
  if (!enabled) {
    c_.appendLog("[AutoConnect] request skipped source=" + source + " branch=setting-disabled");
    return false;
  }
  startBluetoothAutoConnect(source);
  return true;
}

void BluetoothAutoConnect::startBluetoothAutoConnect(const std::string& source) {
  c_.preparation_.installPairingNotificationObservers();
  if (autoConnectActive_) {
    c_.appendLog(F("[AutoConnect] start skipped source=%@ branch=attempt-already-active attempt=%d", {source, autoConnectAttemptID_}));
    publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Auto-connect is already in progress",
                                       autoConnectAttemptID_);
    return;
  }
  const int n = ++autoConnectAttemptID_;
  autoConnectActive_ = true;
  pendingAutoConnectAfterPrepare_.reset();
  c_.appendLog(F("[AutoConnect] start source=%@ attempt=%d classicReady=%@ sdpPublished=%@ centralPresent=%@ connected=%@",
              {source, n, c_.preparation_.classicManagerReady(), c_.preparation_.sdpPublished(), c_.preparation_.hasPowerObserver(), c_.connected_}));
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Looking for paired app device", n);
  if (c_.connected_) {
    c_.appendLog(F("[AutoConnect] attempt=%d branch=already-connected", {n}));
    completeBluetoothAutoConnectSuccess(n, "Bluetooth input is already connected");
    return;
  }
  if (c_.preparation_.classicManagerReady() && c_.preparation_.sdpPublished()) {
    c_.appendLog(F("[AutoConnect] attempt=%d branch=bluetooth-ready", {n}));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  pendingAutoConnectAfterPrepare_ = {source, n};
  c_.appendLog(F("[AutoConnect] attempt=%d branch=prepare-required classicReady=%@ sdpPublished=%@ centralPresent=%@",
              {n, c_.preparation_.classicManagerReady(), c_.preparation_.sdpPublished(), c_.preparation_.hasPowerObserver()}));
  if (!c_.preparation_.hasPowerObserver()) {
    c_.preparation_.startBluetoothPreparationRuntime(F("auto-connect source=%@ attempt=%d", {source, n}));
    return;
  }
  const AdapterPowerState state = c_.preparation_.adapterPowerState();
  c_.appendLog(F("[AutoConnect] attempt=%d waiting for existing Bluetooth preparation state=%d", {n, static_cast<int>(state)}));
  if (state == AdapterPowerState::poweredOn && c_.preparation_.sdpPublished()) {
    continuePendingBluetoothAutoConnectAfterPrepareIfNeeded("existing powered-on preparation");
  } else if (state == AdapterPowerState::poweredOn && !c_.preparation_.isWorkerActive()) {
    // The last preparation failed and none runs: waiting would never end.
    c_.appendLog(F("[AutoConnect] attempt=%d restarting failed Bluetooth preparation", {n}));
    c_.preparation_.startBluetoothPreparationRuntime(F("auto-connect source=%@ attempt=%d", {source, n}));
  }
}

void BluetoothAutoConnect::continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(const std::string& reason) {
  if (!pendingAutoConnectAfterPrepare_) {
    c_.appendLog("[AutoConnect] prepare continuation skipped reason=" + reason + " branch=no-pending");
    return;
  }
  auto [source, n] = *pendingAutoConnectAfterPrepare_;
  if (c_.preparation_.sdpPublished() && c_.preparation_.classicManagerReady()) {
    pendingAutoConnectAfterPrepare_.reset();
    c_.appendLog(F("[AutoConnect] prepare continuation starting saved app device connect reason=%@ attempt=%d source=%@",
                {reason, n, source}));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  c_.appendLog(F("[AutoConnect] prepare continuation waiting reason=%@ attempt=%d classicReady=%@ sdpPublished=%@",
              {reason, n, c_.preparation_.classicManagerReady(), c_.preparation_.sdpPublished()}));
}

void BluetoothAutoConnect::connectBluetoothAutoConnectSavedAppDevice(const std::string& source, int n) {
  const std::string address = trimmed(c_.defaults_.stringForKey("savedDeviceAddress").value_or(""));
  const std::string savedName = trimmed(c_.defaults_.stringForKey("savedDeviceName").value_or(""));
  c_.appendLog(F("[AutoConnect] saved app device lookup source=%@ attempt=%d hasAddress=%@ name=%@",
              {source, n, !address.empty(), savedName.empty() ? "<none>" : savedName}));
  if (address.empty()) {
    const bool prompt = shouldPromptSetupTutorialForAutoConnect(source);
    c_.appendLog(F("[AutoConnect] saved app device missing source=%@ attempt=%d branch=%@",
                {source, n, prompt ? "setup-overlay" : "failure-overlay"}));
    if (prompt) promptBluetoothSetupTutorialForAutoConnect(n, source);
    else failBluetoothAutoConnect(n, "Bluetooth unavailable", "No app-paired device", "saved app device missing source=" + source);
    return;
  }
  auto candidates = btNormalizedClassicAddressCandidates(address);
  const std::string normalized = candidates.empty() ? address : candidates.front();
  auto peer = c_.peerState(normalized);
  if (!peer.exists) {
    failBluetoothAutoConnect(n, "Bluetooth unavailable", "Saved device address is invalid",
                             "saved app device invalid address=" + address + " source=" + source);
    return;
  }
  const std::string name = !savedName.empty() ? savedName : !peer.name.empty() ? peer.name : normalized;
  c_.appendLog(F("[AutoConnect] selected saved app device source=%@ attempt=%d name=%@ address=%@ paired=%@ connected=%@ "
              "stabilizing=%@ class=0x%x major=%d minor=%d",
              {source, n, name, normalized, peer.paired, peer.connected, c_.savedDevice_.stabilizing(normalized), peer.deviceClass,
               (peer.deviceClass >> 8) & 0x1F, (peer.deviceClass >> 2) & 0x3F}));
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", name, n);
  c_.savedDevice_.connectWhenPairingIsReady(normalized, name, "auto-connect-saved-app-device-" + source);
}

bool BluetoothAutoConnect::shouldPromptSetupTutorialForAutoConnect(const std::string& source) {
  const QString s = QString::fromStdString(source);
  const bool videoPath = s.contains("video path", Qt::CaseInsensitive);
  const bool airPlay = s.contains("AirPlay", Qt::CaseInsensitive);
  c_.appendLog(F("[AutoConnect] setup prompt decision source=%@ videoPath=%@ legacyAirPlay=%@ shouldPrompt=%@",
              {source, videoPath, airPlay, videoPath || airPlay}));
  return videoPath || airPlay;
}

void BluetoothAutoConnect::promptBluetoothSetupTutorialForAutoConnect(int n, const std::string& source) {
  c_.appendLog(F("[AutoConnect] setup tutorial prompt shown attempt=%d source=%@", {n, source}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Complete setup tutorial",
                                     "Pair Bluetooth once to enable auto-connect", n);
}

void BluetoothAutoConnect::completeBluetoothAutoConnectSuccess(int n, const std::string& detail) {
  if (!autoConnectActive_ || n != autoConnectAttemptID_) {
    c_.appendLog(F("[AutoConnect] success ignored branch=inactive-or-stale attempt=%d current=%d active=%@",
                {n, autoConnectAttemptID_, autoConnectActive_}));
    return;
  }
  c_.appendLog(F("[AutoConnect] success attempt=%d detail=%@", {n, detail}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::connected, "Bluetooth connected", detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::connected);
}

void BluetoothAutoConnect::failBluetoothAutoConnect(int n, const std::string& message, const std::string& detail,
                                                           const std::string& reason) {
  c_.appendLog(F("[AutoConnect] failure attempt=%d message=%@ detail=%@ reason=%@", {n, message, detail, reason}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::failed, message, detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::failed);
}

void BluetoothAutoConnect::publishBluetoothAutoConnectOverlay(Phase phase, const std::string& message,
                                                                     const std::string& detail, int attemptID) {
  overlay_ = BluetoothAutoConnectOverlayState{phase, message, detail, attemptID, ++autoConnectCycle_};
  emit c_.overlayChanged();
  c_.appendLog("[AutoConnect] overlay published " + overlay_->diagnosticDescription());
}

void BluetoothAutoConnect::scheduleBluetoothAutoConnectOverlayDismissal(int n, Phase phase) {
  const int d = ++overlayDismissalID_;
  c_.appendLog(F("[AutoConnect] overlay dismissal scheduled attempt=%d phase=%@ dismissal=%d cycles=%d interval=%.1f",
              {n, toString(phase), d, BluetoothHIDPanelController::bluetoothAutoConnectOverlayDismissCycles, BluetoothHIDPanelController::bluetoothAutoConnectOverlayCycleInterval}));
  c_.after(BluetoothHIDPanelController::bluetoothAutoConnectOverlayDismissCycles * BluetoothHIDPanelController::bluetoothAutoConnectOverlayCycleInterval, [this, n, phase, d] {
    if (d != overlayDismissalID_) {
      c_.appendLog(F("[AutoConnect] overlay dismissal ignored branch=stale-dismissal dismissal=%d current=%d", {d, overlayDismissalID_}));
      return;
    }
    if (overlay_ && overlay_->attemptID == n) {
      c_.appendLog(F("[AutoConnect] overlay dismissed attempt=%d phase=%@ dismissal=%d", {n, toString(phase), d}));
      overlay_.reset();
      emit c_.overlayChanged();
      return;
    }
    c_.appendLog(F("[AutoConnect] overlay dismissal ignored branch=attempt-changed dismissal=%d attempt=%d current=%d",
                {d, n, overlay_ ? overlay_->attemptID : -1}));
  });
}

}  // namespace velmora
