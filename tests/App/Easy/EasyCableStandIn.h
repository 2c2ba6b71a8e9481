#pragma once

// The cable path of an Easy page over real managers: a capture manager and a
// device monitor whose discovery a test fills with a videotestsrc stand-in
// named for the phone.

#include <memory>

#include "App/Easy/EasyModeFakes.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/IOSScreenCaptureManager.h"
#include "support/FakeCaptureDeviceDiscovery.h"

namespace velmora::test {

struct EasyCableStandIn {
  EasyCableStandIn(DispatchQueue& main, NotificationCenter& center)
      : discovery(std::make_shared<FakeCaptureDeviceDiscovery>(center)),
        monitor(std::make_shared<IOSScreenCaptureDeviceMonitor>(discovery, center)),
        capture(std::make_shared<IOSScreenCaptureManager>(&main, center)) {}

  // Plugs the phone in; the monitor, once it has refreshed, selects it.
  void connectPhone() {
    discovery->connect(
        std::make_shared<CaptureDevice>(CaptureDevice::Identity{"iPhone test capture", "standin-1", "05ac:12a8", ""},
                                        std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat},
                                        "videotestsrc is-live=true ! video/x-raw,width=64,height=128,framerate=30/1"),
        {CaptureMediaType::muxed});
  }

  // The page's services: this cable path, the stand-ins for the rest, and a
  // real AirPlay manager when one is given.
  EasyModeServices services(const FakeEasyModeServices& fakes,
                            std::shared_ptr<AirPlayScreenStreamManager> airPlay = nullptr) const {
    auto s = EasyModeServices::adapt({}, airPlay, capture, monitor, nullptr, nullptr);
    s.stream = fakes.stream;
    if (!airPlay) s.airPlayStream = fakes.airPlay;
    s.bluetoothHIDPanel = fakes.hid;
    return s;
  }

  std::shared_ptr<FakeCaptureDeviceDiscovery> discovery;
  std::shared_ptr<IOSScreenCaptureDeviceMonitor> monitor;
  std::shared_ptr<IOSScreenCaptureManager> capture;
};

}  // namespace velmora::test
