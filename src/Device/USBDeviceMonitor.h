#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

class CaptureDevice;
class CaptureDeviceDiscovery;
class DispatchQueue;

// The older cable path's device list: the devices that the cable-capture
// discovery accepts, in its order. Refreshes on the main queue.
class USBDeviceMonitor : public QObject, public std::enable_shared_from_this<USBDeviceMonitor> {
  Q_OBJECT

 public:
  // Observes device connections once `startObserving` has run.
  static std::shared_ptr<USBDeviceMonitor> create(std::shared_ptr<CaptureDeviceDiscovery> discovery,
                                                  DispatchQueue& mainQueue,
                                                  NotificationCenter& center = NotificationCenter::defaultCenter());

  void refreshDevices();
  // Any thread: each schedules one refresh on the main queue.
  void deviceConnected(const Notification& notification);
  void deviceDisconnected(const Notification& notification);

  const std::vector<std::shared_ptr<CaptureDevice>>& availableDevices() const { return availableDevices_; }

 signals:
  void availableDevicesChanged();

 private:
  USBDeviceMonitor(std::shared_ptr<CaptureDeviceDiscovery> discovery, DispatchQueue& mainQueue);
  void scheduleRefresh();

  std::shared_ptr<CaptureDeviceDiscovery> discovery_;
  DispatchQueue& mainQueue_;
  std::vector<std::shared_ptr<CaptureDevice>> availableDevices_;
  std::vector<ObserverToken> tokens_;
};

}  // namespace velmora
