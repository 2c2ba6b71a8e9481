#pragma once

#include <QObject>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Device/AutoLaunchManager.h"
#include "Device/ClassicEndpoints.h"
#include "Device/ConnectionState.h"
#include "Device/WiFiDeviceDiscovery.h"
#include "WDA/WDAClient.h"

namespace velmora {

class DispatchQueue;

// The classic path's one front for reaching the phone's automation server:
// runs the bring-up, opens a session on the local server port and hands the
// client to the caller; probes whether a server already answers; takes it
// all down again. Main thread. Its tunnel is its auto-launch manager's.
class DeviceManager : public QObject {
  Q_OBJECT

 public:
  // The bring-up's failure or the client's.
  struct ConnectFailure {
    std::variant<AutoLaunchError, WDAClient::Failure> error;
    std::string description() const;
  };
  using ClientResult = std::expected<std::shared_ptr<WDAClient>, ConnectFailure>;
  using ClientCompletion = std::function<void(ClientResult)>;

  static constexpr auto localhostProbeTimeout = std::chrono::seconds(1);
  // The probe's answer is held to the client's own cap.
  static constexpr int localhostProbeMaximumBytes = 16777216;

  explicit DeviceManager(ClassicEndpoints endpoints = {}, DispatchQueue* mainQueue = nullptr,
                         QObject* parent = nullptr);
  // With an auto-launch manager of the caller's (tests hand in one built on their own tools).
  DeviceManager(std::unique_ptr<AutoLaunchManager> autoLauncher, DispatchQueue* mainQueue = nullptr,
                QObject* parent = nullptr);
  ~DeviceManager() override;

  const ConnectionState& connectionState() const { return connectionState_; }
  const std::vector<WiFiDeviceDiscovery::WiFiDevice>& availableWiFiDevices() const { return availableWiFiDevices_; }
  bool usbTunnelDetected() const { return usbTunnelDetected_; }
  WiFiDeviceDiscovery& wifiDiscovery() { return wifiDiscovery_; }
  AutoLaunchManager& autoLauncher() { return *autoLauncher_; }
  const ClassicEndpoints& endpoints() const { return autoLauncher_->endpoints(); }

  void connectUSBAutoLaunch(ClientCompletion done);
  // Expects the server port to reach the server already; opens no tunnel.
  void connectUSBTunnel(ClientCompletion done);
  void disconnect();
  void scanForDevices(std::function<void()> done = {});

 signals:
  void connectionStateChanged();
  void usbTunnelDetectedChanged();

 private:
  void setConnectionState(ConnectionState value);
  void setUsbTunnelDetected(bool value);
  void probeLocalhost(std::function<void(bool)> done);

  DispatchQueue& mainQueue_;
  std::unique_ptr<AutoLaunchManager> autoLauncher_;
  WiFiDeviceDiscovery wifiDiscovery_;
  std::unique_ptr<QObject> session_;  // owns the probe's exchange
  ConnectionState connectionState_ = ConnectionState::disconnected();
  std::vector<WiFiDeviceDiscovery::WiFiDevice> availableWiFiDevices_;
  bool usbTunnelDetected_ = false;
};

}  // namespace velmora
