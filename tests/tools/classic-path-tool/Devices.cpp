// classic-path-tool devices: the iPhones on the cable, one JSON line each
// ({"name":…,"udid":…}), or {"error":…} and exit status 1.

#include <QCoreApplication>

#include "ClassicPathTool.h"
#include "Device/DeviceDetector.h"

namespace velmora::tool {

namespace {

int runDevices(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: classic-path-tool devices\n", stderr);
    return 2;
  }
  QCoreApplication app(argc, argv);
  auto devices = DeviceDetector::detectDevices();
  if (!devices) {
    writeLine({{"error", DeviceDetector::description(devices.error())}});
    return 1;
  }
  for (const auto& device : *devices) writeLine({{"name", device.name}, {"udid", device.udid}});
  return 0;
}

const bool registered = registerSubcommand({"devices", "", runDevices});

}  // namespace

}  // namespace velmora::tool
