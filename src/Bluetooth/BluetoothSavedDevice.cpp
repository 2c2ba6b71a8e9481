/*
 * Keeps one reconnectable phone in the defaults and holds back its HID connection until the
 * pairing is usable. A connect request enters through connectWhenPairingIsReady, which either
 * connects through a hook or starts a stabilization run. That run polls checkPairingStabilization
 * until the peer is ready, the deadline passes, or the run is cancelled or replaced. Address,
 * deadline and attempt number describe the run, and a changed attempt number makes a poll already
 * queued return without effect. Device paths from pairing notifications are kept in a map by
 * address key for the first lookup. The address must be saved before a run begins, because the
 * polls compare against it.
 */
#include "Bluetooth/BluetoothSavedDevice.h"

#include <any>
#include <set>

#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/HIDInputText.h"
#include "Onboarding/InteractiveTutorialModel.h"
#include "Onboarding/InteractiveTutorialPairingEvents.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::quotedList;
using hidlog::trimmed;

}  // namespace

// The deadline test is strict, so a run whose time is up counts as over here even before its last
// poll has cleared the address. With a deadline of 120, this is true at 119.9 and false at 120.
bool BluetoothSavedDevice::stabilizing(const std::string& address) const {
  return stabilizationAddress_ && ctx_.services.now() < stabilizationDeadline_ &&
         btAddressesMatch(*stabilizationAddress_, address);
}

void BluetoothSavedDevice::saveDeviceForReconnect(const std::string& address, const std::string& name,
                                                  const std::string& source) {
  const std::string raw = trimmed(address);
  auto candidates = btNormalizedAddressCandidates(raw);
  // The first normalized candidate becomes the stored form. When there is none, the trimmed text
  // is kept as it is, so such an address is still saved.
  const std::string stored = candidates.empty() ? raw : candidates.front();
  // A blank name falls back to the address, because refreshSavedDeviceUI needs a value under both
  // keys.
  const std::string storedName = trimmed(name).empty() ? stored : trimmed(name);
  // Tested before anything is written, so a blank address leaves the previously saved device in
  // place.
  if (stored.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[SavedDevice] refusing to save empty address source=" + source + " name=" + name);
    return;
  }
  ctx_.defaults.set("savedDeviceAddress", PlistValue(stored));
  ctx_.defaults.set("savedDeviceName", PlistValue(storedName));
  ctx_.services.log(BluetoothLogCategory::pairing, "[SavedDevice] saved source=" + source + " name=" + storedName +
                                                       " rawAddress=" + raw + " address=" + stored);
  ctx_.tutorial.recordEvent({InteractiveTutorialEvent::Kind::savedBluetoothDevicePresent},
                            "Bluetooth saved device " + source);
  // Reads both keys back from the defaults, so it has to follow the writes above.
  refreshSavedDeviceUI();
}

// An absent address counts as a match: a notification that names no device clears whatever is
// saved. With an address, the saved device goes only if btAddressesMatch accepts the pair;
// otherwise a log line is the only effect.
void BluetoothSavedDevice::clearSavedDeviceIfMatching(const std::optional<std::string>& address,
                                                      const std::string& reason) {
  auto saved = ctx_.defaults.stringForKey("savedDeviceAddress");
  if (!saved) {
    ctx_.services.log(BluetoothLogCategory::pairing, "[SavedDevice] no saved device to clear for " + reason);
    return;
  }
  if (!address) {
    clearSavedDevice(reason + "; notification had no address");
    return;
  }
  const bool matches = btAddressesMatch(*saved, *address);
  ctx_.services.log(
      BluetoothLogCategory::pairing,
      F("[SavedDevice] clear-if-matching reason=%@ saved=%@ event=%@ matches=%@", reason, *saved, *address, matches));
  if (matches) clearSavedDevice(reason);
}

