/*
 * Starts and winds down the Easy page's managers as the page appears and disappears. Both steps
 * run as delayed tasks on the model's main queue, and each appear or disappear cancels what the
 * other had pending, so a brief disappearance stops nothing. While a clean-up waits, the object
 * holds a shared pointer to its own model, and a process-wide set lets the end of the application
 * release such holds early. The agent endpoint server and the recording and replay of input are
 * driven from here too, and they share one status snapshot built from the model and its services.
 */
#include "App/Easy/EasyModeLifecycle.h"

#include <QCoreApplication>
#include <QPointer>
#include <set>

#include "Agent/EasyAgentEndpointCommandExecutor.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Platform/Desktop/SecretClipboard.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Reason texts handed to the services by the deferred start and the clean-up. The auto-stop log
// line in performDisappearCleanup repeats the second text by hand, so change both together.
const std::string startupReason = "EasyModeView deferred appeared";
const std::string cleanupReason = "EasyModeView disappeared";
// Written by both migrations in applyEasyPointerDefaultsIfNeeded().
constexpr const char* absoluteMouseVariant = "ABS-MOUSE";

// Pages whose clean-up is pending. When the application ends first, their
// models go while the managers' threads can still be stopped.
std::set<EasyModeLifecycle*>& pendingHolds() {
  // Built on first use. The set stores raw pointers, so an entry must leave it before its object
  // dies; the destructor and releaseCleanupHold() see to that.
  static std::set<EasyModeLifecycle*> holds;
  return holds;
}

}  // namespace

// The model becomes the QObject parent and is also kept as a plain reference, so this object must
// not be used once the model is gone.
EasyModeLifecycle::EasyModeLifecycle(EasyModeModel& model) : QObject(&model), model_(model) {}

// Leaves the set first, so runPendingCleanupsNow() cannot meet a dead pointer, then cancels both
// tasks. The clean-up itself is not run here.
EasyModeLifecycle::~EasyModeLifecycle() {
  pendingHolds().erase(this);
  if (startupTask_) startupTask_->cancel();
  if (cleanupTask_) cleanupTask_->cancel();
}

// Turns the weak owner_ into a strong hold on the model. The model then stays alive through its
// own lifecycle object, a cycle that lasts until releaseCleanupHold() is called. With no known or
// living owner nothing is held, and the delayed task relies on its QPointer alone.
void EasyModeLifecycle::holdForCleanup() {
  cleanupHold_ = owner_.lock();
  if (!cleanupHold_) return;
  // One post routine serves all pages, so it is added once per process. If no application object
  // exists yet the flag stays false and a later call tries again. Qt runs the routine while the
  // application object is being destroyed.
  static bool routineAdded = false;
  if (!routineAdded && QCoreApplication::instance()) {
    qAddPostRoutine(&EasyModeLifecycle::runPendingCleanupsNow);
    routineAdded = true;
  }
  pendingHolds().insert(this);
}

// Moves the hold out and leaves cleanupHold_ empty; without a hold the result is null. The
// returned pointer may be the last owner, so the caller must keep it until it has finished with
// this object.
std::shared_ptr<EasyModeModel> EasyModeLifecycle::releaseCleanupHold() {
  pendingHolds().erase(this);
  return std::move(cleanupHold_);
}

void EasyModeLifecycle::runPendingCleanupsNow() {
  std::vector<std::shared_ptr<EasyModeModel>> models;
  // Walks a copy, because releaseCleanupHold() erases from the real set and would invalidate the
  // iterator. The models are gathered before one is let go, so no pointer in the copy dies during
  // the loop.
  for (auto* lifecycle : std::set<EasyModeLifecycle*>(pendingHolds()))
    models.push_back(lifecycle->releaseCleanupHold());
  models.clear();  // each model runs its skipped clean-up as it goes
}

// The task handle stays set after the task has run, so the handle alone does not mean pending; the
// fired flag settles it. The same goes for the clean-up.
bool EasyModeLifecycle::isStartupPending() const { return startupTask_ && !startupFired_; }
bool EasyModeLifecycle::isCleanupPending() const { return cleanupTask_ && !cleanupFired_; }

