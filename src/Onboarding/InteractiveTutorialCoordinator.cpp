/*
 * Runs the pairing tutorial as a position in a flow: an optional active flow plus an index into
 * its steps. An automatic start picks the flow from the stored phase, and reported events then
 * complete steps one after another until the flow ends, is skipped or is dismissed with Escape.
 * Each change goes through setters that signal real differences, followed by a published state
 * change for observers. Time-outs run on the main queue and are matched to the present by a
 * generation counter, because a scheduled one is not withdrawn. An application-wide event filter
 * catches Escape while a flow is active.
 */
#include "Onboarding/InteractiveTutorialCoordinator.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::easyMode(); }

// Both event types are delivered as QKeyEvent, so the type check has to come before the cast. The
// text comparison also accepts a key press that yields the escape character under another key
// code.
bool isEscape(const QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  return key->key() == Qt::Key_Escape || key->text() == QString(QChar(0x1b));
}

}  // namespace

InteractiveTutorialCoordinator& InteractiveTutorialCoordinator::shared() {
  // Allocated once and not deleted, so its destructor does not run during static destruction, when
  // the objects it refers to might already be gone.
  static InteractiveTutorialCoordinator* coordinator = new InteractiveTutorialCoordinator(UserDefaults::standard());
  return *coordinator;
}

InteractiveTutorialCoordinator::InteractiveTutorialCoordinator(UserDefaults& defaults, DispatchQueue& mainQueue,
                                                               NotificationCenter& center)
    : defaults_(defaults), mainQueue_(mainQueue), center_(center) {}

InteractiveTutorialCoordinator::InteractiveTutorialCoordinator(UserDefaults& defaults)
    : InteractiveTutorialCoordinator(defaults, MainQueue::shared(), NotificationCenter::defaultCenter()) {}