// Drops what is tied to the saved phone: both keys, its retained peer paths and the active
// stabilization run. It sets the panel itself, so callers need no refresh afterwards.
void BluetoothSavedDevice::clearSavedDevice(const std::string& reason) {
  // Read before the removal, since the old address is still needed below to find the retained
  // peers.
  auto oldAddress = ctx_.defaults.stringForKey("savedDeviceAddress");
  auto oldName = ctx_.defaults.stringForKey("savedDeviceName");
  ctx_.defaults.removeObject("savedDeviceAddress");
  ctx_.defaults.removeObject("savedDeviceName");
  ctx_.services.log(BluetoothLogCategory::pairing, "[SavedDevice] cleared reason=" + reason +
                                                       " oldName=" + oldName.value_or("<none>") +
                                                       " oldAddress=" + oldAddress.value_or("<none>"));
  // If no address was saved, oldAddress is empty and this removes the retained peers of all
  // devices.
  removeRetainedPairingPeerIfMatching(oldAddress, "saved device cleared: " + reason);
  cancelPairingStabilization("saved device cleared: " + reason);
  ctx_.panel.update([](auto& p) {
    p.savedDeviceLine = "No saved iPhone yet";
    p.reconnectEnabled = p.forgetEnabled = false;
  });
}

// Rebuilds the panel's line and its two buttons from the defaults, the adapter and the current
// run. Methods that start or end a run call it after changing the run's fields, because the last
// words of the line depend on them.
void BluetoothSavedDevice::refreshSavedDeviceUI() {
  auto address = ctx_.defaults.stringForKey("savedDeviceAddress");
  auto name = ctx_.defaults.stringForKey("savedDeviceName");
  // Both keys are required; a name or an address alone is shown as no saved device.
  if (!address || !name) {
    ctx_.panel.update([](auto& p) {
      p.savedDeviceLine = "No saved iPhone yet";
      p.reconnectEnabled = p.forgetEnabled = false;
    });
    return;
  }
  const bool stab = stabilizing(*address);
  // A run in progress takes precedence over the adapter's state. Without a run and with an adapter
  // that is not ready, the line ends in "prepare Bluetooth first", reconnect is off and forget is
  // on.
  const char* word = stab                    ? "finishing pairing"
                     : hooks_.adapterReady() ? "ready to reconnect"
                                             : "prepare Bluetooth first";
  ctx_.panel.update([&](auto& p) {
    p.savedDeviceLine = *name + " \u00B7 " + *address + " \u00B7 " + word;
    // Reconnect follows the adapter alone, so it can be enabled while the line still says
    // "finishing pairing". Forgetting needs no adapter.
    p.reconnectEnabled = hooks_.adapterReady();
    p.forgetEnabled = true;
  });
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[SavedDevice] refresh name=%@ address=%@ stabilizing=%@ classicReady=%@ reconnectEnabled=%@ "
                      "validation=deferred-until-connect",
                      *name, *address, stab, hooks_.adapterReady(), ctx_.panel.model().reconnectEnabled));
}

void BluetoothSavedDevice::rememberPairingPeer(const Notification& n, const std::string& address,
                                               const std::string& source) {
  // The path is stored under the keys of two addresses, the notification's and the one the backend
  // reports for that path, so that a later lookup by either finds it.
  auto it = n.userInfo.find("peer");
  // The pointer form of any_cast yields null instead of throwing when the value is not a
  // std::string, so a wrong type is treated like a missing entry.
  const std::string* peer = it == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!peer || peer->empty()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : n.userInfo) keys.push_back(k);
    ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] no peer object in notification source=" + source +
                                                         " address=" + address + " keys=" + quotedList(keys));
    return;
  }
  auto addressKeys = btNormalizedAddressKeys(address);
  std::vector<std::string> peerKeys;
  // The backend may not know the path; peerKeys then stays empty and the notification's address
  // alone supplies the keys.
  if (auto device = ctx_.backend.device(*peer)) peerKeys = btNormalizedAddressKeys(device->address);
  std::set<std::string> all(addressKeys.begin(), addressKeys.end());
  all.insert(peerKeys.begin(), peerKeys.end());
  // With no key from either address there is nothing to file the path under, and no lookup could
  // reach it.
  if (all.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[PairingPeer] refusing to retain peer without address keys source=" + source + " peer=" + *peer);
    return;
  }
  // A mismatch is logged but does not prevent the storing. attachPeerDeviceIfAvailable compares
  // the addresses again before it relies on the entry.
  if (!addressKeys.empty() && !peerKeys.empty() && !btAddressesMatch(address, peerKeys.front()))
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[PairingPeer] retained peer address mismatch source=" + source +
                          " notification=" + quotedList(addressKeys) + " peer=" + quotedList(peerKeys) +
                          "; storing by notification address for first-connect recovery");
  // Assignment replaces an older path under the same key, so the latest notification wins. Keys
  // {a, b} from the notification and {b, c} from the device give three entries with the same path.
  for (auto& key : all) retainedPeers_[key] = *peer;
  ctx_.services.log(BluetoothLogCategory::pairing,
                    "[PairingPeer] retained peer source=" + source + " address=" + address +
                        " keys=" + quotedList({all.begin(), all.end()}) + " peer=" + *peer);
}

