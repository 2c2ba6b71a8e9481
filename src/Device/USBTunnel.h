#pragma once

#include <QObject>
#include <QProcess>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Utilities/ChildOutputLineBuffer.h"

namespace velmora {

// One forwarded port: `local` opened here, `remote` on the phone.
struct PortMapping {
  int local = 0;
  int remote = 0;
  bool operator==(const PortMapping&) const = default;
};

enum class USBTunnelError { iproxyNotFound, invalidDeviceIdentifier };
std::string localizedDescription(USBTunnelError error);

// Forwards local TCP ports over the cable to ports on the phone: one
// `iproxy` child per mapping (listening on loopback only), launched through
// the port-tunnel registry. Publishes whether the tunnel is up and a hint
// for the user when a child reports a known problem. Main thread only.
class USBTunnel : public QObject {
  Q_OBJECT

 public:
  struct LaunchFailure {
    std::string message;
  };
  using StartFailure = std::variant<USBTunnelError, LaunchFailure>;
  static std::string description(const StartFailure& failure);

  explicit USBTunnel(QObject* parent = nullptr);
  ~USBTunnel() override;

  bool isActive() const { return isActive_; }
  int localPort() const { return localPort_; }
  const std::optional<std::string>& connectionHint() const { return connectionHint_; }
  // The children of the last start that were launched, in mapping order.
  std::vector<std::shared_ptr<QProcess>> processes() const;

  // Stops earlier children, frees the local ports of stale tunnel processes
  // and launches a child per mapping. `udid` must have a device identifier's
  // shape; any other is refused before anything changes.
  std::expected<void, StartFailure> start(const std::vector<PortMapping>& portMappings,
                                          const std::optional<std::string>& udid);
  // Asks each running child to end and forgets the set; does not wait.
  void stop();

  // The pause after the stale-port clean-up, so that freed ports are free.
  static constexpr std::chrono::milliseconds staleProcessSettleTime{200};

 signals:
  void isActiveChanged();
  void localPortChanged();
  void connectionHintChanged();

 private:
  struct Child {
    std::shared_ptr<QProcess> process;
    PortMapping mapping;
    ChildOutputLineBuffer lines;
  };

  void killStaleIproxy(const std::vector<int>& ports);
  void connectHandlers(QProcess& process, const std::shared_ptr<Child>& child);
  void handleLine(const Child& child, const std::string& line);
  void handleFinished(const std::shared_ptr<Child>& child, int exitCode);
  bool isCurrent(const Child& child) const;
  void setActive(bool active);
  void setLocalPort(int port);
  void setConnectionHint(std::optional<std::string> hint);

  bool isActive_ = false;
  int localPort_ = 0;
  std::optional<std::string> connectionHint_;
  std::vector<std::shared_ptr<Child>> children_;
  // Stopped children that have not ended yet; kept until they do.
  std::vector<std::shared_ptr<Child>> retired_;
};

}  // namespace velmora
