/*
 * Brings up control of a USB-connected iPhone: frees leftover tunnel ports, reuses a control
 * server that still answers, or else detects a device, opens the port tunnel, launches the server
 * and polls until it reports ready. The steps are chained callbacks on the main queue, and each
 * run carries its own cancellation token, so starting a new run or stopping makes the older chain
 * end itself at its next check. Progress goes out through published fields that emit a signal on
 * change, while the outcome of a run goes to its completion callback. The outside tools sit behind
 * a struct of functions, which one constructor fills with the real ones and the other takes from
 * the caller.
 */
#include "Device/AutoLaunchManager.h"

#include <signal.h>
#include <unistd.h>

#include <QPointer>

#include "Device/BoundedHTTPProbeResponseReader.h"
#include "Device/CustomerFacingConnectionError.h"
#include "Platform/Core/DetachedThread.h"
#include "Platform/Queues/CancellationToken.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/DependencyChecker.h"
#include "Utilities/PortProcessLister.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAResponses.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::autoLaunch(); }

// Shared by the three ways to succeed: a reused server, a full launch and a retried poll.
constexpr const char* kReadyText = "iPhone control is ready";
constexpr const char* kTrustHint =
    "First setup? After it completes, on your iPhone: Settings > General > VPN & Device Management > Trust the "
    "profile for your Apple ID";

// Launcher failures and the readiness timeout share this kind, so a caller can tell them apart by
// the description alone.
AutoLaunchError launchError(std::string description) {
  return {AutoLaunchError::Kind::launchFailed, std::move(description)};
}

}  // namespace

// Gives the bare case name and drops the failure text; toString() adds that. The return after the
// switch covers a value outside the enumerators.
std::string AutoLaunchManager::LaunchPhase::caseName() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::detectingDevice: return "detectingDevice";
    case Kind::startingTunnel: return "startingTunnel";
    case Kind::buildingWDA: return "buildingWDA";
    case Kind::launchingWDA: return "launchingWDA";
    case Kind::waitingForWDA: return "waitingForWDA";
    case Kind::ready: return "ready";
    case Kind::externallyManaged: return "externallyManaged";
    case Kind::failed: return "failed";
  }
  return "idle";
}

// A failed phase carries its message, as in "failed(No iOS device connected via USB.)"; other
// phases give just their name.
std::string toString(const AutoLaunchManager::LaunchPhase& phase) {
  if (phase.kind == AutoLaunchManager::LaunchPhase::Kind::failed) return "failed(" + phase.failure + ")";
  return phase.caseName();
}