InteractiveTutorialCoordinator::~InteractiveTutorialCoordinator() {
  // The application object may have been destroyed before the coordinator, in which case there is
  // no filter list left to leave.
  if (escapeMonitorInstalled_ && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

// The pointer leads into activeFlow_ and is invalid once the flow is replaced or cleared. Methods
// that end the flow therefore copy the names they want to log first. An index outside the steps,
// or no flow at all, gives null, which the callers treat as no active step.
const InteractiveTutorialStep* InteractiveTutorialCoordinator::currentStep() const {
  if (!activeFlow_ || activeStepIndex_ < 0 || activeStepIndex_ >= int(activeFlow_->steps.size())) return nullptr;
  return &activeFlow_->steps[activeStepIndex_];
}

std::string InteractiveTutorialCoordinator::currentStepName() const {
  const auto* step = currentStep();
  return step ? toString(step->id) : "none";
}

// Needs both the flow and the step to match, so a restart alert step in another flow does not
// count.
bool InteractiveTutorialCoordinator::isWaitingForFirstPairingRestartAlert() const {
  const auto* step = currentStep();
  return activeFlow_ && activeFlow_->id == InteractiveTutorialFlow::FlowID::firstBluetoothSetup && step &&
         step->id == InteractiveTutorialStepID::restartAlert;
}

void InteractiveTutorialCoordinator::setActiveFlow(std::optional<InteractiveTutorialFlow> flow) {
  // Compared before the move, which leaves flow unusable for a comparison. The new value is in
  // place before the signal goes out, so a slot reading activeFlow() already sees it; the two
  // setters below keep the same order.
  const bool changed = flow != activeFlow_;
  activeFlow_ = std::move(flow);
  if (changed) emit activeFlowChanged();
}

void InteractiveTutorialCoordinator::setActiveStepIndex(int index) {
  const bool changed = index != activeStepIndex_;
  activeStepIndex_ = index;
  if (changed) emit activeStepIndexChanged();
}

void InteractiveTutorialCoordinator::setFailureMessage(std::optional<std::string> message) {
  const bool changed = message != failureMessage_;
  failureMessage_ = std::move(message);
  if (changed) emit failureMessageChanged();
}

void InteractiveTutorialCoordinator::startAutomaticallyIfNeeded(const std::string& source) {
  // Allows one start per coordinator, whatever the source, so a tutorial that was dismissed or
  // finished does not reappear while the process runs.
  if (didAutoStartThisProcess_) {
    log().debug("[InteractiveTutorial] auto-start skipped source=%{public}s branch=already-started-this-process",
                source);
    return;
  }
  // Set first: a completed tutorial also uses up the process's one start.
  didAutoStartThisProcess_ = true;
  const InteractiveTutorialPhase phase = persistedPhase();
  log().info("[InteractiveTutorial] auto-start evaluated source=%{public}s persistedPhase=%{public}s", source,
             toString(phase));
  switch (phase) {
    // A fresh phase begins with the pairing flow; a pending restart resumes with the flow meant
    // for after it.
    case InteractiveTutorialPhase::fresh: start(InteractiveTutorialFlow::firstBluetoothSetup(), source); break;
    case InteractiveTutorialPhase::bluetoothRestartPending:
      start(InteractiveTutorialFlow::postBluetoothRestart(), source);
      break;
    case InteractiveTutorialPhase::completed:
      log().info("[InteractiveTutorial] auto-start skipped source=%{public}s branch=completed", source);
      break;
  }
}

// Puts the state in place before the monitor, the time-out and the notification, since each of
// those depends on the current step or flow. Slots of activeFlowChanged run before the index is
// reset, so they should not rely on it being 0.
void InteractiveTutorialCoordinator::start(const InteractiveTutorialFlow& flow, const std::string& source) {
  setFailureMessage(std::nullopt);
  setActiveFlow(flow);
  setActiveStepIndex(0);
  log().info("[InteractiveTutorial] started flow=%{public}s source=%{public}s stepCount=%ld", toString(flow.id), source,
             static_cast<long>(flow.steps.size()));
  installEscapeKeyMonitorIfNeeded("tutorial started");
  logCurrentStep("start");
  scheduleTimeoutIfNeeded("start");
  publishStateChanged("start");
}

// Only an event that satisfies the current step's completion moves the tutorial on. Any other
// event leaves the step, its failure message and its running time-out as they are, though
// observers are still told. With no active step nothing is published.
void InteractiveTutorialCoordinator::recordEvent(const InteractiveTutorialEvent& event, const std::string& source) {
  const auto* step = currentStep();
  if (!step) {
    log().info("[InteractiveTutorial] event ignored source=%{public}s event=%{public}s branch=no-active-step", source,
               event.diagnosticName());
    return;
  }
  log().info(
      "[InteractiveTutorial] event received source=%{public}s event=%{public}s step=%{public}s expected=%{public}s",
      source, event.diagnosticName(), toString(step->id), diagnosticName(step->completion));
  if (step->completedBy(event)) {
    advancePastCurrentStep(source, event);
    return;
  }
  log().info("[InteractiveTutorial] event ignored source=%{public}s event=%{public}s step=%{public}s "
             "branch=completion-mismatch",
             source, event.diagnosticName(), toString(step->id));
  publishStateChanged("ignored event");
}

void InteractiveTutorialCoordinator::advancePastCurrentStep(const std::string& source,
                                                            const InteractiveTutorialEvent& event) {
  const auto* step = currentStep();
  if (!step) return;
  // A step can still be completed after its time-out has fired, so the old message must not carry
  // over to the next step.
  setFailureMessage(std::nullopt);
  const int next = activeStepIndex_ + 1;
  log().info("[InteractiveTutorial] step completed source=%{public}s event=%{public}s flow=%{public}s step=%{public}s "
             "nextIndex=%ld",
             source, event.diagnosticName(), toString(activeFlow_->id), toString(step->id), static_cast<long>(next));
  // In a flow of three steps, completing index 0 gives next 1 and advances; completing index 2
  // gives next 3, which is not below 3, and ends the flow.
  if (next < int(activeFlow_->steps.size())) {
    setActiveStepIndex(next);
    logCurrentStep("advance");
    scheduleTimeoutIfNeeded("advance");
    publishStateChanged("advance");
    return;
  }
  const auto flowID = activeFlow_->id;
  log().info("[InteractiveTutorial] flow completed flow=%{public}s source=%{public}s", toString(flowID), source);
  // Finishing the first setup flow leaves the stored phase alone, because the tutorial continues
  // after the restart; only the end of the second flow marks it completed here.
  if (flowID == InteractiveTutorialFlow::FlowID::postBluetoothRestart)
    setPersistedPhase(InteractiveTutorialPhase::completed, "post Bluetooth restart flow completed");
  // Clearing the flow makes currentStep() null, so a time-out still waiting in the queue finds no
  // step and does nothing.
  setActiveFlow(std::nullopt);
  setActiveStepIndex(0);
  publishStateChanged("flow completed");
  removeEscapeKeyMonitor("flow completed");
}

void InteractiveTutorialCoordinator::scheduleTimeoutIfNeeded(const std::string& reason) {
  // Raised even when the new step has no time-out, because that is what cancels the previous
  // step's. If a step was scheduled as generation 4 and the tutorial moves on, the counter becomes
  // 5 and the older callback returns without effect.
  const long long generation = ++timeoutGeneration_;
  const auto* step = currentStep();
  if (!step || !step->timeoutSeconds) {
    log().debug("[InteractiveTutorial] timeout skipped reason=%{public}s branch=no-timeout step=%{public}s", reason,
                currentStepName());
    return;
  }
  // The callback runs later, when the flow that step points into may be gone, so it takes its own
  // copy.
  const InteractiveTutorialStep captured = *step;
  const double seconds = *step->timeoutSeconds;
  log().info("[InteractiveTutorial] timeout scheduled reason=%{public}s step=%{public}s seconds=%f", reason,
             toString(captured.id), seconds);
  // The queue can outlive the coordinator; QPointer turns null on destruction, and the callback
  // then returns.
  QPointer<InteractiveTutorialCoordinator> weak(this);
  mainQueue_.asyncAfter(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)),
                        [weak, generation, captured, seconds] {
                          if (!weak) return;
                          auto& self = *weak;
                          const auto* now = self.currentStep();
                          // Anything that moved the step on made this time-out stale.
                          if (generation != self.timeoutGeneration_ || !now || now->id != captured.id) return;
                          const std::string message = captured.timeoutMessage.value_or("This tutorial step timed out.");
                          // Firing sets only the message. The step stays current, so its
                          // completing event or a retry can still move the tutorial on.
                          self.setFailureMessage(message);
                          log().error(
                              "[InteractiveTutorial] timeout fired step=%{public}s seconds=%f message=%{public}s",
                              toString(captured.id), seconds, message);
                          self.publishStateChanged("timeout");
                        });
}

