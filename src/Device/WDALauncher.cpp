/*
 * Brings up the automation server on the phone through xcodebuild, reusing cached products when
 * they are valid and otherwise building with one signing team after another until one works. One
 * child process is current at a time: its output is split into lines that feed the log, the
 * activity text and the state, and its exit moves the sequence on. A build's exit leads to the
 * next team or to the test run, while the test run's exit ends the session. Replacing or stopping
 * the process cuts its signals off, and a generation counter makes queued steps from before a stop
 * do nothing. The launch callback is handed over once and reports that the test run started, not
 * that the server is ready.
 */
#include "Device/WDALauncher.h"
#include "Device/SigningTeamDetector.h"

#include <signal.h>
#include <unistd.h>

#include <QPointer>
#include <chrono>
#include <thread>

#include "Device/CustomerFacingConnectionError.h"
#include "Device/WDABuildCache.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/PortProcessLister.h"
#include "Utilities/ProcessRunner.h"
#include "Utilities/SearchPath.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr std::chrono::seconds kListingTimeout{10};
// Both kinds of start block the calling thread for up to this long.
constexpr int kStartWaitMilliseconds = 10000;
// WDABuildCache spells the same key out when it computes the cache key, so the two must change
// together.
constexpr const char* kTeamKey = "selectedTeamID";

// The parts {"a", "b"} with ", " give "a, b"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

}  // namespace

// Only a launch failure has its text reworded here. A start failure returns the raw text, so
// runTestWithoutBuilding does the rewording itself for the state it sets.
std::string WDALauncherError::description() const {
  switch (kind) {
    case Kind::launchFailed: return CustomerFacingConnectionError::message(text);
    case Kind::workspaceNotFound: return "Bundled iPhone control helper not found.";
    case Kind::buildRequired: return "iPhone control build artifacts not found.";
    case Kind::startFailed: return text;
  }
  return text;
}

std::string WDALauncher::State::caseName() const {
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::building: return "building";
    case Kind::launching: return "launching";
    case Kind::running: return "running";
    case Kind::failed: return "failed";
  }
  return {};
}

WDALauncher::WDALauncher(QObject* parent) : QObject(parent) {}

WDALauncher::~WDALauncher() {
  if (process_) {
    // Cut first, because the wait below can emit finished and the handlers would then work on an
    // object that is going away.
    QObject::disconnect(process_, nullptr, this, nullptr);
    if (process_->state() != QProcess::NotRunning) {
      process_->terminate();
      // After half a second the wait gives up. The process is a QObject child of this launcher, so
      // the base destructor deletes it and thereby kills it if it still runs.
      process_->waitForFinished(500);
    }
  }
}

// A failed launcher does not count as active, so a new launch may follow a failure without a
// stop() in between.
bool WDALauncher::isActive() const {
  return state_.kind == State::Kind::building || state_.kind == State::Kind::launching ||
         state_.kind == State::Kind::running;
}

// Stores before it emits, so slots see the new state. Setting an equal state is silent, so
// repeated ready lines cause one signal.
void WDALauncher::setState(State state) {
  if (state_ == state) return;
  state_ = std::move(state);
  emit stateChanged();
}

void WDALauncher::setBuildActivity(std::string text) {
  if (buildActivity_ == text) return;
  buildActivity_ = std::move(text);
  emit buildActivityChanged();
}

void WDALauncher::setFirstBuild(bool value) {
  if (isFirstBuild_ == value) return;
  isFirstBuild_ = value;
  emit isFirstBuildChanged();
}

void WDALauncher::finishLaunch(LaunchResult result) {
  // The callback is taken out of the member before it is called, so it runs at most once and may
  // itself begin a new launch. A moved-from std::function is in an unspecified state, hence the
  // explicit reset.
  auto done = std::move(pendingLaunch_);
  pendingLaunch_ = nullptr;
  if (done) done(std::move(result));
}