// Tries the address's normalized keys in order and returns the first hit. The result is a copy, so
// it stays valid when the entry is removed later.
std::optional<std::string> BluetoothSavedDevice::retainedPairingPeer(const std::string& address,
                                                                     const std::string& source) {
  auto keys = btNormalizedAddressKeys(address);
  if (keys.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] lookup skipped source=" + source +
                                                         ": address has no normalized keys raw=" + address);
    return std::nullopt;
  }
  for (auto& key : keys) {
    if (auto it = retainedPeers_.find(key); it != retainedPeers_.end()) {
      ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] lookup hit source=" + source + " address=" +
                                                           address + " key=" + key + " peer=" + it->second);
      return it->second;
    }
  }
  ctx_.services.log(BluetoothLogCategory::pairing,
                    "[PairingPeer] lookup miss source=" + source + " address=" + address + " keys=" + quotedList(keys));
  return std::nullopt;
}

void BluetoothSavedDevice::removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address,
                                                               const std::string& reason) {
  // The two empty cases differ: no address at all removes every retained peer, while an address
  // that yields no normalized keys removes none.
  if (retainedPeers_.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] no retained peers to remove reason=" + reason);
    return;
  }
  if (!address) {
    // The size has to be logged before the clear, which would turn it into 0.
    ctx_.services.log(BluetoothLogCategory::pairing,
                      F("[PairingPeer] removed all retained peers reason=%@ count=%lu", reason, retainedPeers_.size()));
    retainedPeers_.clear();
    return;
  }
  auto keys = btNormalizedAddressKeys(*address);
  if (keys.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] retained peer removal skipped reason=" + reason +
                                                         ": no normalized keys raw=" + *address);
    return;
  }
  std::size_t removed = 0;
  // erase gives 0 or 1 for a key of a std::map, so the total counts entries, not phones: one phone
  // filed under three keys can add 3.
  for (auto& key : keys) removed += retainedPeers_.erase(key);
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[PairingPeer] removed retained peers reason=%@ address=%@ keys=%@ removed=%lu", reason, *address,
                      quotedList(keys), removed));
}

