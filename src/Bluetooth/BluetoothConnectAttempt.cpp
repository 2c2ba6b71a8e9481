/*
 * Takes one connect attempt from an address to the point where the link is asked to open the
 * control channel. A queued run checks the peer, tracks it, and leaves early if it is unpaired,
 * already connected or not ready yet. Otherwise it queues connectionComplete and also sets a
 * timer, which falls back to polling if the link is still down. The delayed steps carry the
 * attempt number and compare it with attemptID_, so a newer run silently retires the older one's
 * timers. Failures go both to the panel or saved device and to auto-connect, which ignores them
 * when no attempt of its own is active.
 */
#include "Bluetooth/BluetoothConnectAttempt.h"

#include "Bluetooth/BluetoothAutoConnect.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/BluetoothSavedDevice.h"
#include "Bluetooth/HIDInputText.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::onMainThread;

}  // namespace

void BluetoothConnectAttempt::connectToAddress(const std::string& address, const std::string& name) {
  // The strings are captured by value because the caller's references may be gone when the queued
  // run starts.
  ctx_.services.async([this, address, name] { run(address, name); });
}

void BluetoothConnectAttempt::run(const std::string& address, const std::string& name) {
  // Raised before any check, so even a run that fails on its address retires the timers of the run
  // before it.
  const int id = ++attemptID_;
  ctx_.services.log(BluetoothLogCategory::connection,
                    "[Connect] Starting connect attempt to " + name + " [" + address + "]");
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] Running on main thread = %@ attempt=%d", onMainThread(), id));
  auto peer = link_.peerState(address);
  // An address without a peer can never connect, so the saved device is dropped if it is this one,
  // instead of being tried again.
  if (!peer.exists) {
    ctx_.services.log(BluetoothLogCategory::connection, "[Connect] ERROR: Invalid address " + address);
    savedDevice_.clearSavedDeviceIfMatching(address, "connect invalid saved address");
    autoConnect_.reportAutoConnectFailure("Invalid paired device address", "connect invalid address " + address);
    return;
  }
  // Worked out before the reset below, which acts on the tracked state that this reads. It stays
  // false when nothing is tracked.
  bool sameTarget = false;
  if (const auto& active = link_.activeAddress()) {
    sameTarget = btAddressesMatch(*active, address);
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[Connect] Existing tracked device = %@ [%@] target=[%@] sameTarget=%@", link_.trackedName(),
                        *active, address, sameTarget));
  } else {
    ctx_.services.log(BluetoothLogCategory::connection, "[Connect] No existing tracked device");
  }
  // The last argument is true for a different device or when none was tracked, and false for a
  // reconnect to the same address.
  link_.resetTrackedConnectionState("starting new connect attempt for " + name + " [" + address + "]", true,
                                    !sameTarget);
  // Must follow the reset and come before the callbacks are queued: connectionComplete and the
  // timeout both give up on an address that is not tracked.
  link_.trackDevice(address, name);
  ctx_.panel.update([](auto& p) { p.sendEnabled = false; });
  ctx_.panel.setStatus("Connecting to " + name + "…", Color::controlAccent);
  ctx_.services.log(BluetoothLogCategory::connection,
                    "[Connect] Created BlueZ device for " + name + " [" + address + "]");
  // Read again, because the reset and the new tracking lie between this point and the first look.
  peer = link_.peerState(address);
  const bool stab = savedDevice_.stabilizing(address);
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] device.isPaired = %@ stabilizing=%@", peer.paired, stab));
  ctx_.services.log(BluetoothLogCategory::connection, F("[Connect] device.isConnected = %@", peer.connected));
  // Tested before the plain unpaired case. Right after pairing the record may not be visible yet,
  // and treating that as unpaired would delete a saved device that is about to work. No failure is
  // reported, so an auto-connect attempt stays active while waiting.
  if (!peer.paired && stab) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[Connect] pairing record is not visible yet; waiting instead of clearing saved device");
    ctx_.panel.setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
    ctx_.panel.setInstruction(
        "The system is still finalizing this pairing. Velmora will connect automatically when it becomes available.");
    savedDevice_.beginPairingStabilization(address, name, "connect-saw-unpaired-during-stabilization", true);
    return;
  }
  // Outside stabilization, a missing pairing is final: the saved device is forgotten and the user
  // has to pair again.
  if (!peer.paired) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[Connect] saved device is not paired on this computer; clearing local saved device");
    savedDevice_.clearSavedDeviceIfMatching(address, "connect target not paired on this computer");
    ctx_.panel.setStatus("Pair the iPhone again", Color::systemOrange);
    autoConnect_.reportAutoConnectFailure("First device is not paired", "connect target not paired address=" + address);
    return;
  }
  // With the link already up there is nothing to wait for, so neither the completion nor the timer
  // is set up on this path.
  if (peer.connected) {
    ctx_.services.log(
        BluetoothLogCategory::connection,
        F("[Connect] classic peer readiness skipped before ACL open attempt=%d: device already connected", id));
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[Connect] Device already ACL-connected; requesting control channel open next");
    link_.requestControlChannelOpen(address, "device already ACL-connected");
    return;
  }
  const bool peerReady = savedDevice_.attachPeerDeviceIfAvailable(address, F("connect-start-attempt-%d", id));
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] classic peer readiness before ACL open attempt=%d peerReady=%@", id, peerReady));
  // This run ends here without a failure, and the stabilization takes over the waiting.
  if (!peerReady) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[Connect] deferring ACL open because classic peer is not ready attempt=%d", id));
    ctx_.panel.setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    ctx_.panel.setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
    savedDevice_.beginPairingStabilization(address, name, "connect-start-peer-wait", true);
    return;
  }
  // BlueZ has no separate ACL open for us (Device1.Connect would also bring up
  // the phone's audio profiles): the PSM 17 connect brings the link up, so the
  // open succeeds at once and its completion follows on the next turn.
  ctx_.services.log(BluetoothLogCategory::connection, "[Connect] device.openConnection(self) = 0");
  // This logs the state read earlier, which is false at this point because the connected case has
  // already returned.
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] post-open device.isConnected = %@ attempt=%d", peer.connected, id));
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] Waiting for connectionComplete callback before opening L2CAP attempt=%d", id));
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] scheduling connectionComplete timeout attempt=%d delay=3.0s", id));
  // Queued instead of called, so run finishes and the timer is set before the completion is
  // handled.
  ctx_.services.async([this, address] { connectionComplete(address, 0); });
  // The completion queued above does not prove that the link came up, so the timer looks at the
  // real state later.
  scheduleConnectionCompleteTimeout(address, name, id);
}

