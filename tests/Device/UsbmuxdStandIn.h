#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {

// tests/peers/usbmuxd_phone.py on a socket of its own; while it lives,
// USBMUXD_SOCKET_ADDRESS points the real idevice_id and iproxy at it.
struct UsbmuxdStandIn {
  TempDir dir{"velmora-usbmuxd"};
  std::unique_ptr<ServiceProcess> peer;
  std::unique_ptr<ScopedEnvironment> address;

  explicit UsbmuxdStandIn(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{python(), sourcePath("tests/peers/usbmuxd_phone.py"), (dir / "usbmuxd").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    peer = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    EXPECT_EQ(peer->readLine(), "ready");
    address = std::make_unique<ScopedEnvironment>("USBMUXD_SOCKET_ADDRESS", "UNIX:" + (dir / "usbmuxd").string());
  }
};

}  // namespace velmora::test