void WDALauncher::launchWithCache(const std::string& udid, std::function<void(LaunchResult)> done) {
  const auto& log = VelmoraLogger::autoLaunch();
  if (isActive()) {
    log.info("WDALauncher: already active, skipping");
    // Reports success at once even while a build is still going on; the first caller's callback
    // stays untouched.
    if (done) done({});
    return;
  }
  // Stored before the first check that can fail, so every outcome below goes through finishLaunch.
  pendingLaunch_ = std::move(done);
  const auto project = WDABuildCache::bundledWDAProjectPath();
  if (!project) {
    setState(State::failed("Bundled iPhone control helper not found in app resources"));
    finishLaunch(std::unexpected(WDALauncherError{WDALauncherError::Kind::workspaceNotFound, {}}));
    return;
  }
  killStaleXcodebuild();
  setBuildActivity({});
  if (WDABuildCache::isCacheValid()) {
    // Searched again after the check, since the file may have gone in the meantime; then the code
    // falls through to a rebuild.
    if (auto testRun = WDABuildCache::findXCTestRun()) {
      log.info("WDALauncher: using cached build artifacts");
      setFirstBuild(false);
      // Set before the run, because the run may itself move the state on to failed or running, and
      // setting it afterwards would overwrite that.
      setState({State::Kind::launching, {}});
      finishLaunch(runTestWithoutBuilding(testRun->string(), udid));
      return;
    }
  }
  log.info("WDALauncher: cache miss — cleaning stale DerivedData and rebuilding");
  // Takes the whole folder with its key, so a build that breaks off cannot leave an old key beside
  // new products.
  WDABuildCache::invalidate();
  setFirstBuild(true);
  setState({State::Kind::building, {}});
  udid_ = udid;
  buildForTesting(*project, udid);
}

void WDALauncher::buildForTesting(const std::string& projectPath, const std::string& udid) {
  const auto& log = VelmoraLogger::autoLaunch();
  const std::string remembered = UserDefaults::standard().stringForKey(kTeamKey).value_or("");
  std::vector<std::string> candidates;
  // The team that worked last goes first and is not listed twice: with "B" remembered and A, B, C
  // detected the order is B, A, C.
  if (!remembered.empty()) candidates.push_back(remembered);
  for (const auto& team : SigningTeamDetector::detectAllTeamIDs())
    if (team != remembered) candidates.push_back(team);
  if (candidates.empty()) {
    log.error("WDALauncher: no Apple Development certificate found in keychain");
    setState(State::failed("No Apple development certificate was found. Add one in Apple developer account settings."));
    finishLaunch(std::unexpected(WDALauncherError{WDALauncherError::Kind::launchFailed, "No signing certificate"}));
    return;
  }
  log.info("WDALauncher: will try teams in order: %s", SigningTeamDetector::describeList(candidates));
  lastBuildOutput_.clear();
  // Cleared once for the whole series, so the log keeps the output of every team tried, while
  // lastBuildOutput_ is emptied for each attempt.
  WDABuildCache::clearBuildLog();
  WDABuildCache::appendBuildLog("=== WDA Build: will try teams " + joined(candidates, ", ") + " ===");
  projectPath_ = projectPath;
  udid_ = udid;
  candidates_ = std::move(candidates);
  nextCandidate_ = 0;
  lastTeamError_.reset();
  tryNextTeam();
}

// Makes one attempt and returns; the attempt's outcome raises nextCandidate_ and calls this again
// from the event loop.
void WDALauncher::tryNextTeam() {
  if (nextCandidate_ >= candidates_.size()) {
    // The error is set here: the list had at least one team, and each failed attempt stores its
    // error before it moves the index on.
    finishBuildLoop(std::unexpected(*lastTeamError_));
    return;
  }
  const std::string team = candidates_[nextCandidate_];
  if (nextCandidate_ > 0) {
    WDABuildCache::appendBuildLog("");
    WDABuildCache::appendBuildLog("=== Retrying with team " + team + " ===");
    // Products signed for the previous team must not mix with the next attempt. Only this folder
    // goes, because invalidate() would take the log along.
    WDABuildCache::clearDerivedData();
  }
  VelmoraLogger::autoLaunch().info("WDALauncher: trying build with team %s", team);
  buildForTestingWithTeam(projectPath_, team, udid_);
}

void WDALauncher::finishBuildLoop(LaunchResult result) {
  if (!result) {
    setState(State::failed(result.error().description()));
    finishLaunch(std::move(result));
    return;
  }
  afterBuild();
}

void WDALauncher::afterBuild() {
  // Relies on the successful team having been saved already, since the key contains it.
  WDABuildCache::writeCacheKey();
  const auto testRun = WDABuildCache::findXCTestRun();
  // The key is on disk by now, but without a test run file isCacheValid() still says no, so the
  // next launch builds again.
  if (!testRun) {
    setState(State::failed("Device control was prepared, but a required support file was not found"));
    finishLaunch(std::unexpected(WDALauncherError{WDALauncherError::Kind::buildRequired, {}}));
    return;
  }
  setState({State::Kind::launching, {}});
  finishLaunch(runTestWithoutBuilding(testRun->string(), udid_));
}

