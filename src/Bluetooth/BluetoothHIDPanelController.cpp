/*
 * Carries out the panel's button actions, the pairing follow-up and the logging of the Bluetooth
 * link, and passes the remaining work to the connection and input parts. Backend signals enter
 * through the constructor's connections, while pairing notifications and link changes come back
 * through callbacks wired in the header. Both channels together make the published connection
 * state, and input monitoring is switched on and off as a group by setInputControls. Handlers that
 * may be called on another thread first hand themselves to the main thread and run again there.
 * Each step leaves a line through appendLog, whose category decides whether the user sees it.
 */
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/HIDReports.h"

#include <QCoreApplication>
#include <QThread>
#include <QTime>
#include <algorithm>
#include <any>
#include <cctype>
#include <cerrno>
#include <unistd.h>

#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPreparation.h"
#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/BluetoothSavedDevice.h"
#include "Bluetooth/FirstPairingRelaunch.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/KeyPadController.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Bluetooth/BluetoothL2CAPChannel.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"
#include "Utilities/LogFormat.h"
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;


// The arguments are bound by const reference and used before the call returns, so temporaries can
// be passed freely.
template <typename... A>
std::string F(LogFormat<A...> format, const A&... args) {
  return formatLogMessage(format, args...);
}

using hidlog::trimmed;

// With no application object there is no main thread to compare against, so the caller counts as
// being on it and appendLog works directly instead of queueing.
bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace

// ---------------------------------------------------------------- core

BluetoothHIDPanelController::BluetoothHIDPanelController(Environment environment, QObject* parent)
    : EasyBluetoothHIDPanelPort(parent),
      env_(std::move(environment)),
      backend_(env_.runtime->backend()),
      defaults_(env_.defaults ? *env_.defaults : UserDefaults::standard()),
      main_(env_.mainQueue ? *env_.mainQueue : static_cast<DispatchQueue&>(MainQueue::shared())),
      time_(env_.time ? env_.time : TimeSource::system()),
      tutorial_(env_.tutorial ? *env_.tutorial : InteractiveTutorialCoordinator::shared()),
      pairingTutorial_(tutorial_),
      center_(env_.center ? *env_.center : NotificationCenter::defaultCenter()) {
  // Passing `this` as the context ties each connection to the controller's lifetime: Qt drops them
  // when it is destroyed, so the raw `this` in the lambdas cannot outlive it.
  connect(&backend_, &BluetoothBackend::channelAccepted, this, [this](std::shared_ptr<BluetoothL2CAPChannel> channel) {
    link_.handleIncomingHIDChannel(std::move(channel));
  });
  // Adapter and service changes go straight to the preparation part, which holds the readiness
  // that the handlers below ask for through adapterReady() and sdpPublished().
  connect(&backend_, &BluetoothBackend::adapterChanged, this, [this] { connection_.preparation.adapterChanged(); });
  connect(&backend_, &BluetoothBackend::serviceAvailabilityChanged, this,
          [this](bool available) { connection_.preparation.serviceAvailabilityChanged(available); });
  // Without this flag desktopInput_ stays null, and events arrive only through
  // handleDesktopInputEvent.
  if (env_.watchDesktopInput) {
    // The lambda uses inputParts_, which is declared before desktopInput_. Members are destroyed
    // in reverse order, so the filter goes first and cannot call into input parts that are already
    // gone. Keep that order in the class.
    desktopInput_ = std::make_unique<QtInputEventFilter>(
        [this](const DesktopInputEvent& event) { return inputParts_.handleDesktopInputEvent(event); }, nullptr, time_,
        false);
    // Called after the assignment, so code reached from this first report already finds
    // desktopInput_ set.
    desktopInput_->reportCurrentState();
  }
}

// Members go in reverse order of declaration: the event filter, the input parts, the connection
// parts, and env_ last. env_ holds a share of the runtime, which keeps backend_ and the runtime
// reference inside connection_ valid while the parts are torn down.
BluetoothHIDPanelController::~BluetoothHIDPanelController() = default;

// Reads the time through services_, so it follows the injected clock and not the wall clock that
// stamps the log entries.
double BluetoothHIDPanelController::mediaTime() const { return services_.now(); }

