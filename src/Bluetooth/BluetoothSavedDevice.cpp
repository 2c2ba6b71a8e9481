#include "Bluetooth/BluetoothSavedDevice.h"

#include <any>

#include "Bluetooth/BluetoothHIDPanelController.h"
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
  return stabilizationAddress_ && c_.mediaTime() < stabilizationDeadline_ && btAddressesMatch(*stabilizationAddress_, address);
}

void BluetoothSavedDevice::saveDeviceForReconnect(const std::string& address, const std::string& name,
                                                         const std::string& source) {
  const std::string raw = trimmed(address);
  auto candidates = btNormalizedClassicAddressCandidates(raw);
  const std::string stored = candidates.empty() ? raw : candidates.front();
  const std::string storedName = trimmed(name).empty() ? stored : trimmed(name);
  if (stored.empty()) {
    c_.appendLog("[SavedDevice] refusing to save empty address source=" + source + " name=" + name);
    return;
  }
  c_.defaults_.set("savedDeviceAddress", PlistValue(stored));
  c_.defaults_.set("savedDeviceName", PlistValue(storedName));
  c_.appendLog("[SavedDevice] saved source=" + source + " name=" + storedName + " rawAddress=" + raw + " address=" + stored);
  c_.tutorial_.recordEvent({InteractiveTutorialEvent::Kind::savedBluetoothDevicePresent}, "Bluetooth saved device " + source);
  refreshSavedDeviceUI();
}

void BluetoothSavedDevice::clearSavedDeviceIfMatching(const std::optional<std::string>& address,
                                                             const std::string& reason) {
  auto saved = c_.defaults_.stringForKey("savedDeviceAddress");
  if (!saved) {
    c_.appendLog("[SavedDevice] no saved device to clear for " + reason);
    return;
  }
  if (!address) {
    clearSavedDevice(reason + "; notification had no address");
    return;
  }
  const bool matches = c_.addressesMatch(*saved, *address);
  c_.appendLog(F("[SavedDevice] clear-if-matching reason=%@ saved=%@ event=%@ matches=%@", {reason, *saved, *address, matches}));
  if (matches) clearSavedDevice(reason);
}

void BluetoothSavedDevice::clearSavedDevice(const std::string& reason) {
  auto oldAddress = c_.defaults_.stringForKey("savedDeviceAddress");
  auto oldName = c_.defaults_.stringForKey("savedDeviceName");
  c_.defaults_.removeObject("savedDeviceAddress");
  c_.defaults_.removeObject("savedDeviceName");
  c_.appendLog("[SavedDevice] cleared reason=" + reason + " oldName=" + oldName.value_or("<none>") +
            " oldAddress=" + oldAddress.value_or("<none>"));
  removeRetainedPairingPeerIfMatching(oldAddress, "saved device cleared: " + reason);
  cancelPairingStabilization("saved device cleared: " + reason);
  c_.updatePanel([](auto& p) {
    p.savedDeviceLine = "No saved iPhone yet";
    p.reconnectEnabled = p.forgetEnabled = false;
  });
}

void BluetoothSavedDevice::refreshSavedDeviceUI() {
  auto address = c_.defaults_.stringForKey("savedDeviceAddress");
  auto name = c_.defaults_.stringForKey("savedDeviceName");
  if (!address || !name) {
    c_.updatePanel([](auto& p) {
      p.savedDeviceLine = "No saved iPhone yet";
      p.reconnectEnabled = p.forgetEnabled = false;
    });
    return;
  }
  const bool stab = stabilizing(*address);
  const char* word = stab ? "finishing pairing" : c_.preparation_.classicManagerReady() ? "ready to reconnect" : "prepare Bluetooth first";
  c_.updatePanel([&](auto& p) {
    p.savedDeviceLine = *name + " \u00B7 " + *address + " \u00B7 " + word;
    p.reconnectEnabled = c_.preparation_.classicManagerReady();
    p.forgetEnabled = true;
  });
  c_.appendLog(F("[SavedDevice] refresh name=%@ address=%@ stabilizing=%@ classicReady=%@ reconnectEnabled=%@ "
              "validation=deferred-until-connect",
              {*name, *address, stab, c_.preparation_.classicManagerReady(), c_.panel_.reconnectEnabled}));
}

