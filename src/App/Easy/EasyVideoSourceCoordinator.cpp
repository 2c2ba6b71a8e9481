/*
 * Decides which video source the Easy page shows and keeps the receivers, the cable capture and
 * Bluetooth input forwarding in step with it. Card taps, device availability and health changes
 * enter through the handlers, which update AppState and the model's view state and then start or
 * stop the stream services. A cable start first goes through isolation: the other receivers are
 * stopped and polled on the main queue until they are quiet or time runs out. While the isolation
 * flag is set, ensureAirPlayAdvertisingIfNeeded turns requests away, so isolation has to end
 * before AirPlay can be asked to advertise through it.
 */
#include "App/Easy/EasyVideoSourceCoordinator.h"

#include <QPointer>
#include <algorithm>
#include <chrono>

#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Source = VelmoraVideoSourceKind;
using AirPlayKind = AirPlayStreamHealth::Kind;
using CableKind = IOSScreenCaptureHealth::Kind;

// Joins the names for log lines: a set of a and b gives "a,b", and an empty set gives an empty
// string.
std::string joined(const std::set<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) out += (out.empty() ? "" : ",") + s;  // std::set is already sorted
  return out;
}

const char* flag(bool value) { return value ? "true" : "false"; }

struct AutoConnectPath {
  const char* label;
};

// Gives the label used in a Bluetooth auto-connect request. Nullopt marks a source that has no
// auto-connect path, and requestBluetoothAutoConnectForVideoPath stops there without using up an
// attempt.
std::optional<AutoConnectPath> autoConnectPath(Source source) {
  switch (source) {
    case Source::broadcast: return AutoConnectPath{"Mobile App"};
    case Source::airPlay: return AutoConnectPath{"AirPlay"};
    case Source::iosScreenCaptureUSB: return AutoConnectPath{"Cable"};
    default: return std::nullopt;
  }
}

}  // namespace

// One pending cable start. The coordinator's isolationTask_ and the queued closures share it, so a
// cancelled task can outlive its place in isolationTask_ and still be told apart from a newer one.
// The start time counts once started is true; waitFinished makes the end of the wait happen once,
// whether readiness, timeout or cancellation gets there first.
struct EasyVideoSourceCoordinator::IsolationTask {
  IOSScreenCaptureDeviceDescriptor selected;
  std::string trigger;
  TimePoint start{};
  bool started = false;
  bool cancelled = false;
  bool waitFinished = false;
  WorkItemHandle pause;
};

// The model is the QObject parent and so deletes this object; the references to the model, its
// AppState and its services rely on the model living longer.
EasyVideoSourceCoordinator::EasyVideoSourceCoordinator(EasyModeModel& model, Panels panels)
    : QObject(&model),
      model_(model),
      appState_(model.appState()),
      services_(model.services()),
      panels_(std::move(panels)) {}

// Drops a readiness poll that is still waiting. Other closures already on the queue find their
// QPointer null and return.
EasyVideoSourceCoordinator::~EasyVideoSourceCoordinator() {
  if (isolationTask_ && isolationTask_->pause) isolationTask_->pause->cancel();
}

// AppState holds the active source twice, as a kind and as a shared source object. Setting both
// here keeps the two from naming different sources, so change the active source through this
// method.
void EasyVideoSourceCoordinator::setActiveSource(Source source) {
  appState_.setActiveVideoSource(source);
  appState_.setActiveSource(services_.sharedVideoSource(source));
}

std::string EasyVideoSourceCoordinator::activeSourceName() const { return toString(appState_.activeVideoSource()); }

// A source that the services do not provide yields a default-constructed health, so callers and
// log lines need no null check of their own.
VideoSourceHealth EasyVideoSourceCoordinator::health(Source source) const {
  const VideoSource* video = services_.videoSource(source);
  return video ? video->videoHealth() : VideoSourceHealth{};
}

std::string EasyVideoSourceCoordinator::healthDetail(Source source) const { return health(source).detail; }

// Makes AirPlay active and publishes its state as one step. Callers that want AirPlay in the
// background publish or start it without coming through here.
void EasyVideoSourceCoordinator::selectAirPlay() {
  setActiveSource(Source::airPlay);
  services_.publishIn(appState_, VelmoraVideoSourceKind::airPlay);
}

// ---- Source selection -------------------------------------------------------

void EasyVideoSourceCoordinator::startBestAvailableVideoSource(const std::string& trigger, bool autoStartNativeUSB) {
  // With autoStartNativeUSB the device list is refreshed and a found device is started at once,
  // with AirPlay as the way out when none is selected. Without it there is no refresh: a device
  // the monitor has already selected is only marked as deferred, and the user has to ask for the
  // cable.
  const auto& capture = VelmoraLogger::iosScreenCapture();
  auto& monitor = *services_.iosScreenCaptureMonitor;
  capture.info("[EasyVideoSourceCoordinator] startBestAvailableVideoSource trigger=%{public}s currentSource=%{public}s "
               "autoStartNativeUSB=%{bool}d",
               trigger, activeSourceName(), autoStartNativeUSB);
  if (autoStartNativeUSB) {
    // The refresh comes first because startNativeUSBVideoIfAvailable only reads the monitor's
    // current selection; an outdated list would send a connected device down the AirPlay path.
    monitor.refreshDevices("EasyMode " + trigger);
    if (startNativeUSBVideoIfAvailable(trigger)) return;
    startAirPlayReceiverForFallback("native unavailable during " + trigger + ": " + monitor.diagnosticReason());
    return;
  }
  // No fallback call is needed in this branch: deferNativeUSBStart looks at the active source
  // itself and starts the AirPlay receiver where nothing usable is showing.
  if (auto selected = monitor.selectedDevice()) {
    deferNativeUSBStart(*selected, trigger, "initial USB capture waits for user tutorial");
    return;
  }
  capture.info(
      "[EasyVideoSourceCoordinator] USB discovery deferred trigger=%{public}s reason=autoStartNativeUSB-disabled",
      trigger);
  startAirPlayReceiverForFallback("USB discovery deferred during " + trigger);
}

void EasyVideoSourceCoordinator::handleVideoSourceCardAction(EasyVideoSourceCardKind kind) {
  // The choice is recorded before the branch runs, so the card stays the selected one even when
  // its handler returns early, for example when the cable card finds no device.
  model_.updateState([kind](EasyModeViewState& s) { s.selectedVideoSourceCardKind = kind; });
  VelmoraLogger::easyMode().info("[EasyVideoCards] action selected kind=%{public}s cards=%{public}s", toString(kind),
                                 model_.videoSourceCardsLogSummary());
  switch (kind) {
    case EasyVideoSourceCardKind::broadcast: handleBroadcastSourceCardAction(); break;
    case EasyVideoSourceCardKind::airPlay: handleAirPlaySourceCardAction(); break;
    case EasyVideoSourceCardKind::usbNative: handleUSBSourceCardAction(); break;
  }
}

// A Broadcast frame that is already there is simply shown. Without one, the card leads to
// startAirPlayReceiver, which stops the Broadcast stream and makes AirPlay the active source.
void EasyVideoSourceCoordinator::handleBroadcastSourceCardAction() {
  auto& stream = *services_.stream;
  if (panels_.dismissConnectionTutorialIfNeeded) panels_.dismissConnectionTutorialIfNeeded("Broadcast card selected");
  // Isolation has to end before the branches below, since startAirPlayReceiver finishes with an
  // advertising request that is turned away while the isolation flag is set.
  endUSBNativeIsolation("Broadcast card selected", true);
  const auto& log = VelmoraLogger::easyMode();
  if (stream.latestFrame()) {
    setActiveSource(Source::broadcast);
    // The shell behind the port is not handed out; the menu-bar preview keeps what it has.
    log.info("[EasyVideoCards] Broadcast card selected branch=show-existing-frame health=%{public}s",
             healthDetail(Source::broadcast));
    return;
  }
  log.info("[EasyVideoCards] Broadcast card selected branch=start-listener health=%{public}s listening=%{bool}d",
           healthDetail(Source::broadcast), stream.isListening());
  startAirPlayReceiver("Broadcast card", true);
}

