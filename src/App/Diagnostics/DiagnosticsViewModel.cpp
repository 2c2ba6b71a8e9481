/*
 * Gathers the diagnostics fields on a worker thread and delivers them one at a time to the main
 * queue. refresh starts a run, and runSteps calls the command-line tools, detectors and stored
 * settings in a fixed order, posting each result as soon as it is known so that the window fills
 * gradually. info_ is changed only inside posted steps, which keeps it off the worker. A stop
 * request ends the run between steps without the finishing signal, while a tool that fails or
 * times out merely leaves its text empty.
 */
#include "App/Diagnostics/DiagnosticsViewModel.h"

#include <QSysInfo>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "App/AppState.h"
#include "Device/SigningTeamDetector.h"
#include "Device/WDABuildCache.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/ProcessLauncher.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/ProcessRunner.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  // Text that is empty or all whitespace has no first character to keep; leaving here also keeps
  // the subtraction below away from npos.
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kWhitespace) - first + 1));
}

std::string joinedNonEmptyLines(std::string_view text, std::string_view separator) {
  std::string joined;
  std::size_t start = 0;
  // Lines of length zero are skipped, so "a\n\nb" with a space as separator gives "a b". A line
  // holding only spaces is not empty and is kept.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (!joined.empty()) joined += separator;
      joined += text.substr(start, end - start);
    }
    start = end + 1;
  }
  return joined;
}

// The pieces of a PEM listing that hold a whole certificate, each ending in
// its END line again.
std::vector<std::string> certificatePieces(const std::string& listing) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < listing.size()) {
    // Each piece runs from the end of the previous certificate to the next END line, so it may
    // carry text ahead of its BEGIN line. A tail without an END line finishes the loop and is
    // dropped, as is a piece without BEGIN.
    const auto end = listing.find(kCertificateEnd, start);
    std::string piece = listing.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      start = listing.size();
    } else {
      piece += kCertificateEnd;
      start = end + kCertificateEnd.size();
    }
    if (piece.find(kCertificateBegin) != std::string::npos && end != std::string::npos)
      pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string wdaVersionText() {
  const auto project = WDABuildCache::bundledWDAProjectPath();
  // "(unknown)" means that no project was found; a version file that is missing, blank or not
  // valid UTF-8 gives the other text.
  if (!project) return "(unknown)";
  std::ifstream in(fs::path(*project).parent_path() / ".wda_version", std::ios::binary);
  if (!in) return "(no version file)";
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!isValidUtf8(text)) return "(no version file)";
  std::string version = trimmed(text);
  return version.empty() ? "(no version file)" : version;
}

bool storedBool(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  if (!value) return false;
  if (value->isBool()) return value->asBool().value_or(false);
  // A setting stored as a number counts as true unless it is zero; a missing value or one of
  // another kind is false.
  if (value->isInteger() || value->isReal()) return value->asNumber().value_or(0) != 0;
  return false;
}

}  // namespace

DiagnosticsViewModel::DiagnosticsViewModel(AppState& appState, DiagnosticsInfo info, bool isRefreshing, QObject* parent)
    : DiagnosticsViewModel(appState, std::move(info), isRefreshing, Options{}, parent) {}

// The later members read options_ and not the moved-from parameter, so options_ has to be declared
// ahead of them in the class.
DiagnosticsViewModel::DiagnosticsViewModel(AppState& appState, DiagnosticsInfo info, bool isRefreshing, Options options,
                                           QObject* parent)
    : QObject(parent),
      appState_(appState),
      info_(std::move(info)),
      isRefreshing_(isRefreshing),
      options_(std::move(options)),
      mainQueue_(options_.mainQueue ? *options_.mainQueue : static_cast<DispatchQueue&>(MainQueue::shared())),
      time_(options_.timeSource ? options_.timeSource : TimeSource::system()),
      defaults_(options_.defaults ? *options_.defaults : UserDefaults::standard()),
      self_(this) {}

// The worker is asked to stop and joined before anything else goes.
DiagnosticsViewModel::~DiagnosticsViewModel() = default;

void DiagnosticsViewModel::setRefreshing(bool value) {
  if (isRefreshing_ == value) return;
  isRefreshing_ = value;
  emit isRefreshingChanged();
}

// The way from the worker back to the main queue. The step is dropped if the view model has gone
// by the time it runs.
void DiagnosticsViewModel::post(std::function<void(DiagnosticsViewModel&)> apply) {
  mainQueue_.async([self = self_, apply = std::move(apply)] {
    if (self) apply(*self);
  });
}