// Undoes a pending clean-up, marks the page visible and schedules the start. The managers are not
// touched yet; that waits for performDeferredAppearStartup().
void EasyModeLifecycle::handleAppear(QSizeF size, QMarginsF safeArea) {
  const auto& log = VelmoraLogger::easyMode();
  // Has to come before the cancel and reset, since isCleanupPending() looks at cleanupTask_.
  if (isCleanupPending()) log.info("[EasyModeLifecycle] delayed disappear cleanup cancelled before execution");
  if (cleanupTask_) cleanupTask_->cancel();
  cleanupTask_.reset();
  // Back on screen: the page owns its model again (this runs while it lives).
  auto keep = releaseCleanupHold();
  // Two appearances in a row leave one start: the earlier task is cancelled and the later one
  // takes its place.
  if (isStartupPending()) log.info("[EasyModeLifecycle] deferred appear startup cancelled before execution");
  if (startupTask_) startupTask_->cancel();
  // Set before the task is posted, because the task checks this flag when it fires.
  model_.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
  logAppear(size, safeArea);
  // Cleared for the new task. Left true from an earlier appearance, it would make
  // isStartupPending() deny the task scheduled below.
  startupFired_ = false;
  // Becomes null when this object is deleted, so a task that fires late does nothing.
  QPointer<EasyModeLifecycle> self(this);
  startupTask_ = model_.mainQueue().asyncAfter(startupDelay, [self, size] {
    if (!self) return;
    self->startupFired_ = true;
    // A second guard beside the cancel in handleDisappear(): a page hidden in the meantime starts
    // nothing.
    if (self->model_.state().isEasyModeVisible) self->performDeferredAppearStartup(size);
    else VelmoraLogger::easyMode().info("[EasyModeLifecycle] deferred appear startup skipped branch=not-visible");
  });
}

// Only reads and logs. It runs before the deferred start, so the preferences shown are those from
// before applyEasyPointerDefaultsIfNeeded() may rewrite them.
void EasyModeLifecycle::logAppear(QSizeF size, QMarginsF safeArea) const {
  const auto& log = VelmoraLogger::easyMode();
  const auto& settings = model_.settings();
  log.info("[EasyModeLifecycle] appeared width=%f height=%f safeLeft=%f safeRight=%f safeBottom=%f", size.width(),
           size.height(), safeArea.left(), safeArea.right(), safeArea.bottom());
  log.info("[EasyModeLifecycle] presentation chrome=iPhoneMirroring branch=toolbar-style-%{public}s "
           "toolbarReveal=%{public}s reservedTopChrome=%f headerPosition=%{public}s",
           "floating", settings.easyToolbarAlwaysVisible() ? "always-visible" : "top-edge", 0.0, "external-panel");
  log.info("[EasyModeLifecycle] preferences clutchEnabled=%{bool}d liveMouse=%{bool}d hideLocalCursor=%{bool}d "
           "pointerSpikeEnabled=%{bool}d pointerSpikeOverlayEnabled=%{bool}d pointerSpikeVariant=%s "
           "trackpadSwipeToDrag=%{bool}d trackpadSwipeMode=%{public}s",
           settings.easyMouseClutchMode(), settings.easyLiveMouse(), settings.easyHideLocalCursor(),
           settings.easyPointerTransportEnabled(), settings.easyPointerTransportOverlayEnabled(),
           settings.easyPointerTransportVariant(), settings.easyTrackpadSwipeToDragEnabled(),
           settings.easyTrackpadSwipeToDragMode());
  log.info(
      "[EasyModeLifecycle] toolbar style=%{public}s layout visible=%{public}s overflow=%{public}s legacy=%{public}s",
      "floating", settings.easyToolbarVisibleCommandOrder(), settings.easyToolbarOverflowCommandOrder(),
      settings.easyToolbarCommandOrder());
  log.info("[EasyFloatingToolbarPanel] preferences initial anchor=%{public}s allowsDragging=%{bool}d",
           settings.easyFloatingToolbarAnchor(), settings.easyFloatingToolbarAllowsDragging());
  const std::string quality = settings.easyAirPlayQuality();
  // Only the exact text "balanced" is logged as 1920x1080; another value, even an empty one, is
  // logged as 2560x1440.
  const bool balanced = quality == "balanced";
  log.info("[EasyModeLifecycle] AirPlay quality preference=%{public}s display=%ldx%ld", quality,
           static_cast<long>(balanced ? 1920 : 2560), static_cast<long>(balanced ? 1080 : 1440));
  log.info("[BluetoothAutoConnect] initial preference enabled=%{bool}d", settings.bluetoothAutoConnect());
  // The blur counts as visible only when it is enabled and there is an active frame to cover.
  const bool blur = model_.state().mirrorPrivacyBlurEnabled;
  log.info("[EasyModeLifecycle] privacy blur initial enabled=%{bool}d visible=%{bool}d", blur,
           blur && model_.activeFrame().has_value());
}