// Delegates with empty tools and then fills them in around a tunnel and launcher that this object
// owns. The lambdas hold raw pointers to those two, so they must not be run after the manager is
// gone.
AutoLaunchManager::AutoLaunchManager(ClassicEndpoints endpoints, DispatchQueue* mainQueue, QObject* parent)
    : AutoLaunchManager(endpoints, Tools{}, mainQueue, parent) {
  ownTunnel_ = std::make_unique<USBTunnel>();
  ownLauncher_ = std::make_unique<WDALauncher>();
  USBTunnel* tunnel = ownTunnel_.get();
  WDALauncher* launcher = ownLauncher_.get();
  QPointer<AutoLaunchManager> self(this);
  tools_.developerDirectory = [] { return DependencyChecker::developerDirectory(); };
  tools_.iproxyPath = [] { return DependencyChecker::iproxyPath(); };
  // The worker thread touches neither the manager nor its guard's target: it gets the queue
  // pointer by value and posts the result there. The guard is tested on the main queue, so a
  // manager destroyed during a slow listing just drops the answer.
  tools_.detectDevices = [this, self](std::function<void(Tools::Listing)> done) {
    // The listing blocks until its tools exit: off the main thread.
    DispatchQueue* queue = &mainQueue_;
    const bool started = startDetachedThread([queue, self, done] {
      auto listed = DeviceDetector::detectDevices();
      Tools::Listing result = listed ? Tools::Listing(std::move(*listed))
                                     : Tools::Listing(std::unexpected(DeviceDetector::description(listed.error())));
      queue->async([self, done, result = std::move(result)] {
        if (self) done(result);
      });
    });
    // A thread that fails to start is also reported through the queue, so the callback does not
    // run inside the detectDevices call on either path.
    if (!started)
      queue->async([self, done] {
        if (self) done(Tools::Listing(std::unexpected(std::string(noListingThreadMessage))));
      });
  };
  tools_.tunnelIsActive = [tunnel] { return tunnel->isActive(); };
  // Turns the tunnel's own error type into plain text, which is the form the bring-up code passes
  // on in its errors.
  tools_.startTunnel = [tunnel](const std::vector<PortMapping>& mappings,
                                const std::string& udid) -> std::expected<void, std::string> {
    auto started = tunnel->start(mappings, udid);
    if (!started) return std::unexpected(USBTunnel::description(started.error()));
    return {};
  };
  tools_.stopTunnel = [tunnel] { tunnel->stop(); };
  tools_.launchWithCache = [launcher](const std::string& udid,
                                      std::function<void(std::expected<void, std::string>)> done) {
    launcher->launchWithCache(udid, [done = std::move(done)](WDALauncher::LaunchResult result) {
      if (!result) return done(std::unexpected(result.error().description()));
      done({});
    });
  };
  tools_.isFirstBuild = [launcher] { return launcher->isFirstBuild(); };
  tools_.stopLauncher = [launcher] { launcher->stop(); };
  tools_.listPort = [](int port) { return PortProcessLister::list(port, std::chrono::seconds(5)); };
  // The pid test comes first because kill() takes 0 and negative numbers as process groups, and
  // the name and user lookups are then skipped for such values.
  tools_.isOwnTunnelProcess = [](pid_t pid) {
    // Only a tunnel child of this user's, never Velmora itself or init.
    return pid > 1 && pid != ::getpid() && PortProcessLister::processName(pid) == "iproxy" &&
           PortProcessLister::processUser(pid) == ::getuid();
  };
  tools_.terminate = [](pid_t pid) { ::kill(pid, SIGTERM); };
  // One handler serves both signals and reads state and activity afresh, so either signal
  // publishes a matching pair. Using the manager as the connection's context drops the connection
  // when it is destroyed.
  auto report = [this, launcher] { launcherReported(launcher->state().kind, launcher->buildActivity()); };
  connect(launcher, &WDALauncher::stateChanged, this, report);
  connect(launcher, &WDALauncher::buildActivityChanged, this, report);
}

// A null queue falls back to the shared main queue. The session object is passed to the HTTP
// probes as their owner, so resetting it ends those still running.
AutoLaunchManager::AutoLaunchManager(ClassicEndpoints endpoints, Tools tools, DispatchQueue* mainQueue, QObject* parent)
    : QObject(parent),
      endpoints_(endpoints),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      tools_(std::move(tools)),
      session_(std::make_unique<QObject>()) {}

// QPointer guards turn null in the QObject destructor, which runs after this body, so they can't
// yet stop a callback here. The poll is therefore cancelled first.
AutoLaunchManager::~AutoLaunchManager() {
  if (pollTask_) pollTask_->cancel();
  session_.reset();  // ends the probes before the tunnel and launcher go
}

// Published fields -----------------------------------------------------------------

void AutoLaunchManager::setPhase(LaunchPhase value) {
  // An equal value returns without a signal, so repeated reports don't wake listeners. The field
  // is assigned before the signal is emitted, so a slot that reads it sees the new value. The
  // other setters follow the same pattern.
  if (phase_ == value) return;
  phase_ = std::move(value);
  emit phaseChanged();
}

void AutoLaunchManager::setStatusMessage(std::string value) {
  if (statusMessage_ == value) return;
  statusMessage_ = std::move(value);
  emit statusMessageChanged();
}

void AutoLaunchManager::setBuildActivity(std::string value) {
  if (buildActivity_ == value) return;
  buildActivity_ = std::move(value);
  emit buildActivityChanged();
}

void AutoLaunchManager::setConnectionHint(std::optional<std::string> value) {
  if (connectionHint_ == value) return;
  connectionHint_ = std::move(value);
  emit connectionHintChanged();
}

void AutoLaunchManager::setAwaitingTrust(bool value) {
  if (awaitingTrust_ == value) return;
  awaitingTrust_ = value;
  emit awaitingTrustChanged();
}

