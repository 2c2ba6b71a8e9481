/*
 * Runs one auto-connect attempt at a time and publishes an overlay as it moves along. A start
 * finishes at once if the link is already up, goes on to the saved device if Bluetooth is ready,
 * or stores itself as pending until the continuation finds the adapter ready and the service
 * published. The connect itself is handed to a hook, and its outcome has to come back through the
 * success, failure or lost-pairing methods. These clear the active flag and the pending entry
 * before they publish. Attempt numbers let late successes and old dismissal timers be told apart
 * from the current attempt.
 */
#include "Bluetooth/BluetoothAutoConnect.h"

#include <QString>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/HIDInputText.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"

namespace velmora {

namespace {

using Phase = BluetoothAutoConnectOverlayPhase;
using hidlog::F;
using hidlog::onMainThread;
using hidlog::trimmed;

}  // namespace

// Callers can report a connect failure without knowing whether auto-connect started it: with no
// active attempt this only logs. The failure is charged to the current attempt number.
void BluetoothAutoConnect::reportAutoConnectFailure(const std::string& detail, const std::string& reason) {
  if (autoConnectActive_) failBluetoothAutoConnect(autoConnectAttemptID_, "Bluetooth unavailable", detail, reason);
  else
    services_.log(BluetoothLogCategory::connection,
                  "[AutoConnect] active failure skipped branch=no-active-attempt reason=" + reason);
}

// Ends the attempt with a request to pair again. Unlike a plain failure it schedules no dismissal,
// so the instruction is not taken away after a moment.
void BluetoothAutoConnect::failForLostPairing() {
  if (!autoConnectActive_) return;
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Refresh Bluetooth pairing",
                                     "Forget Velmora on the iPhone, then pair again", autoConnectAttemptID_);
}

// True means that the setting is on and the request was passed on, not that a new attempt began:
// it is also returned when an attempt was already running.
bool BluetoothAutoConnect::requestBluetoothAutoConnectIfEnabled(const std::string& source) {
  const bool enabled = BluetoothInputSettings::bluetoothAutoConnectEnabled(defaults_);
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] request evaluated source=%@ enabled=%@ mainThread=%@ connected=%@ active=%@", source,
                  enabled, onMainThread(), hooks_.connected(), autoConnectActive_));
  if (!enabled) {
    services_.log(BluetoothLogCategory::connection,
                  "[AutoConnect] request skipped source=" + source + " branch=setting-disabled");
    return false;
  }
  startBluetoothAutoConnect(source);
  return true;
}

void BluetoothAutoConnect::startBluetoothAutoConnect(const std::string& source) {
  hooks_.installPairingNotificationObservers();
  // A second start joins the running attempt. Its number and pending entry stay as they are, and
  // only the overlay is published again.
  if (autoConnectActive_) {
    services_.log(BluetoothLogCategory::connection,
                  F("[AutoConnect] start skipped source=%@ branch=attempt-already-active attempt=%d", source,
                    autoConnectAttemptID_));
    publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Auto-connect is already in progress",
                                       autoConnectAttemptID_);
    return;
  }
  // Raised before any outcome is possible, so a success that carries an older number no longer
  // matches.
  const int n = ++autoConnectAttemptID_;
  autoConnectActive_ = true;
  pendingAutoConnectAfterPrepare_.reset();
  services_.log(
      BluetoothLogCategory::connection,
      F("[AutoConnect] start source=%@ attempt=%d classicReady=%@ sdpPublished=%@ centralPresent=%@ connected=%@",
        source, n, hooks_.adapterReady(), hooks_.sdpPublished(), hooks_.hasPowerObserver(), hooks_.connected()));
  // Published before the checks below, so this attempt's overlay replaces one left by an earlier
  // attempt, whose dismissal timer then finds another number and leaves it alone.
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Looking for paired app device", n);
  if (hooks_.connected()) {
    services_.log(BluetoothLogCategory::connection, F("[AutoConnect] attempt=%d branch=already-connected", n));
    completeBluetoothAutoConnectSuccess(n, "Bluetooth input is already connected");
    return;
  }
  if (hooks_.adapterReady() && hooks_.sdpPublished()) {
    services_.log(BluetoothLogCategory::connection, F("[AutoConnect] attempt=%d branch=bluetooth-ready", n));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  // Stored before the preparation is started, so a continuation that arrives straight away already
  // finds it.
  pendingAutoConnectAfterPrepare_ = {source, n};
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] attempt=%d branch=prepare-required classicReady=%@ sdpPublished=%@ centralPresent=%@",
                  n, hooks_.adapterReady(), hooks_.sdpPublished(), hooks_.hasPowerObserver()));
  // Without a power observer the preparation is started here. With one, a preparation is taken to
  // exist already, and the attempt normally just waits for the continuation.
  if (!hooks_.hasPowerObserver()) {
    hooks_.startPreparation(F("auto-connect source=%@ attempt=%d", source, n));
    return;
  }
  const AdapterPowerState state = hooks_.adapterPowerState();
  services_.log(
      BluetoothLogCategory::connection,
      F("[AutoConnect] attempt=%d waiting for existing Bluetooth preparation state=%d", n, static_cast<int>(state)));
  // The continuation checks readiness again for itself, so calling it here is harmless when the
  // adapter is still not ready: the attempt simply stays pending.
  if (state == AdapterPowerState::poweredOn && hooks_.sdpPublished()) {
    continuePendingBluetoothAutoConnectAfterPrepareIfNeeded("existing powered-on preparation");
  } else if (state == AdapterPowerState::poweredOn && !hooks_.preparationWorkerActive()) {
    // The last preparation failed and none runs: waiting would never end.
    services_.log(BluetoothLogCategory::connection,
                  F("[AutoConnect] attempt=%d restarting failed Bluetooth preparation", n));
    hooks_.startPreparation(F("auto-connect source=%@ attempt=%d", source, n));
  }
}