void DiagnosticsViewModel::refresh() {
  // A call during a run is ignored, not queued.
  if (isRefreshing_) return;
  setRefreshing(true);
  if (worker_.joinable()) worker_.join();  // the previous run has posted its last step
  try {
    worker_ = std::jthread([this](std::stop_token stop) { runSteps(stop); });
  } catch (const std::system_error&) {
    // No thread to be had: the fields keep what they showed, and a later refresh tries again.
    VelmoraLogger::ui().error("[DiagnosticsView] refresh could not start: no thread");
    // The flag is put back and the finishing signal sent, so a listener waiting for the end of the
    // refresh is not left waiting.
    setRefreshing(false);
    emit refreshFinished();
  }
}

void DiagnosticsViewModel::runSteps(std::stop_token stop) {
  const std::string folder = ProcessRunner::toolsFolder();
  // Names already logged as not startable in this run, so that openssl, run once for each
  // certificate, is reported once at most.
  std::set<std::string> reported;
  auto tool = [&](const std::string& name, const std::vector<std::string>& args,
                  const std::optional<std::string>& input = std::nullopt) {
    const std::string path = folder + "/" + name;
    ToolRun run = runTool(path, args, input, options_.toolTimeout, stop);
    if (!run.started && reported.insert(name).second)
      VelmoraLogger::ui().info("[DiagnosticsView] tool could not be started path=%{public}s", path);
    if (run.timedOut)
      VelmoraLogger::ui().error("[DiagnosticsView] tool timed out path=%{public}s seconds=%.1f", path,
                                options_.toolTimeout.count());
    return std::move(run.output);
  };
  // Posts one field change and tells whether to go on. The stop is checked again after posting, so
  // a value may be delivered and the run still end there.
  auto store = [&](auto apply) {
    if (!stop.stop_requested())
      post([apply = std::move(apply)](DiagnosticsViewModel& m) {
        apply(m.info_);
        emit m.infoChanged();
      });
    return !stop.stop_requested();
  };

  // The tool prints its version and build number on separate lines; they are joined for display as
  // one.
  const std::string version = joinedNonEmptyLines(tool("xcodebuild", {"-version"}), " ");
  if (!store([version](DiagnosticsInfo& i) { i.xcodeVersion = version; })) return;

  const std::string cliPath = trimmed(tool("xcode-select", {"-p"}));
  if (!store([cliPath](DiagnosticsInfo& i) { i.xcodeCLIPath = cliPath; })) return;

  // The simulator SDKs are listed under iphonesimulator, which does not contain this text, so they
  // alone leave the result false.
  const bool sdk = tool("xcrun", {"xcodebuild", "-showsdks"}).find("iphoneos") != std::string::npos;
  if (!store([sdk](DiagnosticsInfo& i) { i.iosSDKInstalled = sdk; })) return;

  auto teams = SigningTeamDetector::detectAllTeamIDs();
  if (!store([teams = std::move(teams)](DiagnosticsInfo& i) { i.detectedTeams = teams; })) return;

  auto account = SigningTeamDetector::detectXcodeAccountTeam();
  if (!store([account = std::move(account)](DiagnosticsInfo& i) { i.xcodeAccountTeam = account; })) return;

  const std::string persisted = defaults_.stringForKey("selectedTeamID").value_or("");
  if (!store([persisted](DiagnosticsInfo& i) { i.persistedTeam = persisted; })) return;

  const std::string certificates = trimmed(tool("security", {"find-identity", "-v", "-p", "codesigning"}));
  if (!store([certificates](DiagnosticsInfo& i) { i.certificates = certificates; })) return;

  std::string subjects;
  const auto pieces = certificatePieces(tool("security", {"find-certificate", "-a", "-c", "Apple Development", "-p"}));
  // openssl x509 reads a single certificate from its input, hence one run for each piece. The loop
  // checks for a stop itself, as many certificates mean many processes.
  for (std::size_t n = 0; n < pieces.size() && !stop.stop_requested(); ++n) {
    if (n > 0) subjects += "\n";
    subjects += tool("openssl", {"x509", "-noout", "-subject"}, pieces[n]);
  }
  const std::string subject = trimmed(subjects);
  if (!store([subject](DiagnosticsInfo& i) { i.certSubject = subject; })) return;

  auto listed = DeviceDetector::detectDevices(stop);
  // A failed detection is shown as an empty list, the same as no phones.
  auto devices = listed ? std::move(*listed) : std::vector<DetectedDevice>{};
  if (!store([devices = std::move(devices)](DiagnosticsInfo& i) { i.devices = devices; })) return;

  const bool valid = WDABuildCache::isCacheValid();
  if (!store([valid](DiagnosticsInfo& i) { i.cacheValid = valid; })) return;

  const std::string key = WDABuildCache::computeCacheKey().value_or("(unknown)");
  if (!store([key](DiagnosticsInfo& i) { i.cacheKey = key; })) return;

  const std::string derived = (WDABuildCache::cacheDirectory() / "DerivedData").string();
  if (!store([derived](DiagnosticsInfo& i) { i.derivedDataPath = derived; })) return;

  const std::string log = WDABuildCache::readBuildLog(200);
  if (!store([log](DiagnosticsInfo& i) { i.buildLog = log; })) return;

  const std::string wda = wdaVersionText();
  if (!store([wda](DiagnosticsInfo& i) { i.wdaVersion = wda; })) return;

  // The connection state belongs to the main thread: read it there, in turn.
  if (stop.stop_requested()) return;
  // Posted directly, since store hands its step only the info and this one also needs appState_.
  // Any state other than Failed clears an earlier error.
  post([](DiagnosticsViewModel& m) {
    const auto* failed = std::get_if<ConnectionState::Failed>(&m.appState_.connectionState().value);
    m.info_.lastBuildError = failed ? failed->error : std::string();
    emit m.infoChanged();
  });

  const bool swipe = storedBool(defaults_, "easyTrackpadSwipeToDragEnabled");
  if (!store([swipe](DiagnosticsInfo& i) { i.trackpadSwipeToDragEnabled = swipe; })) return;

  std::string mode = defaults_.stringForKey("easyTrackpadSwipeToDragMode").value_or("live");
  // An unrecognised stored mode is shown as live, the same as a missing one.
  if (mode != "live" && mode != "delayed") mode = "live";
  if (!store([mode](DiagnosticsInfo& i) { i.trackpadSwipeToDragMode = mode; })) return;

  auto events = FrameDropDiagnostics::recentLines("\"source\":\"easyTrackpadGesture\"", 20);
  if (!store([events = std::move(events)](DiagnosticsInfo& i) { i.recentTrackpadGestureEvents = events; })) return;

  // Posted after the field updates, so that the end of the refresh is announced behind them. A
  // stopped run that returned earlier never gets here.
  post([](DiagnosticsViewModel& m) {
    m.setRefreshing(false);
    emit m.refreshFinished();
  });
}