// Reports count just while a launch is being awaited. Without this test, a late signal after
// stopAll() could move an idle phase back to building. Launcher states other than building and
// launching leave the phase alone but still update the activity text.
void AutoLaunchManager::launcherReported(WDALauncher::State::Kind state, const std::string& buildActivity) {
  if (!awaitingLauncher_) return;
  if (state == WDALauncher::State::Kind::building) setPhase(LaunchPhase::of(LaunchPhase::Kind::buildingWDA));
  if (state == WDALauncher::State::Kind::launching) setPhase(LaunchPhase::of(LaunchPhase::Kind::launchingWDA));
  setBuildActivity(buildActivity);
}

// The bring-up ---------------------------------------------------------------------

void AutoLaunchManager::endCancelled(const Completion& done) {
  // The phase and messages are left as they are, because whoever cancelled, stopAll() or a newer
  // run, publishes its own.
  awaitingLauncher_ = false;
  if (done) done(std::unexpected(AutoLaunchError{AutoLaunchError::Kind::cancelled, "cancelled"}));
}

// Cancels the run before it and installs a new token. The callbacks capture their own token
// instead of reading pollTask_, which by then may belong to a newer run. If the manager is
// destroyed midway, the completion is not called.
void AutoLaunchManager::autoLaunchUSB(Completion done) {
  auto token = std::make_shared<CancellationToken>();
  if (pollTask_) pollTask_->cancel();
  pollTask_ = token;
  log().info("=== Auto-launch started ===");
  QPointer<AutoLaunchManager> self(this);
  cleanupOrphanedProcesses([self, token, done = std::move(done)] {
    if (!self) return;
    if (token->isCancelled()) return self->endCancelled(done);
    self->setStatusMessage("Checking existing iPhone control...");
    log().info("Step 0: Checking owned USB tunnel before probing localhost:8100...");
    // With no tunnel of its own running, the manager skips the probe and goes on to detection, so
    // an answer on the local port from something else is not taken for a reusable server.
    if (!self->tools_.tunnelIsActive()) return self->continueAfterReuseCheck(token, done);
    self->probeWDA([self, token, done](bool healthy) {
      if (!self) return;
      if (token->isCancelled()) return self->endCancelled(done);
      if (healthy) {
        log().info("Step 0: WDA already running, skipping launch");
        // Marks a server that was reused: this run started neither tunnel nor launcher.
        self->setPhase(LaunchPhase::of(LaunchPhase::Kind::externallyManaged));
        self->setStatusMessage(kReadyText);
        if (done) done({});
        return;
      }
      self->continueAfterReuseCheck(token, done);
    });
  });
}

void AutoLaunchManager::continueAfterReuseCheck(Token token, Completion done) {
  log().info("Step 0: No existing WDA found");
  setPhase(LaunchPhase::of(LaunchPhase::Kind::detectingDevice));
  setStatusMessage("Detecting iOS device...");
  log().info("Step 1: Detecting iOS device...");
  auto directory = tools_.developerDirectory();
  // Looks for the app bundle in the developer path: /Applications/Xcode.app/Contents/Developer
  // passes, while /Library/Developer/CommandLineTools does not. No path at all also counts as not
  // installed.
  bool installed = directory && directory->find("Xcode.app") != std::string::npos;
  log().info("Step 1: Xcode.app installed: %{bool}d", installed);
  if (!installed) {
    log().error("Step 1: FAILED - Xcode.app not installed");
    // Failures are told twice: the phase gets wording for the user, and the completion gets the
    // error kind with its technical description.
    setPhase(LaunchPhase::failed(
        "Required Apple device-support components are missing. Install them, then retry USB control."));
    if (done)
      done(std::unexpected(AutoLaunchError{AutoLaunchError::Kind::xctraceNotFound,
                                           localizedDescription(DeviceDetectorError::xctraceNotFound)}));
    return;
  }
  QPointer<AutoLaunchManager> self(this);
  tools_.detectDevices([self, token, done = std::move(done)](Tools::Listing listed) {
    if (!self) return;
    if (token->isCancelled()) return self->endCancelled(done);
    if (!listed) {
      log().error("Step 1: FAILED - Device detection error: %s", listed.error());
      self->setPhase(LaunchPhase::failed("Required Apple device-support components were not found."));
      if (done) done(std::unexpected(AutoLaunchError{AutoLaunchError::Kind::detectionFailed, listed.error()}));
      return;
    }
    log().info("Step 1: Found %ld device(s)", listed->size());
    for (const auto& device : *listed) log().info("  - %s (%s)", device.name, device.udid);
    // A listing that worked but found nothing is a failure of its own kind, and this return also
    // keeps front() below from being called on an empty list.
    if (listed->empty()) {
      log().error("Step 1: FAILED - No iOS device connected");
      self->setPhase(LaunchPhase::failed("No iOS device connected via USB."));
      if (done)
        done(std::unexpected(AutoLaunchError{AutoLaunchError::Kind::noDeviceFound,
                                             localizedDescription(DeviceDetectorError::noDeviceFound)}));
      return;
    }
    // With several devices connected, the first in the listing is used.
    self->startTunnelAndLaunch(token, listed->front(), done);
  });
}