// May be called at any time during preparation. Without a pending attempt it only logs, and while
// either condition is unmet it keeps the entry for the next call.
void BluetoothAutoConnect::continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(const std::string& reason) {
  if (!pendingAutoConnectAfterPrepare_) {
    services_.log(BluetoothLogCategory::connection,
                  "[AutoConnect] prepare continuation skipped reason=" + reason + " branch=no-pending");
    return;
  }
  // Copied out, because the reset below destroys the stored pair while both values are still
  // needed.
  auto [source, n] = *pendingAutoConnectAfterPrepare_;
  if (hooks_.sdpPublished() && hooks_.adapterReady()) {
    // Cleared before connecting, so a further preparation notice cannot start the same connect
    // twice.
    pendingAutoConnectAfterPrepare_.reset();
    services_.log(
        BluetoothLogCategory::connection,
        F("[AutoConnect] prepare continuation starting saved app device connect reason=%@ attempt=%d source=%@", reason,
          n, source));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] prepare continuation waiting reason=%@ attempt=%d classicReady=%@ sdpPublished=%@",
                  reason, n, hooks_.adapterReady(), hooks_.sdpPublished()));
}

// Looks up the saved device and hands it to the connect hook. A missing address, or one for which
// no peer exists, ends the attempt here.
void BluetoothAutoConnect::connectBluetoothAutoConnectSavedAppDevice(const std::string& source, int n) {
  // Trimming makes an address of nothing but blanks count as missing.
  const std::string address = trimmed(defaults_.stringForKey("savedDeviceAddress").value_or(""));
  const std::string savedName = trimmed(defaults_.stringForKey("savedDeviceName").value_or(""));
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] saved app device lookup source=%@ attempt=%d hasAddress=%@ name=%@", source, n,
                  !address.empty(), savedName.empty() ? "<none>" : savedName));
  if (address.empty()) {
    const bool prompt = shouldPromptSetupTutorialForAutoConnect(source);
    services_.log(BluetoothLogCategory::connection,
                  F("[AutoConnect] saved app device missing source=%@ attempt=%d branch=%@", source, n,
                    prompt ? "setup-overlay" : "failure-overlay"));
    if (prompt) promptBluetoothSetupTutorialForAutoConnect(n, source);
    else
      failBluetoothAutoConnect(n, "Bluetooth unavailable", "No app-paired device",
                               "saved app device missing source=" + source);
    return;
  }
  auto candidates = btNormalizedAddressCandidates(address);
  // If no normalized form can be made, the text is used as it is and the peer check below decides
  // whether it is valid.
  const std::string normalized = candidates.empty() ? address : candidates.front();
  auto peer = hooks_.peerState(normalized);
  if (!peer.exists) {
    failBluetoothAutoConnect(n, "Bluetooth unavailable", "Saved device address is invalid",
                             "saved app device invalid address=" + address + " source=" + source);
    return;
  }
  // The saved name wins, then the peer's own name, then the address, so the overlay has something
  // to show.
  const std::string name = !savedName.empty() ? savedName : !peer.name.empty() ? peer.name : normalized;
  // The major class is bits 8 to 12 and the minor class bits 2 to 7. A class of 0x7A020C gives
  // major 2 and minor 3.
  services_.log(
      BluetoothLogCategory::connection,
      F("[AutoConnect] selected saved app device source=%@ attempt=%d name=%@ address=%@ paired=%@ connected=%@ "
        "stabilizing=%@ class=0x%x major=%d minor=%d",
        source, n, name, normalized, peer.paired, peer.connected, hooks_.stabilizing(normalized), peer.deviceClass,
        (peer.deviceClass >> 8) & 0x1F, (peer.deviceClass >> 2) & 0x3F));
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", name, n);
  // The hook returns no result, so the attempt stays active after this call until one of the
  // finishing methods is called.
  hooks_.connectWhenPairingIsReady(normalized, name, "auto-connect-saved-app-device-" + source);
}