// Goes back to the step named by retryStepID, or stays on the current one when none is named or
// the flow does not contain it. In both cases the time-out starts afresh and the failure message
// is cleared, so the user gets the full wait again.
void InteractiveTutorialCoordinator::retryCurrentFailure(const std::string& source) {
  const auto* step = currentStep();
  if (!step) {
    log().info("[InteractiveTutorial] retry skipped source=%{public}s branch=no-active-step", source);
    return;
  }
  setFailureMessage(std::nullopt);
  std::optional<int> target;
  if (step->retryStepID) {
    const auto& steps = activeFlow_->steps;
    const auto it = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == *step->retryStepID; });
    // The distance from the beginning is the step's index, the form setActiveStepIndex expects.
    if (it != steps.end()) target = int(it - steps.begin());
  }
  if (target) {
    log().info("[InteractiveTutorial] retry applied source=%{public}s fromStep=%{public}s toStep=%{public}s", source,
               toString(step->id), toString(*step->retryStepID));
    setActiveStepIndex(*target);
  } else {
    log().info("[InteractiveTutorial] retry reapplied same step source=%{public}s step=%{public}s", source,
               toString(step->id));
  }
  scheduleTimeoutIfNeeded("retry");
  publishStateChanged("retry");
}

// Closing the Bluetooth panel without a connection takes away what the panel's steps point at, so
// the tutorial falls back to the step that opens it. The checks let this happen only in the first
// setup flow, while disconnected, and on one of the four steps listed below; otherwise the
// position stays unchanged and nothing is published.
void InteractiveTutorialCoordinator::returnToOpenKeyboardPanelIfBluetoothPanelClosed(bool isBluetoothConnected,
                                                                                     const std::string& source) {
  if (!activeFlow_) {
    log().info("[InteractiveTutorial] Bluetooth panel close ignored source=%{public}s branch=no-active-flow "
               "connected=%{bool}d",
               source, isBluetoothConnected);
    return;
  }
  if (activeFlow_->id != InteractiveTutorialFlow::FlowID::firstBluetoothSetup) {
    log().info("[InteractiveTutorial] Bluetooth panel close ignored source=%{public}s branch=non-bluetooth-flow "
               "flow=%{public}s connected=%{bool}d",
               source, toString(activeFlow_->id), isBluetoothConnected);
    return;
  }
  if (isBluetoothConnected) {
    log().info("[InteractiveTutorial] Bluetooth panel close ignored source=%{public}s branch=bluetooth-connected "
               "step=%{public}s",
               source, currentStepName());
    return;
  }
  const auto* step = currentStep();
  if (!step) {
    log().info("[InteractiveTutorial] Bluetooth panel close ignored source=%{public}s branch=no-current-step "
               "connected=%{bool}d",
               source, isBluetoothConnected);
    return;
  }
  using ID = InteractiveTutorialStepID;
  if (step->id != ID::prepareBluetooth && step->id != ID::chooseIPhone && step->id != ID::macBluetoothSelector &&
      step->id != ID::restartAlert) {
    log().info("[InteractiveTutorial] Bluetooth panel close ignored source=%{public}s branch=step-not-owned-by-panel "
               "step=%{public}s",
               source, toString(step->id));
    return;
  }
  const auto& steps = activeFlow_->steps;
  // The target is looked up by id, so the flow's steps can be reordered without touching this
  // method.
  const auto it = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.id == ID::openKeyboardPanel; });
  if (it == steps.end()) {
    log().error("[InteractiveTutorial] Bluetooth panel close could not return source=%{public}s "
                "branch=missing-open-keyboard-step",
                source);
    return;
  }
  const std::string from = toString(step->id);
  setFailureMessage(std::nullopt);
  setActiveStepIndex(int(it - steps.begin()));
  log().info("[InteractiveTutorial] Bluetooth panel close returned to Easy Mode source=%{public}s fromStep=%{public}s "
             "toStep=openKeyboardPanel connected=%{bool}d",
             source, from, isBluetoothConnected);
  logCurrentStep("Bluetooth panel closed");
  // The wait of the abandoned step must not fire on the reopened one; scheduling again replaces
  // it, or just cancels it if this step has no time-out.
  scheduleTimeoutIfNeeded("Bluetooth panel closed");
  publishStateChanged("Bluetooth panel closed");
}