// Brings the managers up in a fixed order: stored settings first, then publishing and callbacks,
// then the input gate, and the video sources last.
void EasyModeLifecycle::performDeferredAppearStartup(QSizeF initialSize) {
  const auto& log = VelmoraLogger::easyMode();
  const auto& services = model_.services();
  auto& sources = model_.videoSources();
  auto& settings = model_.settings();
  log.info("[EasyModeLifecycle] deferred appear startup running");
  // A page without its managers (a layout-only page) has nothing to start.
  if (!services.isComplete()) return;
  // Set before the first manager is started, so a page that goes away partway through is still
  // marked. performDisappearCleanup() clears it.
  needsCleanup_ = true;
  model_.updateState([initialSize](EasyModeViewState& s) { s.viewSize = initialSize; });
  model_.normalizeEasyToolbarLayoutIfNeeded("deferred-appear");
  // Must precede the reads of the pointer settings further down, or the HID panel would be given
  // the values from before the migration.
  applyEasyPointerDefaultsIfNeeded();
  // Passes the stored quality on by hand, ahead of startVideo() below, without waiting for the
  // setting to change.
  sources.handleAirPlayQualityChanged(settings.easyAirPlayQuality());
  // Hooks are optional, so each is tested before it is called.
  if (hooks_.syncToolbarPanels) hooks_.syncToolbarPanels("deferred-appear");
  services.automationReplayEngine->refreshSessions(startupReason);
  log.info("[EasyModeLifecycle] publishing Easy video streams to AppState for menu bar preview");
  if (hooks_.startTutorialAutomaticallyIfNeeded) hooks_.startTutorialAutomaticallyIfNeeded(startupReason);
  publishManagers();
  // Listens only if the endpoint is enabled in the state; otherwise this call asks the server to
  // stop.
  syncAgentEndpointServer(startupReason);
  if (auto warning = model_.rotationMismatchWarning())
    model_.recordRotationMismatchWarning(*warning, "deferred-appeared");
  // The capture may report from its own thread: only post to the main queue.
  std::weak_ptr<int> alive = alive_;
  // Taken as raw pointers so that the capture's callback never touches this object. The queue is
  // used without a liveness test and must therefore outlive the callback, which
  // performDisappearCleanup() removes.
  DispatchQueue* main = &model_.mainQueue();
  EasyVideoSourceCoordinator* coordinator = &sources;
  services.iosScreenCapture->setOnStreamFailed([alive, main, coordinator](const std::string& reason) {
    // The reason is copied into the task, since the reference ends with the callback. alive is
    // tested on the main queue right before the coordinator is used; a test on the capture's own
    // thread could be outdated by the time the task runs.
    main->async([alive, coordinator, reason] {
      if (alive.lock()) coordinator->fallbackFromNativeUSBVideo(reason);
    });
  });
  // The panel receives all pointer preferences in one call, before the input gate is evaluated
  // below.
  services.bluetoothHIDPanel->setPointerPreferences(
      {.mouseClutchMode = settings.easyMouseClutchMode(),
       .liveMouse = settings.easyLiveMouse(),
       .pointerTransport = HIDPointerTransportPreference{settings.easyPointerTransportEnabled(),
                                                         settings.easyPointerTransportVariant()},
       .trackpadSwipeToDragMode = settings.easyTrackpadSwipeToDragMode(),
       .trackpadSwipeToDrag = settings.easyTrackpadSwipeToDragEnabled()},
      startupReason);
  sources.updateBluetoothInputGate(startupReason);
  services.airPlayStream->startVideo(startupReason);
  if (const auto& present = sources.panels().presentAirPlayPINPanelIfNeeded) present(startupReason);
  sources.ensureAirPlayAdvertisingIfNeeded(startupReason);
  // Comes last, when the managers are published, the failure callback is set and the input
  // preferences are in place.
  sources.startBestAvailableVideoSource("deferred-appear", false);
}

