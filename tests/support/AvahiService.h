#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora::test {

// A real avahi-daemon confined to the loopback of a network namespace of its
// own, reached over a private system bus. While it lives,
// DBUS_SYSTEM_BUS_ADDRESS points at that bus, so avahi-client in this
// process registers through it. One at a time per process: the bus socket
// path stays the same across instances because libdbus reads the address once.
// Needs root (ip netns).
class AvahiService {
 public:
  struct Resolved {
    std::string name;
    std::string type;
    std::string domain;
    std::string host;
    std::string address;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
  };

  AvahiService();
  ~AvahiService();
  AvahiService(const AvahiService&) = delete;
  AvahiService& operator=(const AvahiService&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const std::string& namespaceName() const { return namespace_; }
  static std::string busAddress();
  // Points this process at the private bus without starting anything, so
  // that avahi-client finds no daemon there.
  static void useBusWithoutDaemon();

  // Runs a program inside the namespace, with the private bus.
  CommandResult runInNamespace(const std::vector<std::string>& argv,
                               std::chrono::seconds timeout = std::chrono::seconds(20)) const;
  // Starts a long-running program inside the namespace (an avahi-publish, say).
  std::unique_ptr<ServiceProcess> startInNamespace(const std::vector<std::string>& argv) const;
  // The argv that resolves services of the type from inside the namespace,
  // for a peer that looks for the receiver as a phone does.
  std::vector<std::string> resolveCommand(const std::string& type) const;
  // Every resolved service of the type, as avahi-browse sees it in the namespace.
  std::vector<Resolved> browse(const std::string& type) const;
  // Polls until the named service resolves or the time runs out.
  std::optional<Resolved> waitForService(const std::string& type, const std::string& name,
                                         std::chrono::seconds timeout = std::chrono::seconds(15)) const;
  // Polls until no service of that name is left.
  bool waitForServiceGone(const std::string& type, const std::string& name,
                          std::chrono::seconds timeout = std::chrono::seconds(15)) const;
  // Ends the daemon (the bus and the namespace stay), and starts it again there.
  void stopDaemon();
  bool restartDaemon();

 private:
  bool startDaemon();

  TempDir dir_{"velmora-avahi"};
  std::string namespace_;
  std::unique_ptr<ServiceProcess> bus_;
  std::unique_ptr<ServiceProcess> daemon_;
  std::optional<std::string> previousAddress_;
  bool namespaceCreated_ = false;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace velmora::test