void InteractiveTutorialCoordinator::installEscapeKeyMonitorIfNeeded(const std::string& reason) {
  if (escapeMonitorInstalled_) {
    log().debug("[InteractiveTutorial] Escape monitor install skipped reason=%{public}s branch=already-installed",
                reason);
    return;
  }
  // A filter on the application object sees events for its objects before they do, so Escape is
  // caught whichever window has the focus.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  escapeMonitorInstalled_ = true;
  log().info("[InteractiveTutorial] Escape monitor installed reason=%{public}s", reason);
}

void InteractiveTutorialCoordinator::removeEscapeKeyMonitor(const std::string& reason) {
  if (!escapeMonitorInstalled_) {
    log().debug("[InteractiveTutorial] Escape monitor remove skipped reason=%{public}s branch=not-installed", reason);
    return;
  }
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  escapeMonitorInstalled_ = false;
  log().info("[InteractiveTutorial] Escape monitor removed reason=%{public}s", reason);
}

// Qt offers a key as ShortcutOverride first and as KeyPress afterwards. The first is only claimed,
// and the dismissal waits for the second, so one press dismisses the tutorial once. Other keys
// pass through untouched.
bool InteractiveTutorialCoordinator::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
    return QObject::eventFilter(watched, event);
  // Swallowing the first delivery ends the key's way through windows and widgets.
  if (!activeFlow_) {
    // Flows are cleared before the monitor is removed, so a key can arrive in between; it is let
    // through and the filter removes itself.
    removeEscapeKeyMonitor("inactive tutorial observed by Escape monitor");
    return false;
  }
  if (!isEscape(event)) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    // Claiming the override keeps shortcuts and dialog buttons from acting on it.
    event->accept();
    return true;
  }
  log().error("[InteractiveTutorial] Escape key captured step=%{public}s", currentStepName());
  dismissActiveTutorialFromEscape("local Escape key monitor");
  return true;
}

// Ends the tutorial without touching the stored phase, so a later launch can offer it again;
// skipActiveTutorial differs in storing completed.
void InteractiveTutorialCoordinator::dismissActiveTutorialFromEscape(const std::string& source) {
  const auto* step = currentStep();
  if (!step) {
    log().info("[InteractiveTutorial] Escape dismiss skipped source=%{public}s branch=no-active-step", source);
    removeEscapeKeyMonitor("Escape dismiss skipped no active step");
    return;
  }
  const std::string flow = toString(activeFlow_->id);
  const std::string stepName = toString(step->id);
  // Makes a pending time-out stale, so it cannot set a failure message after the tutorial has
  // ended.
  ++timeoutGeneration_;
  setFailureMessage(std::nullopt);
  setActiveFlow(std::nullopt);
  setActiveStepIndex(0);
  log().error("[InteractiveTutorial] dismissed by Escape source=%{public}s flow=%{public}s step=%{public}s", source,
              flow, stepName);
  publishStateChanged("Escape dismissed tutorial");
  removeEscapeKeyMonitor("Escape dismissed tutorial");
}

