/*
 * Drives bluetoothd over its own D-Bus connection and mirrors the adapters and devices it exports.
 * start() exports the agent and profile objects, subscribes to signals and looks up who owns
 * org.bluez; after that, owner changes build the mirror up or tear it down. Commands go out as
 * asynchronous calls that report through their completion, while the mirror changes through the
 * object read and the signals, not through a command's reply. Requests from bluetoothd pass to the
 * agent delegate, whose answer leaves as a delayed reply. The wanted agent role and the service
 * record are kept across a bluetoothd restart and applied again.
 */
#include "Platform/Bluetooth/BlueZBluetoothBackend.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>
#include <QUuid>
#include <cstdlib>

#include "Platform/Bluetooth/L2capSocketFactory.h"

namespace velmora {

namespace {

constexpr const char* service = "org.bluez";
constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* rejected = "org.bluez.Error.Rejected";
// Used for both the pairable and the discoverable timeout. The type matters: both properties are
// unsigned 32-bit on the bus, and a plain int would be marshalled as a signed one.
constexpr quint32 visibleSeconds = 120;

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

BluetoothBackend::Error errorOf(const QDBusMessage& reply) {
  return {reply.errorName().toStdString(), reply.errorMessage().toStdString()};
}

// A variable that is set but empty counts as unset, so both cases end at the standard socket path.
QString systemBusAddress() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace

// Our org.bluez.Agent1: every request goes to the delegate, which answers
// later; without one, or from anyone but org.bluez, the answer is Rejected.
class BlueZAgentAdaptor final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.bluez.Agent1")
 public:
  explicit BlueZAgentAdaptor(BlueZBluetoothBackend& backend) : backend_(backend) {}

 public slots:
  void Release() {}
  // The value returned here is not sent: accept() has marked the reply as delayed, and the real
  // answer goes out when the delegate runs the callback. After a refusal the error reply has
  // already gone, so the empty string is ignored there too.
  QString RequestPinCode(const QDBusObjectPath& device) {
    auto* delegate = accept();
    if (!delegate) return {};
    // later() is evaluated while the D-Bus call is still being handled, because the message and
    // connection it copies are available from QDBusContext during the call and not afterwards.
    delegate->requestPinCode(device.path().toStdString(),
                             [reply = later()](const std::expected<std::string, BluetoothBackend::Error>& pin) mutable {
                               if (pin) reply.send(QString::fromStdString(*pin));
                               else reply.fail(pin.error());
                             });
    return {};
  }
  void DisplayPinCode(const QDBusObjectPath& device, const QString& pinCode) {
    auto* delegate = accept();
    if (!delegate) return;
    delegate->displayPinCode(device.path().toStdString(), pinCode.toStdString(), replier());
  }
  uint RequestPasskey(const QDBusObjectPath& device) {
    auto* delegate = accept();
    if (!delegate) return 0;
    delegate->requestPasskey(
        device.path().toStdString(),
        [reply = later()](const std::expected<std::uint32_t, BluetoothBackend::Error>& key) mutable {
          // The cast keeps the reply an unsigned 32-bit value, which is the type the caller
          // expects for a passkey.
          if (key) reply.send(QVariant::fromValue(static_cast<uint>(*key)));
          else reply.fail(key.error());
        });
    return 0;
  }
  // Does not go through accept(), which would delay the reply: nothing is asked here, so the call
  // is answered as soon as the slot returns. With a foreign caller or no delegate it does nothing.
  void DisplayPasskey(const QDBusObjectPath& device, uint passkey, ushort entered) {
    if (!backend_.isFromBlueZ(message()) || !backend_.agentDelegate()) return;
    backend_.agentDelegate()->displayPasskey(device.path().toStdString(), passkey, entered);
  }
  void RequestConfirmation(const QDBusObjectPath& device, uint passkey) {
    auto* delegate = accept();
    if (!delegate) return;
    delegate->requestConfirmation(device.path().toStdString(), passkey, replier());
  }
  void RequestAuthorization(const QDBusObjectPath& device) {
    auto* delegate = accept();
    if (!delegate) return;
    delegate->requestAuthorization(device.path().toStdString(), replier());
  }
  void AuthorizeService(const QDBusObjectPath& device, const QString& uuid) {
    auto* delegate = accept();
    if (!delegate) return;
    delegate->authorizeService(device.path().toStdString(), uuid.toStdString(), replier());
  }
  // As with DisplayPasskey, the reply is immediate. The delegate learns that the request it is
  // holding has been withdrawn.
  void Cancel() {
    if (!backend_.isFromBlueZ(message()) || !backend_.agentDelegate()) return;
    backend_.agentDelegate()->cancel();
  }

