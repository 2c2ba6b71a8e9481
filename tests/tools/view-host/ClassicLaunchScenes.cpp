// The classic USB connection screen's panels, each alone:
//   auto-launch-progress DIR PHASE [trust] [first-build] [hint=TEXT] [activity=TEXT] [elapsed=SECONDS]
//   onboarding-welcome DIR
//   usb-launch-failure DIR MESSAGE [FIX-LABEL]
// PHASE is a launch phase's case name ("failed" takes the message
// "No iOS device connected via USB."). The auto-launch manager behind the
// progress panel has no phone and no tools: "Check Again" polls a closed
// port. Presses are reported on standard output, one line each.
#include <QVBoxLayout>
#include <cstdio>
#include <map>

#include "Device/AutoLaunchManager.h"
#include "Platform/Queues/MainQueue.h"
#include "ViewHost.h"
#include "Views/Classic/AutoLaunchProgressView.h"
#include "Views/Classic/OnboardingWelcomeView.h"
#include "Views/Classic/USBLaunchFailureView.h"

namespace velmora::viewhost {

namespace {

using Kind = AutoLaunchManager::LaunchPhase::Kind;

// The flush matters when standard output is a pipe: the C library then holds lines back in a block
// buffer, and a reader waiting for a press would not see it in time.
void report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Matching is exact and case-sensitive. An unknown name gives nullopt, which progress() turns into
// a null widget before it has created anything.
std::optional<AutoLaunchManager::LaunchPhase> phaseNamed(const std::string& name) {
  static const std::map<std::string, Kind> kinds{{"idle", Kind::idle},
                                                 {"detectingDevice", Kind::detectingDevice},
                                                 {"startingTunnel", Kind::startingTunnel},
                                                 {"buildingWDA", Kind::buildingWDA},
                                                 {"launchingWDA", Kind::launchingWDA},
                                                 {"waitingForWDA", Kind::waitingForWDA},
                                                 {"ready", Kind::ready},
                                                 {"externallyManaged", Kind::externallyManaged},
                                                 {"failed", Kind::failed}};
  auto found = kinds.find(name);
  if (found == kinds.end()) return std::nullopt;
  // This phase carries a message, so it is built by its own factory instead of of().
  if (found->second == Kind::failed) return AutoLaunchManager::LaunchPhase::failed("No iOS device connected via USB.");
  return AutoLaunchManager::LaunchPhase::of(found->second);
}

// Real time, started `offset` earlier than the panel's own start.
class OffsetTime : public TimeSource {
 public:
  // Stays zero while progress() constructs the view and is raised only afterwards, so readings
  // taken from then on jump ahead by that amount.
  Duration offset{};
  TimePoint now() const override { return system_->now() + offset; }
  // The delay is passed on unshifted: the offset moves the clock's readings but does not make
  // scheduled work run sooner.
  void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) override {
    system_->schedule(queue, delay, std::move(item), std::move(work));
  }

