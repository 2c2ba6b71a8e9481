#include "Bluetooth/BluetoothSavedDevice.h"

#include <any>
#include <set>

#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Bluetooth/HIDInputText.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/UserDefaults.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::quotedList;
using hidlog::trimmed;

}  // namespace

bool BluetoothSavedDevice::stabilizing(const std::string& address) const {
  return stabilizationAddress_ && services_.now() < stabilizationDeadline_ && btAddressesMatch(*stabilizationAddress_, address);
}

void BluetoothSavedDevice::saveDeviceForReconnect(const std::string& address, const std::string& name,
                                                         const std::string& source) {
  const std::string raw = trimmed(address);
  auto candidates = btNormalizedClassicAddressCandidates(raw);
  const std::string stored = candidates.empty() ? raw : candidates.front();
  const std::string storedName = trimmed(name).empty() ? stored : trimmed(name);
  if (stored.empty()) {
    services_.log("[SavedDevice] refusing to save empty address source=" + source + " name=" + name);
    return;
  }
  defaults_.set("savedDeviceAddress", PlistValue(stored));
  defaults_.set("savedDeviceName", PlistValue(storedName));
  services_.log("[SavedDevice] saved source=" + source + " name=" + storedName + " rawAddress=" + raw + " address=" + stored);
  tutorial_.recordEvent({InteractiveTutorialEvent::Kind::savedBluetoothDevicePresent}, "Bluetooth saved device " + source);
  refreshSavedDeviceUI();
}

void BluetoothSavedDevice::clearSavedDeviceIfMatching(const std::optional<std::string>& address,
                                                             const std::string& reason) {
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved) {
    services_.log("[SavedDevice] no saved device to clear for " + reason);
    return;
  }
  if (!address) {
    clearSavedDevice(reason + "; notification had no address");
    return;
  }
  const bool matches = btAddressesMatch(*saved, *address);
  services_.log(F("[SavedDevice] clear-if-matching reason=%@ saved=%@ event=%@ matches=%@", {reason, *saved, *address, matches}));
  if (matches) clearSavedDevice(reason);
}

void BluetoothSavedDevice::clearSavedDevice(const std::string& reason) {
  auto oldAddress = defaults_.stringForKey("savedDeviceAddress");
  auto oldName = defaults_.stringForKey("savedDeviceName");
  defaults_.removeObject("savedDeviceAddress");
  defaults_.removeObject("savedDeviceName");
  services_.log("[SavedDevice] cleared reason=" + reason + " oldName=" + oldName.value_or("<none>") +
            " oldAddress=" + oldAddress.value_or("<none>"));
  removeRetainedPairingPeerIfMatching(oldAddress, "saved device cleared: " + reason);
  cancelPairingStabilization("saved device cleared: " + reason);
  panel_.update([](auto& p) {
    p.savedDeviceLine = "No saved iPhone yet";
    p.reconnectEnabled = p.forgetEnabled = false;
  });
}

void BluetoothSavedDevice::refreshSavedDeviceUI() {
  auto address = defaults_.stringForKey("savedDeviceAddress");
  auto name = defaults_.stringForKey("savedDeviceName");
  if (!address || !name) {
    panel_.update([](auto& p) {
      p.savedDeviceLine = "No saved iPhone yet";
      p.reconnectEnabled = p.forgetEnabled = false;
    });
    return;
  }
  const bool stab = stabilizing(*address);
  const char* word = stab ? "finishing pairing" : hooks_.classicManagerReady() ? "ready to reconnect" : "prepare Bluetooth first";
  panel_.update([&](auto& p) {
    p.savedDeviceLine = *name + " \u00B7 " + *address + " \u00B7 " + word;
    p.reconnectEnabled = hooks_.classicManagerReady();
    p.forgetEnabled = true;
  });
  services_.log(F("[SavedDevice] refresh name=%@ address=%@ stabilizing=%@ classicReady=%@ reconnectEnabled=%@ "
              "validation=deferred-until-connect",
              {*name, *address, stab, hooks_.classicManagerReady(), panel_.model().reconnectEnabled}));
}