// Two one-time migrations, each with its own stored mark. With migrated=false and version=1 both
// run, and the second writes the same transport values again; with migrated=true and version=2
// neither does.
void EasyModeLifecycle::applyEasyPointerDefaultsIfNeeded() {
  auto& settings = model_.settings();
  const auto& log = VelmoraLogger::easyMode();
  if (!settings.easyPointerDefaultsMigrated()) {
    settings.setEasyPointerTransportEnabled(true);
    settings.setEasyPointerTransportOverlayEnabled(false);
    settings.setEasyPointerTransportVariant(absoluteMouseVariant);
    // The mark follows the values. If the process ended in between, the next start would simply
    // write the same constants again.
    settings.setEasyPointerDefaultsMigrated(true);
    log.info("[EasyModeLifecycle] migrated Easy pointer defaults enabled=true overlay=false variant=%s",
             absoluteMouseVariant);
  }
  // Versions 0 and 1 both qualify. The block overwrites the stored clutch and live mouse choices
  // once; after version 2 is stored, later choices are left alone.
  if (settings.easyPerformanceDefaultsVersion() <= 1) {
    settings.setEasyMouseClutchMode(false);
    settings.setEasyLiveMouse(true);
    settings.setEasyPointerTransportEnabled(true);
    settings.setEasyPointerTransportOverlayEnabled(false);
    settings.setEasyPointerTransportVariant(absoluteMouseVariant);
    settings.setEasyPerformanceDefaultsVersion(2);
    log.info("[EasyModeLifecycle] migrated Easy performance defaults version=2 clutch=%{bool}d liveMouse=%{bool}d "
             "absolutePointer=true overlay=false",
             false, true);
  }
}

// Puts this page's manager for each kind in easyVideoSourceKinds into AppState.
// performDisappearCleanup() later asks whether they are still the ones there.
void EasyModeLifecycle::publishManagers() {
  const auto& services = model_.services();
  auto& appState = model_.appState();
  for (auto kind : easyVideoSourceKinds) services.publishIn(appState, kind);
}

// Hides the page in the state at once but only schedules the clean-up, so streams and input
// survive until cleanupDelay has passed.
void EasyModeLifecycle::handleDisappear() {
  const auto& log = VelmoraLogger::easyMode();
  log.info("[EasyModeLifecycle] disappeared; scheduling Easy cleanup after transient host-window grace period");
  // Cleared before the start task is cancelled, so the visibility check in that task also fails
  // from here on.
  model_.updateState([](EasyModeViewState& s) { s.isEasyModeVisible = false; });
  if (isStartupPending()) log.info("[EasyModeLifecycle] deferred appear startup cancelled before execution");
  if (startupTask_) startupTask_->cancel();
  startupTask_.reset();
  if (isCleanupPending()) log.info("[EasyModeLifecycle] delayed disappear cleanup cancelled before execution");
  if (cleanupTask_) cleanupTask_->cancel();
  // Reset only after isCleanupPending() has been asked about the previous task, because that
  // answer depends on this flag.
  cleanupFired_ = false;
  // Holds the model until the clean-up has run, when the owner is known.
  holdForCleanup();
  QPointer<EasyModeLifecycle> self(this);
  // Decides when the delay is over, not when the page vanished, so a mode change or a return in
  // between counts.
  cleanupTask_ = model_.mainQueue().asyncAfter(cleanupDelay, [self] {
    if (!self) return;
    // Ends with this call: the model may go with it once the page is gone.
    auto keep = self->releaseCleanupHold();
    self->cleanupFired_ = true;
    const auto& log = VelmoraLogger::easyMode();
    // The root mode is asked first: as long as it is Easy, even a hidden page keeps its managers
    // running. Both skip branches leave needsCleanup_ as it was, so the clean-up is still owed.
    if (self->model_.selectedMode() == VelmoraLaunchMode::easy)
      log.info("[EasyModeLifecycle] delayed disappear cleanup skipped because root mode is still Easy");
    else if (self->model_.state().isEasyModeVisible)
      log.info("[EasyModeLifecycle] delayed disappear cleanup skipped because Easy mode is visible again");
    else self->performDisappearCleanup();
  });
}