void BluetoothHIDPanelController::after(double seconds, std::function<void()> work) {
  services_.after(seconds, std::move(work));
}

// A line passes up to three stages: the diagnostics file if it carries one of the tags, then the
// category filter, then the logger, the buffer and the signal. A trace line containing
// "[HIDWrite]" therefore reaches the file and stops there, while a steps line without a tag skips
// the file and reaches the panel. logBuffer_ is touched on the main thread only, which is why it
// has no lock.
void BluetoothHIDPanelController::appendLog(BluetoothLogCategory category, const std::string& message) {
  if (!onMainThread()) {
    // The queued block may run after the controller is destroyed. The QPointer is null by then and
    // the line is dropped. The message is captured by value because the caller's string may be
    // gone too.
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, category, message] {
      if (weak) weak->appendLog(category, message);
    });
    return;
  }
  // The tag test comes before the category filter so that performance traces are kept in the file.
  // The break writes a line with two tags only once.
  for (const char* tag : {"[MousePerf]", "[PointerGesture]", "[PointerABSPerf]", "[HIDWrite]", "[L2CAP]"}) {
    if (message.find(tag) != std::string::npos) {
      QVMFileDiagnostics::log(message);
      break;
    }
  }
  // The appendLog overload without a category uses trace, so its lines end here and never show up
  // in logText().
  if (!isShownInPanel(category)) return;
  VelmoraLogger::ui().info("%{public}s", message);
  std::string entry = "[" + QTime::currentTime().toString("HH:mm:ss").toStdString() + "] " + message + "\n";
  // The entry goes in first and the trim follows: with a limit of 2000, entry 2001 pushes out the
  // oldest one. The signal carries only the new entry, so a listener that keeps its own copy is
  // not told about the removal.
  logBuffer_.push_back(entry);
  // A long session must not grow the panel log without end.
  while (logBuffer_.size() > logBufferLimit) logBuffer_.pop_front();
  emit logAppended(entry);
}

// Recomputes the state from the link each time, so it can be called after any channel change. With
// control open and interrupt still missing the result is false, and nothing is emitted if it was
// false before. Once interrupt opens, connectedChanged(true) goes out once; losing either channel
// later gives a single false.
void BluetoothHIDPanelController::publishBluetoothConnectionStatus(const std::string& reason) {
  const bool control = link_.hasControlChannel(), interrupt = link_.hasInterruptChannel();
  const bool connected = control && interrupt;
  appendLog(BluetoothLogCategory::connection,
            F("[Status] Bluetooth HID connection evaluated reason=%@ connected=%@ controlReady=%@ interruptReady=%@",
              reason, connected, control, interrupt));
  if (connected_ == connected) {
    appendLog(BluetoothLogCategory::connection,
              F("[Status] Bluetooth HID published state unchanged connected=%@ reason=%@", connected, reason));
    return;
  }
  // Stored before the signal, so a slot that asks isBluetoothHIDConnected() gets the new value.
  connected_ = connected;
  emit connectedChanged(connected);
  appendLog(BluetoothLogCategory::connection,
            F("[Status] Bluetooth HID published state changed connected=%@ reason=%@", connected, reason));
}

// Switches the panel's input buttons, the key monitoring and the mouse passthrough together. On
// disable the mouse status text is left as it is here, since only the enabled case has a text of
// its own.
void BluetoothHIDPanelController::setInputControls(bool enabled) {
  updatePanel([&](auto& p) {
    p.sendEnabled = p.specialKeysEnabled = p.mouseToggleEnabled = enabled;
    if (enabled) {
      p.mouseStatusText = "Mouse input active in the Easy screen";
      p.mouseStatusColor = Color::systemGreen;
    }
  });
  // An automatic unlock cannot go on without the link, so the disabling branch cancels it as well.
  // Enabling does not start one.
  if (enabled) {
    inputParts_.keyboard.startKeyMonitoring();
    inputParts_.passthrough.startMousePassthrough();
  } else {
    inputParts_.keyboard.stopKeyMonitoring();
    inputParts_.passthrough.stopMousePassthrough();
    cancelEasyAutoUnlock("link-down");
  }
  // Has to come after the start and stop calls above, because it reads the monitoring flags they
  // change.
  syncDesktopInputMonitoring();
}

