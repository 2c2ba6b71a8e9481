/*
 * Sits between the back-end and the HID link, turning back-end events into pairing notifications
 * and tracking channel opens until they end. Notifications come from a change of the Paired
 * property, the removal of a paired device, a failed pair call or an agent cancel, and go out
 * through postPairingNotification. Peers are looked up only on the cached adapter, so
 * btCacheAdapterIfEmpty must have found one first. An open passed to the back-end is filed under
 * an identifier of this class's own and leaves the map before its completion runs.
 */
#include "Bluetooth/BluetoothRuntime.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <any>
#include <cctype>
#include <cerrno>

#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Utilities/LogFormat.h"

namespace velmora {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string peerDescription(const BluetoothBackend::Device& device) {
  return device.path + " [" + device.address + "] " + device.name;
}

}  // namespace

void btDefaultDiagnosticLogger(const std::string& line) { qInfo().noquote() << QString::fromStdString(line); }

std::vector<std::string> btNormalizedAddressCandidates(std::optional<std::string_view> address) {
  if (!address) return {};
  constexpr std::string_view blank = " \t\n\r\v\f";
  const auto first = address->find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  const auto last = address->find_last_not_of(blank);
  const std::string trimmed(address->substr(first, last - first + 1));
  // For example, " aa-bb-0c " gives AA:BB:0C and AA-BB-0C; a text without separators gives two
  // equal forms, so one is returned.
  std::string colon = trimmed, dash = trimmed;
  for (char& c : colon) c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : dash) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (dash == colon) return {colon};
  return {colon, dash};
}

std::vector<std::string> btNormalizedAddressKeys(std::optional<std::string_view> address) {
  auto keys = btNormalizedAddressCandidates(address);
  for (auto& k : keys) k = lowered(k);
  return keys;
}

bool btAddressesMatch(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  // A missing or blank address has no forms, so it matches nothing, not even another blank one.
  auto left = btNormalizedAddressCandidates(a);
  auto right = btNormalizedAddressCandidates(b);
  for (auto& l : left)
    for (auto& r : right)
      if (lowered(l) == lowered(r)) return true;
  return false;
}

