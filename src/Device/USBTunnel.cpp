/*
 * Runs one iproxy child per port mapping and turns what the children print, and how they exit,
 * into an active flag and a user hint. A start first stops the earlier set, asks leftover iproxy
 * processes on the wanted ports to end, then launches the new children with their signals
 * connected. Output passes through a line buffer per child to the line handler, and an exit
 * flushes that buffer before it is judged. Children are held in two lists: those in the current
 * set may change the flag or the hint, while stopped ones are only kept until their process ends.
 */
#include "Device/USBTunnel.h"

#include <signal.h>
#include <unistd.h>

#include <QProcessEnvironment>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "Device/DeviceDetector.h"
#include "Device/PortTunnelRegistry.h"
#include "Utilities/DependencyChecker.h"
#include "Utilities/PortProcessLister.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr std::chrono::seconds kListingTimeout{5};

// The search is case-sensitive, so the words must be lower case to match the lowered line that
// handleLine passes in.
bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::string localizedDescription(USBTunnelError error) {
  switch (error) {
    case USBTunnelError::iproxyNotFound:
      return "The USB connection component is missing. Reinstall the app, then retry.";
    case USBTunnelError::invalidDeviceIdentifier: return "The iPhone's device identifier is not valid.";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets a compiler warn when
  // a new enumerator has no text.
  return {};
}

// Relies on the variant having just these two alternatives: with a third, std::get would throw for
// it.
std::string USBTunnel::description(const StartFailure& failure) {
  if (auto error = std::get_if<USBTunnelError>(&failure)) return localizedDescription(*error);
  return std::get<LaunchFailure>(failure).message;
}

USBTunnel::USBTunnel(QObject* parent) : QObject(parent) {}

USBTunnel::~USBTunnel() {
  // Must come first: it moves the children that still run into retired_, which the loop below
  // waits on.
  stop();
  // Give the asked children a moment to end by themselves; a QProcess that
  // still runs when it goes away is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // All children share the one deadline: if the first takes 300 ms to end, the second gets at most
  // the remaining 200 ms.
  for (const auto& child : retired_) {
    // waitForFinished can emit finished from inside this loop, and the handlers must not run on an
    // object that is being destroyed.
    QObject::disconnect(child->process.get(), nullptr, this, nullptr);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check for a positive rest matters: QProcess takes -1 as "wait without limit".
    if (left.count() > 0 && child->process->state() != QProcess::NotRunning)
      child->process->waitForFinished(static_cast<int>(left.count()));
  }
}

std::vector<std::shared_ptr<QProcess>> USBTunnel::processes() const {
  std::vector<std::shared_ptr<QProcess>> list;
  for (const auto& child : children_) list.push_back(child->process);
  return list;
}

// Compares addresses, not mappings, because a restart with the same ports makes a new child whose
// mapping equals the old one's.
bool USBTunnel::isCurrent(const Child& child) const {
  return std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == &child; });
}

// Like the two setters below, stores the value before it emits, so a slot reads the new one, and
// stays silent when nothing changed.
void USBTunnel::setActive(bool active) {
  if (isActive_ == active) return;
  isActive_ = active;
  emit isActiveChanged();
}

void USBTunnel::setLocalPort(int port) {
  if (localPort_ == port) return;
  localPort_ = port;
  emit localPortChanged();
}

void USBTunnel::setConnectionHint(std::optional<std::string> hint) {
  if (connectionHint_ == hint) return;
  connectionHint_ = std::move(hint);
  emit connectionHintChanged();
}

std::expected<void, USBTunnel::StartFailure> USBTunnel::start(const std::vector<PortMapping>& portMappings,
                                                              const std::optional<std::string>& udid) {
  const auto& log = VelmoraLogger::autoLaunch();
  if (udid && !DeviceDetector::isSafeDeviceIdentifierArgument(*udid)) {
    log.error("USBTunnel: refusing device identifier %s", *udid);
    return std::unexpected(USBTunnelError::invalidDeviceIdentifier);
  }
  // Earlier children may hold the very ports wanted now, so they are asked to end before the
  // clean-up and its pause.
  stop();
  // An empty list is a success that leaves the tunnel stopped and localPort_ at its former value.
  if (portMappings.empty()) return {};
  // Only the first mapping's port is published: for 8100 and 9100 the property reads 8100.
  setLocalPort(portMappings.front().local);

  std::vector<int> ports;
  for (const auto& m : portMappings) ports.push_back(m.local);
  killStaleIproxy(ports);

  const auto iproxy = DependencyChecker::iproxyPath();
  if (!iproxy) {
    log.error("USBTunnel: iproxy not found");
    return std::unexpected(USBTunnelError::iproxyNotFound);
  }
  log.info("USBTunnel: using iproxy at %s", *iproxy);
  // Only a bundled copy brings libraries of its own; a system one keeps
  // the inherited environment.
  const bool bundled = *iproxy == DependencyChecker::bundledToolPath("iproxy");

  for (const auto& mapping : portMappings) {
    // Mapping 8100 to 8200 gives "8100 8200", followed by "--udid" and the identifier when there
    // is one.
    std::vector<std::string> arguments{std::to_string(mapping.local), std::to_string(mapping.remote)};
    if (udid) {
      arguments.push_back("--udid");
      arguments.push_back(*udid);
    }
    auto child = std::make_shared<Child>();
    child->mapping = mapping;
    log.info("USBTunnel: starting iproxy %ld:%ld udid=%s", mapping.local, mapping.remote, udid ? *udid : "none");
    // The callback holds references to locals of this loop, so it may run only during the launch
    // call. The environment and channel mode it sets count only if they are set before the process
    // starts.
    auto launched = PortTunnelRegistry::shared().launch(*iproxy, arguments, [&](QProcess& process) {
      if (bundled) {
        auto environment = QProcessEnvironment::systemEnvironment();
        // Replaces any inherited value for this child alone; for /opt/x/iproxy it becomes /opt/x.
        environment.insert("LD_LIBRARY_PATH",
                           QString::fromStdString(std::filesystem::path(*iproxy).parent_path().string()));
        process.setProcessEnvironment(environment);
      }
      // Error output joins standard output, so the one reader in connectHandlers also sees the
      // failure messages that handleLine looks for.
      process.setProcessChannelMode(QProcess::MergedChannels);
      connectHandlers(process, child);
    });
    if (!launched) return std::unexpected(LaunchFailure{launched.error()});
    child->process = *launched;
    log.info("USBTunnel: iproxy started (pid: %d)", static_cast<long long>(child->process->processId()));
    // The child counts as current only from here on; a line handled earlier would be logged but
    // could not change the hint.
    children_.push_back(child);
  }
  setActive(true);
  return {};
}