// A peer is ready when the stack knows the paired device; the retained one is
// tried first, then the adapter's own device list.
bool BluetoothSavedDevice::attachPeerDeviceIfAvailable(const std::string& address, const std::string& source) {
  // Used for the log alone: it tells whether the adapter lookup ran because nothing was retained
  // or because the retained path did not fit. A source "x" becomes "x-coordinator" or
  // "x-retained-mismatch".
  std::string extended = source + "-coordinator";
  if (auto peer = retainedPairingPeer(address, source)) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[PairingPeer] attempting retained peer attachment source=" + source + " address=" + address);
    auto device = ctx_.backend.device(*peer);
    // The path is resolved afresh, since a retained entry can outlast its device or have been
    // filed under another device's address. A missing device is handled like a mismatch and falls
    // through to the adapter lookup.
    if (device && btAddressesMatch(device->address, address)) {
      ctx_.services.log(BluetoothLogCategory::pairing,
                        F("[PairingPeer] retained peer attachment result source=%@ address=%@ attached=%@", source,
                          address, device->paired));
      // A matching device settles the answer even if it is not paired: the result is then false
      // and the adapter is not asked in this call. A stabilization run asks again at its next
      // poll.
      return device->paired;
    }
    ctx_.services.log(
        BluetoothLogCategory::pairing,
        "[PairingPeer] retained peer rejected because address did not match source=" + source + " address=" + address);
    extended = source + "-retained-mismatch";
  } else {
    ctx_.services.log(BluetoothLogCategory::pairing, "[PairingPeer] no retained peer available source=" + source +
                                                         " address=" + address + "; trying coordinator lookup");
  }
  // The adapter has to be cached before the test below; if there still is none, the address is not
  // resolved and the peer counts as not ready.
  ctx_.runtime.btCacheAdapterIfEmpty();
  if (!ctx_.runtime.cachedAdapter()) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[PairingPeer] coordinator lookup failed source=" + extended + " address=" + address);
    return false;
  }
  auto device =
      ctx_.runtime.btResolvePeer(address, ctx_.services.logFunction(BluetoothLogCategory::pairing, "[PairingPeer] "));
  if (!device) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[PairingPeer] coordinator peer lookup failed source=" + extended + " address=" + address);
    return false;
  }
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[PairingPeer] coordinator peer attachment result source=%@ address=%@ attached=%@", extended,
                      address, device->paired));
  // Finding the device is not enough; one that is known but unpaired gives false here too.
  return device->paired;
}

// Starts a run or replaces the current one, with a new attempt number and a full new deadline.
// Poll 0 runs inside this call, so the run may already have completed, connected or been cancelled
// when it returns; callers must not assume that it is still active.
void BluetoothSavedDevice::beginPairingStabilization(const std::string& address, const std::string& name,
                                                     const std::string& source, bool autoConnect) {
  // The new number retires polls still queued from an earlier run, which carry the old one.
  const int attempt = ++stabilizationAttemptID_;
  stabilizationAddress_ = address;
  stabilizationDeadline_ = ctx_.services.now() + pairingStabilizationTimeout;
  ctx_.services.log(
      BluetoothLogCategory::pairing,
      F("[Pairing] stabilization started source=%@ attempt=%d name=%@ address=%@ autoConnect=%@ timeout=%.1fs interval=%.1fs",
        source, attempt, name, address, autoConnect, pairingStabilizationTimeout, pairingStabilizationPollInterval));
  ctx_.panel.setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
  ctx_.panel.setInstruction(
      autoConnect
          ? "The system is finalizing the Bluetooth pairing. Velmora will connect as soon as the paired record is available."
          : "The system is finalizing the Bluetooth pairing. Velmora captured the device and is waiting for the next connect action.");
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[Pairing] stabilization UI mode source=%@ attempt=%d autoConnect=%@ selectorOpen=%@", source,
                      attempt, autoConnect, hooks_.selectorOpen()));
  // Has to follow the setting of address and deadline, or the line would not yet say "finishing
  // pairing".
  refreshSavedDeviceUI();
  checkPairingStabilization(address, name, attempt, 0, autoConnect, source);
}

