/*
 * Keeps a list of devices per media type behind a mutex and posts connection changes through the
 * notification center. connect() and disconnect() edit the lists first and post second, so an
 * observer that queries on the notification already sees the new state.
 */
#include "support/FakeCaptureDeviceDiscovery.h"

#include <algorithm>

#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

FakeCaptureDeviceDiscovery::FakeCaptureDeviceDiscovery(NotificationCenter& center) : center_(center) {}

std::vector<std::shared_ptr<CaptureDevice>> FakeCaptureDeviceDiscovery::devices(CaptureMediaType mediaType) {
  std::lock_guard lock(mutex_);
  ++queryCount_;
  auto found = devices_.find(mediaType);
  return found == devices_.end() ? std::vector<std::shared_ptr<CaptureDevice>>{} : found->second;
}

// Replaces the whole list for this type and posts nothing, unlike connect().
void FakeCaptureDeviceDiscovery::setDevices(CaptureMediaType mediaType,
                                            std::vector<std::shared_ptr<CaptureDevice>> devices) {
  std::lock_guard lock(mutex_);
  devices_[mediaType] = std::move(devices);
}

void FakeCaptureDeviceDiscovery::connect(const std::shared_ptr<CaptureDevice>& device,
                                         const std::vector<CaptureMediaType>& mediaTypes) {
  {
    // The lock ends with this block, before the post: an observer that calls devices() on this
    // thread would otherwise deadlock on the non-recursive mutex.
    std::lock_guard lock(mutex_);
    for (CaptureMediaType mediaType : mediaTypes) devices_[mediaType].push_back(device);
  }
  center_.post(CaptureNotification::deviceWasConnected, device.get(), {{CaptureNotification::deviceKey, device}});
}

void FakeCaptureDeviceDiscovery::disconnect(const std::shared_ptr<CaptureDevice>& device) {
  {
    std::lock_guard lock(mutex_);
    // A device listed under two types leaves both, yet one notification goes out.
    for (auto& [mediaType, list] : devices_) std::erase(list, device);
  }
  center_.post(CaptureNotification::deviceWasDisconnected, device.get(), {{CaptureNotification::deviceKey, device}});
}

int FakeCaptureDeviceDiscovery::queryCount() const {
  std::lock_guard lock(mutex_);
  return queryCount_;
}

}  // namespace velmora