void InteractiveTutorialCoordinator::skipActiveTutorial(const std::string& source) {
  const auto* step = currentStep();
  if (!step) return;
  const std::string flow = toString(activeFlow_->id);
  const std::string stepName = toString(step->id);
  // Stored before the flow is cleared, so observers told of the end already read completed from
  // persistedPhase().
  setPersistedPhase(InteractiveTutorialPhase::completed, "skipped by the user");
  ++timeoutGeneration_;
  setFailureMessage(std::nullopt);
  setActiveFlow(std::nullopt);
  setActiveStepIndex(0);
  log().info("[InteractiveTutorial] skipped source=%{public}s flow=%{public}s step=%{public}s", source, flow, stepName);
  publishStateChanged("tutorial skipped");
  removeEscapeKeyMonitor("tutorial skipped");
}

void InteractiveTutorialCoordinator::updateWidgetTargetFrames(const InteractiveTutorialTargetFrames& frames,
                                                              const std::string& source) {
  // Layout code may report the same frames repeatedly; stopping here keeps equal reports from
  // signalling observers again. Frames are accepted even when no flow is active.
  if (frames == widgetTargetFrames_) {
    log().debug("[InteractiveTutorial] widget target frames skipped source=%{public}s branch=unchanged count=%ld",
                source, static_cast<long>(frames.size()));
    return;
  }
  widgetTargetFrames_ = frames;
  std::vector<std::string> entries;
  for (const auto& [target, rect] : frames) entries.push_back(toString(target) + "=" + rectDescription(rect));
  // Sorting makes the logged text independent of the container's order, so two log entries can be
  // compared directly.
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
  log().debug("[InteractiveTutorial] widget target frames updated source=%{public}s count=%ld frames=%{public}s",
              source, static_cast<long>(frames.size()), joined);
  emit widgetTargetFramesChanged();
  publishStateChanged("widget target frames updated");
}

// Tells observers in two ways: a notification without the reason and a Qt signal that carries it.
// Call it after the state is complete, since receivers may read the flow, index and message at
// once.
void InteractiveTutorialCoordinator::publishStateChanged(const std::string& reason) {
  center_.post(didChangeNotification, this);
  emit stateChanged(QString::fromStdString(reason));
  log().debug("[InteractiveTutorial] state change published reason=%{public}s active=%{bool}d step=%{public}s", reason,
              activeFlow_.has_value(), currentStepName());
}

void InteractiveTutorialCoordinator::logCurrentStep(const std::string& reason) {
  const auto* step = currentStep();
  if (!step) {
    log().info("[InteractiveTutorial] current step unavailable reason=%{public}s", reason);
    return;
  }
  log().info("[InteractiveTutorial] current step reason=%{public}s flow=%{public}s index=%ld step=%{public}s "
             "kind=%{public}s completion=%{public}s",
             reason, toString(activeFlow_->id), static_cast<long>(activeStepIndex_), toString(step->id),
             step->kind.logName(), diagnosticName(step->completion));
}

void InteractiveTutorialCoordinator::setPersistedPhase(InteractiveTutorialPhase phase, const std::string& reason) {
  // The text from toString is the saved format that persistedPhase() reads back under the same
  // key, so changing those strings affects settings already stored.
  defaults_.set(phaseKey, PlistValue(toString(phase)));
  log().info("[InteractiveTutorial] persisted phase set phase=%{public}s reason=%{public}s", toString(phase), reason);
}

InteractiveTutorialPhase InteractiveTutorialCoordinator::persistedPhase() const {
  return interactiveTutorialPhaseFromStored(defaults_.stringForKey(phaseKey));
}

std::string InteractiveTutorialCoordinator::rectDescription(const QRectF& r) {
  auto n = [](double v) -> std::string {
    // Converting NaN or an infinity to an integer is undefined, so both are written as words
    // first. Otherwise 2.5 gives "3" and -2.5 gives "-3".
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // std::round rounds halves away from zero.
    return std::to_string(static_cast<long long>(std::round(v)));
  };
  return "x=" + n(r.x()) + ",y=" + n(r.y()) + ",w=" + n(r.width()) + ",h=" + n(r.height());
}

}  // namespace velmora