void BluetoothSavedDevice::rememberPairingPeer(const Notification& n, const std::string& address,
                                                      const std::string& source) {
  auto it = n.userInfo.find("peer");
  const std::string* peer = it == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!peer || peer->empty()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : n.userInfo) keys.push_back(k);
    c_.appendLog("[PairingPeer] no peer object in notification source=" + source + " address=" + address +
              " keys=" + quotedList(keys));
    return;
  }
  auto addressKeys = c_.normalizedAddressKeys(address);
  std::vector<std::string> peerKeys;
  if (auto device = c_.backend_.device(*peer)) peerKeys = c_.normalizedAddressKeys(device->address);
  std::set<std::string> all(addressKeys.begin(), addressKeys.end());
  all.insert(peerKeys.begin(), peerKeys.end());
  if (all.empty()) {
    c_.appendLog("[PairingPeer] refusing to retain peer without address keys source=" + source + " peer=" + *peer);
    return;
  }
  if (!addressKeys.empty() && !peerKeys.empty() && !btAddressesMatch(address, peerKeys.front()))
    c_.appendLog("[PairingPeer] retained peer address mismatch source=" + source + " notification=" + quotedList(addressKeys) +
              " peer=" + quotedList(peerKeys) + "; storing by notification address for first-connect recovery");
  for (auto& key : all) retainedPeers_[key] = *peer;
  c_.appendLog("[PairingPeer] retained peer source=" + source + " address=" + address +
            " keys=" + quotedList({all.begin(), all.end()}) + " peer=" + *peer);
}

std::optional<std::string> BluetoothSavedDevice::retainedPairingPeer(const std::string& address,
                                                                            const std::string& source) {
  auto keys = c_.normalizedAddressKeys(address);
  if (keys.empty()) {
    c_.appendLog("[PairingPeer] lookup skipped source=" + source + ": address has no normalized keys raw=" + address);
    return std::nullopt;
  }
  for (auto& key : keys) {
    if (auto it = retainedPeers_.find(key); it != retainedPeers_.end()) {
      c_.appendLog("[PairingPeer] lookup hit source=" + source + " address=" + address + " key=" + key + " peer=" + it->second);
      return it->second;
    }
  }
  c_.appendLog("[PairingPeer] lookup miss source=" + source + " address=" + address + " keys=" + quotedList(keys));
  return std::nullopt;
}

void BluetoothSavedDevice::removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address,
                                                                      const std::string& reason) {
  if (retainedPeers_.empty()) {
    c_.appendLog("[PairingPeer] no retained peers to remove reason=" + reason);
    return;
  }
  if (!address) {
    c_.appendLog(F("[PairingPeer] removed all retained peers reason=%@ count=%lu", {reason, retainedPeers_.size()}));
    retainedPeers_.clear();
    return;
  }
  auto keys = c_.normalizedAddressKeys(*address);
  if (keys.empty()) {
    c_.appendLog("[PairingPeer] retained peer removal skipped reason=" + reason + ": no normalized keys raw=" + *address);
    return;
  }
  std::size_t removed = 0;
  for (auto& key : keys) removed += retainedPeers_.erase(key);
  c_.appendLog(F("[PairingPeer] removed retained peers reason=%@ address=%@ keys=%@ removed=%lu",
              {reason, *address, quotedList(keys), removed}));
}