// One poll of a run, in a fixed order: drop a stale attempt, stop if the saved device has changed,
// read the peer's state, then complete, queue the next poll or time out.
void BluetoothSavedDevice::checkPairingStabilization(const std::string& address, const std::string& name, int attemptID,
                                                     int pollIndex, bool autoConnect, const std::string& source) {
  // The result of services.after is not kept, so a queued poll cannot be withdrawn; this
  // comparison retires it. Cancelling attempt 3 raises the number to 4, and the poll that still
  // carries 3 returns here.
  if (attemptID != stabilizationAttemptID_) {
    ctx_.services.log(
        BluetoothLogCategory::pairing,
        F("[Pairing] stabilization check ignored stale attempt=%d current=%d", attemptID, stabilizationAttemptID_));
    return;
  }
  auto saved = ctx_.defaults.stringForKey("savedDeviceAddress");
  // A run serves the saved device only. Going on after it was cleared or replaced could connect to
  // a phone that is no longer the saved one.
  if (!saved || !btAddressesMatch(*saved, address)) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      F("[Pairing] stabilization stopped attempt=%d: saved device changed saved=%@ target=%@",
                        attemptID, saved.value_or("<none>"), address));
    // Cancel first, so that the refresh no longer sees an active run.
    cancelPairingStabilization("saved device changed during stabilization");
    refreshSavedDeviceUI();
    return;
  }
  const double now = ctx_.services.now();
  // Clamped for the log only. The decision at the end compares the deadline with this same reading
  // of the clock.
  const double remaining = std::max(0.0, stabilizationDeadline_ - now);
  auto peer = hooks_.peerState(address);
  bool paired = false, connected = false, peerReady = false;
  // With no device, or one neither paired nor connected, the three results stay false and the run
  // goes on until its deadline.
  if (!peer.exists || (!peer.paired && !peer.connected)) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: paired=false deviceObject=%@",
                        attemptID, pollIndex, peer.exists));
  } else if (peer.connected) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: ACL already connected",
                        attemptID, pollIndex));
    // An existing connection replaces the peer lookup but not the pairing: a device that is
    // connected yet unpaired keeps being polled.
    paired = peer.paired;
    connected = peerReady = true;
  } else {
    // Only a paired, unconnected device gets here, as the branches above took the other
    // combinations.
    paired = true;
    peerReady = attachPeerDeviceIfAvailable(address, F("stabilization-%@-poll-%d", source, pollIndex));
  }
  ctx_.services.log(
      BluetoothLogCategory::pairing,
      F("[Pairing] stabilization check attempt=%d poll=%d source=%@ paired=%@ connected=%@ deviceObject=%@ "
        "classicReady=%@ classicPeerReady=%@ remaining=%.1fs",
        attemptID, pollIndex, source, paired, connected, peer.exists, hooks_.adapterReady(), peerReady, remaining));
  if (paired && peerReady) {
    // The run is cleared before the refresh and the connect hook, so both find stabilizing()
    // false. No further poll is queued on this path, so the attempt number can stay.
    stabilizationAddress_.reset();
    stabilizationDeadline_ = 0;
    ctx_.services.log(BluetoothLogCategory::pairing,
                      F("[Pairing] stabilization complete attempt=%d polls=%d address=%@ autoConnect=%@", attemptID,
                        pollIndex, address, autoConnect));
    ctx_.panel.setStatus("Pairing complete", Color::systemGreen);
    ctx_.panel.setInstruction(autoConnect ? "Pairing is ready. Velmora is opening the HID connection."
                                          : "Pairing is ready. Press Connect to open the HID connection.");
    refreshSavedDeviceUI();
    if (autoConnect) {
      // Goes straight to the hook, since connectWhenPairingIsReady would only repeat the peer
      // lookup that has just succeeded.
      if (hooks_.adapterReady()) hooks_.connectToAddress(address, name);
      else
        ctx_.services.log(BluetoothLogCategory::pairing,
                          "[Pairing] auto-connect deferred after stabilization because Bluetooth is not ready");
    }
    return;
  }
  // On the last poll this text is replaced at once by the timeout text below.
  if (paired) {
    ctx_.services.log(
        BluetoothLogCategory::pairing,
        F("[Pairing] paired record is visible but classic peer is not ready attempt=%d poll=%d; continuing stabilization",
          attemptID, pollIndex));
    ctx_.panel.setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    ctx_.panel.setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
  }
  // With a start at 100 the deadline is 120. Polls exactly 1 s apart run at 100, 101 and so on;
  // the one at 119 still queues another, and poll 20 at 120 times out.
  if (stabilizationDeadline_ > now) {
    // The strings are captured by copy because the reference parameters may be gone when the timer
    // fires. The object is captured by plain pointer and must outlive the queued poll.
    ctx_.services.after(pairingStabilizationPollInterval,
                        [this, address, name, attemptID, pollIndex, autoConnect, source] {
                          checkPairingStabilization(address, name, attemptID, pollIndex + 1, autoConnect, source);
                        });
    return;
  }
  // Ends the run but leaves the defaults and the retained peers alone, so a later connect can
  // start again with the same device.
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[Pairing] stabilization timed out attempt=%d address=%@; keeping saved device but not treating "
                      "isPaired=false as a crash path",
                      attemptID, address));
  ctx_.panel.setStatus("Bluetooth pairing is not ready", Color::systemOrange);
  ctx_.panel.setInstruction(
      "The system has not finalized the pairing yet. Try Connect again shortly, or restart Velmora if this state persists.");
  // Called for a run without autoConnect as well, so a handler cannot conclude from it that a
  // connection had been requested.
  hooks_.autoConnectFailed("Pairing is not ready",
                           F("pairing stabilization timed out address=%@ attempt=%d", address, attemptID));
  refreshSavedDeviceUI();
}