void BluetoothSavedDevice::rememberPairingPeer(const Notification& n, const std::string& address,
                                                      const std::string& source) {
  auto it = n.userInfo.find("peer");
  const std::string* peer = it == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!peer || peer->empty()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : n.userInfo) keys.push_back(k);
    services_.log("[PairingPeer] no peer object in notification source=" + source + " address=" + address +
              " keys=" + quotedList(keys));
    return;
  }
  auto addressKeys = btNormalizedAddressKeys(address);
  std::vector<std::string> peerKeys;
  if (auto device = backend_.device(*peer)) peerKeys = btNormalizedAddressKeys(device->address);
  std::set<std::string> all(addressKeys.begin(), addressKeys.end());
  all.insert(peerKeys.begin(), peerKeys.end());
  if (all.empty()) {
    services_.log("[PairingPeer] refusing to retain peer without address keys source=" + source + " peer=" + *peer);
    return;
  }
  if (!addressKeys.empty() && !peerKeys.empty() && !btAddressesMatch(address, peerKeys.front()))
    services_.log("[PairingPeer] retained peer address mismatch source=" + source + " notification=" + quotedList(addressKeys) +
              " peer=" + quotedList(peerKeys) + "; storing by notification address for first-connect recovery");
  for (auto& key : all) retainedPeers_[key] = *peer;
  services_.log("[PairingPeer] retained peer source=" + source + " address=" + address +
            " keys=" + quotedList({all.begin(), all.end()}) + " peer=" + *peer);
}

std::optional<std::string> BluetoothSavedDevice::retainedPairingPeer(const std::string& address,
                                                                            const std::string& source) {
  auto keys = btNormalizedAddressKeys(address);
  if (keys.empty()) {
    services_.log("[PairingPeer] lookup skipped source=" + source + ": address has no normalized keys raw=" + address);
    return std::nullopt;
  }
  for (auto& key : keys) {
    if (auto it = retainedPeers_.find(key); it != retainedPeers_.end()) {
      services_.log("[PairingPeer] lookup hit source=" + source + " address=" + address + " key=" + key + " peer=" + it->second);
      return it->second;
    }
  }
  services_.log("[PairingPeer] lookup miss source=" + source + " address=" + address + " keys=" + quotedList(keys));
  return std::nullopt;
}

void BluetoothSavedDevice::removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address,
                                                                      const std::string& reason) {
  if (retainedPeers_.empty()) {
    services_.log("[PairingPeer] no retained peers to remove reason=" + reason);
    return;
  }
  if (!address) {
    services_.log(F("[PairingPeer] removed all retained peers reason=%@ count=%lu", {reason, retainedPeers_.size()}));
    retainedPeers_.clear();
    return;
  }
  auto keys = btNormalizedAddressKeys(*address);
  if (keys.empty()) {
    services_.log("[PairingPeer] retained peer removal skipped reason=" + reason + ": no normalized keys raw=" + *address);
    return;
  }
  std::size_t removed = 0;
  for (auto& key : keys) removed += retainedPeers_.erase(key);
  services_.log(F("[PairingPeer] removed retained peers reason=%@ address=%@ keys=%@ removed=%lu",
              {reason, *address, quotedList(keys), removed}));
}

