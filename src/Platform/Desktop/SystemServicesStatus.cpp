/*
 * Keeps flags for two system-bus services and works out the sound state from Qt's list of audio
 * outputs. The constructor opens a bus connection under its own name, then watch() pairs an
 * owner-change signal with one direct query per service. Later flag changes come from that
 * signal's callback, which emits changed(); the sound state is read afresh on every call.
 */
#include "Platform/Desktop/SystemServicesStatus.h"

#include <QAudioDevice>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QMediaDevices>
#include <QUuid>
#include <cstdlib>

#include "Platform/Core/MissingServiceText.h"

namespace velmora {

namespace {

QString systemBus() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace

SystemServicesStatus::SystemServicesStatus(QObject* parent)
    : QObject(parent),
      connectionName_("velmora-services-" + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      devices_(std::make_unique<QMediaDevices>()) {
  // Without a bus both flags keep their initial false, so missingTexts() reports both services as
  // missing.
  QDBusConnection bus = QDBusConnection::connectToBus(systemBus(), connectionName_);
  busConnected_ = bus.isConnected();
  if (busConnected_) {
    watch("org.freedesktop.Avahi", avahi_);
    watch("org.bluez", bluetooth_);
  }
  connect(devices_.get(), &QMediaDevices::audioOutputsChanged, this, &SystemServicesStatus::changed);
}

SystemServicesStatus::~SystemServicesStatus() { QDBusConnection::disconnectFromBus(connectionName_); }

// The callback keeps a reference to `running`, so it must be a member of this object. The signal
// is connected before the query, so a service starting in between is still noticed.
void SystemServicesStatus::watch(const QString& name, bool& running) {
  QDBusConnection bus(connectionName_);
  auto* watcher = new QDBusServiceWatcher(name, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this, &running](const QString&, const QString&, const QString& owner) {
            // An empty owner means the name was released. A handover from one owner to another
            // leaves the flag true and emits nothing.
            if (running == !owner.isEmpty()) return;
            running = !owner.isEmpty();
            emit changed();
          });
  QDBusReply<bool> registered = bus.interface()->isServiceRegistered(name);
  running = registered.isValid() && registered.value();
}

bool SystemServicesStatus::soundServerRunning() const { return !QMediaDevices::audioOutputs().isEmpty(); }

std::vector<std::string> SystemServicesStatus::missingTexts() const {
  std::vector<std::string> texts;
  if (!avahi_) texts.emplace_back(MissingServiceText::avahi);
  if (!bluetooth_) texts.emplace_back(MissingServiceText::bluetooth);
  if (!soundServerRunning()) texts.emplace_back(MissingServiceText::sound);
  return texts;
}

}  // namespace velmora