// Events are filtered only while keys or the mouse go to the phone; the
// rest of the time the application runs without the filter.
void BluetoothHIDPanelController::syncDesktopInputMonitoring() {
  // desktopInput_ is null when the caller feeds events itself. Either consumer is enough to keep
  // the filter on: with keys stopped and the mouse still passing through, it stays installed.
  if (desktopInput_)
    desktopInput_->setMonitoring(inputParts_.keyboard.isKeyMonitoring() ||
                                 inputParts_.passthrough.isMonitorInstalled());
}

// ---------------------------------------------------------------- preparation

void BluetoothHIDPanelController::prepareTapped() {
  appendLog(BluetoothLogCategory::panel, F("[BTUI] prepareTapped mainThread=%@", onMainThread()));
  // The tutorial hears of the tap itself, whether or not the preparation succeeds. Success is
  // reported separately by syncInteractiveTutorialPreparationState.
  tutorial_.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::bluetoothPrepareButton),
                        "Bluetooth panel Prepare Bluetooth button");
  setStatus("Preparing Bluetooth…", Color::controlAccent);
  updatePanel([](auto& p) {
    p.instruction =
        "Keep your iPhone nearby. When preparation finishes, choose your iPhone from the Bluetooth selector.";
    p.progressAnimating = true;
  });
  appendLog(BluetoothLogCategory::steps, "Step 1: Initializing Bluetooth...");
  // The buttons go off before the preparation starts, so whatever state the start call gives them
  // is not overwritten here.
  updatePanel([](auto& p) { p.prepareEnabled = p.connectEnabled = p.reconnectEnabled = false; });
  connection_.preparation.startBluetoothPreparationRuntime("prepareTapped");
  appendLog(BluetoothLogCategory::steps, "  (Press 'Choose iPhone…' when you see 'READY')");
  appendLog(BluetoothLogCategory::steps, "");
}

// Returns to the state before preparation and stays there: nothing restarts by itself, and the
// user has to press Prepare Bluetooth again.
void BluetoothHIDPanelController::resetPrepareTapped() {
  appendLog(BluetoothLogCategory::panel, F("[BTUI] resetPrepareTapped mainThread=%@", onMainThread()));
  // The pending pairing wait is cancelled before the runtime is reset, so it does not carry on
  // against a preparation that is being taken down.
  connection_.savedDevice.cancelPairingStabilization("manual Bluetooth preparation reset");
  connection_.preparation.resetBluetoothPreparationRuntime("manual reset button");
  updatePanel([](auto& p) {
    p.progressAnimating = false;
    p.statusText = "Bluetooth preparation reset";
    p.statusColor = Color::secondaryLabel;
    p.instruction = "Press Prepare Bluetooth to initialize Bluetooth again.";
    p.prepareEnabled = true;
    p.connectEnabled = false;
  });
  // The update above leaves the reconnect button alone; the saved-device part refreshes its own
  // share of the panel afterwards.
  connection_.savedDevice.refreshSavedDeviceUI();
  appendLog(BluetoothLogCategory::preparation, "[BTPrepare] manual reset complete; waiting for Prepare Bluetooth");
}

// ---------------------------------------------------------------- ACL link

int BluetoothHIDPanelController::writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source) {
  return link_.writeInterruptReport(report, source);
}

// ---------------------------------------------------------------- saved device

void BluetoothHIDPanelController::forgetSavedDeviceTapped() {
  connection_.savedDevice.clearSavedDevice("forget button");
}

// ---------------------------------------------------------------- auto-connect

bool BluetoothHIDPanelController::requestBluetoothAutoConnectIfEnabled(const std::string& source) {
  return connection_.autoConnect.requestBluetoothAutoConnectIfEnabled(source);
}

// ---------------------------------------------------------------- main-thread rule

bool BluetoothHIDPanelController::redispatchedToMain(const char* name, std::function<void()> again) {
  // True means the call has been handed to the main thread and the caller must return at once;
  // `again` then repeats the same method there, where this gives false and the body runs. The
  // lambda has to copy its arguments, since references from the first call may be dead by then.
  return services_.redispatchedToMain(name, std::move(again), BluetoothHIDServices::PanelLog::no);
}

