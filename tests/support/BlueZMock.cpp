#include "support/BlueZMock.h"

#include <cstdlib>

namespace velmora::test {

BlueZMock::BlueZMock() {
  if (const char* prev = getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = prev;
  bus_ = std::make_unique<SessionBus>();
  if (bus_->address().empty()) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  ready_ = start();
}

BlueZMock::~BlueZMock() {
  mock_.reset();
  bus_.reset();
  if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool BlueZMock::start() {
  ServiceProcess::Options options;
  options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
  options.captureStdout = false;
  mock_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{python(), "-m", "dbusmock", "--system", "--template", "bluez5", "--logfile", "/dev/null"}, options);
  for (int i = 0; i < 500; ++i) {
    if (bus_->hasOwner("org.bluez")) return true;
    if (!mock_->running()) break;
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  failure_ = "python3-dbusmock's bluez5 template did not start";
  return false;
}

void BlueZMock::stop() {
  mock_.reset();
  for (int i = 0; i < 250 && bus_->hasOwner("org.bluez"); ++i)
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
}

bool BlueZMock::restart() {
  stop();
  return start();
}

CommandResult BlueZMock::call(const std::string& objectPath, const std::string& method,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--address", bus_->address(), "--dest", "org.bluez",
                                "--object-path", objectPath, "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, {}, std::chrono::seconds(20));
}

std::string BlueZMock::methodCalls(const std::string& objectPath, const std::string& method) {
  return call(objectPath, "org.freedesktop.DBus.Mock.GetMethodCalls", {method}).out;
}

std::optional<std::string> BlueZMock::property(const std::string& objectPath, const std::string& interface,
                                               const std::string& name) {
  auto r = call(objectPath, "org.freedesktop.DBus.Properties.Get", {interface, name});
  if (r.exitCode != 0) return std::nullopt;
  return r.out;
}

}  // namespace velmora::test