void EasyVideoSourceCoordinator::handleAirPlaySourceCardAction() {
  auto& airPlay = *services_.airPlayStream;
  // Ended without an AirPlay restart because the next line asks for advertising itself. The order
  // matters: with the flag still set, that request would be skipped.
  endUSBNativeIsolation("AirPlay card selected", false);
  ensureAirPlayAdvertisingIfNeeded("AirPlay card");
  bool framePresent = airPlay.latestFrame().has_value();
  bool pinVisible = airPlay.state().currentPairingPIN.has_value();
  const auto& log = VelmoraLogger::easyMode();
  // With neither a picture nor a PIN there is nothing of AirPlay to show, so the active source
  // stays what it was. The tap then only requests advertising and offers the tutorial.
  if (!framePresent && !pinVisible) {
    if (panels_.presentAirPlayConnectionTutorialIfNeeded)
      panels_.presentAirPlayConnectionTutorialIfNeeded("AirPlay card selected");
    log.info("[EasyVideoCards] AirPlay card selected branch=advertise-only health=%{public}s advertising=%{bool}d",
             healthDetail(Source::airPlay), airPlay.state().isAdvertising);
    return;
  }
  selectAirPlay();
  log.info("[EasyVideoCards] AirPlay card selected branch=show-or-pair health=%{public}s framePresent=%{bool}d "
           "pinVisible=%{bool}d",
           healthDetail(Source::airPlay), framePresent, pinVisible);
  // A picture makes the tutorial pointless, so it is closed. If only the PIN is there, pairing is
  // still under way and the tutorial is offered. With both present, the picture decides.
  if (framePresent) {
    if (panels_.dismissConnectionTutorialIfNeeded)
      panels_.dismissConnectionTutorialIfNeeded("AirPlay card selected with existing frame");
  } else if (panels_.presentAirPlayConnectionTutorialIfNeeded) {
    panels_.presentAirPlayConnectionTutorialIfNeeded("AirPlay card selected with pairing PIN");
  }
}

void EasyVideoSourceCoordinator::refreshAirPlayAdvertisementFromCard(const std::string& source) {
  auto& airPlay = *services_.airPlayStream;
  VelmoraLogger::easyMode().info(
      "[EasyAirPlayRefresh] requested source=%{public}s visible=%{bool}d activeSource=%{public}s "
      "advertising=%{bool}d clientConnected=%{bool}d framePresent=%{bool}d health=%{public}s status=%{public}s",
      source, model_.state().isEasyModeVisible, activeSourceName(), airPlay.state().isAdvertising,
      airPlay.state().isClientConnected, airPlay.latestFrame().has_value(), healthDetail(Source::airPlay),
      airPlay.state().statusMessage);
  // Clears a cable start that would otherwise go on beside the refresh. No restart is asked for,
  // because refreshAdvertisement below does that work. The active source is left alone here;
  // AirPlay is published but not selected.
  endUSBNativeIsolation("AirPlay manual refresh from " + source, false);
  services_.publishIn(appState_, VelmoraVideoSourceKind::airPlay);
  // Past the advertising gate on purpose: the user asked for it.
  airPlay.refreshAdvertisement("EasyMode " + source);
}

// Takes the page back to its waiting state: forget the session's attempts and choices, end
// isolation, stop input, deselect, clear frames, stop all three streams, then start the waiting
// receiver. The cable is not started again by itself, as startBestAvailableVideoSource is called
// with autoStartNativeUSB false.
void EasyVideoSourceCoordinator::disconnectEasyVideoStream(const std::string& source) {
  const auto& services = services_;
  auto& stream = *services.stream;
  auto& airPlay = *services.airPlayStream;
  auto& capture = *services.iosScreenCapture;
  const auto& log = VelmoraLogger::easyMode();
  const std::string reason = "Easy disconnect command from " + source;
  // Both values are read before anything is cleared and serve the log lines alone. The clear calls
  // further down run in either case.
  bool broadcastFrame = stream.latestFrame().has_value();
  bool airPlayFrame = airPlay.latestFrame().has_value();
  log.info("[EasyDisconnect] requested source=%{public}s previousSource=%{public}s broadcastListening=%{bool}d "
           "broadcastClientConnected=%{bool}d broadcastFrame=%{bool}d airPlayAdvertising=%{bool}d "
           "airPlayClientConnected=%{bool}d airPlayFrame=%{bool}d usbCapturing=%{bool}d usbFrame=%{bool}d "
           "startupTask=%{bool}d",
           source, activeSourceName(), stream.isListening(), stream.isClientConnected(), broadcastFrame,
           airPlay.state().isAdvertising, airPlay.state().isClientConnected, airPlayFrame, capture.isCapturing(),
           capture.latestFrame().has_value(), false);
  // Makes the next video start count as a new session, so a source that has already used its
  // auto-connect attempt may try again after the disconnect.
  resetAllBluetoothAutoConnectVideoStartAttempts(reason);
  log.debug("[EasyDisconnect] startup task cancel skipped source=%{public}s branch=no-task", source);
  if (panels_.dismissConnectionTutorialIfNeeded) panels_.dismissConnectionTutorialIfNeeded(reason);
  appState_.setLastVideoFallbackReason(std::nullopt);
  model_.updateState([](EasyModeViewState& s) {
    s.isUSBNativeStartDeferred = false;
    s.selectedVideoSourceCardKind.reset();
  });
  // No AirPlay restart yet: the receiver is about to be stopped with the others, and starting it
  // here would be undone a few steps later.
  endUSBNativeIsolation(reason, false);
  model_.resetPresentationHeaderReveal("disconnect-stream-" + source);
  // Forwarding is switched off directly instead of through updateBluetoothInputGate, because at
  // this point the old source is still active and the gate might find its video live.
  if (services.bluetoothHIDPanel) services.bluetoothHIDPanel->setMirrorInputForwardingEnabled(false, reason);
  // None also steers the restart below. If a cable device is selected, deferNativeUSBStart takes
  // its branch for none and starts AirPlay; had AirPlay remained active, that method would have
  // preserved it and returned.
  setActiveSource(Source::none);
  if (broadcastFrame) log.info("[EasyDisconnect] clearing Broadcast frame source=%{public}s", source);
  else log.debug("[EasyDisconnect] Broadcast frame clear skipped source=%{public}s branch=no-frame", source);
  stream.clearCurrentFrame();
  if (airPlayFrame) log.info("[EasyDisconnect] clearing AirPlay frame source=%{public}s", source);
  else log.debug("[EasyDisconnect] AirPlay frame clear skipped source=%{public}s branch=no-frame", source);
  // A frame left behind would do more than stay on screen: ensureAirPlayAdvertisingIfNeeded skips
  // its request while an AirPlay frame is present and the receiver is not advertising.
  airPlay.clearCurrentFrame();
  log.info("[EasyDisconnect] stopping stream managers source=%{public}s", source);
  // The service lookup must succeed for all three kinds, since the result is used directly, unlike
  // in health, which accepts a null source.
  for (auto kind : {Source::iosScreenCaptureUSB, Source::broadcast, Source::airPlay})
    services_.videoSource(kind)->stopVideo(reason);
  log.info("[EasyDisconnect] restarting Easy waiting receivers source=%{public}s autoStartNativeUSB=false", source);
  airPlay.startVideo(reason);
  startBestAvailableVideoSource("disconnect command from " + source, false);
  // Last, because the gate is worked out from the active source and the health values, and the
  // restart above changes both.
  updateBluetoothInputGate("Easy disconnect command");
}