void BluetoothHIDPanelController::suspendForModeSwitch(const std::string& reason) {
  if (redispatchedToMain("suspendForModeSwitch", [this, reason] { suspendForModeSwitch(reason); })) return;
  appendLog(F("[Lifecycle] suspend requested reason=%@ panelVisible=%@", reason, panelVisible_));
  // No input surface is bound on this side yet; the panel only hides.
  if (panelBuilt_) emit panelHideRequested();
}

// ---------------------------------------------------------------- device selector

void BluetoothHIDPanelController::setPairingPrompt(BluetoothPairingPrompt* prompt) {
  // The prompt is not kept here but goes to the pairing agent of the runtime, so controllers
  // sharing one runtime also share the prompt.
  env_.runtime->pairingAgent().setPrompt(prompt);
}

void BluetoothHIDPanelController::connectTapped() { connection_.selectorFlow.connectTapped(); }

// Gives nullopt when the key is missing, when the value is not exactly a std::string (a QString or
// a char pointer does not count), or when only blanks are left after trimming. A caller holding a
// value can rely on it being non-empty.
std::optional<std::string> BluetoothHIDPanelController::pairingAddress(const Notification& n) {
  auto it = n.userInfo.find("address");
  if (it == n.userInfo.end()) return std::nullopt;
  // The pointer form of any_cast returns null on a type mismatch, where the reference form would
  // throw.
  auto* text = std::any_cast<std::string>(&it->second);
  if (!text) return std::nullopt;
  std::string address = trimmed(*text);
  if (address.empty()) return std::nullopt;
  return address;
}

// Applies the same checks as pairingAddress but falls back to the address, so a phone that sent no
// usable name still has something to show.
std::string BluetoothHIDPanelController::pairingName(const Notification& n, const std::string& fallbackAddress) {
  auto it = n.userInfo.find("name");
  if (it == n.userInfo.end()) return fallbackAddress;
  auto* text = std::any_cast<std::string>(&it->second);
  if (!text || trimmed(*text).empty()) return fallbackAddress;
  return trimmed(*text);
}

namespace {

// For logs only. A size above 1 means an entry already follows the opening brace, so a comma is
// due: two entries print as "{address = x, name = y}" and an empty map as "{}". Values that are
// not strings print as "<object>".
std::string printedUserInfo(const Notification& n) {
  std::string out = "{";
  for (auto& [key, value] : n.userInfo) {
    auto* text = std::any_cast<std::string>(&value);
    out += (out.size() > 1 ? ", " : "") + key + " = " + (text ? *text : std::string("<object>"));
  }
  return out + "}";
}

}  // namespace

// Saves the new peer first and then starts the stabilization wait, telling it whether to connect
// by itself. That needs a ready adapter and a closed selector: ready with the selector open gives
// autoConnect=false, and the choice stays with the user.
void BluetoothHIDPanelController::handlePairingCompleted(const Notification& n) {
  if (redispatchedToMain("handlePairingCompleted", [this, n] { handlePairingCompleted(n); })) return;
  auto address = pairingAddress(n);
  // Without an address there is nothing to save or connect, so the handler logs the payload and
  // leaves the saved device and the status as they were.
  if (!address) {
    appendLog(BluetoothLogCategory::pairing,
              "[Pairing] completed notification missing address userInfo=" + printedUserInfo(n));
    return;
  }
  const std::string name = pairingName(n, *address);
  const bool adapterReady = connection_.preparation.adapterReady();
  const bool selectorOpen = connection_.selectorFlow.isOpen();
  const bool autoConnect = adapterReady && !selectorOpen;
  appendLog(BluetoothLogCategory::pairing,
            F("[Pairing] completed notification name=%@ address=%@ classicReady=%@ selectorOpen=%@ autoConnect=%@",
              name, *address, adapterReady, selectorOpen, autoConnect));
  // Both records are made before the stabilization begins below, and they carry the same reason
  // text so the log lines can be matched.
  connection_.savedDevice.rememberPairingPeer(n, *address, "pairing-completed-notification");
  connection_.savedDevice.saveDeviceForReconnect(*address, name, "pairing-completed-notification");
  setStatus("Pairing complete", Color::systemGreen);
  if (connection_.selectorFlow.isOpen()) {
    // The open selector is told about the finished pairing, and the instruction asks the user to
    // pick the phone there.
    connection_.selectorFlow.pairingCompletedWhileOpen(*address, name);
    setInstruction("Pairing completed. Select the iPhone in the Bluetooth selector to open the HID connection.");
    appendLog(BluetoothLogCategory::pairing, "[Pairing] auto-connect deferred because selector sheet is still open");
    appendLog(BluetoothLogCategory::preparation,
              "[BTPrepare] automatic post-pairing preparation reset skipped; manual Reset remains available");
  } else {
    setInstruction("Pairing completed. Velmora is waiting for the system to finalize the paired device record.");
  }
  // Runs in both branches; only the flag differs. A pairing completed under an open selector is
  // therefore still waited for, just without the automatic connection.
  connection_.savedDevice.beginPairingStabilization(*address, name, "pairing-completed-notification", autoConnect);
}

