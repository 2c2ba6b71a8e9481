#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velmora::test {

// A signal to one process a test started, and nothing once it is gone: the
// id of a finished process reads 0 or -1, which would signal the test's own
// process group (and the test run with it) or every process.
inline bool signalProcess(long long pid, int signal) { return pid > 1 && ::kill(static_cast<pid_t>(pid), signal) == 0; }

// A real service started for a test: its own process group, stopped (and
// its whole group with it) when the object goes away.
class ServiceProcess {
 public:
  struct Options {
    std::map<std::string, std::string> environment;  // added to this process's environment
    std::string standardInput{};                      // written, then the pipe is closed
    bool captureStdout = true;
  };
  ServiceProcess(std::vector<std::string> argv, Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The next line of standard output, without its line feed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stop();
  // Waits for the process to end by itself; its exit code, or -signal when
  // a signal ended it, or no value when the time ran out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::string buffer_;
  std::string name_;
};

// A private D-Bus session bus; while it lives, DBUS_SESSION_BUS_ADDRESS points at it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  const std::string& address() const { return address_; }
  bool hasOwner(const std::string& name) const;

 private:
  std::unique_ptr<ServiceProcess> daemon_;
  std::string address_;
  std::optional<std::string> previous_;
};

// The accessibility bus of at-spi2-core on a private session bus, as a
// desktop session starts it; applications started with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 export their widgets there.
class AccessibilityBus {
 public:
  AccessibilityBus();
  ~AccessibilityBus();
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& sessionAddress() const { return bus_->address(); }
  const SessionBus& bus() const { return *bus_; }

 private:
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<ServiceProcess> launcher_;
  std::string failure_;
};

// gnome-keyring's Secret Service on a private session bus, with its keyrings
// in a temporary home.
class SecretService {
 public:
  // On a bus of its own, or on `shared` (which must outlive it).
  explicit SecretService(const SessionBus* shared = nullptr);
  ~SecretService();
  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  const SessionBus& bus() const { return shared_ ? *shared_ : *bus_; }
  // Environment for peers such as secret-tool.
  std::map<std::string, std::string> environment() const;
  // Stops the daemon where it stands (SIGSTOP), and lets it go on: it keeps
  // its name on the bus, but nothing answers meanwhile.
  void pause();
  void resume();

 private:
  TempDir home_{"velmora-keyring"};
  std::unique_ptr<SessionBus> bus_;
  const SessionBus* shared_ = nullptr;
  std::unique_ptr<ServiceProcess> daemon_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace velmora::test
