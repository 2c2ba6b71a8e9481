#pragma once

#include <sys/types.h>

#include <QObject>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/BoundedHTTPProbeResponseReader.h"
#include "Device/ClassicEndpoints.h"
#include "Device/DeviceDetector.h"
#include "Device/USBTunnel.h"
#include "Device/WDALauncher.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class CancellationToken;
class DispatchQueue;

// Why a bring-up ended without a ready server.
struct AutoLaunchError {
  enum class Kind { xctraceNotFound, noDeviceFound, detectionFailed, tunnelFailed, launchFailed, cancelled };
  Kind kind = Kind::launchFailed;
  std::string description;
  bool operator==(const AutoLaunchError&) const = default;
};

// Brings a cabled phone to the point where its automation server answers
// on the local server port: frees the ports, reuses a healthy server behind
// Velmora's own tunnel, checks the developer tools, opens the tunnels for
// the first listed phone, has the launcher start the server and polls it
// until it is ready or two minutes have passed. Publishes its progress.
// Main thread: every wait is a step on the main queue's clock.
class AutoLaunchManager : public QObject {
  Q_OBJECT

 public:
  struct LaunchPhase {
    enum class Kind {
      idle,
      detectingDevice,
      startingTunnel,
      buildingWDA,
      launchingWDA,
      waitingForWDA,
      ready,
      externallyManaged,
      failed
    };
    Kind kind = Kind::idle;
    std::string failure;
    static LaunchPhase of(Kind kind) { return {kind, {}}; }
    static LaunchPhase failed(std::string text) { return {Kind::failed, std::move(text)}; }
    std::string caseName() const;
    bool operator==(const LaunchPhase&) const = default;
  };

  // What the bring-up uses of the developer tools, the tunnel and the
  // launcher; tests hand in their own.
  struct Tools {
    std::function<std::optional<std::string>()> developerDirectory;
    std::function<std::optional<std::string>()> iproxyPath;
    using Listing = std::expected<std::vector<DetectedDevice>, std::string>;
    std::function<void(std::function<void(Listing)>)> detectDevices;
    std::function<bool()> tunnelIsActive;
    std::function<std::expected<void, std::string>(const std::vector<PortMapping>&, const std::string&)> startTunnel;
    std::function<void()> stopTunnel;
    std::function<void(const std::string&, std::function<void(std::expected<void, std::string>)>)> launchWithCache;
    std::function<bool()> isFirstBuild;
    std::function<void()> stopLauncher;
    // The port clean-up: the processes listed on a port, whether one is a
    // tunnel child of this user's, and the signal.
    std::function<std::optional<std::vector<pid_t>>(int)> listPort;
    std::function<bool(pid_t)> isOwnTunnelProcess;
    std::function<void(pid_t)> terminate;
  };

  using Completion = std::function<void(std::expected<void, AutoLaunchError>)>;

  static constexpr const char* noListingThreadMessage =
      "Could not look for devices: the system has no thread to spare. Close other programs and try again.";
  static constexpr auto readinessTimeout = std::chrono::seconds(120);
  static constexpr auto pollInterval = std::chrono::seconds(2);
  static constexpr auto trustHintThreshold = std::chrono::seconds(15);
  static constexpr auto tunnelSettleTime = std::chrono::milliseconds(500);
  static constexpr auto portCleanupSettleTime = std::chrono::milliseconds(300);
  static constexpr auto statusProbeTimeout = std::chrono::seconds(2);
  static constexpr int statusProbeMaximumBytes = 65536;
  static constexpr auto screenshotProbeTimeout = std::chrono::seconds(5);
  static constexpr int screenshotProbeMaximumBytes = 16777216;

  // With its own tunnel and launcher and the real developer tools.
  explicit AutoLaunchManager(ClassicEndpoints endpoints = {}, DispatchQueue* mainQueue = nullptr,
                             QObject* parent = nullptr);
  AutoLaunchManager(ClassicEndpoints endpoints, Tools tools, DispatchQueue* mainQueue, QObject* parent = nullptr);
  ~AutoLaunchManager() override;

  const LaunchPhase& phase() const { return phase_; }
  void setPhase(LaunchPhase value);
  // Written by the bring-up; public so that the launch panel can be shown
  // in any state on its own.
  void setBuildActivity(std::string value);
  void setConnectionHint(std::optional<std::string> value);
  void setAwaitingTrust(bool value);
  const std::string& statusMessage() const { return statusMessage_; }
  const std::string& buildActivity() const { return buildActivity_; }
  const std::optional<std::string>& connectionHint() const { return connectionHint_; }
  bool awaitingTrust() const { return awaitingTrust_; }
  const ClassicEndpoints& endpoints() const { return endpoints_; }
  // The manager's own tunnel and launcher; none when tools were handed in.
  USBTunnel* usbTunnel() const { return ownTunnel_.get(); }
  WDALauncher* wdaLauncher() const { return ownLauncher_.get(); }
  // Whether the launcher is rebuilding the automation server (no valid cache).
  bool isFirstBuild() const { return tools_.isFirstBuild && tools_.isFirstBuild(); }

  // One bring-up; `done` runs on the main queue. The run keeps its token
  // in the poll task, so that stopAll() ends it.
  void autoLaunchUSB(Completion done);
  void stopAll();
  // Stops the manager's tunnel alone.
  void stopTunnel();
  // Polls again after the user trusted the developer profile; the outcome
  // is in the phase.
  void retryPoll(std::function<void()> done = {});

  // What the launcher reports while it is being awaited: its building and
  // launching states and its build activity show here.
  void launcherReported(WDALauncher::State::Kind state, const std::string& buildActivity);

  // Whether a status answer is status 200 exactly with a ready record.
  static bool answeredReady(const BoundedHTTPProbeResponseReader::Result& result);

 signals:
  void phaseChanged();
  void statusMessageChanged();
  void buildActivityChanged();
  void connectionHintChanged();
  void awaitingTrustChanged();

 private:
  using Token = std::shared_ptr<CancellationToken>;
  void setStatusMessage(std::string value);
  void cleanupOrphanedProcesses(std::function<void()> then);
  void continueAfterReuseCheck(Token token, Completion done);
  void startTunnelAndLaunch(Token token, DetectedDevice device, Completion done);
  void pollUntilReady(Token token, Duration timeout, std::function<void(bool)> done);
  void pollPass(Token token, TimePoint start, TimePoint deadline, std::function<void(bool)> done);
  void checkWDAStatus(std::function<void(bool)> done);
  void probeWDA(std::function<void(bool)> done);
  void endCancelled(const Completion& done);

  ClassicEndpoints endpoints_;
  DispatchQueue& mainQueue_;
  std::unique_ptr<USBTunnel> ownTunnel_;
  std::unique_ptr<WDALauncher> ownLauncher_;
  Tools tools_;
  std::unique_ptr<QObject> session_;  // owns the probes' exchanges

  LaunchPhase phase_;
  std::string statusMessage_;
  std::string buildActivity_;
  std::optional<std::string> connectionHint_;
  bool awaitingTrust_ = false;
  Token pollTask_;
  bool awaitingLauncher_ = false;
};

std::string toString(const AutoLaunchManager::LaunchPhase& phase);

}  // namespace velmora