// A peer is ready when the stack knows the paired device; the retained one is
// tried first, then the adapter's own device list.
bool BluetoothSavedDevice::attachClassicPeerIfAvailable(const std::string& address, const std::string& source) {
  std::string extended = source + "-coordinator";
  if (auto peer = retainedPairingPeer(address, source)) {
    services_.log("[PairingPeer] attempting retained peer attachment source=" + source + " address=" + address);
    auto device = backend_.device(*peer);
    if (device && btAddressesMatch(device->address, address)) {
      services_.log(F("[PairingPeer] retained peer attachment result source=%@ address=%@ attached=%@", {source, address, device->paired}));
      return device->paired;
    }
    services_.log("[PairingPeer] retained peer rejected because address did not match source=" + source + " address=" + address);
    extended = source + "-retained-mismatch";
  } else {
    services_.log("[PairingPeer] no retained peer available source=" + source + " address=" + address + "; trying coordinator lookup");
  }
  runtime_.btCacheClassicManagerIfEmpty();
  if (!runtime_.cachedClassicManager()) {
    services_.log("[PairingPeer] coordinator lookup failed source=" + extended + " address=" + address);
    return false;
  }
  auto device = runtime_.btResolveClassicPeer(address, services_.logFunction("[PairingPeer] "));
  if (!device) {
    services_.log("[PairingPeer] coordinator peer lookup failed source=" + extended + " address=" + address);
    return false;
  }
  services_.log(F("[PairingPeer] coordinator peer attachment result source=%@ address=%@ attached=%@", {extended, address, device->paired}));
  return device->paired;
}

void BluetoothSavedDevice::beginPairingStabilization(const std::string& address, const std::string& name,
                                                            const std::string& source, bool autoConnect) {
  const int attempt = ++stabilizationAttemptID_;
  stabilizationAddress_ = address;
  stabilizationDeadline_ = services_.now() + pairingStabilizationTimeout;
  services_.log(F("[Pairing] stabilization started source=%@ attempt=%d name=%@ address=%@ autoConnect=%@ timeout=%.1fs interval=%.1fs",
              {source, attempt, name, address, autoConnect, pairingStabilizationTimeout, pairingStabilizationPollInterval}));
  panel_.setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
  panel_.setInstruction(autoConnect ? "The system is finalizing the Bluetooth pairing. Velmora will connect as soon as the paired record is available."
                             : "The system is finalizing the Bluetooth pairing. Velmora captured the device and is waiting for the next connect action.");
  services_.log(F("[Pairing] stabilization UI mode source=%@ attempt=%d autoConnect=%@ selectorOpen=%@",
              {source, attempt, autoConnect, hooks_.selectorOpen()}));
  refreshSavedDeviceUI();
  checkPairingStabilization(address, name, attempt, 0, autoConnect, source);
}