// The list must not be empty: {"xcrun", "xcodebuild", "-x"} runs xcrun from the tools folder with
// the arguments "xcodebuild" and "-x".
QProcess* WDALauncher::newProcess(const std::vector<std::string>& arguments) {
  retireProcess();
  auto* process = new QProcess(this);
  process->setProcessChannelMode(QProcess::MergedChannels);
  // The developer tools are taken from the tools folder; the first
  // argument names the tool, the rest go to it unchanged.
  process->setProgram(QString::fromStdString(ProcessRunner::toolsFolder() + "/" + arguments.front()));
  QStringList rest;
  for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
  process->setArguments(rest);
  process_ = process;
  // A fresh buffer for each process keeps half a line of the old one from being joined to the
  // first output of the new one.
  lines_ = std::make_unique<ChildOutputLineBuffer>();
  return process;
}

void WDALauncher::retireProcess() {
  if (!process_) return;
  QProcess* old = process_;
  // Cleared first, so that handlers comparing against process_ no longer take the old process for
  // the current one.
  process_ = nullptr;
  QObject::disconnect(old, nullptr, this, nullptr);
  if (old->state() == QProcess::NotRunning) {
    // Deferred because this can be reached from a slot of that very process, where deleting it
    // directly would pull it from under its own signal.
    old->deleteLater();
  } else {
    // Made after the disconnect, with the old process as its own receiver, so it deletes itself
    // once it ends. Deleting it while it runs would kill it and block.
    connect(old, &QProcess::finished, old, &QObject::deleteLater);
    old->terminate();
  }
}

void WDALauncher::buildForTestingWithTeam(const std::string& projectPath, const std::string& team,
                                          const std::string& udid) {
  const auto& log = VelmoraLogger::autoLaunch();
  lastBuildOutput_.clear();
  const std::string derivedData = (WDABuildCache::cacheDirectory() / "DerivedData").string();
  log.info("WDALauncher: keychain unlock preflight skipped branch=avoid-interactive-security-prompt");
  // Without a device the build is for iOS in general; the later test run always names a device by
  // its identifier.
  const std::string destination = udid.empty() ? "generic/platform=iOS" : "id=" + udid;
  // The bundle identifier ends in the team, so each team builds under its own: team "T1" gives
  // com.velmora.wda.T1.
  const std::vector<std::string> arguments{"xcrun",
                                           "xcodebuild",
                                           "build-for-testing",
                                           "-project",
                                           projectPath,
                                           "-scheme",
                                           "WebDriverAgentRunner",
                                           "-destination",
                                           destination,
                                           "-derivedDataPath",
                                           derivedData,
                                           "-allowProvisioningUpdates",
                                           "-allowProvisioningDeviceRegistration",
                                           "DEVELOPMENT_TEAM=" + team,
                                           "PRODUCT_BUNDLE_IDENTIFIER=com.velmora.wda." + team};
  log.info("WDALauncher: build-for-testing = %s", joined(arguments, " "));
  QProcess* process = newProcess(arguments);
  monitorOutput(*process);
  const unsigned generation = generation_;
  connect(process, &QProcess::finished, this, [this, process, team, generation](int exitCode, QProcess::ExitStatus) {
    // The generation rules out an attempt from before a stop(), the pointer one whose process has
    // been replaced.
    if (generation != generation_ || process != process_) return;
    // The last output is read before the exit is judged, because describeExitCode works from
    // lastBuildOutput_.
    drainOutput(process, true);
    const auto& log = VelmoraLogger::autoLaunch();
    // On Unix a child ended by a signal reports that signal's number.
    if (exitCode != 0) {
      const std::string text = describeExitCode(exitCode, lastBuildOutput_, team);
      log.error("WDALauncher: build-for-testing failed with team %s — %s", team, text);
      lastTeamError_ = WDALauncherError{WDALauncherError::Kind::launchFailed, text};
    } else {
      log.info("WDALauncher: build-for-testing succeeded with team %s", team);
      lastTeamError_.reset();
    }
    // Leave the finished signal before going on.
    QMetaObject::invokeMethod(
        this,
        [this, team, generation] {
          // Checked again, since stop() may have run between the exit and this queued step.
          if (generation != generation_) return;
          const auto& log = VelmoraLogger::autoLaunch();
          if (!lastTeamError_) {
            // Must precede finishBuildLoop, which writes a cache key that includes this team. It
            // also puts the team first in the next build.
            UserDefaults::standard().set(kTeamKey, PlistValue(team));
            log.info("WDALauncher: persisted working team: %s", team);
            finishBuildLoop({});
            return;
          }
          const std::string description = lastTeamError_->description();
          WDABuildCache::appendBuildLog("=== Team " + team + " failed: " + description + " ===");
          log.error("WDALauncher: build failed with team %s: %s", team, description);
          ++nextCandidate_;
          tryNextTeam();
        },
        Qt::QueuedConnection);
  });
  process->start();
  if (!process->waitForStarted(kStartWaitMilliseconds)) {
    // This attempt is reported below, so a finished signal must not report it a second time and
    // skip a team.
    QObject::disconnect(process, &QProcess::finished, this, nullptr);
    lastTeamError_ = WDALauncherError{WDALauncherError::Kind::launchFailed, process->errorString().toStdString()};
    // Queued so that this call returns first: a row of teams whose process cannot start does not
    // nest one attempt inside another.
    QMetaObject::invokeMethod(
        this,
        [this, team, generation] {
          if (generation != generation_) return;
          const std::string description = lastTeamError_->description();
          WDABuildCache::appendBuildLog("=== Team " + team + " failed: " + description + " ===");
          VelmoraLogger::autoLaunch().error("WDALauncher: build failed with team %s: %s", team, description);
          ++nextCandidate_;
          tryNextTeam();
        },
        Qt::QueuedConnection);
    return;
  }
  // With its input closed the tool reads end of file instead of waiting for an answer that nobody
  // gives.
  process->closeWriteChannel();
  log.info("WDALauncher: build-for-testing started (pid: %d)", static_cast<long long>(process->processId()));
}