void BluetoothConnectAttempt::scheduleConnectionCompleteTimeout(const std::string& address, const std::string& name,
                                                                int id) {
  ctx_.services.after(connectionCompleteTimeout, [this, address, name, id] {
    // Nothing is reported for a stale attempt, because the newer one reports its own outcome.
    if (id != attemptID_) {
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[Connect] timeout ignored for stale attempt=%d current=%d", id, attemptID_));
      return;
    }
    // Here the attempt is still the latest but its device was dropped, so no other run will
    // report. Without this call an auto-connect attempt could stay active.
    if (!link_.isTrackedAddress(address)) {
      ctx_.services.log(BluetoothLogCategory::connection,
                        F("[Connect] timeout ignored because device is no longer tracked attempt=%d", id));
      autoConnect_.reportAutoConnectFailure("Device changed during connection",
                                            F("connection timeout tracked device changed attempt=%d", id));
      return;
    }
    const bool connected = link_.peerState(address).connected;
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[Connect] timeout check attempt=%d device.isConnected=%@ control=%@ interrupt=%@", id,
                        connected, link_.hasControlChannel(), link_.hasInterruptChannel()));
    if (connected || link_.hasPendingControlOpen()) {
      // An open under way will bring the link up or fail on its own.
      link_.requestControlChannelOpen(address, F("timeout observed connected attempt=%d", id));
      return;
    }
    ctx_.panel.setStatus("Connecting to " + name + "…", Color::controlAccent);
    ctx_.services.log(
        BluetoothLogCategory::connection,
        F("[Connect] no connectionComplete and ACL is still down; invoking direct peer-backed connect fallback attempt=%d",
          id));
    savedDevice_.retainedPairingPeer(address, F("connection-fallback-attempt-%d", id));
    // Starts at poll 0, which reads the state at once, before the first wait.
    runPeerBackedFallback(address, name, id, 0);
  });
}

// Polls Device1.Connected every 250 ms on the clock, twelve times.
void BluetoothConnectAttempt::runPeerBackedFallback(const std::string& address, const std::string& name, int id,
                                                    int poll) {
  // Checked again on each poll, so a new attempt stops this chain at its next step.
  if (id != attemptID_) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      F("[ConnectFallback] result ignored for stale attempt=%d current=%d", id, attemptID_));
    return;
  }
  const bool connected = link_.peerState(address).connected;
  // With twelve polls of 250 ms, polls 0 to 11 each schedule another and poll 12 gives up if the
  // link is still down. That makes thirteen readings across twelve waits, about 3 seconds.
  if (!connected && poll < fallbackPolls) {
    ctx_.services.after(fallbackPollInterval,
                        [this, address, name, id, poll] { runPeerBackedFallback(address, name, id, poll + 1); });
    return;
  }
  ctx_.services.log(
      BluetoothLogCategory::connection,
      F("[ConnectFallback] completed attempt=%d success=%@ device.isConnected=%@", id, connected, connected));
  if (connected) {
    link_.requestControlChannelOpen(address, F("peer-backed timeout fallback attempt=%d", id));
    return;
  }
  ctx_.panel.setStatus("Bluetooth connection timed out", Color::systemRed);
  ctx_.services.log(BluetoothLogCategory::connection,
                    "[Connect] ERROR: connection did not complete for " + name + " [" + address + "]");
  autoConnect_.reportAutoConnectFailure(
      "Connection timed out", F("peer-backed fallback failed name=%@ address=%@ attempt=%d", name, address, id));
}

// Handles the end of the link setup. The check is by address and not by attempt number, so it
// drops completions for a device that is no longer the tracked one.
void BluetoothConnectAttempt::connectionComplete(const std::string& address, int status) {
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[Connect] connectionComplete for %@ [%@] status=%d mainThread=%@",
                      link_.activeName().value_or(address), address, status, onMainThread()));
  if (!link_.isTrackedAddress(address)) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[Connect] Ignoring connectionComplete from stale device [" + address + "]");
    return;
  }
  // The peer's real state outweighs the status: a failure code with the link up still goes on. A
  // status of 0 goes on without looking at the link, which lets the channel open bring it up.
  if (status != 0 && !link_.peerState(address).connected) {
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[Connect] ERROR: connectionComplete reported failure and device is not connected");
    // No failure is reported at this point; the attempt's timer is left to look again and report.
    return;
  }
  ctx_.services.log(BluetoothLogCategory::connection,
                    "[Connect] ACL is ready after connectionComplete; requesting control channel open");
  // The timeout may ask for the same channel again later, if it finds the link up or an open still
  // pending.
  link_.requestControlChannelOpen(address, F("connectionComplete status=%d", status));
}

}  // namespace velmora