void USBTunnel::connectHandlers(QProcess& process, const std::shared_ptr<Child>& child) {
  // The child owns the process that holds these connections, so a strong pointer in the lambdas
  // would form a cycle and keep both alive.
  std::weak_ptr<Child> weak = child;
  QProcess* source = &process;
  connect(source, &QProcess::readyReadStandardOutput, this, [this, weak, source] {
    auto c = weak.lock();
    if (!c) return;
    const QByteArray bytes = source->readAllStandardOutput();
    for (const auto& line :
         c->lines.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
      handleLine(*c, line);
  });
  connect(source, &QProcess::finished, this, [this, weak, source](int exitCode, QProcess::ExitStatus) {
    auto c = weak.lock();
    if (!c) return;
    // The remaining output and an unfinished last line are handled before the exit, so that a
    // precise hint from them wins over the general guess in handleFinished.
    const QByteArray rest = source->readAllStandardOutput();
    for (const auto& line : c->lines.append(std::string_view(rest.constData(), static_cast<std::size_t>(rest.size()))))
      handleLine(*c, line);
    if (auto tail = c->lines.finish()) handleLine(*c, *tail);
    handleFinished(c, exitCode);
  });
}

void USBTunnel::handleLine(const Child& child, const std::string& line) {
  if (line.empty()) return;
  VelmoraLogger::autoLaunch().info("iproxy[%ld]: %s", child.mapping.local, line);
  // A child of an earlier set no longer speaks for this tunnel's ports.
  if (!isCurrent(child)) return;
  const std::string lower = QString::fromStdString(line).toLower().toStdString();
  const std::string port = std::to_string(child.mapping.local);
  // The first match wins: a line with both "connected" and "connection refused" sets the unlock
  // hint and does not clear it.
  if (containsAny(lower, {"address already in use", "bind failed", "could not bind"}))
    setConnectionHint("Port " + port + " is in use by another app");
  else if (containsAny(lower, {"connection refused", "error connecting"}))
    setConnectionHint("🔒 Unlock your iPhone to continue");
  else if (containsAny(lower, {"accepted", "connected"})) setConnectionHint(std::nullopt);
}

void USBTunnel::handleFinished(const std::shared_ptr<Child>& child, int exitCode) {
  VelmoraLogger::autoLaunch().info("USBTunnel: iproxy %ld:%ld terminated with code %d", child->mapping.local,
                                   child->mapping.remote, exitCode);
  if (isCurrent(*child)) {
    // The child that just finished already reads NotRunning here. With two children, the end of
    // one leaves the tunnel active and the end of the second turns it off.
    const bool anyRunning = std::any_of(children_.begin(), children_.end(), [](const auto& c) {
      return c->process && c->process->state() != QProcess::NotRunning;
    });
    if (!anyRunning) setActive(false);
    if (exitCode != 0 && !connectionHint_)
      setConnectionHint("Port " + std::to_string(child->mapping.local) + " may be in use by another app");
    return;
  }
  // A stopped child has ended: let it go, once its own signal has returned.
  QTimer::singleShot(0, this, [this, child] { std::erase(retired_, child); });
}

void USBTunnel::stop() {
  for (const auto& child : children_) {
    if (child->process && child->process->state() != QProcess::NotRunning) {
      child->process->terminate();
      // Dropping the last owner of a running QProcess would kill it and block, so the child stays
      // here until handleFinished lets it go.
      retired_.push_back(child);
    }
  }
  // Cleared before the signal, so a slot that asks for the processes gets an empty list.
  children_.clear();
  setActive(false);
}

void USBTunnel::killStaleIproxy(const std::vector<int>& ports) {
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  for (int port : ports) {
    auto listed = PortProcessLister::list(port, kListingTimeout);
    // A failed listing skips this port only; the others are still cleaned.
    if (!listed) continue;
    for (pid_t pid : *listed) {
      // Only a tunnel child of this user's, never Velmora itself or init.
      if (pid <= 1 || pid == self) continue;
      if (PortProcessLister::processName(pid) != "iproxy") continue;
      if (PortProcessLister::processUser(pid) != user) continue;
      VelmoraLogger::autoLaunch().info("USBTunnel: killing stale process on port %ld (pid: %d)", port, pid);
      ::kill(pid, SIGTERM);
    }
  }
  // Blocks the calling thread on every start with mappings, even when nothing was killed: children
  // that stop() just asked to end need the time too.
  std::this_thread::sleep_for(staleProcessSettleTime);
}

}  // namespace velmora
