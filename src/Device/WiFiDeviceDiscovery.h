#pragma once

#include <QObject>
#include <QUuid>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

// The device manager's list of phones that run the automation server on
// the local network. Velmora finds none: a scan resets the list and ends
// any scan task. Main thread.
class WiFiDeviceDiscovery : public QObject {
  Q_OBJECT

 public:
  struct WiFiDevice {
    QUuid id;
    std::string host;
    int port = 0;
    std::optional<std::string> name;
    bool operator==(const WiFiDevice&) const = default;
  };

  explicit WiFiDeviceDiscovery(QObject* parent = nullptr) : QObject(parent) {}

  const std::vector<WiFiDevice>& discoveredDevices() const { return discoveredDevices_; }
  bool isScanning() const { return isScanning_; }

  void scanLocalNetwork();

 signals:
  void discoveredDevicesChanged();
  void isScanningChanged();

 private:
  std::vector<WiFiDevice> discoveredDevices_;
  bool isScanning_ = false;
  WorkItemHandle scanTask_;
};

}  // namespace velmora
