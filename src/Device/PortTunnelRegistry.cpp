/*
 * Starts child processes and remembers them by weak reference, so that a process ID or a listening
 * port can later be traced back to this run. Launching adds an entry under the mutex; the queries
 * build a fresh list of live process IDs from those entries, and the port check holds each
 * reported listener against it. The callers' shared pointers own the processes, so an entry
 * expires once its last owner lets go.
 */
#include "Device/PortTunnelRegistry.h"

#include <QProcess>
#include <QStringList>
#include <algorithm>
#include "Utilities/PortProcessLister.h"

namespace velmora {

PortTunnelRegistry& PortTunnelRegistry::shared() {
  // Never deleted, so the registry stays usable while other statics are destroyed at exit.
  static PortTunnelRegistry* registry = new PortTunnelRegistry();
  return *registry;
}

std::expected<std::shared_ptr<QProcess>, std::string> PortTunnelRegistry::launch(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::function<void(QProcess&)>& configure) {
  auto process = std::make_shared<QProcess>();
  QStringList args;
  for (const auto& a : arguments) args << QString::fromStdString(a);
  process->setProgram(QString::fromStdString(program));
  process->setArguments(args);
  if (configure) configure(*process);
  process->start();
  // With -1 the wait has no time limit. A program that fails to start is never registered.
  if (!process->waitForStarted(-1)) return std::unexpected(process->errorString().toStdString());
  std::lock_guard lock(mutex_);
  std::erase_if(processes_, [](const std::weak_ptr<QProcess>& p) { return p.expired(); });
  processes_.push_back(process);
  return process;
}

std::vector<qint64> PortTunnelRegistry::runningProcessIdentifiers() const {
  std::lock_guard lock(mutex_);
  std::vector<qint64> pids;
  for (const auto& weak : processes_) {
    // A process that has ended no longer owns its identifier, which the
    // system may since have given to another program.
    auto p = weak.lock();
    if (!p) continue;
    if (p->state() == QProcess::Running) p->waitForFinished(0);  // notices an exit not yet delivered
    if (p->state() == QProcess::Running && p->processId() > 0) pids.push_back(p->processId());
  }
  return pids;
}

bool PortTunnelRegistry::isOwnRunningProcess(qint64 processIdentifier) const {
  const auto pids = runningProcessIdentifiers();
  return std::find(pids.begin(), pids.end(), processIdentifier) != pids.end();
}

}  // namespace velmora

namespace velmora {

bool PortTunnelRegistry::isOwnListeningPort(int port) const {
  const auto listeners = PortProcessLister::listListeners(port, std::chrono::seconds(2));
  // Without the empty check, all_of would return true for a port nobody listens on.
  if (!listeners || listeners->empty()) return false;
  return std::all_of(listeners->begin(), listeners->end(),
                     [this](pid_t pid) { return isOwnRunningProcess(static_cast<qint64>(pid)); });
}

}  // namespace velmora
