// The classic bring-up's seams and the python3 peers as the App tests use them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Device/AutoLaunchManager.h"
#include "support/TestServices.h"

namespace velmora::test {

// A python3 peer that prints its port first.
struct Peer {
  std::unique_ptr<ServiceProcess> process;
  int port = 0;
  explicit Peer(std::vector<std::string> argv) {
    process = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    port = std::stoi(process->readLine().value_or("0"));
  }
};

// A phone is listed or not, the tunnel and the launcher always start; the
// server is whatever listens on the server port.
inline AutoLaunchManager::Tools tools(const bool& phoneListed, int& attempts) {
  AutoLaunchManager::Tools t;
  t.developerDirectory = [] { return std::optional<std::string>("/Applications/Xcode.app/Contents/Developer"); };
  t.iproxyPath = [] { return std::optional<std::string>("/usr/bin/iproxy"); };
  t.detectDevices = [&](auto done) {
    ++attempts;
    if (phoneListed) return done(std::vector<DetectedDevice>{{"iPhone", "00008110-000A"}});
    done(std::vector<DetectedDevice>{});
  };
  t.tunnelIsActive = [] { return false; };
  t.startTunnel = [](const auto&, const auto&) -> std::expected<void, std::string> { return {}; };
  t.stopTunnel = [] {};
  t.launchWithCache = [](const std::string&, auto done) { done({}); };
  t.isFirstBuild = [] { return false; };
  t.stopLauncher = [] {};
  t.listPort = [](int) { return std::optional<std::vector<pid_t>>(std::vector<pid_t>{}); };
  t.isOwnTunnelProcess = [](pid_t) { return false; };
  t.terminate = [](pid_t) {};
  return t;
}

}  // namespace velmora::test
