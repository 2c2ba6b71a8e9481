#pragma once

#include <QObject>
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Bluetooth/BluetoothBackend.h"

namespace velmora {

class BluetoothPairingAgent;
class NotificationCenter;

// One line of a Bluetooth log, handed to whoever asked (the HID link's
// panel log, or btDefaultDiagnosticLogger).
using BluetoothLogFunction = std::function<void(const std::string& line)>;
void btDefaultDiagnosticLogger(const std::string& line);

// The written forms of one address: the colon form, then the dash form when
// it differs, both upper-case; none for a missing or blank text.
std::vector<std::string> btNormalizedAddressCandidates(std::optional<std::string_view> address);
// The same forms lower-cased, as addresses are compared.
std::vector<std::string> btNormalizedAddressKeys(std::optional<std::string_view> address);
// Whether two texts name one address in any written form.
bool btAddressesMatch(std::optional<std::string_view> a, std::optional<std::string_view> b);

// What the HID link gets of the Bluetooth stack beyond the back-end: the
// cached adapter, pairing notifications, asynchronous channel opens that
// complete once and a reset that ends them.
class BluetoothRuntime final : public QObject {
  Q_OBJECT
 public:
  using OpenCompletion = BluetoothBackend::OpenCompletion;
  using SavedAddress = std::function<std::optional<std::string>()>;

  BluetoothRuntime(std::shared_ptr<BluetoothBackend> backend, SavedAddress savedAddress,
                   NotificationCenter* center = nullptr, QObject* parent = nullptr);
  ~BluetoothRuntime() override;

  BluetoothBackend& backend() const { return *backend_; }
  const std::shared_ptr<BluetoothBackend>& backendPtr() const { return backend_; }
  BluetoothPairingAgent& pairingAgent() const { return *agent_; }

  // The adapter in use, kept from its first sighting until the reset.
  std::optional<std::string> btCacheAdapterIfEmpty();
  const std::optional<std::string>& cachedAdapter() const { return cachedAdapter_; }
  bool btClearCachedAdapter(const std::string& reason);
  // A device of the cached adapter whose address matches in any written form.
  std::optional<BluetoothBackend::Device> btResolvePeer(const std::string& address,
                                                        const BluetoothLogFunction& log) const;

  // Clears the cached adapter and closes every channel still opening; each
  // of those opens completes with ECANCELED.
  void resetRuntime(const std::string& reason);

  // Outgoing opens are allowed by default; when not, an open completes
  // with EPERM and touches nothing.
  void setOutgoingOpensAllowed(bool allowed) { outgoingOpensAllowed_ = allowed; }
  bool outgoingOpensAllowed() const { return outgoingOpensAllowed_; }
  // Completes once, on the main thread: 0 with an open channel, or an
  // errno with none. Returns the open's identifier.
  std::uint64_t openL2CAPChannel(const std::string& address, std::uint16_t psm, OpenCompletion completion,
                                 const BluetoothLogFunction& log);
  // Closes the socket; the open never completes.
  bool cancelOpen(std::uint64_t openID);
  std::size_t openingCount() const { return opens_.size(); }

  // Pairs with the device; a failure posts the pairing-failed notification.
  void pairDevice(const std::string& devicePath, const BluetoothLogFunction& log);

 private:
  void postPairingNotification(const char* name, const std::optional<BluetoothBackend::Device>& peer,
                               std::map<std::string, std::any> extra);

  std::shared_ptr<BluetoothBackend> backend_;
  NotificationCenter& center_;
  std::unique_ptr<BluetoothPairingAgent> agent_;
  std::optional<std::string> cachedAdapter_;
  bool outgoingOpensAllowed_ = true;
  std::map<std::uint64_t, std::pair<std::uint64_t, OpenCompletion>> opens_;  // ours -> back-end's open
  std::uint64_t nextOpenID_ = 1;
};

}  // namespace velmora