BluetoothRuntime::BluetoothRuntime(std::shared_ptr<BluetoothBackend> backend, SavedAddress savedAddress,
                                   NotificationCenter* center, QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      center_(center ? *center : NotificationCenter::defaultCenter()),
      agent_(std::make_unique<BluetoothPairingAgent>(*backend_, std::move(savedAddress))) {
  backend_->setAgentDelegate(agent_.get());
  agent_->onCancel = [this](const std::string& devicePath) {
    std::optional<BluetoothBackend::Device> peer = devicePath.empty() ? std::nullopt : backend_->device(devicePath);
    // A device the back-end no longer knows is reported by its path alone; an empty path posts the
    // failure with no peer.
    if (!peer && !devicePath.empty()) peer = BluetoothBackend::Device{devicePath, {}, {}, {}, false, false, false};
    postPairingNotification(NotificationName::easyBluetoothPairingFailed, peer,
                            {{"error", std::string("org.bluez.Error.Canceled: pairing cancelled by bluetoothd")}});
  };
  connect(backend_.get(), &BluetoothBackend::deviceChanged, this,
          [this](const BluetoothBackend::Device& device, const std::vector<std::string>& changed) {
            if (std::find(changed.begin(), changed.end(), "Paired") == changed.end()) return;
            postPairingNotification(device.paired ? NotificationName::easyBluetoothPairingCompleted
                                                  : NotificationName::easyBluetoothPeerUnpaired,
                                    device, {});
          });
  connect(backend_.get(), &BluetoothBackend::deviceRemoved, this, [this](const BluetoothBackend::Device& last) {
    // A stack that went away has not unpaired anything.
    if (!last.paired || !backend_->isServiceAvailable()) return;
    postPairingNotification(NotificationName::easyBluetoothPeerUnpaired, last, {});
  });
}

BluetoothRuntime::~BluetoothRuntime() {
  // The back-end's callbacks point at this object, so the opens still running are cancelled first.
  // Their completions are not called here, unlike in resetRuntime.
  for (auto& [id, open] : opens_) backend_->cancelOpen(open.first);
  // Another runtime may have put its own agent on a shared back-end since, and that one must stay.
  if (backend_->agentDelegate() == agent_.get()) backend_->setAgentDelegate(nullptr);
}

std::optional<std::string> BluetoothRuntime::btCacheAdapterIfEmpty() {
  // A cached path is returned without asking the back-end again, so a different adapter is picked
  // up only after btClearCachedAdapter.
  if (cachedAdapter_) return cachedAdapter_;
  auto adapter = backend_->adapter();
  if (!adapter) return std::nullopt;
  cachedAdapter_ = adapter->path;
  btDefaultDiagnosticLogger(formatLogMessage("[Swizzle] BlueZ adapter -> FIRST instance cached: %@", adapter->path));
  return cachedAdapter_;
}

bool BluetoothRuntime::btClearCachedAdapter(const std::string& reason) {
  const bool had = cachedAdapter_.has_value();
  cachedAdapter_.reset();
  btDefaultDiagnosticLogger(formatLogMessage("[Swizzle] Cleared cached BlueZ adapter reason=%@ hadCachedManager=%@",
                                             reason, had ? "YES" : "NO"));
  return had;
}

std::optional<BluetoothBackend::Device> BluetoothRuntime::btResolvePeer(const std::string& address,
                                                                        const BluetoothLogFunction& log) const {
  auto candidates = btNormalizedAddressCandidates(address);
  if (log) {
    std::string list;
    for (auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
    log("[PeerPath] peer lookup candidates for " + address + ": [" + list + "]");
  }
  if (!cachedAdapter_ || candidates.empty()) return std::nullopt;
  for (auto& device : backend_->devices()) {
    if (device.adapterPath != *cachedAdapter_ || !btAddressesMatch(device.address, address)) continue;
    if (log) log("[PeerPath] peerForAddressString(" + candidates.front() + ") -> " + peerDescription(device));
    return device;
  }
  if (log) log("[PeerPath] peerForAddressString(" + candidates.front() + ") -> nil");
  return std::nullopt;
}

void BluetoothRuntime::resetRuntime(const std::string& reason) {
  btClearCachedAdapter(reason);
  // The map is emptied before the completions run, so one that opens a new channel adds to the
  // fresh map and its open is not cancelled by this loop.
  auto opens = std::move(opens_);
  opens_.clear();
  btDefaultDiagnosticLogger(
      formatLogMessage("[Swizzle] Reset L2CAP async retain registry reason=%@ count=%lu", reason, opens.size()));
  for (auto& [id, open] : opens) {
    backend_->cancelOpen(open.first);
    if (open.second) open.second(ECANCELED, nullptr);
  }
}

std::uint64_t BluetoothRuntime::openL2CAPChannel(const std::string& address, std::uint16_t psm,
                                                 OpenCompletion completion, const BluetoothLogFunction& log) {
  // A blocked open uses up an identifier too but is never filed in opens_, so cancelOpen returns
  // false for it and the EPERM still arrives.
  const std::uint64_t openID = nextOpenID_++;
  if (!outgoingOpensAllowed_) {
    if (log)
      log(formatLogMessage("[L2CAPSafety] Blocked outgoing L2CAP open PSM=%d; the phone opens the channels", psm));
    // Queued, so the caller has the identifier before the completion runs; Qt drops the call if
    // this object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion)] {
          if (completion) completion(EPERM, nullptr);
        },
        Qt::QueuedConnection);
    return openID;
  }
  const std::uint64_t backendID =
      backend_->openChannel(address, psm, [this, openID](int status, std::shared_ptr<BluetoothL2CAPChannel> channel) {
        // No entry means the open was cancelled or reset, and the result is discarded. Otherwise
        // the entry is erased before the call, so a completion that opens or cancels channels
        // finds the map up to date.
        auto it = opens_.find(openID);
        if (it == opens_.end()) return;
        OpenCompletion done = std::move(it->second.second);
        opens_.erase(it);
        if (done) done(status, std::move(channel));
      });
  // The entry needs the back-end's identifier, so it is stored after openChannel returns; a
  // completion run before then would find no entry.
  opens_[openID] = {backendID, std::move(completion)};
  return openID;
}

bool BluetoothRuntime::cancelOpen(std::uint64_t openID) {
  auto it = opens_.find(openID);
  if (it == opens_.end()) return false;
  backend_->cancelOpen(it->second.first);
  // Erasing the entry drops the completion uncalled, where resetRuntime would report ECANCELED.
  opens_.erase(it);
  return true;
}

void BluetoothRuntime::pairDevice(const std::string& devicePath, const BluetoothLogFunction& log) {
  // This only narrows the agent to the device; questions reach the user only if beginPairingFlow
  // has run as well.
  agent_->chooseDevice(devicePath);
  QPointer<BluetoothRuntime> self(this);
  backend_->pairDevice(devicePath, [self, devicePath, log](const std::optional<BluetoothBackend::Error>& error) {
    // Success posts nothing here, since the change of Paired announces it. The guarded pointer
    // covers a reply that arrives after the runtime is gone.
    if (!self || !error) return;
    if (log) log("[Pairing] Pair failed for " + devicePath + ": " + error->text());
    auto peer = self->backend_->device(devicePath);
    if (!peer) peer = BluetoothBackend::Device{devicePath, {}, {}, {}, false, false, false};
    self->postPairingNotification(NotificationName::easyBluetoothPairingFailed, peer, {{"error", error->text()}});
  });
}

void BluetoothRuntime::postPairingNotification(const char* name, const std::optional<BluetoothBackend::Device>& peer,
                                               std::map<std::string, std::any> extra) {
  // Without a peer only the extra entries are sent. A device known by path alone gets no address
  // or name key, and its description is the path followed by empty brackets.
  if (peer) {
    auto candidates = btNormalizedAddressCandidates(peer->address);
    if (!candidates.empty()) extra["address"] = candidates.front();
    if (!peer->name.empty()) extra["name"] = peer->name;
    extra["peer"] = peer->path;
    extra["peerDescription"] = peerDescription(*peer);
  }
  btDefaultDiagnosticLogger(formatLogMessage("[Swizzle] Posting pairing notification %@", name));
  center_.post(name, nullptr, std::move(extra));
}

}  // namespace velmora