// Does nothing without an active run, so repeated calls are harmless. It leaves the panel alone;
// callers whose line must change update it themselves.
void BluetoothSavedDevice::cancelPairingStabilization(const std::string& reason) {
  if (!stabilizationAddress_) return;
  ctx_.services.log(BluetoothLogCategory::pairing,
                    F("[Pairing] stabilization cancelled reason=%@ address=%@ attempt=%d", reason,
                      *stabilizationAddress_, stabilizationAttemptID_));
  // This is what stops the queued poll. Clearing the address alone would let that poll carry on
  // and complete the run or report a timeout.
  ++stabilizationAttemptID_;
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
}

void BluetoothSavedDevice::connectWhenPairingIsReady(const std::string& address, const std::string& name,
                                                     const std::string& source) {
  // An unknown device is forgotten if it is the saved one. A paired one connects once its peer is
  // ready or a connection exists; an unpaired one connects at once unless a run is active for it.
  auto peer = hooks_.peerState(address);
  if (!peer.exists) {
    ctx_.services.log(BluetoothLogCategory::pairing,
                      "[Pairing] connect readiness failed source=" + source + ": invalid address=" + address);
    // The matching test keeps a different saved phone from being cleared by this address.
    clearSavedDeviceIfMatching(address, "connect readiness invalid address");
    return;
  }
  const bool stab = stabilizing(address);
  ctx_.services.log(
      BluetoothLogCategory::pairing,
      F("[Pairing] connect readiness source=%@ name=%@ address=%@ paired=%@ stabilizing=%@ connected=%@ classicReady=%@",
        source, name, address, peer.paired, stab, peer.connected, hooks_.adapterReady()));
  if (peer.paired) {
    if (peer.connected) {
      ctx_.services.log(BluetoothLogCategory::pairing,
                        "[Pairing] connect readiness peer check skipped source=" + source + ": ACL already connected");
    } else {
      const bool ready = attachPeerDeviceIfAvailable(address, "connect-readiness-" + source);
      ctx_.services.log(
          BluetoothLogCategory::pairing,
          F("[Pairing] connect readiness peer check source=%@ address=%@ peerReady=%@", source, address, ready));
      if (!ready) {
        ctx_.services.log(BluetoothLogCategory::pairing,
                          "[Pairing] paired record visible but classic peer is not ready source=" + source +
                              "; waiting before first HID connect");
        // The run takes over the connecting, which is why this method returns. Its first check
        // looks for the peer again immediately, and stops the run if this address is not the saved
        // one.
        beginPairingStabilization(address, name, source + "-peer-wait", true);
        return;
      }
    }
    if (stab) {
      // End the run before connecting, or its next poll could complete as well and call the
      // connect hook a second time.
      cancelPairingStabilization("pairing became ready before connect source=" + source);
      refreshSavedDeviceUI();
    }
    hooks_.connectToAddress(address, name);
    return;
  }
  // Restarting the run turns autoConnect on, so one that was only waiting for the user now
  // connects by itself, and the 20 s begin anew. Without a run the connection is attempted even
  // though the device is not paired.
  if (stab) beginPairingStabilization(address, name, source + "-connect-wait", true);
  else hooks_.connectToAddress(address, name);
}

}  // namespace velmora