// A peer is ready when the stack knows the paired device; the retained one is
// tried first, then the adapter's own device list.
bool BluetoothSavedDevice::attachClassicPeerIfAvailable(const std::string& address, const std::string& source) {
  std::string extended = source + "-coordinator";
  if (auto peer = retainedPairingPeer(address, source)) {
    c_.appendLog("[PairingPeer] attempting retained peer attachment source=" + source + " address=" + address);
    auto device = c_.backend_.device(*peer);
    if (device && btAddressesMatch(device->address, address)) {
      c_.appendLog(F("[PairingPeer] retained peer attachment result source=%@ address=%@ attached=%@", {source, address, device->paired}));
      return device->paired;
    }
    c_.appendLog("[PairingPeer] retained peer rejected because address did not match source=" + source + " address=" + address);
    extended = source + "-retained-mismatch";
  } else {
    c_.appendLog("[PairingPeer] no retained peer available source=" + source + " address=" + address + "; trying coordinator lookup");
  }
  c_.env_.runtime->btCacheClassicManagerIfEmpty();
  if (!c_.env_.runtime->cachedClassicManager()) {
    c_.appendLog("[PairingPeer] coordinator lookup failed source=" + extended + " address=" + address);
    return false;
  }
  auto device = c_.env_.runtime->btResolveClassicPeer(address, c_.logFunction("[PairingPeer] "));
  if (!device) {
    c_.appendLog("[PairingPeer] coordinator peer lookup failed source=" + extended + " address=" + address);
    return false;
  }
  c_.appendLog(F("[PairingPeer] coordinator peer attachment result source=%@ address=%@ attached=%@", {extended, address, device->paired}));
  return device->paired;
}

void BluetoothSavedDevice::beginPairingStabilization(const std::string& address, const std::string& name,
                                                            const std::string& source, bool autoConnect) {
  const int attempt = ++stabilizationAttemptID_;
  stabilizationAddress_ = address;
  stabilizationDeadline_ = c_.mediaTime() + BluetoothHIDPanelController::pairingStabilizationTimeout;
  c_.appendLog(F("[Pairing] stabilization started source=%@ attempt=%d name=%@ address=%@ autoConnect=%@ timeout=%.1fs interval=%.1fs",
              {source, attempt, name, address, autoConnect, BluetoothHIDPanelController::pairingStabilizationTimeout, BluetoothHIDPanelController::pairingStabilizationPollInterval}));
  c_.setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
  c_.setInstruction(autoConnect ? "The system is finalizing the Bluetooth pairing. Velmora will connect as soon as the paired record is available."
                             : "The system is finalizing the Bluetooth pairing. Velmora captured the device and is waiting for the next connect action.");
  c_.appendLog(F("[Pairing] stabilization UI mode source=%@ attempt=%d autoConnect=%@ selectorOpen=%@",
              {source, attempt, autoConnect, c_.selectorOpen_}));
  refreshSavedDeviceUI();
  checkPairingStabilization(address, name, attempt, 0, autoConnect, source);
}