// ---- The waiting AirPlay receiver -------------------------------------------

void EasyVideoSourceCoordinator::startAirPlayReceiverForFallback(const std::string& trigger) {
  VelmoraLogger::iosScreenCapture().info(
      "[EasyVideoSourceCoordinator] fallback path selected source=Broadcast trigger=%{public}s", trigger);
  // Broadcast is active only in passing: startAirPlayReceiver is told to select and switches to
  // AirPlay, so AirPlay is the active source once this method is done.
  setActiveSource(Source::broadcast);
  startAirPlayReceiver(trigger, true);
}

// Stops the Broadcast stream and runs AirPlay in its place. With selectAsActiveSource false the
// active source is untouched, which the cable paths use to keep a receiver waiting behind the
// cable picture or its failure message. The closing advertising request passes through the usual
// gates and may do nothing.
void EasyVideoSourceCoordinator::startAirPlayReceiver(const std::string& trigger, bool selectAsActiveSource) {
  VelmoraLogger::easyMode().info(
      "[EasyVideoSourceCoordinator] legacy Broadcast receiver blocked; using AirPlay trigger=%{public}s "
      "selectAsActiveSource=%{bool}d",
      trigger, selectAsActiveSource);
  services_.stream->stopVideo(trigger);
  if (selectAsActiveSource) selectAirPlay();
  services_.airPlayStream->startVideo(trigger);
  if (panels_.presentAirPlayPINPanelIfNeeded)
    panels_.presentAirPlayPINPanelIfNeeded("Legacy mobile stream redirected to AirPlay");
  ensureAirPlayAdvertisingIfNeeded("Broadcast redirect: " + trigger);
}

// Asks AirPlay to advertise unless there is a reason not to, tested in this order: isolation, page
// not visible, already advertising, AirPlay frame present, and a recent request that ended in
// failure. It may be called freely from any reaction, since a call that is not needed only logs.
void EasyVideoSourceCoordinator::ensureAirPlayAdvertisingIfNeeded(const std::string& trigger) {
  auto& airPlay = *services_.airPlayStream;
  const auto& log = VelmoraLogger::easyMode();
  const auto airPlayHealth = this->health(Source::airPlay);
  const auto& health = airPlayHealth.detail;
  // Isolation comes first because the receiver was stopped on purpose; advertising now would keep
  // checkIsolationReadiness from finding AirPlay quiet.
  if (model_.state().isUSBNativeIsolationActive) {
    VelmoraLogger::iosScreenCapture().info(
        "[EasyUSBIsolation] AirPlay ensure skipped trigger=%{public}s reason=usb-native-isolation-active "
        "activeSource=%{public}s health=%{public}s",
        trigger, activeSourceName(), health);
    return;
  }
  if (!model_.state().isEasyModeVisible) {
    log.info("[EasyAirPlayAdvertising] ensure skipped trigger=%{public}s reason=easy-mode-not-visible", trigger);
    return;
  }
  if (airPlay.state().isAdvertising) {
    log.info("[EasyAirPlayAdvertising] ensure skipped trigger=%{public}s reason=already-advertising health=%{public}s",
             trigger, health);
    return;
  }
  if (airPlay.latestFrame()) {
    log.info("[EasyAirPlayAdvertising] ensure skipped trigger=%{public}s reason=airplay-frame-visible "
             "health=%{public}s",
             trigger, health);
    return;
  }
  // A receiver that fails to advertise (no mDNS daemon) reports it at once;
  // asking again at once would spin, so failed retries wait their turn.
  const TimePoint now = model_.mainQueue().now();
  // Only a failed receiver is held back. Any other health, or a first request with no earlier time
  // stored, goes straight through however soon it comes.
  if (airPlayHealth.kind == VideoSourceHealth::Kind::failed && lastAdvertisingRequest_ &&
      now - *lastAdvertisingRequest_ < advertisingRetryInterval) {
    // One retry is queued at a time. Calls that arrive while it waits are covered by it, and the
    // trigger it later reports is the one from the call that queued it.
    if (!advertisingRetryPending_) {
      advertisingRetryPending_ = true;
      QPointer<EasyVideoSourceCoordinator> self(this);
      // The delay is what remains of the interval since the last request, not a whole one: a call
      // that comes a quarter of the way in waits three quarters more.
      model_.mainQueue().asyncAfter(*lastAdvertisingRequest_ + advertisingRetryInterval - now, [self, trigger] {
        if (!self) return;
        // Cleared before the new call so that this call can queue another retry if it has to. The
        // call goes through all the gates again, as isolation may have begun or the page may have
        // been hidden during the wait.
        self->advertisingRetryPending_ = false;
        self->ensureAirPlayAdvertisingIfNeeded(trigger);
      });
    }
    log.debug("[EasyAirPlayAdvertising] ensure deferred trigger=%{public}s reason=failed-retry-wait health=%{public}s",
              trigger, health);
    return;
  }
  // Stored before the request is made, so a failure reported during the call already finds the new
  // time and waits instead of asking again at once.
  lastAdvertisingRequest_ = now;
  log.info("[EasyAirPlayAdvertising] ensure requested trigger=%{public}s health=%{public}s status=%{public}s", trigger,
           health, airPlay.state().statusMessage);
  airPlay.ensureAdvertising("EasyMode " + trigger);
}

void EasyVideoSourceCoordinator::handleAirPlayAdvertisingChanged(bool from, bool to) {
  auto& airPlay = *services_.airPlayStream;
  auto health = healthDetail(Source::airPlay);
  auto active = activeSourceName();
  VelmoraLogger::easyMode().info(
      "[EasyAirPlayAdvertising] changed from=%{bool}d to=%{bool}d visible=%{bool}d activeSource=%{public}s "
      "health=%{public}s clientConnected=%{bool}d framePresent=%{bool}d",
      from, to, model_.state().isEasyModeVisible, active, health, airPlay.state().isClientConnected,
      airPlay.latestFrame().has_value());
  // Only the loss of advertising needs a reaction. It is requested again unless isolation is
  // active, where the loss is the intended result of beginIsolatedNativeUSBStart.
  if (to) return;
  if (!model_.state().isUSBNativeIsolationActive) {
    ensureAirPlayAdvertisingIfNeeded("advertising changed false");
    return;
  }
  VelmoraLogger::iosScreenCapture().info(
      "[EasyUSBIsolation] AirPlay auto-advertise suppressed trigger=advertising changed false "
      "activeSource=%{public}s health=%{public}s",
      active, health);
}

// ---- The isolated cable start -----------------------------------------------