void AutoLaunchManager::startTunnelAndLaunch(Token token, DetectedDevice device, Completion done) {
  setStatusMessage("Found: " + device.name);
  log().info("Step 1: Using device: %s (%s)", device.name, device.udid);
  setPhase(LaunchPhase::of(LaunchPhase::Kind::startingTunnel));
  setStatusMessage("Starting USB tunnels...");
  auto iproxy = tools_.iproxyPath();
  // The path is looked up for the log; whether the step succeeded is decided by the result of
  // startTunnel.
  log().info("Step 2: Starting iproxy tunnels, iproxy path: %s", iproxy ? *iproxy : std::string("NOT FOUND"));
  auto started = tools_.startTunnel(endpoints_.tunnelMappings(), device.udid);
  if (!started) {
    log().error("Step 2: FAILED - iproxy error: %s", started.error());
    setPhase(LaunchPhase::failed("The USB connection component is missing. Reinstall the app, then retry."));
    if (done) done(std::unexpected(AutoLaunchError{AutoLaunchError::Kind::tunnelFailed, started.error()}));
    return;
  }
  log().info("Step 2: iproxy started successfully");
  log().info("Step 2: Waiting 500ms for tunnels to establish...");
  QPointer<AutoLaunchManager> self(this);
  // The udid is copied into the callback because the device parameter is gone once this function
  // returns, which happens before the wait ends.
  token->sleep(mainQueue_, tunnelSettleTime, [self, token, udid = device.udid, done = std::move(done)] {
    if (!self) return;
    if (token->isCancelled()) return self->endCancelled(done);
    log().info("Step 3: Launching WDA via build cache...");
    self->setConnectionHint(kTrustHint);
    // Raised before the call so that reports the launcher makes while starting already count.
    self->awaitingLauncher_ = true;
    self->tools_.launchWithCache(udid, [self, token, done](std::expected<void, std::string> launched) {
      if (!self) return;
      // Lowered before anything else, so a late build report can't pull the phase back from
      // waiting or failed.
      self->awaitingLauncher_ = false;
      if (token->isCancelled()) return self->endCancelled(done);
      if (!launched) {
        log().error("Step 3: FAILED - WDA launch error: %s", launched.error());
        self->setPhase(LaunchPhase::failed(CustomerFacingConnectionError::message(launched.error())));
        if (done) done(std::unexpected(launchError(launched.error())));
        return;
      }
      log().info("Step 3: wdaLauncher.launchWithCache() returned successfully");
      self->setPhase(LaunchPhase::of(LaunchPhase::Kind::waitingForWDA));
      self->setStatusMessage("Waiting for iPhone control to start...");
      log().info("Step 4: Polling for WDA readiness (timeout: 120s)...");
      self->pollUntilReady(token, readinessTimeout, [self, token, done](bool ready) {
        if (!self) return;
        // Polling also answers false when cancelled, so the token is checked first; otherwise a
        // cancelled run would be reported as a timeout.
        if (token->isCancelled()) return self->endCancelled(done);
        if (ready) {
          log().info("Step 4: WDA is ready!");
          self->setPhase(LaunchPhase::of(LaunchPhase::Kind::ready));
          self->setStatusMessage(kReadyText);
          log().info("=== Auto-launch completed successfully ===");
          if (done) done({});
          return;
        }
        log().error("Step 4: FAILED - WDA did not start within 120s");
        self->setPhase(LaunchPhase::failed(
            "iPhone control was prepared but did not start. On your iPhone: Settings > General > VPN & Device "
            "Management > tap the profile for your Apple ID > Trust. Then retry."));
        if (done) done(std::unexpected(launchError("Timeout waiting for WDA")));
      });
    });
  });
}