// An empty result means the process started. Readiness shows later as the running state, which
// handleLine sets.
WDALauncher::LaunchResult WDALauncher::runTestWithoutBuilding(const std::string& xctestrunPath,
                                                              const std::string& udid) {
  const auto& log = VelmoraLogger::autoLaunch();
  const std::vector<std::string> arguments{
      "xcrun", "xcodebuild", "test-without-building", "-xctestrun", xctestrunPath, "-destination", "id=" + udid};
  log.info("WDALauncher: test-without-building = %s", joined(arguments, " "));
  QProcess* process = newProcess(arguments);
  connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus) {
    // No generation is needed here: stop() and a new process both change process_, and this
    // handler queues nothing.
    if (process != process_) return;
    drainOutput(process, true);
    VelmoraLogger::autoLaunch().info("WDALauncher: test-without-building terminated with code %d", exitCode);
    // A failure already set, such as the locked-keychain one from handleLine, keeps its message
    // instead of being replaced by a general exit text.
    if (state_.kind != State::Kind::launching && state_.kind != State::Kind::running) return;
    // A child ended by a signal reports the signal's number, so an exit through SIGTERM, which is
    // 15, counts as an ordinary end like 0.
    if (exitCode != 0 && exitCode != SIGTERM) {
      const std::string text = describeExitCode(exitCode, lastBuildOutput_, std::nullopt);
      VelmoraLogger::autoLaunch().error("WDALauncher: %s", text);
      // The cached products may be the cause, so the next launch builds anew. The folder's build
      // log goes with them.
      WDABuildCache::invalidate();
      setState(State::failed(text));
    } else {
      setState({});
    }
  });
  process->start();
  if (!process->waitForStarted(kStartWaitMilliseconds)) {
    const std::string error = process->errorString().toStdString();
    // The failure is reported right here, so the exit handler must not act on this process as
    // well.
    QObject::disconnect(process, &QProcess::finished, this, nullptr);
    setState(State::failed(CustomerFacingConnectionError::message(error)));
    return std::unexpected(WDALauncherError{WDALauncherError::Kind::startFailed, error});
  }
  process->closeWriteChannel();
  log.info("WDALauncher: test-without-building started (pid: %d)", static_cast<long long>(process->processId()));
  // Connected only after the start, unlike in the build; monitorOutput therefore also reads what
  // has already come in.
  monitorOutput(*process);
  return {};
}