bool EasyVideoSourceCoordinator::startNativeUSBVideoIfAvailable(const std::string& trigger) {
  // Returns false only when the monitor has no selected device, and then changes nothing, so the
  // caller can fall back. True means that a start was requested; the picture comes later, if at
  // all, and is reported through handleIOSScreenCaptureHealthChanged.
  const auto& log = VelmoraLogger::iosScreenCapture();
  auto& monitor = *services_.iosScreenCaptureMonitor;
  auto selected = monitor.selectedDevice();
  if (!selected) {
    log.info("[EasyVideoSourceCoordinator] native USB start skipped trigger=%{public}s reason=%{public}s", trigger,
             monitor.diagnosticReason());
    return false;
  }
  model_.updateState([](EasyModeViewState& s) { s.isUSBNativeStartDeferred = false; });
  log.info("[EasyVideoSourceCoordinator] USB native start selected trigger=%{public}s selected=%{public}s", trigger,
           selected->logSummary());
  services_.publishIn(appState_, VelmoraVideoSourceKind::iosScreenCaptureUSB);
  // The cable becomes active before capture has begun. A device lost from here on therefore counts
  // as a cable failure in handleUSBAvailabilityChanged and leads to the fallback.
  setActiveSource(Source::iosScreenCaptureUSB);
  appState_.setLastVideoFallbackReason(std::nullopt);
  VelmoraLogger::easyMode().info(
      "[BluetoothAutoConnect] USB native start does not auto-connect until video becomes live trigger=%{public}s",
      trigger);
  beginIsolatedNativeUSBStart(*selected, trigger);
  return true;
}

// Replaces any earlier pending start, raises the isolation flag, stops both receivers and queues a
// task that waits for them to go quiet. Capture itself starts in finishIsolationWait.
void EasyVideoSourceCoordinator::beginIsolatedNativeUSBStart(const IOSScreenCaptureDeviceDescriptor& selected,
                                                             const std::string& trigger) {
  const auto& log = VelmoraLogger::iosScreenCapture();
  auto& stream = *services_.stream;
  auto& airPlay = *services_.airPlayStream;
  log.info("[EasyUSBIsolation] begin trigger=%{public}s hadIsolationTask=%{bool}d broadcastListening=%{bool}d "
           "broadcastClientConnected=%{bool}d broadcastFrame=%{bool}d broadcastStartupTask=%{bool}d "
           "airPlayAdvertising=%{bool}d airPlayClientConnected=%{bool}d airPlayFrame=%{bool}d "
           "airPlayHealth=%{public}s selected=%{public}s",
           trigger, isolationTask_ != nullptr, stream.isListening(), stream.isClientConnected(),
           stream.latestFrame().has_value(), false, airPlay.state().isAdvertising, airPlay.state().isClientConnected,
           airPlay.latestFrame().has_value(), healthDetail(Source::airPlay), selected.logSummary());
  cancelIsolationTask();
  // The flag has to be up before AirPlay is stopped. Stopping can report advertising as lost, and
  // handleAirPlayAdvertisingChanged would answer by requesting it again, against the isolation
  // being set up here.
  model_.updateState([](EasyModeViewState& s) { s.isUSBNativeIsolationActive = true; });
  log.info("[EasyUSBIsolation] Broadcast startup task cancel skipped trigger=%{public}s branch=no-task", trigger);
  log.info("[EasyUSBIsolation] stopping Broadcast receiver before USB start trigger=%{public}s listening=%{bool}d "
           "clientConnected=%{bool}d",
           trigger, stream.isListening(), stream.isClientConnected());
  stream.stopVideo(trigger);
  log.info("[EasyUSBIsolation] stopping AirPlay receiver before USB start trigger=%{public}s advertising=%{bool}d "
           "clientConnected=%{bool}d health=%{public}s",
           trigger, airPlay.state().isAdvertising, airPlay.state().isClientConnected, healthDetail(Source::airPlay));
  airPlay.stopVideo(trigger);
  auto task = std::make_shared<IsolationTask>();
  // The task keeps its own copy of the device, so the start uses the one chosen now even if the
  // monitor's selection changes during the wait.
  task->selected = selected;
  task->trigger = trigger;
  isolationTask_ = task;
  QPointer<EasyVideoSourceCoordinator> self(this);
  // Queued instead of called, so the receivers' stop calls and the caller's own work are over
  // before the first check. The start can still be cancelled in between.
  model_.mainQueue().async([self, task] {
    if (self) self->runIsolationTask(task);
  });
}

void EasyVideoSourceCoordinator::cancelIsolationTask() {
  // The member is emptied first, which lets beginIsolatedNativeUSBStart put a new task there while
  // the old one still has closures on the queue.
  auto task = std::exchange(isolationTask_, nullptr);
  if (!task) return;
  task->cancelled = true;
  // The pause ends now, not at its deadline.
  if (task->pause) task->pause->cancel();
  if (!task->started) return;  // it finds itself cancelled when it starts
  QPointer<EasyVideoSourceCoordinator> self(this);
  // A started task has lost its poll to the cancel above, so nothing else would bring its wait to
  // an end. If the wait is already over, waitFinished turns this call into a no-op.
  model_.mainQueue().async([self, task] {
    if (self) self->finishIsolationWait(task, false);
  });
}

void EasyVideoSourceCoordinator::runIsolationTask(std::shared_ptr<IsolationTask> task) {
  task->started = true;
  // The timeout is measured from this point, so time spent on the queue before the task first runs
  // does not count against the receivers.
  task->start = model_.mainQueue().now();
  if (task->cancelled) {
    finishIsolationWait(task, false);
    return;
  }
  checkIsolationReadiness(std::move(task));
}

// One poll: finish if both receivers are quiet, finish if time is up, otherwise look again after
// readinessPollMilliseconds. Cancellation and an ended wait are tested first because a poll may
// already be due when either happens.
void EasyVideoSourceCoordinator::checkIsolationReadiness(std::shared_ptr<IsolationTask> task) {
  if (task->cancelled || task->waitFinished) return;
  const auto& log = VelmoraLogger::iosScreenCapture();
  auto& stream = *services_.stream;
  auto& airPlay = *services_.airPlayStream;
  double elapsed = std::chrono::duration<double>(model_.mainQueue().now() - task->start).count();
  auto elapsedText = FrameDropDiagnostics::format(elapsed, 3);
  auto shellHealth = health(Source::broadcast);
  auto airPlayHealth = health(Source::airPlay);
  // A source that cannot run at all is as quiet as an idle one.
  bool broadcastReady =
      !stream.isListening() && !stream.isClientConnected() &&
      (shellHealth.kind == VideoSourceHealth::Kind::idle || shellHealth.kind == VideoSourceHealth::Kind::unavailable);
  // AirPlay is held to a stricter rule than Broadcast: its health must be idle, and a retained
  // frame also counts as activity. A receiver that has stopped advertising but still holds its
  // last picture is not ready, and the wait goes on until the frame is gone or time runs out.
  bool airPlayReady = !airPlay.state().isAdvertising && !airPlay.state().isClientConnected && !airPlay.latestFrame() &&
                      airPlayHealth.kind == VideoSourceHealth::Kind::idle;
  // Readiness is tested before the timeout, so receivers that turn quiet just in time for a late
  // poll are still reported as ready.
  if (broadcastReady && airPlayReady) {
    log.info("[EasyUSBIsolation] readiness reached trigger=%{public}s elapsed=%{public}s broadcastReady=%{bool}d "
             "broadcastHealth=%{public}s airPlayReady=%{bool}d airPlayHealth=%{public}s",
             task->trigger, elapsedText, broadcastReady, shellHealth.detail, airPlayReady, airPlayHealth.detail);
    finishIsolationWait(task, true);
    return;
  }
  // Time is looked at only during a poll, so the wait can run past the limit by about one poll
  // interval. Running out of time does not give up the cable: finishIsolationWait starts capture
  // all the same and only logs that isolation was not reached.
  if (elapsed >= readinessTimeoutSeconds) {
    log.error("[EasyUSBIsolation] readiness timeout trigger=%{public}s elapsed=%{public}s broadcastReady=%{bool}d "
              "broadcastListening=%{bool}d broadcastClientConnected=%{bool}d broadcastStartupTask=%{bool}d "
              "broadcastHealth=%{public}s airPlayReady=%{bool}d airPlayAdvertising=%{bool}d "
              "airPlayClientConnected=%{bool}d airPlayFrame=%{bool}d airPlayHealth=%{public}s",
              task->trigger, elapsedText, broadcastReady, stream.isListening(), stream.isClientConnected(), false,
              shellHealth.detail, airPlayReady, airPlay.state().isAdvertising, airPlay.state().isClientConnected,
              airPlay.latestFrame().has_value(), airPlayHealth.detail);
    finishIsolationWait(task, false);
    return;
  }
  log.debug("[EasyUSBIsolation] waiting for readiness trigger=%{public}s elapsed=%{public}s broadcastReady=%{bool}d "
            "broadcastHealth=%{public}s airPlayReady=%{bool}d airPlayHealth=%{public}s",
            task->trigger, elapsedText, broadcastReady, shellHealth.detail, airPlayReady, airPlayHealth.detail);
  QPointer<EasyVideoSourceCoordinator> self(this);
  // Held weakly because the task owns the handle of this very work item; a strong capture could
  // make the two keep each other alive. If the task is gone when the poll comes due, the poll does
  // nothing.
  std::weak_ptr<IsolationTask> weakTask = task;
  task->pause = model_.mainQueue().asyncAfter(std::chrono::milliseconds(readinessPollMilliseconds), [self, weakTask] {
    auto task = weakTask.lock();
    if (self && task) self->checkIsolationReadiness(task);
  });
}

