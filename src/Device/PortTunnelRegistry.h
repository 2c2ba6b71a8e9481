#pragma once

#include <QtGlobal>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QProcess;

namespace velmora {

// The port-tunnel processes that Velmora itself started in this run. The
// tunnel launches its children through here, so that the quit clean-up can
// tell them apart from other programs on the same ports. Main thread only.
class PortTunnelRegistry {
 public:
  static PortTunnelRegistry& shared();

  // Starts `program` with `arguments` (no shell) and waits until it runs;
  // `configure` sets the process up (environment, channels, handlers) first.
  // The process counts as Velmora's own for as long as it runs.
  std::expected<std::shared_ptr<QProcess>, std::string> launch(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               const std::function<void(QProcess&)>& configure = {});
  bool isOwnRunningProcess(qint64 processIdentifier) const;
  std::vector<qint64> runningProcessIdentifiers() const;
  // True when something listens on the local TCP port and every listener
  // is one of our own running processes (lsof, at most two seconds).
  bool isOwnListeningPort(int port) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<QProcess>> processes_;
};

}  // namespace velmora
