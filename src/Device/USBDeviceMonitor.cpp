/*
 * Keeps a list of usable capture devices current. Connect and disconnect notifications both queue
 * a full refresh on the main queue, which runs the shared discovery again and replaces the list,
 * so no event is applied piecemeal.
 */
#include "Device/USBDeviceMonitor.h"

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Platform/Capture/CaptureDeviceDiscovery.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

std::shared_ptr<USBDeviceMonitor> USBDeviceMonitor::create(std::shared_ptr<CaptureDeviceDiscovery> discovery,
                                                           DispatchQueue& mainQueue, NotificationCenter& center) {
  // The observers need a weak pointer to a monitor that already has an owner, so they are added
  // here and not in the constructor. A strong capture would let the notification center keep the
  // monitor alive. Shared ownership is also what shared_from_this() in scheduleRefresh depends on.
  std::shared_ptr<USBDeviceMonitor> monitor(new USBDeviceMonitor(std::move(discovery), mainQueue));
  std::weak_ptr<USBDeviceMonitor> weak = monitor;
  monitor->tokens_.push_back(center.addObserver(CaptureNotification::deviceWasConnected, [weak](const Notification& n) {
    if (auto self = weak.lock()) self->deviceConnected(n);
  }));
  monitor->tokens_.push_back(
      center.addObserver(CaptureNotification::deviceWasDisconnected, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->deviceDisconnected(n);
      }));
  return monitor;
}

USBDeviceMonitor::USBDeviceMonitor(std::shared_ptr<CaptureDeviceDiscovery> discovery, DispatchQueue& mainQueue)
    : discovery_(std::move(discovery)), mainQueue_(mainQueue) {}

void USBDeviceMonitor::refreshDevices() {
  std::vector<std::shared_ptr<CaptureDevice>> devices;
  for (const auto& d : IOSScreenCaptureDeviceMonitor::discoverDevices(*discovery_, "legacy USBDeviceMonitor"))
    if (d.selectionScore > 0) devices.push_back(d.device);
  // Replaced before the signal, which is sent even when the list is unchanged.
  availableDevices_ = std::move(devices);
  emit availableDevicesChanged();
}

void USBDeviceMonitor::scheduleRefresh() {
  // Holds the monitor until the refresh has run.
  mainQueue_.async([self = shared_from_this()] { self->refreshDevices(); });
}

void USBDeviceMonitor::deviceConnected(const Notification&) { scheduleRefresh(); }
void USBDeviceMonitor::deviceDisconnected(const Notification&) { scheduleRefresh(); }

}  // namespace velmora
