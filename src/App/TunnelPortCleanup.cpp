/*
 * Asks who holds each port in turn and sends SIGTERM to the accepted processes, without waiting
 * for them to end.
 */
#include "App/TunnelPortCleanup.h"

#include <signal.h>

#include "Utilities/PortProcessLister.h"

namespace velmora {

const std::vector<int>& TunnelPortCleanup::defaultPorts() {
  static const std::vector<int> ports{8100, 9100, 9200, 9300};
  return ports;
}

std::vector<pid_t> TunnelPortCleanup::run(const std::vector<int>& ports,
                                          const std::function<bool(pid_t)>& isOwnTunnelProcess, pid_t ownProcess,
                                          std::chrono::milliseconds timeout) {
  std::vector<pid_t> signalled;
  for (int port : ports) {
    auto listed = PortProcessLister::list(port, timeout);
    // A port without a listing is skipped; the later ports are still tried.
    if (!listed) continue;
    for (pid_t pid : *listed) {
      // To kill, zero or a negative number can mean a whole process group.
      if (pid == ownProcess || pid <= 0) continue;
      if (!isOwnTunnelProcess(pid)) continue;
      ::kill(pid, SIGTERM);
      signalled.push_back(pid);
    }
  }
  return signalled;
}

}  // namespace velmora
