#pragma once

// The cable path of an Easy page over real managers: a capture manager and a
// device monitor whose discovery a test fills with a videotestsrc stand-in
// named for the phone, beside the broadcast shell that an isolated start
// stops and waits for.

#include <memory>

#include "App/Easy/EasyModeFakes.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/BroadcastScreenStreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "support/FakeCaptureDeviceDiscovery.h"

namespace velmora::test {

struct EasyCableStandIn {
  EasyCableStandIn(DispatchQueue& main, NotificationCenter& center)
      : discovery(std::make_shared<FakeCaptureDeviceDiscovery>(center)),
        monitor(std::make_shared<IOSScreenCaptureDeviceMonitor>(discovery, center)),
        capture(std::make_shared<IOSScreenCaptureManager>(&main, center)),
        shell(std::make_shared<BroadcastScreenStreamManager>(9614, &main)) {}

  // Plugs the phone in; the monitor, once it has refreshed, selects it.
  void connectPhone() {
    discovery->connect(
        std::make_shared<CaptureDevice>(CaptureDevice::Identity{"iPhone test capture", "standin-1", "05ac:12a8", ""},
                                        std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat},
                                        "videotestsrc is-live=true ! video/x-raw,width=64,height=128,framerate=30/1"),
        {CaptureMediaType::muxed});
  }

  // The page's services: this cable path and shell, the stand-ins for the rest, and a
  // real AirPlay manager when one is given.
  EasyModeServices services(const FakeEasyModeServices& fakes,
                            std::shared_ptr<AirPlayScreenStreamManager> airPlay = nullptr) const {
    auto s = EasyModeServices::adapt({.broadcastShell = shell}, airPlay, capture, monitor, nullptr, nullptr);
    if (!airPlay) s.airPlayStream = fakes.airPlay;
    s.bluetoothHIDPanel = fakes.hid;
    return s;
  }

  std::shared_ptr<FakeCaptureDeviceDiscovery> discovery;
  std::shared_ptr<IOSScreenCaptureDeviceMonitor> monitor;
  std::shared_ptr<IOSScreenCaptureManager> capture;
  std::shared_ptr<BroadcastScreenStreamManager> shell;
};

}  // namespace velmora::test