void BluetoothSavedDevice::checkPairingStabilization(const std::string& address, const std::string& name,
                                                            int attemptID, int pollIndex, bool autoConnect,
                                                            const std::string& source) {
  if (attemptID != stabilizationAttemptID_) {
    services_.log(F("[Pairing] stabilization check ignored stale attempt=%d current=%d", {attemptID, stabilizationAttemptID_}));
    return;
  }
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved || !btAddressesMatch(*saved, address)) {
    services_.log(F("[Pairing] stabilization stopped attempt=%d: saved device changed saved=%@ target=%@",
                {attemptID, saved.value_or("<none>"), address}));
    cancelPairingStabilization("saved device changed during stabilization");
    refreshSavedDeviceUI();
    return;
  }
  const double now = services_.now();
  const double remaining = std::max(0.0, stabilizationDeadline_ - now);
  auto peer = hooks_.peerState(address);
  bool paired = false, connected = false, peerReady = false;
  if (!peer.exists || (!peer.paired && !peer.connected)) {
    services_.log(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: paired=false deviceObject=%@",
                {attemptID, pollIndex, peer.exists}));
  } else if (peer.connected) {
    services_.log(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: ACL already connected", {attemptID, pollIndex}));
    paired = peer.paired;
    connected = peerReady = true;
  } else {
    paired = true;
    peerReady = attachClassicPeerIfAvailable(address, F("stabilization-%@-poll-%d", {source, pollIndex}));
  }
  services_.log(F("[Pairing] stabilization check attempt=%d poll=%d source=%@ paired=%@ connected=%@ deviceObject=%@ "
              "classicReady=%@ classicPeerReady=%@ remaining=%.1fs",
              {attemptID, pollIndex, source, paired, connected, peer.exists, hooks_.classicManagerReady(), peerReady, remaining}));
  if (paired && peerReady) {
    stabilizationAddress_.reset();
    stabilizationDeadline_ = 0;
    services_.log(F("[Pairing] stabilization complete attempt=%d polls=%d address=%@ autoConnect=%@",
                {attemptID, pollIndex, address, autoConnect}));
    panel_.setStatus("Pairing complete", Color::systemGreen);
    panel_.setInstruction(autoConnect ? "Pairing is ready. Velmora is opening the HID connection."
                               : "Pairing is ready. Press Connect to open the HID connection.");
    refreshSavedDeviceUI();
    if (autoConnect) {
      if (hooks_.classicManagerReady()) hooks_.connectToAddress(address, name);
      else services_.log("[Pairing] auto-connect deferred after stabilization because Bluetooth is not ready");
    }
    return;
  }
  if (paired) {
    services_.log(F("[Pairing] paired record is visible but classic peer is not ready attempt=%d poll=%d; continuing stabilization",
                {attemptID, pollIndex}));
    panel_.setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    panel_.setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
  }
  if (stabilizationDeadline_ > now) {
    services_.after(pairingStabilizationPollInterval, [this, address, name, attemptID, pollIndex, autoConnect, source] {
      checkPairingStabilization(address, name, attemptID, pollIndex + 1, autoConnect, source);
    });
    return;
  }
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
  services_.log(F("[Pairing] stabilization timed out attempt=%d address=%@; keeping saved device but not treating "
              "isPaired=false as a crash path",
              {attemptID, address}));
  panel_.setStatus("Bluetooth pairing is not ready", Color::systemOrange);
  panel_.setInstruction("The system has not finalized the pairing yet. Try Connect again shortly, or restart Velmora if this state persists.");
  hooks_.autoConnectFailed("Pairing is not ready",
                           F("pairing stabilization timed out address=%@ attempt=%d", {address, attemptID}));
  refreshSavedDeviceUI();
}

void BluetoothSavedDevice::cancelPairingStabilization(const std::string& reason) {
  if (!stabilizationAddress_) return;
  services_.log(F("[Pairing] stabilization cancelled reason=%@ address=%@ attempt=%d",
              {reason, *stabilizationAddress_, stabilizationAttemptID_}));
  ++stabilizationAttemptID_;
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
}

void BluetoothSavedDevice::connectWhenPairingIsReady(const std::string& address, const std::string& name,
                                                            const std::string& source) {
  auto peer = hooks_.peerState(address);
  if (!peer.exists) {
    services_.log("[Pairing] connect readiness failed source=" + source + ": invalid address=" + address);
    clearSavedDeviceIfMatching(address, "connect readiness invalid address");
    return;
  }
  const bool stab = stabilizing(address);
  services_.log(F("[Pairing] connect readiness source=%@ name=%@ address=%@ paired=%@ stabilizing=%@ connected=%@ classicReady=%@",
              {source, name, address, peer.paired, stab, peer.connected, hooks_.classicManagerReady()}));
  if (peer.paired) {
    if (peer.connected) {
      services_.log("[Pairing] connect readiness peer check skipped source=" + source + ": ACL already connected");
    } else {
      const bool ready = attachClassicPeerIfAvailable(address, "connect-readiness-" + source);
      services_.log(F("[Pairing] connect readiness peer check source=%@ address=%@ peerReady=%@", {source, address, ready}));
      if (!ready) {
        services_.log("[Pairing] paired record visible but classic peer is not ready source=" + source + "; waiting before first HID connect");
        beginPairingStabilization(address, name, source + "-peer-wait", true);
        return;
      }
    }
    if (stab) {
      cancelPairingStabilization("pairing became ready before connect source=" + source);
      refreshSavedDeviceUI();
    }
    hooks_.connectToAddress(address, name);
    return;
  }
  if (stab) beginPairingStabilization(address, name, source + "-connect-wait", true);
  else hooks_.connectToAddress(address, name);
}

}  // namespace velmora