 private:
  // One delayed reply, sent at most once.
  struct Later {
    // Copies of the connection and the request, so that an answer can be sent long after the slot
    // has returned.
    QDBusConnection bus;
    QDBusMessage request;
    bool sent = false;
    // An invalid QVariant, the default, stands for a method without a return value and gives an
    // empty reply; a valid one becomes the single reply argument.
    void send(const QVariant& value = {}) {
      // exchange sets the flag and returns its old value in one step: the first send() or fail()
      // sees false and goes on, later ones see true and stop.
      if (std::exchange(sent, true)) return;
      bus.send(value.isValid() ? request.createReply(value) : request.createReply());
    }
    void fail(const BluetoothBackend::Error& error) {
      if (std::exchange(sent, true)) return;
      bus.send(request.createErrorReply(QString::fromStdString(error.name), QString::fromStdString(error.message)));
    }
  };

  // The delegate when the request may be asked of it; otherwise the request
  // is refused now.
  BluetoothBackend::AgentDelegate* accept() {
    // The sender is checked before the delegate, so a foreign caller gets the same refusal whether
    // or not a pairing is running.
    if (!backend_.isFromBlueZ(message())) {
      sendErrorReply(rejected, "only org.bluez may call this agent");
      return nullptr;
    }
    if (!backend_.agentDelegate()) {
      sendErrorReply(rejected, "no pairing in progress");
      return nullptr;
    }
    // Set on the accepting path alone: from here on Qt sends no automatic reply, and whoever
    // called accept() must see to it that one is sent through later() or replier().
    setDelayedReply(true);
    return backend_.agentDelegate();
  }
  Later later() { return Later{connection(), message()}; }
  BluetoothBackend::AgentDelegate::Reply replier() {
    // Shared, because the returned function may be copied: all copies then use one sent flag, and
    // a second answer from another copy is dropped.
    auto reply = std::make_shared<Later>(later());
    // For requests that carry no value back: nullopt means consent and sends an empty reply, an
    // error means refusal and is passed on under its own name and message.
    return [reply](const std::optional<BluetoothBackend::Error>& refusal) {
      if (refusal) reply->fail(*refusal);
      else reply->send();
    };
  }

  BlueZBluetoothBackend& backend_;
};

// Our org.bluez.Profile1: it exists to publish the HID record. Connections
// reach our own listeners, so one that bluetoothd hands over is refused.
class BlueZProfileAdaptor final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.bluez.Profile1")
 public:
  explicit BlueZProfileAdaptor(BlueZBluetoothBackend& backend) : backend_(backend) {}

 public slots:
  void Release() {}
  void NewConnection(const QDBusObjectPath&, const QDBusUnixFileDescriptor&, const QVariantMap&) {
    // The descriptor closes with the message.
    sendErrorReply(rejected, "HID channels are served on PSM 17 and 19");
  }
  void RequestDisconnection(const QDBusObjectPath&) {
    // bluetoothd itself gets the ordinary empty reply; there is no connection to close here, since
    // NewConnection never takes one over.
    if (!backend_.isFromBlueZ(message())) sendErrorReply(rejected, "only org.bluez may call this profile");
  }

 private:
  BlueZBluetoothBackend& backend_;
};

