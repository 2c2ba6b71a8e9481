/*
 * Runs four prerequisite checks in order and publishes each result through a change signal. The
 * first two checks are gates: when one fails, the later ones are marked failed at once and the run
 * ends inside the call. A missing iOS platform does not stop the run. The signing check works on a
 * detached thread and posts its result back to the main queue, so statuses are written on the main
 * thread alone and the run then ends after runAllChecks has returned.
 */
#include "Device/SetupChecker.h"

#include <QPointer>

#include "Platform/Core/DetachedThread.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/DependencyChecker.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
bool isPassed(const SetupChecker::CheckStatus& s) { return std::holds_alternative<SetupChecker::Passed>(s); }
bool isFailed(const SetupChecker::CheckStatus& s) { return std::holds_alternative<SetupChecker::Failed>(s); }
}  // namespace

// The case numbers follow the order of the alternatives in CheckStatus; reordering the variant
// means changing them too.
std::string SetupChecker::caseName(const CheckStatus& status) {
  switch (status.index()) {
    case 0: return "pending";
    case 1: return "checking";
    case 2: return "passed";
    default: return "failed";
  }
}

SetupChecker::SetupChecker(QObject* parent) : QObject(parent) {}

bool SetupChecker::allPassed() const {
  return isPassed(xcodeInstalled_) && isPassed(xcodeCliReady_) && isPassed(iosPlatformInstalled_) &&
         isPassed(signingCertificateFound_);
}

// Pending and checking count as neither passed nor failed, so in the middle of a run both this and
// allPassed() can be false.
bool SetupChecker::hasAnyFailed() const {
  return isFailed(xcodeInstalled_) || isFailed(xcodeCliReady_) || isFailed(iosPlatformInstalled_) ||
         isFailed(signingCertificateFound_);
}

// Stores the value before it emits, so a slot that reads the getter sees the new status. The
// signal goes out even when the value is unchanged.
void SetupChecker::set(CheckStatus& field, CheckStatus value, void (SetupChecker::*changed)()) {
  field = std::move(value);
  emit(this->*changed)();
}

void SetupChecker::runAllChecks(std::function<void()> finished) {
  const auto& log = VelmoraLogger::autoLaunch();
  log.info("SetupChecker: running all prerequisite checks");

  set(xcodeInstalled_, Checking{}, &SetupChecker::xcodeInstalledChanged);
  const auto developerDir = DependencyChecker::developerDirectory();
  // The path of the active developer directory decides:
  // "/Applications/Xcode.app/Contents/Developer" passes, while
  // "/Library/Developer/CommandLineTools" fails.
  const bool xcode = developerDir && developerDir->find("Xcode.app") != std::string::npos;
  set(xcodeInstalled_,
      xcode ? CheckStatus(Passed{}) : Failed{"Install the required Apple developer components, then retry."},
      &SetupChecker::xcodeInstalledChanged);
  log.info("SetupChecker: Xcode.app installed = %{bool}d", xcode);
  if (!xcode) {
    set(xcodeCliReady_, Failed{kRequiresComponents}, &SetupChecker::xcodeCliReadyChanged);
    set(iosPlatformInstalled_, Failed{kRequiresComponents}, &SetupChecker::iosPlatformInstalledChanged);
    set(signingCertificateFound_, Failed{kRequiresComponents}, &SetupChecker::signingCertificateFoundChanged);
    // On this path `finished` runs before runAllChecks returns, so a caller must have its own
    // state ready before the call.
    if (finished) finished();
    return;
  }

  set(xcodeCliReady_, Checking{}, &SetupChecker::xcodeCliReadyChanged);
  const auto cli = DependencyChecker::checkXcodeCli();
  if (cli) {
    set(xcodeCliReady_, Passed{}, &SetupChecker::xcodeCliReadyChanged);
  } else {
    set(xcodeCliReady_,
        Failed{"Finish the Apple developer components setup, then restart Velmora.\n\nDiagnostic: " +
               DependencyChecker::customerFacingDiagnosticText(cli.error().message)},
        &SetupChecker::xcodeCliReadyChanged);
  }
  log.info("SetupChecker: Xcode CLI ready = %{bool}d", cli.has_value());
  if (!cli) {
    set(iosPlatformInstalled_, Failed{kRequiresComponents}, &SetupChecker::iosPlatformInstalledChanged);
    set(signingCertificateFound_, Failed{kRequiresComponents}, &SetupChecker::signingCertificateFoundChanged);
    if (finished) finished();
    return;
  }

  set(iosPlatformInstalled_, Checking{}, &SetupChecker::iosPlatformInstalledChanged);
  // A failure here does not return early, because the signing check does not build on this result.
  const bool platform = DependencyChecker::isIOSPlatformInstalled();
  set(iosPlatformInstalled_,
      platform ? CheckStatus(Passed{}) : Failed{"Install the iOS support component in Apple developer settings."},
      &SetupChecker::iosPlatformInstalledChanged);
  log.info("SetupChecker: iOS platform installed = %{bool}d", platform);

  set(signingCertificateFound_, Checking{}, &SetupChecker::signingCertificateFoundChanged);
  // The checker may be destroyed while the worker still runs. The pointer is tested only in the
  // main queue blocks; if the checker is gone by then, nothing is written and `finished` is not
  // called.
  QPointer<SetupChecker> self(this);
  auto detected = [self, finished](std::vector<SigningTeamDetector::TeamName> names) {
    MainQueue::shared().async([self, names = std::move(names), finished = std::move(finished)] {
      if (!self) return;
      // The names are published before the status, so a slot reacting to the signing result
      // already finds the matching team list.
      self->detectedTeamNames_ = names;
      emit self->detectedTeamNamesChanged();
      self->set(self->signingCertificateFound_,
                names.empty() ? CheckStatus(Failed{"Add an Apple developer account and development certificate in "
                                                   "Apple developer settings."})
                              : Passed{},
                &SetupChecker::signingCertificateFoundChanged);
      std::vector<std::string> ids;
      for (const auto& name : names) ids.push_back(name.teamID);
      const auto& log = VelmoraLogger::autoLaunch();
      log.info("SetupChecker: signing certificate found = %{bool}d, teams = %s", !names.empty(),
               SigningTeamDetector::describeList(ids));
      log.info("SetupChecker: all checks passed = %{bool}d", self->allPassed());
      if (finished) finished();
    });
  };
  // The detection runs tools and waits for them: off the main thread, or not at all.
  if (startDetachedThread([detected] { detected(SigningTeamDetector::detectTeamNames()); })) return;
  VelmoraLogger::autoLaunch().error("SetupChecker: no thread for the signing check");
  // Posted rather than written directly, so that `finished` comes after runAllChecks has returned,
  // just as when the worker delivers the result.
  MainQueue::shared().async([self, finished] {
    if (!self) return;
    self->set(self->signingCertificateFound_,
              CheckStatus(Failed{"The check could not start: the system has no thread to spare. Close other "
                                 "programs and check again."}),
              &SetupChecker::signingCertificateFoundChanged);
    if (finished) finished();
  });
}

}  // namespace velmora