// Drops what was kept for the failed peer. The address may be missing, so it is passed on as an
// optional and the matching calls decide what it applies to. The red status is set in either case.
void BluetoothHIDPanelController::handlePairingFailed(const Notification& n) {
  if (redispatchedToMain("handlePairingFailed", [this, n] { handlePairingFailed(n); })) return;
  auto address = pairingAddress(n);
  std::string error = "<none>";
  if (auto it = n.userInfo.find("error"); it != n.userInfo.end())
    if (auto* text = std::any_cast<std::string>(&it->second)) error = *text;
  appendLog(BluetoothLogCategory::pairing,
            "[Pairing] failed notification address=" + address.value_or("<unknown>") + " error=" + error);
  connection_.savedDevice.removeRetainedPairingPeerIfMatching(address, "pairing failed");
  connection_.savedDevice.clearSavedDeviceIfMatching(address, "pairing failed");
  setStatus("Pairing failed", Color::systemRed);
}

// Does the same cleanup as a failed pairing but leaves the status text alone, because an unpaired
// phone is not an error of the current flow.
void BluetoothHIDPanelController::handlePeerUnpaired(const Notification& n) {
  if (redispatchedToMain("handlePeerUnpaired", [this, n] { handlePeerUnpaired(n); })) return;
  auto address = pairingAddress(n);
  appendLog(BluetoothLogCategory::pairing, "[Pairing] unpaired notification address=" + address.value_or("<unknown>"));
  connection_.savedDevice.removeRetainedPairingPeerIfMatching(address, "peer unpaired");
  connection_.savedDevice.clearSavedDeviceIfMatching(address, "peer unpaired");
}

// ---------------------------------------------------------------- first-pairing restart

void BluetoothHIDPanelController::showFirstPairingRestartAlert(const std::string& address, const std::string& name) {
  // Name and address are copied into the lambda because the method may run again later on the main
  // thread.
  if (redispatchedToMain("showFirstPairingRestartAlert",
                         [this, address, name] { showFirstPairingRestartAlert(address, name); }))
    return;
  setStatus("Restart required", Color::systemOrange);
  setInstruction("Pairing is complete. Restart Velmora before opening the Bluetooth HID connection.");
  connection_.savedDevice.refreshSavedDeviceUI();
  appendLog(BluetoothLogCategory::preparation,
            "[BTPrepare] showing restart-required alert after first pairing name=" + name + " address=" + address);
  // The phase is set before the alert, which holds this method until it is answered. It is
  // therefore in place whichever button is pressed, including the one that ends the process.
  tutorial_.setPersistedPhase(InteractiveTutorialPhase::bluetoothRestartPending,
                              "Bluetooth first pairing restart alert");
  tutorial_.recordEvent({InteractiveTutorialEvent::Kind::firstPairingRestartAlertShown},
                        "Bluetooth first pairing restart alert");
  // With no alert installed the response is 0, which counts as "Later": the status keeps asking
  // for a restart and nothing is relaunched.
  const int response =
      restartAlert_
          ? restartAlert_->runModal("Restart Velmora",
                                    "The first Bluetooth pairing is complete. Velmora needs to restart before it "
                                    "can open the HID connection.",
                                    {"Restart Velmora", "Later"})
          : 0;
  appendLog(BluetoothLogCategory::preparation, F("[BTPrepare] restart-required alert dismissed response=%d", response));
  // Only 1000 restarts. Any other response leaves the application running with the "Restart
  // required" status.
  if (response == 1000) restartVelmoraAfterFirstPairing();
}