BlueZBluetoothBackend::BlueZBluetoothBackend(std::shared_ptr<BluetoothSocketFactory> factory, QObject* parent)
    : BluetoothBackend(parent),
      connectionName_("velmora-bluez-" + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      bus_(QDBusConnection::connectToBus(systemBusAddress(), connectionName_)) {
  setSocketFactory(factory ? std::move(factory) : std::make_shared<L2capSocketFactory>());
  // The adaptors merely keep the reference while this object is still being built; they are first
  // called after start() has exported them.
  agent_ = std::make_unique<BlueZAgentAdaptor>(*this);
  profile_ = std::make_unique<BlueZProfileAdaptor>(*this);
}

BlueZBluetoothBackend::~BlueZBluetoothBackend() {
  if (bus_.isConnected()) {
    // The exported objects are taken off the bus before agent_ and profile_ are destroyed, so no
    // incoming call can reach them afterwards.
    bus_.unregisterObject(agentPath);
    bus_.unregisterObject(profilePath);
  }
  QDBusConnection::disconnectFromBus(connectionName_);
}

// blueZOwner_ holds the unique bus name of the current owner, something like ":1.7", and a
// received message carries its sender's unique name. While no owner is known nothing matches,
// which is why the empty case is tested first. After a restart, late messages from the old process
// fail the comparison as well.
bool BlueZBluetoothBackend::isFromBlueZ(const QDBusMessage& message) const {
  return !blueZOwner_.isEmpty() && message.service() == blueZOwner_;
}

void BlueZBluetoothBackend::start() {
  if (started_) return;
  started_ = true;
  if (!bus_.isConnected()) {
    // Queued so that the signal arrives after start() has returned, never from inside it.
    QMetaObject::invokeMethod(
        this, [this] { emit serviceAvailabilityChanged(false); }, Qt::QueuedConnection);
    return;
  }
  bus_.registerObject(agentPath, agent_.get(), QDBusConnection::ExportAllSlots);
  bus_.registerObject(profilePath, profile_.get(), QDBusConnection::ExportAllSlots);
  // The watcher and the signal subscriptions come before the question about the current owner. The
  // other way round, a bluetoothd that appeared between the two steps would go unnoticed.
  watcher_ = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // An empty new owner means the name was released. A direct change from one owner to
            // another arrives as a single event and is handled in serviceAppeared().
            if (owner.isEmpty()) serviceVanished();
            else serviceAppeared(owner);
          });
  bus_.connect(service, "/", objectManagerInterface, "InterfacesAdded", this, SLOT(interfacesAdded(QDBusMessage)));
  bus_.connect(service, "/", objectManagerInterface, "InterfacesRemoved", this, SLOT(interfacesRemoved(QDBusMessage)));
  // The empty path subscribes to every object of the service, since adapters and devices each send
  // this signal from their own path.
  bus_.connect(service, QString(), propertiesInterface, "PropertiesChanged", this,
               SLOT(propertiesChanged(QDBusMessage)));
  QDBusReply<QString> owner = bus_.interface()->serviceOwner(service);
  // The watcher may report the same owner again; serviceAppeared() ignores the repetition.
  if (owner.isValid() && !owner.value().isEmpty()) serviceAppeared(owner.value());
  else
    QMetaObject::invokeMethod(
        this, [this] { emit serviceAvailabilityChanged(false); }, Qt::QueuedConnection);
}

void BlueZBluetoothBackend::serviceAppeared(const QString& owner) {
  if (available_ && owner == blueZOwner_) return;
  // A new owner without a gap in between: everything learned from the old process is dropped and
  // announced as lost before the new one is read.
  if (available_) serviceVanished();
  blueZOwner_ = owner;
  // Commands are accepted from here on, before the objects have been read. Those that need an
  // adapter or a device still fail until loadObjects() or a signal has filled the maps.
  available_ = true;
  loadObjects();
  // The default role can be requested only for a registered agent, so that step waits for the
  // registration to succeed. The role is requested if setDefaultAgent(true) was the last wish,
  // even one made while bluetoothd was away.
  registerAgent([this](const std::optional<Error>& error) {
    if (!error && wantDefaultAgent_) setDefaultAgent(true, nullptr);
  });
  if (recordXml_) registerProfile(nullptr);
}

void BlueZBluetoothBackend::serviceVanished() {
  if (!available_) return;
  available_ = false;
  blueZOwner_.clear();
  // Makes the reply to any object read still under way stale. A read started at generation 0 finds
  // 1 here when it returns and is dropped, instead of bringing back objects of the old process.
  ++generation_;
  // The state is emptied before any signal goes out, so an observer that calls devices() or
  // adapter() from its slot already sees nothing. The moved-out copy supplies the devices for the
  // removal signals.
  auto lost = std::move(devices_);
  devices_.clear();
  adapters_.clear();
  adapter_.reset();
  // Availability first, so that observers read the removals below as the
  // stack going away rather than as devices being forgotten.
  emit serviceAvailabilityChanged(false);
  for (auto& [path, device] : lost) emit deviceRemoved(device);
  emit adapterChanged();
}