 private:
  std::shared_ptr<TimeSource> system_ = TimeSource::system();
};

// Each tool is a stub with a fixed answer, so the manager starts no process through them. The
// callbacks of detectDevices and launchWithCache run before the call returns, not on a later turn.
// firstBuild is captured by value because the lambda outlives this call.
AutoLaunchManager::Tools noPhoneTools(bool firstBuild) {
  AutoLaunchManager::Tools t;
  t.developerDirectory = [] { return std::optional<std::string>(); };
  t.iproxyPath = [] { return std::optional<std::string>(); };
  t.detectDevices = [](auto done) { done(std::vector<DetectedDevice>{}); };
  t.tunnelIsActive = [] { return false; };
  t.startTunnel = [](const auto&, const auto&) -> std::expected<void, std::string> { return {}; };
  t.stopTunnel = [] {};
  t.launchWithCache = [](const std::string&, auto done) { done({}); };
  t.isFirstBuild = [firstBuild] { return firstBuild; };
  t.stopLauncher = [] {};
  // The optional is engaged but holds an empty list, which is a different answer from nullopt.
  t.listPort = [](int) { return std::optional<std::vector<pid_t>>(std::vector<pid_t>{}); };
  t.isOwnTunnelProcess = [](pid_t) { return false; };
  t.terminate = [](pid_t) {};
  return t;
}

// Port 1 on loopback: nothing answers the readiness polls.
ClassicEndpoints closedEndpoints() { return ClassicEndpoints::withLocalPorts(1, 1, 1, 1); }

QWidget* progress(const Args& args) {
  if (args.size() < 2) return nullptr;
  auto phase = phaseNamed(args[1]);
  if (!phase) return nullptr;
  bool trust = false, firstBuild = false;
  std::optional<std::string> hint, activity;
  int elapsed = 0;
  // Options may come in any order, and a repeated one overrides the earlier. "hint=" alone sets an
  // empty string, not nullopt. An elapsed value that is not a number falls through to the final
  // else and rejects the whole command.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "trust") trust = true;
    else if (a == "first-build") firstBuild = true;
    else if (a.rfind("hint=", 0) == 0) hint = a.substr(5);
    else if (a.rfind("activity=", 0) == 0) activity = a.substr(9);
    else if (a.rfind("elapsed=", 0) == 0 && number(a.substr(8))) elapsed = int(*number(a.substr(8)));
    else return nullptr;
  }
  // Parent of both the manager and the view, so deleting it frees them too.
  auto* holder = new QWidget;
  auto* manager = new AutoLaunchManager(closedEndpoints(), noPhoneTools(firstBuild), &MainQueue::shared(), holder);
  manager->setPhase(*phase);
  manager->setConnectionHint(hint);
  manager->setAwaitingTrust(trust);
  if (activity) manager->setBuildActivity(*activity);
  // Connected after the setters above, so the starting phase is not printed; only later changes
  // are.
  QObject::connect(manager, &AutoLaunchManager::phaseChanged, holder, [manager] {
    std::printf("phase %s\n", toString(manager->phase()).c_str());
    std::fflush(stdout);
  });
  auto time = std::make_shared<OffsetTime>();
  auto* view = new AutoLaunchProgressView(
      *manager, [] { report("cancel pressed"); }, time, holder);
  // The order counts: set before the view was constructed, the offset would shift any start time
  // read there as well and cancel out. With elapsed=75, a start read at T is now compared with T +
  // 75 s.
  time->offset = std::chrono::seconds(elapsed);
  // Recomputes the elapsed time at once with the new offset.
  view->refreshElapsed();
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  // The stretch takes the spare height, keeping the panel at the top of a taller window.
  layout->addStretch();
  return holder;
}

// DIR is required but not read.
QWidget* welcome(const Args& args) {
  if (args.size() != 1) return nullptr;
  return new OnboardingWelcomeView([] { report("get started pressed"); });
}

QWidget* failure(const Args& args) {
  if (args.size() < 2 || args.size() > 3) return nullptr;
  auto* view = new USBLaunchFailureView;
  // Without FIX-LABEL the view receives nullopt, not an empty label.
  view->setFailure(QString::fromStdString(args[1]),
                   args.size() == 3 ? std::optional<QString>(QString::fromStdString(args[2])) : std::nullopt);
  QObject::connect(view, &USBLaunchFailureView::retryPressed, [] { report("retry pressed"); });
  QObject::connect(view, &USBLaunchFailureView::fixPressed, [] { report("fix pressed"); });
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->addWidget(view);
  layout->addStretch();
  return holder;
}

// Runs during static initialization, so registration needs no call from elsewhere. The && chain
// stops at the first registerScene that returns false, leaving the scenes after it unregistered.
const bool registered =
    registerScene({"auto-launch-progress",
                   "DIR PHASE [trust] [first-build] [hint=TEXT] [activity=TEXT] [elapsed=SECONDS]", &progress}) &&
    registerScene({"onboarding-welcome", "DIR", &welcome}) &&
    registerScene({"usb-launch-failure", "DIR MESSAGE [FIX-LABEL]", &failure});

}  // namespace

}  // namespace velmora::viewhost