// Stops work that needs a live frame or input first, then withdraws the streams from AppState,
// then stops the receivers and suspends the HID panel.
void EasyModeLifecycle::performDisappearCleanup() {
  const auto& log = VelmoraLogger::easyMode();
  const auto& services = model_.services();
  auto& sources = model_.videoSources();
  auto& appState = model_.appState();
  // Cleared before anything else, including the early return: an incomplete page has no managers
  // to stop.
  needsCleanup_ = false;
  if (!services.isComplete()) return;
  log.info("[EasyModeLifecycle] disappeared; stopping Easy video receivers and suspending Bluetooth HID panel");
  // The recorder is stopped while the streams still run, because it is given the active frame and
  // a status snapshot as its final state.
  if (services.automationRecorder->isRecording()) {
    VelmoraLogger::automation().info("[EasyModeLifecycle] auto-stop requested reason=EasyModeView disappeared");
    services.automationRecorder->stop(model_.activeFrame(), makeAgentEndpointStatusSnapshot(false), cleanupReason);
  }
  // Replay ends before input forwarding is switched off further down, so it is not left playing
  // into a closed gate.
  if (services.automationReplayEngine->isReplaying()) stopEasyAutomationReplay(cleanupReason);
  stopAgentEndpointServer(cleanupReason);
  if (hooks_.hideToolbarPanels) hooks_.hideToolbarPanels(cleanupReason);
  sources.resetAllBluetoothAutoConnectVideoStartAttempts(cleanupReason);
  model_.resetPresentationHeaderReveal("easy-mode-disappear");
  // The page's managers share one place in AppState: whether it is still
  // theirs is read before the first of them withdraws it.
  const bool shellPublished = services.isPublishedIn(appState, VelmoraVideoSourceKind::broadcast);
  // All three answers are fetched up front. Asked after setRunningSources(nullptr), the AirPlay
  // and USB checks would look at a place that is already empty.
  const bool airPlayPublished = services.isPublishedIn(appState, VelmoraVideoSourceKind::airPlay);
  const bool capturePublished = services.isPublishedIn(appState, VelmoraVideoSourceKind::iosScreenCaptureUSB);
  if (shellPublished) {
    log.info("[EasyModeLifecycle] clearing AppState Broadcast stream for menu bar preview");
    appState.setRunningSources(nullptr);
  } else {
    // Reached when AppState no longer holds this page's broadcast manager; the entry is then left
    // in place for whoever put it there.
    log.info("[EasyModeLifecycle] keeping AppState Broadcast stream because it no longer points at this Easy view");
  }
  sources.endUSBNativeIsolation(cleanupReason, false);
  if (airPlayPublished) {
    log.info("[EasyModeLifecycle] clearing AppState AirPlay stream for menu bar preview");
    appState.setRunningSources(nullptr);
  }
  services.airPlayStream->stopVideo(cleanupReason);
  if (hooks_.panelsDisappeared) hooks_.panelsDisappeared();
  // Forwarding is switched off before the capture and the broadcast stream are stopped, so input
  // does not go on against a picture that is ending.
  services.bluetoothHIDPanel->setMirrorInputForwardingEnabled(false, cleanupReason);
  if (capturePublished) {
    log.info("[EasyModeLifecycle] clearing AppState USB native stream for menu bar preview");
    appState.setRunningSources(nullptr);
  }
  appState.setActiveVideoSource(VelmoraVideoSourceKind::none);
  appState.setActiveSource(nullptr);
  // The callback is removed before stopCapture(), so a failure reported during the stop does not
  // post a fallback to another source.
  services.iosScreenCapture->setOnStreamFailed(nullptr);
  services.iosScreenCapture->stopCapture(cleanupReason, true);
  services.stream->stopVideo(cleanupReason);
  // Suspended last, after forwarding has been turned off and the video services have been told to
  // stop.
  services.bluetoothHIDPanel->suspendForModeSwitch(cleanupReason);
}