void BlueZBluetoothBackend::loadObjects() {
  QDBusMessage request = QDBusMessage::createMethodCall(service, "/", objectManagerInterface, "GetManagedObjects");
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(request), this);
  const std::uint64_t generation = generation_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
    watcher->deleteLater();
    QDBusMessage reply = watcher->reply();
    // A stale reply ends silently. A failed or empty one of the current generation still announces
    // availability, so that observers are not left waiting; the mirror then holds just what
    // signals have brought.
    if (generation != generation_ || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      if (generation == generation_) emit serviceAvailabilityChanged(available_);
      return;
    }
    ManagedObjects objects;
    // Nested maps arrive as an unread QDBusArgument and have to be streamed out into the concrete
    // type.
    reply.arguments().first().value<QDBusArgument>() >> objects;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it)
      for (auto iface = it.value().cbegin(); iface != it.value().cend(); ++iface)
        applyObject(it.key().path(), iface.key(), iface.value(), true);
    // Sent after all objects have been applied, so observers find the adapter and the devices in
    // place when they hear of the service.
    emit serviceAvailabilityChanged(true);
  });
}

// Merges a full or partial property set into the mirror: a property that is absent leaves its
// field as it was. That lets the object read, InterfacesAdded and PropertiesChanged share this one
// method.
void BlueZBluetoothBackend::applyObject(const QString& path, const QString& interface, const QVariantMap& properties,
                                        bool announce) {
  const std::string key = path.toStdString();
  if (interface == adapterInterface) {
    Adapter& a = adapters_[key];
    a.path = key;
    if (properties.contains("Address")) a.address = properties["Address"].toString().toStdString();
    // Alias wins over Name, and Name fills the field only while it is empty, so a later change of
    // Name cannot replace an alias.
    if (properties.contains("Alias")) a.name = properties["Alias"].toString().toStdString();
    else if (properties.contains("Name") && a.name.empty()) a.name = properties["Name"].toString().toStdString();
    if (properties.contains("Powered")) a.powered = properties["Powered"].toBool();
    if (properties.contains("Discovering")) a.discovering = properties["Discovering"].toBool();
    if (properties.contains("Discoverable")) a.discoverable = properties["Discoverable"].toBool();
    if (properties.contains("Pairable")) a.pairable = properties["Pairable"].toBool();
    if (properties.contains("Class")) a.deviceClass = properties["Class"].toUInt();
    // The first adapter (by path) is Velmora's.
    if (!adapter_ || adapter_->path == key || key < adapter_->path) adapter_ = a;
    emit adapterChanged();
    return;
  }
  if (interface != deviceInterface) return;
  // Asked before operator[] below, which creates the entry.
  const bool isNew = !devices_.contains(key);
  Device& d = devices_[key];
  d.path = key;
  std::vector<std::string> changed;
  // Stores the value and notes the property name if it differs from the old one, so a signal that
  // repeats known values produces no deviceChanged.
  auto text = [&](const char* name, std::string& field) {
    if (!properties.contains(name)) return;
    std::string value = properties[name].toString().toStdString();
    if (value != field) changed.emplace_back(name);
    field = std::move(value);
  };
  auto flag = [&](const char* name, bool& field) {
    if (!properties.contains(name)) return;
    bool value = properties[name].toBool();
    if (value != field) changed.emplace_back(name);
    field = value;
  };
  text("Address", d.address);
  if (properties.contains("Alias")) text("Alias", d.name);
  else if (d.name.empty()) text("Name", d.name);
  if (properties.contains("Adapter"))
    d.adapterPath = properties["Adapter"].value<QDBusObjectPath>().path().toStdString();
  flag("Paired", d.paired);
  flag("Connected", d.connected);
  flag("Trusted", d.trusted);
  // Like the adapter path above, the class is stored without being noted in changed: an update of
  // these alone emits nothing.
  if (properties.contains("Class")) d.deviceClass = properties["Class"].toUInt();
  if (isNew) {
    if (announce) emit deviceAdded(d);
  } else if (!changed.empty()) {
    emit deviceChanged(d, changed);
  }
}