// The rest of the isolated-start task, once its wait has returned.
void EasyVideoSourceCoordinator::finishIsolationWait(const std::shared_ptr<IsolationTask>& task, bool ready) {
  // Readiness, timeout and a queued cancellation can each arrive here for the same task. The first
  // one wins, which keeps capture from being started twice.
  if (task->waitFinished) return;
  task->waitFinished = true;
  task->pause.reset();
  const auto& log = VelmoraLogger::iosScreenCapture();
  // A cancelled task leaves isolationTask_ alone, since cancelIsolationTask has already emptied it
  // and a newer task may be there by now.
  if (task->cancelled) {
    log.info("[EasyUSBIsolation] USB start task cancelled before cable capture start trigger=%{public}s",
             task->trigger);
    return;
  }
  // A second guard beside cancellation: without the flag the other receivers are free to run
  // again, so capture must not start on the assumption that they are held back.
  if (!model_.state().isUSBNativeIsolationActive) {
    log.info("[EasyUSBIsolation] USB start task skipped trigger=%{public}s reason=isolation-no-longer-active",
             task->trigger);
    if (isolationTask_ == task) isolationTask_.reset();
    return;
  }
  auto& stream = *services_.stream;
  auto& airPlay = *services_.airPlayStream;
  log.info("[EasyUSBIsolation] starting cable capture after isolation trigger=%{public}s isolationReady=%{bool}d "
           "broadcastListening=%{bool}d broadcastClientConnected=%{bool}d airPlayAdvertising=%{bool}d "
           "airPlayClientConnected=%{bool}d",
           task->trigger, ready, stream.isListening(), stream.isClientConnected(), airPlay.state().isAdvertising,
           airPlay.state().isClientConnected);
  // The task counts as pending until this call is over, so a cable card tap handled in the
  // meantime would take the already-isolating branch.
  services_.iosScreenCapture->startCapture(task->selected, "EasyMode isolated " + task->trigger, false);
  updateBluetoothInputGate("USB native isolated start requested");
  // Cleared only if it still holds this task, as the calls above may have put another in its
  // place. The isolation flag stays set: the wait is over, but AirPlay is held back until
  // endUSBNativeIsolation runs.
  if (isolationTask_ == task) isolationTask_.reset();
}

// Ends isolation in whichever stage it is. During the wait there is a task and a flag; after
// capture was requested only the flag is left, so either one is enough to go on. Callers pass
// restartAirPlay false when they start or refresh AirPlay themselves.
void EasyVideoSourceCoordinator::endUSBNativeIsolation(const std::string& reason, bool restartAirPlay) {
  const auto& log = VelmoraLogger::iosScreenCapture();
  bool hadTask = isolationTask_ != nullptr;
  bool wasActive = model_.state().isUSBNativeIsolationActive;
  if (!hadTask && !wasActive) {
    log.debug("[EasyUSBIsolation] end skipped reason=%{public}s branch=not-active restartAirPlay=%{bool}d", reason,
              restartAirPlay);
    return;
  }
  auto& airPlay = *services_.airPlayStream;
  log.info("[EasyUSBIsolation] end requested reason=%{public}s restartAirPlay=%{bool}d hadTask=%{bool}d "
           "wasActive=%{bool}d broadcastListening=%{bool}d airPlayAdvertising=%{bool}d",
           reason, restartAirPlay, hadTask, wasActive, services_.stream->isListening(), airPlay.state().isAdvertising);
  cancelIsolationTask();
  // Has to come before the restart below, because ensureAirPlayAdvertisingIfNeeded reads this flag
  // and would skip the request.
  model_.updateState([](EasyModeViewState& s) { s.isUSBNativeIsolationActive = false; });
  if (!restartAirPlay) {
    log.info("[EasyUSBIsolation] AirPlay restart skipped reason=%{public}s restartAirPlay=false", reason);
    return;
  }
  log.info("[EasyUSBIsolation] restarting AirPlay waiting receiver reason=%{public}s", reason);
  // Starting the receiver and asking it to advertise are separate steps. The second is still
  // subject to its gates, so with the page hidden the receiver is started but not asked to
  // advertise from here.
  airPlay.startVideo(reason);
  ensureAirPlayAdvertisingIfNeeded("USB isolation ended: " + reason);
}

// ---- Cable reactions --------------------------------------------------------

void EasyVideoSourceCoordinator::deferNativeUSBStart(const IOSScreenCaptureDeviceDescriptor& selected,
                                                     const std::string& trigger, const std::string& reason) {
  // Notes that a cable device is waiting for the user, stops any cable capture, and then makes
  // sure that the page has some source to wait on. Whether AirPlay must be started depends on the
  // active source.
  const auto& log = VelmoraLogger::iosScreenCapture();
  model_.updateState([](EasyModeViewState& s) { s.isUSBNativeStartDeferred = true; });
  appState_.setLastVideoFallbackReason(std::nullopt);
  services_.iosScreenCapture->stopCapture("deferred USB native start: " + reason, true);
  // Read after the capture was stopped, so the choice below rests on the source that is active
  // once that call is done.
  auto active = appState_.activeVideoSource();
  bool listening = services_.stream->isListening();
  log.info(
      "[EasyVideoSourceCoordinator] native USB start deferred trigger=%{public}s reason=%{public}s selected=%{public}s "
      "activeSource=%{public}s broadcastListening=%{bool}d",
      trigger, reason, selected.logSummary(), toString(active), listening);
  switch (active) {
    // These sources keep running untouched; a cable that merely became available must not replace
    // what the page is set to show.
    case Source::airPlay:
    case Source::screenshot:
    case Source::mjpeg:
    case Source::h264:
      log.info(
          "[EasyVideoSourceCoordinator] preserving active video source while USB native start is deferred trigger=%{public}s "
          "activeSource=%{public}s",
          trigger, toString(active));
      return;
    // The cable was just stopped and none shows nothing, so in both cases AirPlay takes over as
    // the waiting source.
    case Source::iosScreenCaptureUSB:
    case Source::none: startAirPlayReceiverForFallback("USB native deferred: " + reason); return;
    // Broadcast is kept while its listener runs. An active Broadcast source without a listener
    // could not receive anything, so AirPlay is started and selected instead.
    case Source::broadcast:
      if (listening) {
        log.info(
            "[EasyVideoSourceCoordinator] Broadcast receiver kept alive while USB native start is deferred trigger=%{public}s",
            trigger);
        return;
      }
      startAirPlayReceiver("USB native deferred while Broadcast active: " + reason, true);
      return;
  }
}