void BluetoothSavedDevice::checkPairingStabilization(const std::string& address, const std::string& name,
                                                            int attemptID, int pollIndex, bool autoConnect,
                                                            const std::string& source) {
  if (attemptID != stabilizationAttemptID_) {
    c_.appendLog(F("[Pairing] stabilization check ignored stale attempt=%d current=%d", {attemptID, stabilizationAttemptID_}));
    return;
  }
  auto saved = c_.defaults_.stringForKey("savedDeviceAddress");
  if (!saved || !c_.addressesMatch(*saved, address)) {
    c_.appendLog(F("[Pairing] stabilization stopped attempt=%d: saved device changed saved=%@ target=%@",
                {attemptID, saved.value_or("<none>"), address}));
    cancelPairingStabilization("saved device changed during stabilization");
    refreshSavedDeviceUI();
    return;
  }
  const double now = c_.mediaTime();
  const double remaining = std::max(0.0, stabilizationDeadline_ - now);
  auto peer = c_.peerState(address);
  bool paired = false, connected = false, peerReady = false;
  if (!peer.exists || (!peer.paired && !peer.connected)) {
    c_.appendLog(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: paired=false deviceObject=%@",
                {attemptID, pollIndex, peer.exists}));
  } else if (peer.connected) {
    c_.appendLog(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: ACL already connected", {attemptID, pollIndex}));
    paired = peer.paired;
    connected = peerReady = true;
  } else {
    paired = true;
    peerReady = attachClassicPeerIfAvailable(address, F("stabilization-%@-poll-%d", {source, pollIndex}));
  }
  c_.appendLog(F("[Pairing] stabilization check attempt=%d poll=%d source=%@ paired=%@ connected=%@ deviceObject=%@ "
              "classicReady=%@ classicPeerReady=%@ remaining=%.1fs",
              {attemptID, pollIndex, source, paired, connected, peer.exists, c_.preparation_.classicManagerReady(), peerReady, remaining}));
  if (paired && peerReady) {
    stabilizationAddress_.reset();
    stabilizationDeadline_ = 0;
    c_.appendLog(F("[Pairing] stabilization complete attempt=%d polls=%d address=%@ autoConnect=%@",
                {attemptID, pollIndex, address, autoConnect}));
    c_.setStatus("Pairing complete", Color::systemGreen);
    c_.setInstruction(autoConnect ? "Pairing is ready. Velmora is opening the HID connection."
                               : "Pairing is ready. Press Connect to open the HID connection.");
    refreshSavedDeviceUI();
    if (autoConnect) {
      if (c_.preparation_.classicManagerReady()) c_.connectToAddress(address, name);
      else c_.appendLog("[Pairing] auto-connect deferred after stabilization because Bluetooth is not ready");
    }
    return;
  }
  if (paired) {
    c_.appendLog(F("[Pairing] paired record is visible but classic peer is not ready attempt=%d poll=%d; continuing stabilization",
                {attemptID, pollIndex}));
    c_.setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    c_.setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
  }
  if (stabilizationDeadline_ > now) {
    c_.after(BluetoothHIDPanelController::pairingStabilizationPollInterval, [this, address, name, attemptID, pollIndex, autoConnect, source] {
      checkPairingStabilization(address, name, attemptID, pollIndex + 1, autoConnect, source);
    });
    return;
  }
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
  c_.appendLog(F("[Pairing] stabilization timed out attempt=%d address=%@; keeping saved device but not treating "
              "isPaired=false as a crash path",
              {attemptID, address}));
  c_.setStatus("Bluetooth pairing is not ready", Color::systemOrange);
  c_.setInstruction("The system has not finalized the pairing yet. Try Connect again shortly, or restart Velmora if this state persists.");
  c_.autoConnect_.reportAutoConnectFailure("Pairing is not ready",
                           F("pairing stabilization timed out address=%@ attempt=%d", {address, attemptID}));
  refreshSavedDeviceUI();
}

void BluetoothSavedDevice::cancelPairingStabilization(const std::string& reason) {
  if (!stabilizationAddress_) return;
  c_.appendLog(F("[Pairing] stabilization cancelled reason=%@ address=%@ attempt=%d",
              {reason, *stabilizationAddress_, stabilizationAttemptID_}));
  ++stabilizationAttemptID_;
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
}

void BluetoothSavedDevice::connectWhenPairingIsReady(const std::string& address, const std::string& name,
                                                            const std::string& source) {
  auto peer = c_.peerState(address);
  if (!peer.exists) {
    c_.appendLog("[Pairing] connect readiness failed source=" + source + ": invalid address=" + address);
    clearSavedDeviceIfMatching(address, "connect readiness invalid address");
    return;
  }
  const bool stab = stabilizing(address);
  c_.appendLog(F("[Pairing] connect readiness source=%@ name=%@ address=%@ paired=%@ stabilizing=%@ connected=%@ classicReady=%@",
              {source, name, address, peer.paired, stab, peer.connected, c_.preparation_.classicManagerReady()}));
  if (peer.paired) {
    if (peer.connected) {
      c_.appendLog("[Pairing] connect readiness peer check skipped source=" + source + ": ACL already connected");
    } else {
      const bool ready = attachClassicPeerIfAvailable(address, "connect-readiness-" + source);
      c_.appendLog(F("[Pairing] connect readiness peer check source=%@ address=%@ peerReady=%@", {source, address, ready}));
      if (!ready) {
        c_.appendLog("[Pairing] paired record visible but classic peer is not ready source=" + source + "; waiting before first HID connect");
        beginPairingStabilization(address, name, source + "-peer-wait", true);
        return;
      }
    }
    if (stab) {
      cancelPairingStabilization("pairing became ready before connect source=" + source);
      refreshSavedDeviceUI();
    }
    c_.connectToAddress(address, name);
    return;
  }
  if (stab) beginPairingStabilization(address, name, source + "-connect-wait", true);
  else c_.connectToAddress(address, name);
}

}  // namespace velmora
