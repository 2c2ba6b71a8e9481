#pragma once

#include <QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestServices.h"

namespace velmora::test {

// python3-dbusmock's bluez5 template as org.bluez on a private bus; while
// it lives, DBUS_SYSTEM_BUS_ADDRESS points at that bus.
class BlueZMock {
 public:
  BlueZMock();
  ~BlueZMock();
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return bus_->address(); }

  // Stops org.bluez and starts a fresh one, as when bluetoothd restarts.
  bool restart();
  void stop();
  bool start();

  // gdbus call on org.bluez: ARGS in gdbus's text form; the reply as gdbus prints it.
  CommandResult call(const std::string& objectPath, const std::string& method, const std::vector<std::string>& args);
  // The mock's record of calls of one method on an object.
  std::string methodCalls(const std::string& objectPath, const std::string& method);
  std::optional<std::string> property(const std::string& objectPath, const std::string& interface,
                                      const std::string& name);

  // Calls the pairing agent that `agentBus` serves as bluetoothd would (the
  // mock is org.bluez's owner): "RequestConfirmation" with the passkey in
  // `extra`, "RequestAuthorization", "AuthorizeService" with the UUID,
  // "RequestPinCode" or "Cancel". The D-Bus error name, or "ok".
  std::string callAgent(const std::string& agentBus, const std::string& method, const std::string& devicePath,
                        const std::string& extra = "");
  // A call from another connection on the mock's bus, made without blocking
  // so that a service on this thread can answer it meanwhile. The error name,
  // the first reply argument as text, or "ok".
  std::string callWithoutBlocking(const std::string& service, const std::string& path, const std::string& interface,
                                  const std::string& method, const QVariantList& args);

 private:
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<ServiceProcess> mock_;
  std::optional<std::string> previous_;
  bool ready_ = false;
  std::string failure_;
  bool callAgentInstalled_ = false;
};

}  // namespace velmora::test