void EasyVideoSourceCoordinator::fallbackFromNativeUSBVideo(const std::string& reason) {
  VelmoraLogger::iosScreenCapture().info(
      "[EasyVideoSourceCoordinator] fallback from USB native requested reason=%{public}s", reason);
  // Kept in AppState as the reason for the failure. A later cable start, a deferral, a live cable
  // or a disconnect clears it again.
  appState_.setLastVideoFallbackReason(reason);
  endUSBNativeIsolation("USB native failed: " + reason, true);
  // After the current main-queue work: the AirPlay restart above comes first.
  QPointer<EasyVideoSourceCoordinator> self(this);
  model_.mainQueue().async([self, reason] {
    if (!self) return;
    const auto& log = VelmoraLogger::iosScreenCapture();
    // Listening is checked when the queued work runs, not when the failure came in, because work
    // done in between may have changed it.
    bool listening = self->services_.stream->isListening();
    if (listening) {
      log.info(
          "[EasyVideoSourceCoordinator] USB native failure retained while Broadcast stays available reason=%{public}s "
          "broadcastListening=%{bool}d startupTask=%{bool}d",
          reason, listening, false);
      return;
    }
    log.info(
        "[EasyVideoSourceCoordinator] USB native failure starting Broadcast listener in background without clearing USB "
        "state reason=%{public}s",
        reason);
    // Passing false leaves the active source as it is, so a cable that failed stays selected with
    // its state while a receiver waits in the background.
    self->startAirPlayReceiver("USB native failed; keep Broadcast available: " + reason, false);
  });
}

// Works down a fixed order: isolation pending, live with a frame, already starting, no device, and
// only then a new start. A live cable without a frame therefore gets a new start, and so does one
// that is no longer live but has kept its last frame.
void EasyVideoSourceCoordinator::handleUSBSourceCardAction() {
  const auto& log = VelmoraLogger::easyMode();
  auto& monitor = *services_.iosScreenCaptureMonitor;
  auto& capture = *services_.iosScreenCapture;
  auto& airPlay = *services_.airPlayStream;
  if (panels_.dismissConnectionTutorialIfNeeded) panels_.dismissConnectionTutorialIfNeeded("Cable card selected");
  // Done before health and selection are read, so a device plugged in just before the tap can be
  // found by the checks below.
  monitor.refreshDevices("EasyMode USB card");
  auto health = this->health(Source::iosScreenCaptureUSB);
  const auto& description = health.detail;
  // A second tap during the wait must not begin a new isolation, which would cancel the pending
  // start and begin the wait again from zero.
  if (isolationTask_) {
    log.info("[EasyVideoCards] USB card selected branch=already-isolating health=%{public}s "
             "broadcastListening=%{bool}d airPlayAdvertising=%{bool}d",
             description, services_.stream->isListening(), airPlay.state().isAdvertising);
    return;
  }
  bool hasFrame = capture.latestFrame().has_value();
  if (health.kind == VideoSourceHealth::Kind::live && hasFrame) {
    setActiveSource(Source::iosScreenCaptureUSB);
    services_.publishIn(appState_, VelmoraVideoSourceKind::iosScreenCaptureUSB);
    log.info("[EasyVideoCards] USB card selected branch=show-existing-frame health=%{public}s", description);
    return;
  }
  if (hasFrame)
    log.info("[EasyVideoCards] USB card selected branch=retry-with-retained-frame health=%{public}s", description);
  // Tested after the live case and regardless of a frame. With a retained frame and a starting
  // cable, the log shows the retry line first and then this one, and no second start is made.
  if (health.kind == VideoSourceHealth::Kind::starting) {
    log.info("[EasyVideoCards] USB card selected branch=already-starting health=%{public}s", description);
    return;
  }
  if (!monitor.selectedDevice()) {
    log.info("[EasyVideoCards] USB card selected branch=no-selected-device availability=%{public}s "
             "diagnostic=%{public}s",
             monitor.availability().diagnosticDescription(), monitor.diagnosticReason());
    return;
  }
  log.info("[EasyVideoCards] USB card selected branch=start-native health=%{public}s diagnostic=%{public}s",
           description, monitor.diagnosticReason());
  startNativeUSBVideoIfAvailable("USB card");
}

void EasyVideoSourceCoordinator::handleUSBAvailabilityChanged(const IOSScreenCaptureAvailability& availability,
                                                              const std::string& trigger) {
  const auto& log = VelmoraLogger::iosScreenCapture();
  auto active = appState_.activeVideoSource();
  log.info("[EasyVideoSourceCoordinator] USB native availability changed trigger=%{public}s availability=%{public}s "
           "activeSource=%{public}s",
           trigger, availability.diagnosticDescription(), toString(active));
  using Kind = IOSScreenCaptureAvailability::Kind;
  // A device that appears never starts capture from here; it is deferred or merely logged until
  // the user picks the cable. A device that disappears clears the deferral, ends isolation and, if
  // the cable was active, begins the fallback. Unknown changes nothing.
  switch (availability.kind) {
    case Kind::unavailable: {
      if (model_.state().isUSBNativeStartDeferred)
        log.info(
            "[EasyVideoSourceCoordinator] clearing deferred USB native start reason=availability-unavailable detail=%{public}s",
            availability.reason);
      model_.updateState([](EasyModeViewState& s) { s.isUSBNativeStartDeferred = false; });
      // Comes before the fallback, so the isolation end inside fallbackFromNativeUSBVideo finds
      // nothing active and AirPlay is not restarted twice by the two calls.
      endUSBNativeIsolation("USB availability unavailable: " + availability.reason, true);
      // Reads AppState again instead of using the value from the top, since ending isolation calls
      // into the services and the active source may have changed.
      if (appState_.activeVideoSource() == Source::iosScreenCaptureUSB) fallbackFromNativeUSBVideo(availability.reason);
      return;
    }
    case Kind::available: {
      auto& monitor = *services_.iosScreenCaptureMonitor;
      if (active == Source::iosScreenCaptureUSB) {
        log.info("[EasyVideoSourceCoordinator] USB native availability ignored reason=already-active");
        return;
      }
      auto selected = monitor.selectedDevice();
      if (!selected) {
        log.info(
            "[EasyVideoSourceCoordinator] USB native availability ignored reason=no-selected-device trigger=%{public}s "
            "diagnostic=%{public}s",
            trigger, monitor.diagnosticReason());
        return;
      }
      // With no live picture the cable is deferred, which also makes sure that a receiver is
      // waiting. With one, nothing is touched, not even the deferred flag, so the running video
      // goes on undisturbed.
      if (!model_.activeVideoIsLive()) {
        deferNativeUSBStart(*selected, trigger, "USB became available while tutorial or waiting state is visible");
        return;
      }
      log.info("[EasyVideoSourceCoordinator] USB native availability held reason=active-video-live-waits-for-user "
               "trigger=%{public}s activeSource=%{public}s selected=%{public}s",
               trigger, toString(active), selected->logSummary());
      return;
    }
    case Kind::unknown:
      log.info("[EasyVideoSourceCoordinator] USB native availability unknown; no source switch");
      return;
  }
}