// Starts the successor first and ends this process only if that worked; the other way round, a
// failed launch would leave the user with no application at all.
void BluetoothHIDPanelController::restartVelmoraAfterFirstPairing() {
  const std::string path = QCoreApplication::applicationFilePath().toStdString();
  const qint64 pid = ::getpid();
  appendLog(BluetoothLogCategory::preparation,
            F("[BTPrepare] restarting app after first Bluetooth pairing bundlePath=%@ currentPID=%lld", path, pid));
  // A default-constructed expected<void> holds success, so the built-in path below only has to
  // write into it when the launch fails.
  std::expected<void, std::string> launched;
  // An injected relaunch replaces the built-in one completely; path and pid are then used for the
  // log line only.
  if (env_.relaunch) {
    launched = env_.relaunch();
  } else if (auto r = FirstPairingRelaunch::launch(pid, QString::fromStdString(path)); !r) {
    launched = std::unexpected(r.error().toStdString());
  }
  if (!launched) {
    // This instance keeps running after a failed launch, so the user can still read the
    // instruction and restart by hand.
    appendLog(BluetoothLogCategory::preparation, "[BTPrepare] restart launch failed error=" + launched.error());
    setStatus("Restart failed", Color::systemRed);
    setInstruction("Quit and reopen Velmora to continue with the Bluetooth HID connection.");
    return;
  }
  // quit() asks the event loop to end and then returns, so the process lives on briefly after this
  // line.
  if (env_.terminate) env_.terminate();
  else QCoreApplication::quit();
}

// ---------------------------------------------------------------- panel

namespace {
// Built on first use, so a presenter can be installed before any controller exists and regardless
// of static initialization order. There is one for the whole process, shared by all controllers.
BluetoothHIDPanelController::PanelPresenter& panelPresenter() {
  static BluetoothHIDPanelController::PanelPresenter presenter;
  return presenter;
}
}  // namespace

// Replaces the earlier presenter. An empty function makes show() skip the window.
void BluetoothHIDPanelController::setPanelPresenter(PanelPresenter presenter) {
  panelPresenter() = std::move(presenter);
}

// Used for the first opening and for each reopening. Without a presenter panelBuilt_ stays false,
// so the next call counts as a first opening again and repeats the introductory lines.
void BluetoothHIDPanelController::show() {
  if (redispatchedToMain("show Bluetooth HID panel", [this] { show(); })) return;
  connection_.preparation.installPairingNotificationObservers();
  // Read before the flag is set below, because the tutorial reason and the introductory lines
  // depend on the state at entry.
  const bool reused = panelBuilt_;
  if (reused) {
    appendLog("[Panel] Reusing existing Bluetooth HID panel");
    connection_.savedDevice.refreshSavedDeviceUI();
  }
  if (panelPresenter()) {
    // Set before the presenter runs, so a mode switch requested from inside it already finds a
    // panel to hide.
    panelBuilt_ = true;
    panelPresenter()(*this);
  }
  connection_.savedDevice.refreshSavedDeviceUI();
  syncInteractiveTutorialPreparationState(reused ? "Bluetooth panel reused" : "Bluetooth panel created");
  if (!reused) {
    appendLog(BluetoothLogCategory::steps, "=== Velmora Bluetooth HID ===");
    appendLog(BluetoothLogCategory::panel, "[BTFlow] Consumer pairing panel opened");
    appendLog(BluetoothLogCategory::panel, "[BTFlow] Waiting for user to prepare Bluetooth");
  }
}

// Catches the tutorial up when the adapter was prepared before the panel opened. Both conditions
// are needed: an adapter that is ready while the SDP record is unpublished only logs
// branch=not-ready.
void BluetoothHIDPanelController::syncInteractiveTutorialPreparationState(const std::string& reason) {
  const auto& preparation = connection_.preparation;
  appendLog(F("[Tutorial] preparation sync reason=%@ classicReady=%@ sdpPublished=%@ connected=%@", reason,
              preparation.adapterReady(), preparation.sdpPublished(), connected_));
  if (preparation.adapterReady() && preparation.sdpPublished())
    tutorial_.recordEvent({InteractiveTutorialEvent::Kind::bluetoothPrepared}, "Bluetooth preparation sync: " + reason);
  else appendLog("[Tutorial] preparation sync skipped reason=" + reason + " branch=not-ready");
}