void BlueZBluetoothBackend::interfacesAdded(const QDBusMessage& message) {
  if (!isFromBlueZ(message) || message.arguments().size() < 2) return;
  const QString path = message.arguments()[0].value<QDBusObjectPath>().path();
  InterfaceMap interfaces;
  message.arguments()[1].value<QDBusArgument>() >> interfaces;
  for (auto it = interfaces.cbegin(); it != interfaces.cend(); ++it) applyObject(path, it.key(), it.value(), true);
}

void BlueZBluetoothBackend::interfacesRemoved(const QDBusMessage& message) {
  if (!isFromBlueZ(message) || message.arguments().size() < 2) return;
  const std::string path = message.arguments()[0].value<QDBusObjectPath>().path().toStdString();
  const QStringList interfaces = message.arguments()[1].toStringList();
  if (interfaces.contains(deviceInterface)) {
    if (auto it = devices_.find(path); it != devices_.end()) {
      // Copied because the signal goes out after the entry has been erased, and observers should
      // no longer find the device in devices().
      Device last = it->second;
      devices_.erase(it);
      emit deviceRemoved(last);
    }
  }
  if (interfaces.contains(adapterInterface) && adapters_.erase(path)) {
    if (adapter_ && adapter_->path == path) {
      adapter_.reset();
      // The map is sorted by path, so its first entry is the one applyObject() would have chosen:
      // after hci0 goes, hci1 takes its place.
      if (!adapters_.empty()) adapter_ = adapters_.begin()->second;
    }
    emit adapterChanged();
  }
}

void BlueZBluetoothBackend::propertiesChanged(const QDBusMessage& message) {
  if (!isFromBlueZ(message) || message.arguments().size() < 2) return;
  const QString interface = message.arguments()[0].toString();
  if (interface != adapterInterface && interface != deviceInterface) return;
  QVariantMap changed;
  message.arguments()[1].value<QDBusArgument>() >> changed;
  const std::string path = message.path().toStdString();
  // Changes of objects we have not read yet wait for the object itself.
  if (interface == deviceInterface && !devices_.contains(path)) return;
  if (interface == adapterInterface && !adapters_.contains(path)) return;
  applyObject(message.path(), interface, changed, false);
}

std::optional<BluetoothBackend::Adapter> BlueZBluetoothBackend::adapter() const { return adapter_; }

std::vector<BluetoothBackend::Device> BlueZBluetoothBackend::devices() const {
  std::vector<Device> all;
  for (auto& [path, device] : devices_) all.push_back(device);
  return all;
}

// Reports a result known without asking the bus. It is queued so that a completion never runs
// inside the command that was given it, just as with a real reply. A null completion is allowed.
void BlueZBluetoothBackend::finish(Completion completion, std::optional<Error> error) {
  QMetaObject::invokeMethod(
      this,
      [completion = std::move(completion), error] {
        if (completion) completion(error);
      },
      Qt::QueuedConnection);
}

// Every command ends here. The watcher belongs to this object and the connection has it as
// context, so once the backend is destroyed an outstanding completion is dropped, not called.
void BlueZBluetoothBackend::call(const QDBusMessage& message, Completion completion) {
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, completion = std::move(completion)] {
    watcher->deleteLater();
    QDBusMessage reply = watcher->reply();
    std::optional<Error> error;
    if (reply.type() == QDBusMessage::ErrorMessage) error = errorOf(reply);
    if (completion) completion(error);
  });
}

void BlueZBluetoothBackend::setProperty(const std::string& path, const char* interface, const char* name,
                                        const QVariant& value, Completion completion) {
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, QString::fromStdString(path), propertiesInterface, "Set");
  // Set expects its value as a D-Bus variant; without the QDBusVariant wrapper the bare value
  // would be sent and the signature would not match.
  request << QString(interface) << QString(name) << QVariant::fromValue(QDBusVariant(value));
  call(request, std::move(completion));
}

namespace {
BluetoothBackend::Error noAdapter() { return {"org.bluez.Error.NotReady", "no Bluetooth adapter"}; }
BluetoothBackend::Error noDevice() { return {"org.bluez.Error.DoesNotExist", "no such device"}; }
}  // namespace