// The token is cancelled and the launcher flag lowered before the tools are stopped, so callbacks
// set off by the stopping find the run already over. The tool functions are tested first since a
// caller may have supplied a set without them.
void AutoLaunchManager::stopAll() {
  log().info("stopAll() called");
  if (pollTask_) pollTask_->cancel();
  pollTask_.reset();
  awaitingLauncher_ = false;
  if (tools_.stopLauncher) tools_.stopLauncher();
  if (tools_.stopTunnel) tools_.stopTunnel();
  setPhase(LaunchPhase::of(LaunchPhase::Kind::idle));
  setStatusMessage("");
  setAwaitingTrust(false);
}

// Stops just the tunnel; a running poll and the published phase stay as they are.
void AutoLaunchManager::stopTunnel() {
  if (tools_.stopTunnel) tools_.stopTunnel();
}

// Polls again without redoing the tunnel or the launch, so both must still be up from the earlier
// run. The callback carries no result and also runs after a cancellation; the outcome is read from
// the phase.
void AutoLaunchManager::retryPoll(std::function<void()> done) {
  log().info("retryPoll: re-polling for WDA readiness after trust");
  auto token = std::make_shared<CancellationToken>();
  if (pollTask_) pollTask_->cancel();
  pollTask_ = token;
  setAwaitingTrust(false);
  setPhase(LaunchPhase::of(LaunchPhase::Kind::waitingForWDA));
  setStatusMessage("Checking iPhone control...");
  QPointer<AutoLaunchManager> self(this);
  pollUntilReady(token, readinessTimeout, [self, token, done = std::move(done)](bool ready) {
    if (!self) return;
    // A cancelled retry leaves the phase to whoever cancelled it.
    if (!token->isCancelled()) {
      if (ready) {
        log().info("retryPoll: WDA is ready after trust!");
        self->setPhase(LaunchPhase::of(LaunchPhase::Kind::ready));
        self->setStatusMessage(kReadyText);
      } else {
        log().error("retryPoll: WDA still not responding after trust + 120s");
        self->setPhase(LaunchPhase::failed(
            "iPhone control is still not responding. Make sure you trusted the profile on your iPhone, then retry."));
      }
    }
    if (done) done();
  });
}

// Polling and probes ---------------------------------------------------------------

void AutoLaunchManager::pollUntilReady(Token token, Duration timeout, std::function<void(bool)> done) {
  // Start and deadline are fixed once and handed from pass to pass, so the time spent in probes
  // counts towards the timeout.
  TimePoint start = mainQueue_.now();
  pollPass(std::move(token), start, start + timeout, std::move(done));
}

void AutoLaunchManager::pollPass(Token token, TimePoint start, TimePoint deadline, std::function<void(bool)> done) {
  // The deadline is tested before a probe, not after it. With a 120 s timeout, a pass at 120 s
  // ends with false, but a probe begun at 119 s that answers ready at 121 s still succeeds.
  if (!(mainQueue_.now() < deadline)) return done(false);
  if (token->isCancelled()) {
    log().info("Poll cancelled");
    return done(false);
  }
  QPointer<AutoLaunchManager> self(this);
  // The lambda is mutable so that the completion can be moved on into the next pass.
  checkWDAStatus([self, token, start, deadline, done = std::move(done)](bool ready) mutable {
    if (!self) return;
    if (ready) {
      log().info("Poll: WDA responded ready!");
      self->setAwaitingTrust(false);
      return done(true);
    }
    auto elapsed = self->mainQueue_.now() - start;
    // Suggests a trust problem when a first build has stayed silent for longer than the threshold.
    // Testing awaitingTrust_ keeps the log line from repeating on later passes, which the setter's
    // own equality check would not do.
    if (self->tools_.isFirstBuild() && elapsed > trustHintThreshold && !self->awaitingTrust_) {
      log().info("Poll: first build not responding after %lds — likely needs developer trust",
                 static_cast<long>(trustHintThreshold.count()));
      self->setAwaitingTrust(true);
    }
    // Whole seconds, rounded down: 7.9 s is shown as 7s.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    self->setStatusMessage("Waiting for iPhone control... (" + std::to_string(seconds) + "s)");
    // The next pass is scheduled after the previous probe has answered, so the probes of one poll
    // don't overlap, and the spacing is the probe's duration plus the interval.
    token->sleep(self->mainQueue_, pollInterval, [self, token, start, deadline, done = std::move(done)]() mutable {
      if (self) self->pollPass(token, start, deadline, std::move(done));
    });
  });
}