void WDALauncher::monitorOutput(QProcess& process) {
  QProcess* source = &process;
  connect(source, &QProcess::readyReadStandardOutput, this, [this, source] { drainOutput(source, false); });
  // Output that arrived before the reader was installed.
  if (source->bytesAvailable() > 0) drainOutput(source, false);
}

void WDALauncher::drainOutput(QProcess* source, bool atEnd) {
  if (source != process_ || !lines_) return;
  const QByteArray bytes = source->readAllStandardOutput();
  // Yields complete lines; a trailing part waits in the buffer for the next read, or for the end
  // of the process. The lines are held locally because a slot called during handling may reset
  // lines_ through stop().
  auto lines = lines_->append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (atEnd) {
    if (auto tail = lines_->finish()) lines.push_back(std::move(*tail));
  }
  for (const auto& line : lines) {
    // A keychain prompt or stop() may have let this process go.
    if (source != process_) return;
    handleLine(line);
  }
}

void WDALauncher::handleLine(const std::string& line) {
  // Blank lines from the tool are dropped, so they reach neither the log nor the text used to
  // explain a failure.
  if (line.empty()) return;
  const auto& log = VelmoraLogger::autoLaunch();
  log.info("xcodebuild: %s", line);
  WDABuildCache::appendBuildLog(line);
  lastBuildOutput_ += line + "\n";
  if (auto activity = extractBuildActivity(line)) setBuildActivity(*activity);
  if (isKeychainInteractionPrompt(line)) {
    log.error("WDALauncher: detected interactive keychain prompt; terminating xcodebuild branch=locked-keychain");
    setBuildActivity("Keychain unlock required");
    // During a build the state stays as it is: the ended process counts as this team's failure and
    // the next team is tried. In a test run there is no such follow-up, so the state is set here.
    if (state_.kind != State::Kind::building)
      setState(State::failed("Secure storage is locked. Log back into the system, then retry USB control."));
    // Only asked to end, not retired, so its finished handler still runs and moves the sequence
    // on.
    if (process_ && process_->state() != QProcess::NotRunning) process_->terminate();
  }
  // This marker in the output, not the start of the process, is what makes the state running.
  if (line.find("ServerURLHere") != std::string::npos) {
    log.info("WDALauncher: detected ServerURLHere — WDA is ready");
    setState({State::Kind::running, {}});
  }
}

void WDALauncher::stop() {
  if (process_ && process_->state() != QProcess::NotRunning)
    VelmoraLogger::autoLaunch().info("WDALauncher: terminating process (pid: %d)",
                                     static_cast<long long>(process_->processId()));
  // Comes first, so that the old process cannot change the state or the activity text after they
  // are reset below.
  retireProcess();
  lines_.reset();
  // The remaining team attempts end too; a caller still waiting hears of it.
  ++generation_;
  const bool waiting = static_cast<bool>(pendingLaunch_);
  setState({});
  setBuildActivity({});
  // Called last, when process, state and activity are already reset, so the callback may start a
  // new launch at once.
  if (waiting) finishLaunch(std::unexpected(WDALauncherError{WDALauncherError::Kind::launchFailed, "Stopped"}));
}

void WDALauncher::killStaleXcodebuild() {
  ProcessLauncher::Options options;
  options.timeout = kListingTimeout;
  options.environment = SearchPath::environmentForLookup();
  auto listed = ProcessLauncher::run(
      "/usr/bin/env", {"pgrep", "-u", std::to_string(::getuid()), "-f", "xcodebuild.*WebDriverAgentRunner"}, options);
  if (!listed || listed->timedOut || !isValidUtf8(listed->standardOutput)) return;
  // No match means blank output, and returning here also spares the pause at the end.
  if (listed->standardOutput.find_first_not_of(" \t\n\r\v\f") == std::string::npos) return;
  const pid_t self = ::getpid();
  for (pid_t pid : PortProcessLister::parseProcessIdentifiers(listed->standardOutput)) {
    // Never init, a process group (0) or everything (-1), nor Velmora itself.
    if (pid <= 1 || pid == self) continue;
    VelmoraLogger::autoLaunch().info("WDALauncher: killing stale xcodebuild (pid: %d)", static_cast<long long>(pid));
    ::kill(pid, SIGTERM);
  }
  // Blocks the calling thread so that the processes just signalled have a moment to end before the
  // next one starts.
  std::this_thread::sleep_for(std::chrono::microseconds(staleProcessPauseMicroseconds));
}

}  // namespace velmora