void EasyModeLifecycle::handleGeometryChanged(QSizeF size, QMarginsF safeArea) {
  VelmoraLogger::easyMode().info(
      "[EasyModeLifecycle] geometry changed width=%f height=%f safeLeft=%f safeRight=%f safeBottom=%f", size.width(),
      size.height(), safeArea.left(), safeArea.right(), safeArea.bottom());
  // Replaces the size that the deferred start stored, so viewSize follows the page from then on.
  model_.updateState([size](EasyModeViewState& s) { s.viewSize = size; });
}

// An empty point means the pointer has left the page. The location then goes back to (0, 0), so a
// reader of mouseLocation cannot tell that from a pointer in the top left corner.
void EasyModeLifecycle::handleContinuousHover(std::optional<QPointF> point) {
  const auto& log = VelmoraLogger::easyMode();
  if (point) {
    model_.updateState([&](EasyModeViewState& s) { s.mouseLocation = *point; });
    log.debug("[EasyFloatingToolbarPanel] root hover active branch=logo-tracking x=%f y=%f", point->x(), point->y());
  } else {
    model_.updateState([](EasyModeViewState& s) { s.mouseLocation = QPointF(0, 0); });
    log.debug("[EasyFloatingToolbarPanel] root hover ended branch=logo-tracking");
  }
}

// ---- Agent endpoint and automation -----------------------------------------

void EasyModeLifecycle::syncAgentEndpointServer(const std::string& reason) {
  const auto& state = model_.state();
  // Both flags are needed: enabled=1 with visible=0 gives shouldListen=0, and the server is told
  // to stop. Appearance and toggle both come through here, so the rule is kept in one place.
  const bool shouldListen = state.isEasyModeVisible && state.agentEndpointEnabled;
  VelmoraLogger::agent().info(
      "[AgentEndpoint] sync requested reason=%{public}s enabled=%{bool}d visible=%{bool}d shouldListen=%{bool}d "
      "listening=%{bool}d",
      reason, state.agentEndpointEnabled, state.isEasyModeVisible, shouldListen,
      model_.services().agentEndpointServer->isListening());
  if (shouldListen) startAgentEndpointServer(reason);
  else stopAgentEndpointServer(reason);
}

// Hands the server three callbacks: one for the status, one for the current frame and one that
// carries out commands.
void EasyModeLifecycle::startAgentEndpointServer(const std::string& reason) {
  // Its providers must go with the page, whichever way it ends.
  needsCleanup_ = true;
  VelmoraLogger::agent().info(
      "[AgentEndpoint] EasyMode start requested reason=%{public}s activeSource=%{public}s framePresent=%{bool}d",
      reason, toString(model_.appState().activeVideoSource()), model_.activeFrame().has_value());
  // The callbacks copy this guarded pointer. Once the page is gone they answer with a default
  // status, no image and a refused command.
  QPointer<EasyModeLifecycle> self(this);
  model_.services().agentEndpointServer->start(
      agentPort_,
      [self]() -> EasyAgentStatusSnapshot {
        // The server's own requests are logged; the recorder's snapshots pass false and stay
        // silent.
        return self ? self->makeAgentEndpointStatusSnapshot(true) : EasyAgentStatusSnapshot{};
      },
      [self]() -> std::optional<QImage> { return self ? self->model_.activeFrame() : std::nullopt; },
      [self](EasyAgentEndpointCommand command, EasyAgentEndpointPort::CommandCompletion done) {
        // Null covers two cases, a page that is gone and a page without a command port. Both must
        // still call done, or the requester would get no result.
        HIDCommandPort* hid = self ? self->model_.services().hidCommands : nullptr;
        if (!hid) {
          done(EasyAgentCommandResult{false, "Bluetooth input is not available", {}});
          return;
        }
        // Ownership of done passes to the executor here, so it must not be called again after this
        // line.
        EasyAgentEndpointCommandExecutor::run(command, *hid, self->model_.mainQueue(), std::move(done));
      });
}

// Called without asking whether the server is listening; syncAgentEndpointServer() does so each
// time listening is not wanted.
void EasyModeLifecycle::stopAgentEndpointServer(const std::string& reason) {
  VelmoraLogger::agent().info("[AgentEndpoint] EasyMode stop requested reason=%{public}s", reason);
  model_.services().agentEndpointServer->stop(reason);
}