void BluetoothHIDPanelController::panelCloseRequested() {
  appendLog(F("[Panel] close requested; hiding Bluetooth HID panel for reuse connected=%@", connected_));
  // The tutorial gets the connection state along with the close, since closing the panel with a
  // live link differs from giving up before connecting.
  tutorial_.returnToOpenKeyboardPanelIfBluetoothPanelClosed(connected_, "Bluetooth HID panel close button");
  // Only the visibility is cleared. panelBuilt_ stays true, so the next show() takes the reuse
  // path.
  panelVisible_ = false;
}

// Checks the adapter before the saved phone, so the user is told about the earliest missing step.
// Both refusals return before the status changes to connecting.
void BluetoothHIDPanelController::reconnectTapped() {
  if (!connection_.preparation.adapterReady()) {
    setStatus("Prepare Bluetooth first", Color::systemOrange);
    appendLog(BluetoothLogCategory::steps, "ERROR: Click 'Prepare Bluetooth' first");
    return;
  }
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved) {
    setStatus("Choose an iPhone first", Color::systemOrange);
    appendLog(BluetoothLogCategory::steps, "No saved device \u2014 use 'Choose iPhone…' first");
    return;
  }
  // Falls back to the address when no name was stored with it.
  const std::string name = defaults_.stringForKey("savedDeviceName").value_or(*saved);
  setStatus("Connecting to " + name + "…", Color::controlAccent);
  appendLog(BluetoothLogCategory::steps, "Reconnecting to " + name + "...");
  // Goes through the saved-device part instead of opening channels here, so the pairing state is
  // considered before the connection attempt.
  connection_.savedDevice.connectWhenPairingIsReady(*saved, name, "reconnect-button");
}

// Changes the visibility only; entries are collected in logBuffer_ whether or not the log is open.
void BluetoothHIDPanelController::toggleAdvancedLogs(bool visible) {
  updatePanel([&](auto& p) { p.advancedLogVisible = visible; });
  appendLog(F("[BTFlow] advancedLogsVisible=%@", visible));
}

// Entries already end with a newline, so they are joined without a separator. At most
// logBufferLimit of them are left, so a long session yields only its latest part.
std::string BluetoothHIDPanelController::logText() const {
  std::string text;
  for (auto& entry : logBuffer_) text += entry;
  return text;
}

std::string BluetoothHIDPanelController::copyLogs() {
  std::string text = logText();
  // The length is counted in UTF-16 units after conversion to QString, not in bytes: "…" takes
  // three bytes in UTF-8 but adds 1 here.
  appendLog(F("[BTFlow] copiedLogs length=%lld", static_cast<long long>(QString::fromStdString(text).size())));
  return text;
}

// For 1000 the result is "QVM-Mirror-Bluetooth-1000.log". The name changes once a second, so two
// calls within the same second give the same one.
std::string BluetoothHIDPanelController::suggestedLogFileName(std::int64_t secondsSince1970) {
  return "QVM-Mirror-Bluetooth-" + std::to_string(secondsSince1970) + ".log";
}

void BluetoothHIDPanelController::logsSaved(const std::string& path) { appendLog("[BTFlow] savedLogs url=" + path); }

void BluetoothHIDPanelController::logSaveFailed(const std::string& error) {
  appendLog("[BTFlow] saveLogs error=" + error);
  // The line above stays out of the panel log; the user must still learn
  // that nothing was written.
  appendLog(BluetoothLogCategory::panel, "[BTUI] saveLogs failed error=" + error);
  setStatus("Saving the Bluetooth log failed", Color::systemRed);
}

// Cancelling is the user's own choice, so it leaves a trace line and no status change, unlike a
// failed save.
void BluetoothHIDPanelController::logSaveCancelled() { appendLog("[BTFlow] saveLogs cancelled"); }

}  // namespace velmora