// Ready takes a completed request, a status of exactly 200, a body that decodes and a true ready
// flag in it. A 204, or a 200 with malformed JSON, counts as not ready.
bool AutoLaunchManager::answeredReady(const BoundedHTTPProbeResponseReader::Result& result) {
  if (!result || result->status != 200) return false;
  auto status = decodeJSONBody<WDAStatus>(
      std::string_view(reinterpret_cast<const char*>(result->body.data()), result->body.size()));
  return status && status->value.ready;
}

// An unusable URL is answered at once, inside the call; otherwise the answer comes from the probe
// reader, which is given a time and a size limit.
void AutoLaunchManager::checkWDAStatus(std::function<void(bool)> done) {
  QUrl url(QString::fromStdString(endpoints_.serverURL() + "/status"));
  if (!url.isValid()) return done(false);
  BoundedHTTPProbeResponseReader::data({url, statusProbeTimeout}, *session_, mainQueue_, statusProbeMaximumBytes,
                                       [done = std::move(done)](BoundedHTTPProbeResponseReader::Result result) {
                                         done(AutoLaunchManager::answeredReady(result));
                                       });
}

// A stricter test than the one used for polling, applied before reusing a server: one that reports
// ready may still fail to deliver a screenshot, and then a fresh launch is the better course.
void AutoLaunchManager::probeWDA(std::function<void(bool)> done) {
  QPointer<AutoLaunchManager> self(this);
  checkWDAStatus([self, done = std::move(done)](bool ready) mutable {
    if (!self) return;
    if (!ready) return done(false);
    QUrl url(QString::fromStdString(self->endpoints_.serverURL() + "/screenshot"));
    if (!url.isValid()) return done(false);
    BoundedHTTPProbeResponseReader::data(
        {url, screenshotProbeTimeout}, *self->session_, self->mainQueue_, screenshotProbeMaximumBytes,
        [done = std::move(done)](BoundedHTTPProbeResponseReader::Result result) {
          if (!result) {
            log().error("WDA /status is ready but /screenshot timed out — will restart");
            return done(false);
          }
          // Any 2xx status is enough, and the image itself is not looked at: 200 and 204 pass, 302
          // and 500 do not.
          if (result->status >= 200 && result->status <= 299) return done(true);
          log().error("WDA /status is ready but /screenshot failed — WDA is degraded, will restart");
          done(false);
        });
  });
}

// Calls on at once when the tunnel is already active, and otherwise after the settle time, even if
// no process was ended. A port whose listing fails is passed over, so cleanup does not block the
// launch.
void AutoLaunchManager::cleanupOrphanedProcesses(std::function<void()> then) {
  if (tools_.tunnelIsActive()) return then();  // the ports belong to the running tunnel
  for (int port : endpoints_.portsToFree()) {
    auto listed = tools_.listPort(port);
    if (!listed) continue;
    for (pid_t pid : *listed) {
      // Other programs listening on these ports are left running; a conflict with one of them is
      // left for the tunnel start to report.
      if (!tools_.isOwnTunnelProcess(pid)) continue;
      log().info("Killing orphaned process on port %ld (pid: %d)", port, pid);
      tools_.terminate(pid);
    }
  }
  // The wait gives processes that just got SIGTERM time to exit and release their ports before a
  // new tunnel needs them.
  mainQueue_.asyncAfter(portCleanupSettleTime, std::move(then));
}

}  // namespace velmora