void EasyModeLifecycle::toggleAgentEndpointServer(const std::string& source) {
  model_.updateState([](EasyModeViewState& s) { s.agentEndpointEnabled = !s.agentEndpointEnabled; });
  // Logged between the flip and the sync, so switching on a stopped server shows enabled=1
  // listening=0.
  VelmoraLogger::agent().info("[AgentEndpoint] toggle requested source=%{public}s enabled=%{bool}d listening=%{bool}d",
                              source, model_.state().agentEndpointEnabled,
                              model_.services().agentEndpointServer->isListening());
  syncAgentEndpointServer("toggle-" + source);
}

// The token goes to the clipboard through SecretClipboard, and the log names just the source of
// the request. Keep the token out of the log line.
void EasyModeLifecycle::copyAgentEndpointAccessToken(const std::string& source) {
  SecretClipboard::copy(model_.services().agentEndpointServer->accessToken());
  VelmoraLogger::agent().info("[AgentEndpoint] access token copied source=%{public}s", source);
}

// One command for both directions: it stops a running recording and returns, or else starts a new
// one.
void EasyModeLifecycle::toggleEasyAutomationRecording(const std::string& source) {
  const auto& services = model_.services();
  auto& recorder = *services.automationRecorder;
  const auto& log = VelmoraLogger::automation();
  // Taken once before the branch, since both stop and start are given the status of this moment.
  const EasyAgentStatusSnapshot status = makeAgentEndpointStatusSnapshot(false);
  if (recorder.isRecording()) {
    log.info("[EasyModeLifecycle] stop requested source=%{public}s framePresent=%{bool}d events=%ld", source,
             model_.activeFrame().has_value(), static_cast<long>(recorder.eventCount()));
    recorder.stop(model_.activeFrame(), status, source);
    // Follows stop(), because the session list should be read again only after the recording has
    // ended.
    services.automationReplayEngine->refreshSessions("recording stopped from " + source);
    return;
  }
  // Recording and replay exclude each other: a replay is stopped here before recording starts, and
  // playEasyAutomationSession() stops a recording before it plays.
  if (services.automationReplayEngine->isReplaying()) stopEasyAutomationReplay("recording-started-" + source);
  log.info("[EasyModeLifecycle] start requested source=%{public}s framePresent=%{bool}d "
           "activeVideoSource=%{public}s",
           source, model_.activeFrame().has_value(), toString(model_.appState().activeVideoSource()));
  recorder.start(model_.activeFrame(), status, source);
}

void EasyModeLifecycle::playEasyAutomationSession(const EasyAutomationReplaySessionSummary& session, bool loop,
                                                  const std::string& source) {
  const auto& services = model_.services();
  auto& recorder = *services.automationRecorder;
  const auto& log = VelmoraLogger::automation();
  // Saved first, so that a refused replay still keeps the recording.
  if (recorder.isRecording()) {
    log.info("[EasyAutomationReplay] stopping recording before replay source=%{public}s session=%{public}s", source,
             session.id);
    recorder.stop(model_.activeFrame(), makeAgentEndpointStatusSnapshot(false), "Replay started from " + source);
    services.automationReplayEngine->refreshSessions("recording stopped before replay");
  }
  // Read after the recording has been stopped, so the decision rests on the input state at the
  // moment of play.
  const EasyAgentInputStatusSnapshot input = services.bluetoothHIDPanel->easyAgentInputStatusSnapshot();
  EasyAgentStatusSnapshot probe;
  probe.input = input;
  // Only input is filled in on the probe, so inputReady() judges by the panel's state and the
  // defaults of the other fields. This reuses the rule that the endpoint's status follows.
  if (probe.inputReady()) {
    log.info("[EasyAutomationReplay] play requested source=%{public}s session=%{public}s loop=%{bool}d events=%ld",
             source, session.id, loop, static_cast<long>(session.replayableEventCount));
    services.automationReplayEngine->play(session, loop, services.hidCommands);
    return;
  }
  // A refused replay is only logged, with the input values that help explain it; the caller gets
  // no result back.
  log.info("[EasyAutomationReplay] play blocked source=%{public}s session=%{public}s loop=%{bool}d "
           "reason=input-not-ready connected=%{bool}d interrupt=%{bool}d gate=%{bool}d surface=%fx%f",
           source, session.id, loop, input.bluetoothHIDConnected, input.interruptChannelConnected,
           input.inputGateEnabled, input.pointerSurfaceWidth, input.pointerSurfaceHeight);
}