void BlueZBluetoothBackend::setPowered(bool powered, Completion completion) {
  if (!adapter_) return finish(std::move(completion), noAdapter());
  setProperty(adapter_->path, adapterInterface, "Powered", powered, std::move(completion));
}

void BlueZBluetoothBackend::setDiscovering(bool discovering, Completion completion) {
  if (!adapter_) return finish(std::move(completion), noAdapter());
  // Copied now, because adapter_ may have changed or gone by the time the filter's reply starts
  // the search.
  const QString path = QString::fromStdString(adapter_->path);
  if (!discovering) {
    call(QDBusMessage::createMethodCall(service, path, adapterInterface, "StopDiscovery"), std::move(completion));
    return;
  }
  // The phone is a classic device: a BR/EDR search finds it without the
  // stream of low-energy advertisers.
  QDBusMessage filter = QDBusMessage::createMethodCall(service, path, adapterInterface, "SetDiscoveryFilter");
  QVariantMap transport;
  transport["Transport"] = QString("bredr");
  filter << transport;
  QPointer<BlueZBluetoothBackend> self(this);
  // The search starts only after the filter has been accepted; if it is refused, the caller gets
  // that error and no StartDiscovery is sent. The lambda is mutable so that it can move the
  // completion on to the second call.
  call(filter, [self, path, completion = std::move(completion)](const std::optional<Error>& error) mutable {
    if (!self) return;
    if (error) {
      if (completion) completion(error);
      return;
    }
    self->call(QDBusMessage::createMethodCall(service, path, adapterInterface, "StartDiscovery"),
               std::move(completion));
  });
}

void BlueZBluetoothBackend::setDiscoverable(bool discoverable, Completion completion) {
  if (!adapter_) return finish(std::move(completion), noAdapter());
  // bluetoothd handles one connection's calls in order; the first error wins.
  struct Pending {
    int remaining = 0;
    std::optional<Error> error;
    Completion completion;
  };
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  // Shared by all steps. When switching on, remaining runs from 4 to 0, and the completion is
  // called once, at 0, with the first error or none. A failed step does not stop the others, which
  // have already been sent.
  auto one = [pending](const std::optional<Error>& error) {
    if (error && !pending->error) pending->error = error;
    if (--pending->remaining == 0 && pending->completion) pending->completion(pending->error);
  };
  const std::string path = adapter_->path;
  std::vector<std::pair<const char*, QVariant>> steps;
  if (discoverable) {
    // The timeouts go first, so that they already apply when the adapter becomes pairable and
    // discoverable; bluetoothd then ends both by itself after 120 seconds.
    steps = {{"PairableTimeout", QVariant::fromValue(visibleSeconds)},
             {"DiscoverableTimeout", QVariant::fromValue(visibleSeconds)},
             {"Pairable", true},
             {"Discoverable", true}};
  } else {
    steps = {{"Discoverable", false}, {"Pairable", false}};
  }
  // Set before the first call is sent, since each reply counts it down.
  pending->remaining = static_cast<int>(steps.size());
  for (auto& [name, value] : steps) setProperty(path, adapterInterface, name, value, one);
}

// Common path of the device commands without arguments. A path missing from the mirror is answered
// with an error here and never reaches the bus.
void BlueZBluetoothBackend::deviceCall(const std::string& devicePath, const char* method, Completion completion) {
  if (!devices_.contains(devicePath)) return finish(std::move(completion), noDevice());
  call(QDBusMessage::createMethodCall(service, QString::fromStdString(devicePath), deviceInterface, method),
       std::move(completion));
}

// While this call is pending, bluetoothd may come back with questions to our agent. They can be
// answered because the call does not block the event loop.
void BlueZBluetoothBackend::pairDevice(const std::string& devicePath, Completion completion) {
  deviceCall(devicePath, "Pair", std::move(completion));
}

void BlueZBluetoothBackend::cancelPairing(const std::string& devicePath, Completion completion) {
  deviceCall(devicePath, "CancelPairing", std::move(completion));
}

void BlueZBluetoothBackend::connectDevice(const std::string& devicePath, Completion completion) {
  deviceCall(devicePath, "Connect", std::move(completion));
}