DiagnosticsViewModel::ToolRun DiagnosticsViewModel::runTool(const std::string& path,
                                                            const std::vector<std::string>& args,
                                                            const std::optional<std::string>& standardInput,
                                                            std::chrono::duration<double> timeout,
                                                            std::stop_token stop) {
  ProcessLauncher::Options options;
  options.timeout = timeout;
  options.discardStandardError = true;
  // Without input the tool reads from the null device, so one that tries to read meets the end of
  // input at once and does not wait for it.
  if (standardInput) options.standardInput = *standardInput;
  else options.standardInputFromNullDevice = true;
  ToolRun run;
  auto completed = ProcessLauncher::run(path, args, options, std::move(stop));
  if (!completed) {
    // A cancelled run counts as started; otherwise stopping a refresh would log the tool as one
    // that could not be started.
    run.started = completed.error().failure == ProcessLauncher::Failure::cancelled;
    return run;
  }
  run.started = true;
  run.timedOut = completed->timedOut;
  // Partial output from a timed-out tool is dropped, and so are bytes that are not valid UTF-8,
  // since the text goes into strings meant for display. The exit status is not looked at here.
  if (!completed->timedOut && isValidUtf8(completed->standardOutput)) run.output = std::move(completed->standardOutput);
  return run;
}

// Empty text may mean a failed start, a timeout, unreadable output or a tool that printed nothing;
// the caller cannot tell which.
std::string DiagnosticsViewModel::runCommand(const std::string& path, const std::vector<std::string>& args,
                                             std::chrono::duration<double> timeout) {
  return runTool(path, args, std::nullopt, timeout).output;
}

// The same as the other overload, except that the given text is fed to the tool as its input.
std::string DiagnosticsViewModel::runCommand(const std::string& path, const std::vector<std::string>& args,
                                             const std::string& standardInput, std::chrono::duration<double> timeout) {
  return runTool(path, args, standardInput, timeout).output;
}

// Only builds the path; whether the log exists is not checked.
std::string DiagnosticsViewModel::eventLogPath() {
  return (FrameDropDiagnostics::diagnosticsDirectoryURL() / "frame-diagnostics-latest.jsonl").string();
}

std::string DiagnosticsViewModel::systemVersionText() {
  return QSysInfo::prettyProductName().toStdString() + ", kernel " + QSysInfo::kernelVersion().toStdString();
}

}  // namespace velmora