void EasyVideoSourceCoordinator::handleIOSScreenCaptureHealthChanged(const IOSScreenCaptureHealth& from,
                                                                     const IOSScreenCaptureHealth& to) {
  const auto& log = VelmoraLogger::iosScreenCapture();
  log.info("[EasyVideoSourceCoordinator] USB native health changed from=%{public}s to=%{public}s",
           from.diagnosticDescription(), to.diagnosticDescription());
  updateBluetoothInputGate("USB native health changed");
  // Leaving live ends the cable's video session and gives back its auto-connect attempt. A change
  // from live to live, for example with different details, is the same session and keeps the
  // attempt used.
  if (from.kind == CableKind::live) {
    if (to.kind == CableKind::live)
      VelmoraLogger::easyMode().debug("[BluetoothAutoConnect] USB native video session kept active branch=still-live");
    else
      resetBluetoothAutoConnectVideoStartAttempt(Source::iosScreenCaptureUSB,
                                                 "USB native left live state to " + to.diagnosticDescription());
  }
  // The call is still made for changes that do not end in live. No start comes of it, as the
  // change is no transition into live, but the evaluation is logged.
  if (to.kind != CableKind::live) {
    maybeStartBluetoothAutoConnectForNativeUSB(from, to);
    return;
  }
  // A live cable takes over from whatever was active, and does so again on each live-to-live
  // change. This must come before the auto-connect call at the end, which turns the cable away
  // when it is not the active source.
  setActiveSource(Source::iosScreenCaptureUSB);
  services_.publishIn(appState_, VelmoraVideoSourceKind::iosScreenCaptureUSB);
  appState_.setLastVideoFallbackReason(std::nullopt);
  // The cable has its picture, so the other receivers no longer need to be quiet. The flag has to
  // be down before startAirPlayReceiver below asks for advertising.
  endUSBNativeIsolation("USB native became live", true);
  if (services_.stream->isListening()) {
    log.info("[EasyVideoSourceCoordinator] keeping Broadcast receiver alive while USB native is live");
  } else {
    log.info("[EasyVideoSourceCoordinator] restarting Broadcast receiver in background after isolated USB became live");
    startAirPlayReceiver("USB native became live after isolation", false);
  }
  maybeStartBluetoothAutoConnectForNativeUSB(from, to);
}

// ---- Bluetooth input gate and auto-connect ----------------------------------

void EasyVideoSourceCoordinator::updateBluetoothInputGate(const std::string& trigger) {
  // This value alone decides whether input is forwarded. Everything appended to the reason below
  // is there for diagnosis, so the text can change without affecting the gate.
  bool enabled = model_.activeVideoIsLive();
  std::string reason = trigger;
  reason += "; activeSource=" + activeSourceName();
  reason += "; broadcastHealth=" + healthDetail(Source::broadcast);
  reason += "; usbNativeHealth=" + healthDetail(Source::iosScreenCaptureUSB);
  reason += "; airPlayHealth=" + healthDetail(Source::airPlay);
  reason += std::string("; airPlayFramePresent=") + flag(services_.airPlayStream->latestFrame().has_value());
  reason += std::string("; framePresent=") + flag(model_.activeFrame().has_value());
  reason += std::string("; broadcastClientConnected=") + flag(services_.stream->isClientConnected());
  VelmoraLogger::easyMode().info(
      "[EasyVideoSourceCoordinator] Bluetooth input gate update enabled=%{bool}d reason=%{public}s", enabled, reason);
  if (services_.bluetoothHIDPanel) services_.bluetoothHIDPanel->setMirrorInputForwardingEnabled(enabled, reason);
}

void EasyVideoSourceCoordinator::resetAllBluetoothAutoConnectVideoStartAttempts(const std::string& reason) {
  // Taken before the set is emptied, so the log can still show which sources had used their
  // attempt.
  std::string previous = joined(model_.state().bluetoothAutoConnectVideoStartAttemptedSources);
  model_.updateState([](EasyModeViewState& s) { s.bluetoothAutoConnectVideoStartAttemptedSources.clear(); });
  VelmoraLogger::easyMode().info(
      "[BluetoothAutoConnect] video session trigger reset all reason=%{public}s previousSources=%{public}s", reason,
      previous);
}

// Gives one source its attempt back and leaves the others alone. Erasing a source that never made
// an attempt is harmless; the log then shows removed as false.
void EasyVideoSourceCoordinator::resetBluetoothAutoConnectVideoStartAttempt(Source source, const std::string& reason) {
  auto raw = toString(source);
  bool removed = model_.state().bluetoothAutoConnectVideoStartAttemptedSources.contains(raw);
  model_.updateState([&raw](EasyModeViewState& s) { s.bluetoothAutoConnectVideoStartAttemptedSources.erase(raw); });
  VelmoraLogger::easyMode().info(
      "[BluetoothAutoConnect] video session trigger reset source=%{public}s reason=%{public}s removed=%{bool}d "
      "remainingSources=%{public}s",
      raw, reason, removed, joined(model_.state().bluetoothAutoConnectVideoStartAttemptedSources));
}

// Lets each source through once per video session. The first start adds the source and returns
// true; a second one gets false until the source leaves live or a disconnect empties the set.
bool EasyVideoSourceCoordinator::markBluetoothAutoConnectVideoStartAttemptIfNeeded(Source source,
                                                                                   const std::string& trigger) {
  const auto& log = VelmoraLogger::easyMode();
  auto raw = toString(source);
  const auto& attempted = model_.state().bluetoothAutoConnectVideoStartAttemptedSources;
  bool alreadyAttempted = attempted.contains(raw);
  log.info("[BluetoothAutoConnect] video session trigger dedupe evaluated source=%{public}s trigger=%{public}s "
           "alreadyAttempted=%{bool}d attemptedSources=%{public}s",
           raw, trigger, alreadyAttempted, joined(attempted));
  if (alreadyAttempted) {
    log.info("[BluetoothAutoConnect] video path trigger skipped source=%{public}s trigger=%{public}s "
             "branch=session-already-attempted",
             raw, trigger);
    return false;
  }
  model_.updateState([&raw](EasyModeViewState& s) { s.bluetoothAutoConnectVideoStartAttemptedSources.insert(raw); });
  log.info("[BluetoothAutoConnect] video session trigger marked source=%{public}s trigger=%{public}s "
           "attemptedSources=%{public}s",
           raw, trigger, joined(model_.state().bluetoothAutoConnectVideoStartAttemptedSources));
  return true;
}

void EasyVideoSourceCoordinator::requestBluetoothAutoConnectForVideoPath(Source source, const std::string& trigger) {
  const auto& log = VelmoraLogger::easyMode();
  auto raw = toString(source);
  auto path = autoConnectPath(source);
  if (!path) {
    log.info("[BluetoothAutoConnect] video path trigger skipped source=%{public}s trigger=%{public}s "
             "branch=unsupported-source",
             raw, trigger);
    return;
  }
  auto* hid = services_.bluetoothHIDPanel.get();
  log.info("[BluetoothAutoConnect] video path trigger evaluated source=%{public}s trigger=%{public}s "
           "setting=%{bool}d connected=%{bool}d activeSource=%{public}s broadcastHealth=%{public}s "
           "usbNativeHealth=%{public}s airPlayHealth=%{public}s",
           raw, trigger, model_.settings().bluetoothAutoConnect(), hid && hid->isBluetoothHIDConnected(),
           activeSourceName(), healthDetail(Source::broadcast), healthDetail(Source::iosScreenCaptureUSB),
           healthDetail(Source::airPlay));
  // Marked before the setting is read: with auto-connect off a video start
  // still uses up this source's attempt for the session.
  if (!markBluetoothAutoConnectVideoStartAttemptIfNeeded(source, trigger)) return;
  // The label and trigger form the request's reason: a Broadcast start reads "Mobile App video
  // path replaykit-became-live". Without a Bluetooth panel the result is false, and the attempt
  // stays used.
  bool claimed = hid && hid->requestBluetoothAutoConnectIfEnabled(std::string(path->label) + " video path " + trigger);
  log.info("[BluetoothAutoConnect] video path trigger requested source=%{public}s trigger=%{public}s claimed=%{bool}d",
           raw, trigger, claimed);
}

