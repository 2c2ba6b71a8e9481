/*
 * Brings up a connection in stages: the auto-launcher runs first, then a client asks the local
 * server for its status and opens a session, and the caller gets that client only when each stage
 * has succeeded. Every stage continues in the callback of the one before it and first checks a
 * QPointer, so once the manager is gone the chain ends without calling the completion. Failures
 * come back through the same completion as a ConnectFailure. The localhost probe stands apart from
 * this chain: it updates the tunnel flag and then starts the Wi-Fi scan.
 */
#include "Device/DeviceManager.h"

#include <QPointer>

#include "Device/BoundedHTTPProbeResponseReader.h"
#include "Device/CustomerFacingConnectionError.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::autoLaunch(); }
constexpr const char* kNotReady = "iPhone control is not ready";

}  // namespace

// The variant has two alternatives, so once the launch error is ruled out the get below finds the
// client's failure.
std::string DeviceManager::ConnectFailure::description() const {
  if (auto* launch = std::get_if<AutoLaunchError>(&error)) return launch->description;
  return std::get<WDAClient::Failure>(error).localizedDescription();
}

DeviceManager::DeviceManager(ClassicEndpoints endpoints, DispatchQueue* mainQueue, QObject* parent)
    : DeviceManager(std::make_unique<AutoLaunchManager>(endpoints, mainQueue), mainQueue, parent) {}

// A null queue falls back to the shared main queue. The auto-launcher must not be null, because
// endpoints() and the connect calls dereference it unchecked.
DeviceManager::DeviceManager(std::unique_ptr<AutoLaunchManager> autoLauncher, DispatchQueue* mainQueue, QObject* parent)
    : QObject(parent),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      autoLauncher_(std::move(autoLauncher)),
      session_(std::make_unique<QObject>()) {}

// Ends the probe's exchange while the other members still exist, rather than in the middle of
// their destruction.
DeviceManager::~DeviceManager() { session_.reset(); }

void DeviceManager::setConnectionState(ConnectionState value) {
  // Setting an equal state emits nothing, so repeated calls along the connection path do not wake
  // listeners twice.
  if (connectionState_ == value) return;
  connectionState_ = std::move(value);
  emit connectionStateChanged();
}

void DeviceManager::setUsbTunnelDetected(bool value) {
  if (usbTunnelDetected_ == value) return;
  usbTunnelDetected_ = value;
  emit usbTunnelDetectedChanged();
}

void DeviceManager::connectUSBAutoLaunch(ClientCompletion done) {
  log().info("connectUSBAutoLaunch: starting...");
  setConnectionState(ConnectionState::connecting());
  QPointer<DeviceManager> self(this);
  autoLauncher_->autoLaunchUSB([self, done = std::move(done)](std::expected<void, AutoLaunchError> launched) {
    if (!self) return;
    if (!launched) {
      if (done) done(std::unexpected(ConnectFailure{launched.error()}));
      return;
    }
    log().info("connectUSBAutoLaunch: auto-launch done, now connecting to WDA...");
    self->connectUSBTunnel([self, done](ClientResult client) {
      if (!self) return;
      // The launch itself succeeded, so a later client failure has to be written into the
      // launcher's phase from here. It is set before the completion runs, which therefore finds
      // the failed phase in place.
      if (!client)
        self->autoLauncher_->setPhase(AutoLaunchManager::LaunchPhase::failed(
            CustomerFacingConnectionError::message(client.error().description())));
      if (done) done(std::move(client));
    });
  });
}

void DeviceManager::connectUSBTunnel(ClientCompletion done) {
  // Needed for callers that come here directly; after connectUSBAutoLaunch the state is normally
  // connecting already and no second signal goes out.
  setConnectionState(ConnectionState::connecting());
  auto client = std::make_shared<WDAClient>(QUrl(QString::fromStdString(endpoints().serverURL())), &mainQueue_);
  QPointer<DeviceManager> self(this);
  // The callback holds the shared client, which keeps it alive until the reply arrives; the
  // session callback does the same.
  client->status([self, client, done = std::move(done)](WDAClient::Result<WDAStatus> status) {
    if (!self) return;
    if (!status) {
      if (done) done(std::unexpected(ConnectFailure{status.error()}));
      return;
    }
    // An answer alone is not enough: a server that reports itself not ready is never asked for a
    // session.
    if (!status->value.ready) {
      self->setConnectionState(ConnectionState::failed(kNotReady));
      if (done) done(std::unexpected(ConnectFailure{WDAClient::Failure::of(WDAError::connectionFailed(kNotReady))}));
      return;
    }
    client->createSession([self, client, done](WDAClient::Result<std::string> session) {
      if (!self) return;
      if (!session) {
        if (done) done(std::unexpected(ConnectFailure{session.error()}));
        return;
      }
      // The state changes before the completion runs, so the caller already finds the manager
      // connected.
      self->setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
      if (done) done(client);
    });
  });
}

void DeviceManager::disconnect() {
  log().info("[DeviceManagerDisconnect] requested connectionState=%{public}s usbTunnelDetected=%{bool}d",
             toString(connectionState_), usbTunnelDetected_);
  autoLauncher_->stopAll();
  autoLauncher_->stopTunnel();
  setConnectionState(ConnectionState::disconnected());
  log().info("[DeviceManagerDisconnect] completed connectionState=%{public}s", toString(connectionState_));
}

void DeviceManager::scanForDevices(std::function<void()> done) {
  QPointer<DeviceManager> self(this);
  probeLocalhost([self, done = std::move(done)](bool found) {
    if (!self) return;
    self->setUsbTunnelDetected(found);
    self->wifiDiscovery_.scanLocalNetwork();
    if (done) done();
  });
}

void DeviceManager::probeLocalhost(std::function<void(bool)> done) {
  QUrl url(QString::fromStdString(endpoints().serverURL() + "/status"));
  // An invalid address counts as no server found, and done then runs before this call returns.
  if (!url.isValid()) return done(false);
  BoundedHTTPProbeResponseReader::data({url, localhostProbeTimeout}, *session_, mainQueue_, localhostProbeMaximumBytes,
                                       [done = std::move(done)](BoundedHTTPProbeResponseReader::Result result) {
                                         // No check for a living manager is needed here, since
                                         // this callback uses only done, and the one from
                                         // scanForDevices makes that check itself.
                                         done(AutoLaunchManager::answeredReady(result));
                                       });
}

}  // namespace velmora
