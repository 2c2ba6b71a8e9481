#pragma once

#include <QDBusConnection>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "Platform/Bluetooth/BluetoothBackend.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace velmora {

class BlueZAgentAdaptor;
class BlueZProfileAdaptor;

// BlueZ over the system D-Bus: org.bluez's object manager, Adapter1 and
// Device1, our own Agent1 and our Profile1 (the HID service record, with no
// PSM of its own: our listeners serve PSM 17 and 19). When org.bluez goes
// away and comes back, the objects are read again and the agent and the
// record are registered again. Only org.bluez may call our agent and profile.
class BlueZBluetoothBackend final : public BluetoothBackend {
  Q_OBJECT
 public:
  static constexpr const char* agentPath = "/com/tamsel/Velmora/agent";
  static constexpr const char* profilePath = "/com/tamsel/Velmora/hid_profile";

  // The bus is DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus; the
  // factory defaults to L2CAP sockets.
  explicit BlueZBluetoothBackend(std::shared_ptr<BluetoothSocketFactory> factory = nullptr, QObject* parent = nullptr);
  ~BlueZBluetoothBackend() override;

  std::string name() const override { return "bluez"; }
  void start() override;
  bool isServiceAvailable() const override { return available_; }
  std::optional<Adapter> adapter() const override;
  std::vector<Device> devices() const override;

  void setPowered(bool powered, Completion completion) override;
  void setDiscovering(bool discovering, Completion completion) override;
  void setDiscoverable(bool discoverable, Completion completion) override;
  void pairDevice(const std::string& devicePath, Completion completion) override;
  void cancelPairing(const std::string& devicePath, Completion completion) override;
  void connectDevice(const std::string& devicePath, Completion completion) override;
  void disconnectDevice(const std::string& devicePath, Completion completion) override;
  void removeDevice(const std::string& devicePath, Completion completion) override;
  void setTrusted(const std::string& devicePath, bool trusted, Completion completion) override;
  void registerServiceRecord(const std::string& recordXml, Completion completion) override;
  void setDefaultAgent(bool isDefault, Completion completion) override;

  // Whether a D-Bus message came from the current owner of org.bluez.
  bool isFromBlueZ(const QDBusMessage& message) const;
  QDBusConnection& connection() { return bus_; }

 private slots:
  void interfacesAdded(const QDBusMessage& message);
  void interfacesRemoved(const QDBusMessage& message);
  void propertiesChanged(const QDBusMessage& message);

 private:
  void serviceAppeared(const QString& owner);
  void serviceVanished();
  void loadObjects();
  void registerAgent(Completion completion);
  void registerProfile(Completion completion);
  void applyObject(const QString& path, const QString& interface, const QVariantMap& properties, bool announce);
  void call(const QDBusMessage& message, Completion completion);
  void setProperty(const std::string& path, const char* interface, const char* name, const QVariant& value,
                   Completion completion);
  void deviceCall(const std::string& devicePath, const char* method, Completion completion);
  void finish(Completion completion, std::optional<Error> error);

  QString connectionName_;
  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  std::unique_ptr<BlueZAgentAdaptor> agent_;
  std::unique_ptr<BlueZProfileAdaptor> profile_;
  bool started_ = false;
  bool available_ = false;
  QString blueZOwner_;
  std::optional<Adapter> adapter_;
  std::map<std::string, Adapter> adapters_;
  std::map<std::string, Device> devices_;
  std::optional<std::string> recordXml_;
  bool wantDefaultAgent_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace velmora