// Passes the change on as a start only on the step into live: a change from another kind to live
// counts, while live to live does not. The cable and AirPlay versions below follow the same rule
// with their own kinds.
void EasyVideoSourceCoordinator::maybeStartBluetoothAutoConnectForBroadcast(const EasyBroadcastUISnapshot& from,
                                                                            const EasyBroadcastUISnapshot& to) {
  using Kind = EasyBroadcastUISnapshot::Kind;
  maybeStartBluetoothAutoConnect({Source::broadcast, "Broadcast", "replaykit-became-live", toString(from.kind),
                                  toString(to.kind), from.kind != Kind::live && to.kind == Kind::live});
}

void EasyVideoSourceCoordinator::maybeStartBluetoothAutoConnectForNativeUSB(const IOSScreenCaptureHealth& from,
                                                                            const IOSScreenCaptureHealth& to) {
  maybeStartBluetoothAutoConnect({Source::iosScreenCaptureUSB, "USB native", "usb-native-became-live",
                                  from.diagnosticDescription(), to.diagnosticDescription(),
                                  from.kind != CableKind::live && to.kind == CableKind::live});
}

// For AirPlay the decisive state is receivingVideo; being paired or connected without video does
// not count as a start.
void EasyVideoSourceCoordinator::maybeStartBluetoothAutoConnectForAirPlay(const AirPlayStreamHealth& from,
                                                                          const AirPlayStreamHealth& to) {
  maybeStartBluetoothAutoConnect({Source::airPlay, "AirPlay", "airplay-receiving-video", from.diagnosticDescription(),
                                  to.diagnosticDescription(),
                                  from.kind != AirPlayKind::receivingVideo && to.kind == AirPlayKind::receivingVideo});
}

// Shared by the three video paths. A start is passed on only if the change was a real transition
// and, except for AirPlay, the source is the active one. Both tests come before the attempt is
// marked, so a start turned away here leaves the attempt for later.
void EasyVideoSourceCoordinator::maybeStartBluetoothAutoConnect(const BluetoothAutoConnectVideoStart& start) {
  const auto& log = VelmoraLogger::easyMode();
  auto active = appState_.activeVideoSource();
  auto* hid = services_.bluetoothHIDPanel.get();
  // Used for logging only: an existing connection does not stop the request here, and the decision
  // is left to the Bluetooth panel. No panel counts as not connected.
  const bool connected = hid && hid->isBluetoothHIDConnected();
  // Receiving AirPlay video has made AirPlay the active source already; the
  // other paths count only while they are the active one.
  const bool needsActiveSource = start.source != Source::airPlay;
  const bool matches = active == start.source;
  if (needsActiveSource)
    log.info("[BluetoothAutoConnect] %{public}s video-start trigger evaluated from=%{public}s to=%{public}s "
             "didBecomeLive=%{bool}d activeSourceMatches=%{bool}d activeSource=%{public}s connected=%{bool}d",
             start.path, start.from, start.to, start.didStart, matches, toString(active), connected);
  else
    log.info("[BluetoothAutoConnect] %{public}s video-start trigger evaluated enabled=%{bool}d from=%{public}s "
             "to=%{public}s didBecomeReceivingVideo=%{bool}d activeSource=%{public}s connected=%{bool}d",
             start.path, model_.settings().bluetoothAutoConnect(), start.from, start.to, start.didStart,
             toString(active), connected);
  if (!start.didStart) {
    log.info("[BluetoothAutoConnect] %{public}s trigger skipped branch=not-video-start", start.path);
    return;
  }
  if (needsActiveSource && !matches) {
    log.info("[BluetoothAutoConnect] %{public}s trigger skipped branch=inactive-source activeSource=%{public}s",
             start.path, toString(active));
    return;
  }
  requestBluetoothAutoConnectForVideoPath(start.source, start.trigger);
}

void EasyVideoSourceCoordinator::handleBluetoothAutoConnectOverlayTapped(
    const BluetoothAutoConnectOverlayState& state) {
  const auto& log = VelmoraLogger::easyMode();
  // The setup phase is the only one in which a tap does something; in the others the overlay
  // merely informs, and the tap is logged and dropped.
  bool opens = state.phase == BluetoothAutoConnectOverlayPhase::setupRequired;
  log.info("[BluetoothAutoConnectOverlay] tapped %{public}s opensSetupTutorial=%{bool}d", state.diagnosticDescription(),
           opens);
  if (!opens) {
    log.info("[BluetoothAutoConnectOverlay] tap ignored branch=no-action phase=%{public}s", toString(state.phase));
    return;
  }
  log.info("[BluetoothAutoConnectOverlay] opening setup tutorial branch=airplay-no-saved-device");
  if (panels_.showSetupTutorial) panels_.showSetupTutorial();
}

// Opens the Bluetooth panel for setup by hand. It neither requests an auto-connect nor marks an
// attempt, so a video start afterwards can still use its own.
void EasyVideoSourceCoordinator::requestBluetoothSetupFromEasy(const std::string& source) {
  const auto& log = VelmoraLogger::easyMode();
  auto* hid = services_.bluetoothHIDPanel.get();
  log.info("[BluetoothAutoConnect] Bluetooth setup requested source=%{public}s preference=%{bool}d connected=%{bool}d",
           source, model_.settings().bluetoothAutoConnect(), hid && hid->isBluetoothHIDConnected());
  log.info("[EasyVideoSourceCoordinator] Bluetooth HID panel requested source=%{public}s", source);
  if (hid) hid->show();
  log.info("[BluetoothAutoConnect] Bluetooth setup panel opened without auto-connect source=%{public}s "
           "branch=manual-panel-open",
           source);
}

void EasyVideoSourceCoordinator::handleBroadcastUISnapshotChanged(const EasyBroadcastUISnapshot& from,
                                                                  const EasyBroadcastUISnapshot& to) {
  using Kind = EasyBroadcastUISnapshot::Kind;
  VelmoraLogger::easyMode().info("[EasyVideoSourceCoordinator] Broadcast UI state changed from=%s to=%s",
                                 from.logSummary(), to.logSummary());
  // The gate is refreshed on every snapshot change, including those that leave live, so forwarding
  // follows the current health instead of waiting for a new start.
  updateBluetoothInputGate("Broadcast UI state changed");
  // Leaving live returns the attempt and entering live uses it, so live, lost, live again gives
  // two attempts. One change cannot do both, which makes the reset and the call below exclusive in
  // effect.
  if (from.kind == Kind::live && to.kind != Kind::live)
    resetBluetoothAutoConnectVideoStartAttempt(Source::broadcast, "Broadcast left live state to " + toString(to.kind));
  maybeStartBluetoothAutoConnectForBroadcast(from, to);
}

}  // namespace velmora
