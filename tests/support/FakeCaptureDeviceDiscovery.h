#pragma once

#include <map>
#include <mutex>

#include "Platform/Capture/CaptureDeviceDiscovery.h"

namespace velmora {

class NotificationCenter;

// Discovery without hardware: the lists are what the test sets, and
// connect/disconnect post the device notifications at once on the calling
// thread (tests call them on the main thread, where the real back-end
// delivers them). Devices keep their own source pipelines, so capture runs
// the real pipeline code on stand-in sources.
class FakeCaptureDeviceDiscovery final : public CaptureDeviceDiscovery {
 public:
  explicit FakeCaptureDeviceDiscovery(NotificationCenter& center);

  std::vector<std::shared_ptr<CaptureDevice>> devices(CaptureMediaType mediaType) override;

  void setDevices(CaptureMediaType mediaType, std::vector<std::shared_ptr<CaptureDevice>> devices);
  // Lists the device under the media types, then posts its connection.
  void connect(const std::shared_ptr<CaptureDevice>& device, const std::vector<CaptureMediaType>& mediaTypes);
  // Removes the device from every list, then posts its disconnection.
  void disconnect(const std::shared_ptr<CaptureDevice>& device);
  int queryCount() const;

 private:
  NotificationCenter& center_;
  mutable std::mutex mutex_;
  std::map<CaptureMediaType, std::vector<std::shared_ptr<CaptureDevice>>> devices_;
  int queryCount_ = 0;
};

}  // namespace velmora