void EasyModeLifecycle::handleEasyAutomationInputObserved(const Notification& notification) {
  auto& recorder = *model_.services().automationRecorder;
  // Checked first, so input seen outside a recording costs no status snapshot.
  if (!recorder.isRecording()) return;
  const EasyAgentStatusSnapshot status = makeAgentEndpointStatusSnapshot(false);
  VelmoraLogger::automation().debug(
      "[EasyModeLifecycle] input notification received framePresent=%{bool}d source=%{public}s",
      model_.activeFrame().has_value(), status.activeVideoSource);
  recorder.recordInputNotification(notification, model_.activeFrame(), status);
}

// An incomplete page does not subscribe, because the handler uses the recorder without a check.
// The returned registration is kept in automationInputObserver_, and the callback ignores
// notifications once this object is gone.
void EasyModeLifecycle::observeAutomationInput(NotificationCenter& center) {
  if (!model_.services().isComplete()) return;
  QPointer<EasyModeLifecycle> self(this);
  automationInputObserver_ =
      center.addObserver(NotificationName::easyAutomationInputObserved, [self](const Notification& notification) {
        if (self) self->handleEasyAutomationInputObserved(notification);
      });
}

void EasyModeLifecycle::stopEasyAutomationReplay(const std::string& source) {
  VelmoraLogger::automation().info("[EasyAutomationReplay] stop requested source=%{public}s", source);
  model_.services().automationReplayEngine->stop(source);
}

// Builds the status used by the endpoint, the recorder and the clean-up. It changes nothing, and
// log decides only whether the result is written out.
EasyAgentStatusSnapshot EasyModeLifecycle::makeAgentEndpointStatusSnapshot(bool log) const {
  const auto& services = model_.services();
  const auto source = model_.appState().activeVideoSource();
  EasyAgentStatusSnapshot status;
  status.activeVideoSource = toString(source);
  // Without a default case, a compiler that checks enum switches can point out a newly added kind
  // here.
  switch (source) {
    case VelmoraVideoSourceKind::broadcast:
    // With no active source the broadcast stream's health is reported, so the field is filled in
    // this case too.
    case VelmoraVideoSourceKind::none:
      status.streamHealth = services.stream->streamHealth().diagnosticDescription();
      break;
    case VelmoraVideoSourceKind::airPlay:
      status.streamHealth = services.airPlayStream->state().streamHealth.diagnosticDescription();
      break;
    case VelmoraVideoSourceKind::iosScreenCaptureUSB:
      status.streamHealth = services.iosScreenCapture->streamHealth().diagnosticDescription();
      break;
    case VelmoraVideoSourceKind::screenshot:
    case VelmoraVideoSourceKind::mjpeg:
    // These kinds have no health to read from the page's services, so the text is the prefix
    // followed by the kind's name.
    case VelmoraVideoSourceKind::h264: status.streamHealth = "unsupported-source-" + toString(source); break;
  }
  // Without a frame, framePresent and both sizes keep the defaults of EasyAgentStatusSnapshot.
  if (auto frame = model_.activeFrame()) {
    status.framePresent = true;
    status.frameWidth = frame->width();
    status.frameHeight = frame->height();
  }
  status.activeVideoIsLive = model_.activeVideoIsLive();
  // The same panel snapshot that playEasyAutomationSession() tests, so the endpoint and the replay
  // check see input in the same form.
  status.input = services.bluetoothHIDPanel->easyAgentInputStatusSnapshot();
  if (log)
    VelmoraLogger::agent().info(
        "[AgentEndpoint] status snapshot source=%{public}s health=%{public}s framePresent=%{bool}d inputReady=%{bool}d",
        status.activeVideoSource, status.streamHealth, status.framePresent, status.inputReady());
  return status;
}

}  // namespace velmora