void BlueZBluetoothBackend::disconnectDevice(const std::string& devicePath, Completion completion) {
  deviceCall(devicePath, "Disconnect", std::move(completion));
}

// RemoveDevice is a method of the adapter, not of the device, hence the look-up of the owning
// adapter, with the chosen one as fallback. The entry stays in devices_ until InterfacesRemoved
// arrives.
void BlueZBluetoothBackend::removeDevice(const std::string& devicePath, Completion completion) {
  auto it = devices_.find(devicePath);
  if (it == devices_.end()) return finish(std::move(completion), noDevice());
  std::string adapterPath = it->second.adapterPath;
  if (adapterPath.empty() && adapter_) adapterPath = adapter_->path;
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, QString::fromStdString(adapterPath), adapterInterface, "RemoveDevice");
  request << QVariant::fromValue(QDBusObjectPath(QString::fromStdString(devicePath)));
  call(request, std::move(completion));
}

void BlueZBluetoothBackend::setTrusted(const std::string& devicePath, bool trusted, Completion completion) {
  if (!devices_.contains(devicePath)) return finish(std::move(completion), noDevice());
  setProperty(devicePath, deviceInterface, "Trusted", trusted, std::move(completion));
}

void BlueZBluetoothBackend::registerAgent(Completion completion) {
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent");
  // DisplayYesNo tells BlueZ that this side can show a number and take a yes or no, which lets it
  // pair by comparing numbers through RequestConfirmation.
  request << QVariant::fromValue(QDBusObjectPath(agentPath)) << QString("DisplayYesNo");
  call(request, std::move(completion));
}

void BlueZBluetoothBackend::setDefaultAgent(bool isDefault, Completion completion) {
  // Remembered even when the call below cannot be made: serviceAppeared() reads it once the agent
  // is registered again.
  wantDefaultAgent_ = isDefault;
  if (!available_) return finish(std::move(completion), Error{"org.bluez.Error.NotReady", "bluetoothd is not running"});
  if (isDefault) {
    QDBusMessage request =
        QDBusMessage::createMethodCall(service, "/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent");
    request << QVariant::fromValue(QDBusObjectPath(agentPath));
    return call(request, std::move(completion));
  }
  // BlueZ has no way to give the default role back but to unregister.
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, "/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent");
  request << QVariant::fromValue(QDBusObjectPath(agentPath));
  QPointer<BlueZBluetoothBackend> self(this);
  call(request, [self, completion = std::move(completion)](const std::optional<Error>& error) mutable {
    if (!self) return;
    if (error) {
      if (completion) completion(error);
      return;
    }
    // Registered again at once, without the default role, so that the agent stays known to
    // bluetoothd. The caller's completion reports the outcome of this second step.
    self->registerAgent(std::move(completion));
  });
}

void BlueZBluetoothBackend::registerServiceRecord(const std::string& recordXml, Completion completion) {
  // Kept before the availability test: the caller is told NotReady, but the record is still
  // published when bluetoothd appears.
  recordXml_ = recordXml;
  if (!available_) return finish(std::move(completion), Error{"org.bluez.Error.NotReady", "bluetoothd is not running"});
  // bluetoothd's return may already have registered this record (our own path): that counts as published.
  registerProfile([completion = std::move(completion)](const std::optional<Error>& error) {
    if (!completion) return;
    if (error && error->name == "org.bluez.Error.AlreadyExists") return completion(std::nullopt);
    completion(error);
  });
}

// Needs recordXml_ to be set, as it is dereferenced unchecked; serviceAppeared() tests it first
// and registerServiceRecord() has just assigned it.
void BlueZBluetoothBackend::registerProfile(Completion completion) {
  QVariantMap options;
  options["ServiceRecord"] = QString::fromStdString(*recordXml_);
  options["Role"] = QString("server");
  options["RequireAuthentication"] = true;
  QDBusMessage request =
      QDBusMessage::createMethodCall(service, "/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile");
  request << QVariant::fromValue(QDBusObjectPath(profilePath)) << QString(hidServiceUUID) << options;
  call(request, std::move(completion));
}

}  // namespace velmora

#include "BlueZBluetoothBackend.moc"