// Decides from the source text, ignoring case: "Video Path started" leads to the setup overlay,
// while a source with neither phrase gets the ordinary failure. Rewording a source string can
// therefore change which overlay appears.
bool BluetoothAutoConnect::shouldPromptSetupTutorialForAutoConnect(const std::string& source) {
  const QString s = QString::fromStdString(source);
  const bool videoPath = s.contains("video path", Qt::CaseInsensitive);
  const bool airPlay = s.contains("AirPlay", Qt::CaseInsensitive);
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] setup prompt decision source=%@ videoPath=%@ legacyAirPlay=%@ shouldPrompt=%@", source,
                  videoPath, airPlay, videoPath || airPlay));
  return videoPath || airPlay;
}

// Ends the attempt without scheduling a dismissal, so the request to finish the setup stays up
// until something replaces it.
void BluetoothAutoConnect::promptBluetoothSetupTutorialForAutoConnect(int n, const std::string& source) {
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] setup tutorial prompt shown attempt=%d source=%@", n, source));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Complete setup tutorial",
                                     "Pair Bluetooth once to enable auto-connect", n);
}

void BluetoothAutoConnect::completeBluetoothAutoConnectSuccess(int n, const std::string& detail) {
  // A late success must not end a newer attempt: a result for attempt 3 is dropped while attempt 4
  // runs, and so is a second success for the same attempt.
  if (!autoConnectActive_ || n != autoConnectAttemptID_) {
    services_.log(BluetoothLogCategory::connection,
                  F("[AutoConnect] success ignored branch=inactive-or-stale attempt=%d current=%d active=%@", n,
                    autoConnectAttemptID_, autoConnectActive_));
    return;
  }
  services_.log(BluetoothLogCategory::connection, F("[AutoConnect] success attempt=%d detail=%@", n, detail));
  // The state is cleared before publishing, because the overlayChanged hook is called from there
  // and a listener that asks isActive should see the attempt as finished.
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::connected, "Bluetooth connected", detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::connected);
}

// Unlike the success path, this does not compare n with the running attempt. Callers must pass the
// current number, because the active flag and the pending entry are cleared whatever n is.
void BluetoothAutoConnect::failBluetoothAutoConnect(int n, const std::string& message, const std::string& detail,
                                                    const std::string& reason) {
  services_.log(BluetoothLogCategory::connection,
                F("[AutoConnect] failure attempt=%d message=%@ detail=%@ reason=%@", n, message, detail, reason));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::failed, message, detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::failed);
}

void BluetoothAutoConnect::publishBluetoothAutoConnectOverlay(Phase phase, const std::string& message,
                                                              const std::string& detail, int attemptID) {
  // The cycle rises with each publication, so two overlays with the same phase and texts still
  // compare as different.
  overlay_ = BluetoothAutoConnectOverlayState{phase, message, detail, attemptID, ++autoConnectCycle_};
  hooks_.overlayChanged();
  services_.log(BluetoothLogCategory::connection,
                "[AutoConnect] overlay published " + overlay_->diagnosticDescription());
}

void BluetoothAutoConnect::scheduleBluetoothAutoConnectOverlayDismissal(int n, Phase phase) {
  // Each schedule takes a new number, which makes timers set earlier stale: only the newest one
  // can remove an overlay.
  const int d = ++overlayDismissalID_;
  services_.log(
      BluetoothLogCategory::connection,
      F("[AutoConnect] overlay dismissal scheduled attempt=%d phase=%@ dismissal=%d cycles=%d interval=%.1f", n,
        toString(phase), d, bluetoothAutoConnectOverlayDismissCycles, bluetoothAutoConnectOverlayCycleInterval));
  // Two cycles of 1.0 give a delay of 2 seconds. The callback uses this object, which must still
  // exist when it runs.
  services_.after(bluetoothAutoConnectOverlayDismissCycles * bluetoothAutoConnectOverlayCycleInterval, [this, n, phase,
                                                                                                        d] {
    if (d != overlayDismissalID_) {
      services_.log(BluetoothLogCategory::connection,
                    F("[AutoConnect] overlay dismissal ignored branch=stale-dismissal dismissal=%d current=%d", d,
                      overlayDismissalID_));
      return;
    }
    // Only the attempt number is compared; the phase is there for the log. If attempt 4 failed and
    // attempt 5 starts a second later, the timer of 4 finds an overlay numbered 5 and leaves it.
    if (overlay_ && overlay_->attemptID == n) {
      services_.log(BluetoothLogCategory::connection,
                    F("[AutoConnect] overlay dismissed attempt=%d phase=%@ dismissal=%d", n, toString(phase), d));
      overlay_.reset();
      hooks_.overlayChanged();
      return;
    }
    // A current value of -1 in this message means that no overlay is shown.
    services_.log(BluetoothLogCategory::connection,
                  F("[AutoConnect] overlay dismissal ignored branch=attempt-changed dismissal=%d attempt=%d current=%d",
                    d, n, overlay_ ? overlay_->attemptID : -1));
  });
}

}  // namespace velmora
