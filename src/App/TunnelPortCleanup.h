#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace velmora {

// At quit, ends the port-tunnel processes Velmora started that still hold
// one of the tunnel ports. Each port's listing comes from `lsof`; any other
// process on those ports is left alone.
struct TunnelPortCleanup {
  static const std::vector<int>& defaultPorts();  // 8100, 9100, 9200, 9300

  // Runs "lsof -ti :PORT" for each port in order, waiting for each (at most
  // `timeout`), and sends SIGTERM to each listed process other than
  // `ownProcess` that `isOwnTunnelProcess` accepts. Returns the signalled ones.
  static std::vector<pid_t> run(const std::vector<int>& ports, const std::function<bool(pid_t)>& isOwnTunnelProcess,
                                pid_t ownProcess, std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

}  // namespace velmora
