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

#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/FirstPairingRelaunch.h"
#include "Bluetooth/KeyPadController.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/BluetoothL2CAPChannel.h"
#include "Platform/DispatchQueue.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Shared/BluetoothInputSettings.h"
#include "Utilities/LogFormat.h"
#include "Utilities/QVMFileDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Phase = BluetoothAutoConnectOverlayPhase;
using Color = BluetoothPanelColor;

constexpr std::uint16_t controlPSM = BluetoothBackend::hidControlPSM;
constexpr std::uint16_t interruptPSM = BluetoothBackend::hidInterruptPSM;

std::string F(std::string_view format, std::initializer_list<LogArg> args) { return formatLogMessage(format, args); }

std::string trimmed(std::string_view text) {
  constexpr std::string_view blank = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A device object can be made only from six hexadecimal pairs.
bool isDeviceAddress(const std::string& address) {
  auto candidates = btNormalizedClassicAddressCandidates(address);
  if (candidates.empty() || candidates.front().size() != 17) return false;
  const std::string& a = candidates.front();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 3 == 2 ? a[i] != ':' : !std::isxdigit(static_cast<unsigned char>(a[i]))) return false;
  }
  return true;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += (out.empty() ? "" : " ") + F("%02X", {b});
  return out;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

bool onMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

}  // namespace

// ---------------------------------------------------------------- policy

const std::set<int>& InboundHIDPeerBindingPolicy::supportedPSMs() {
  static const std::set<int> psms{controlPSM, interruptPSM};
  return psms;
}

std::set<std::string> InboundHIDPeerBindingPolicy::normalizedAddressKeys(std::optional<std::string_view> address) {
  std::set<std::string> keys;
  for (auto& c : btNormalizedClassicAddressCandidates(address)) keys.insert(lowered(c));
  return keys;
}

InboundHIDPeerBindingPolicy::Decision InboundHIDPeerBindingPolicy::decide(int psm,
                                                                          std::optional<std::string_view> peerAddress,
                                                                          bool paired,
                                                                          std::optional<std::string_view> trackedAddress,
                                                                          std::optional<std::string_view> savedAddress) {
  if (!supportedPSMs().contains(psm)) return Decision::rejectUnsupportedPSM;
  auto peer = normalizedAddressKeys(peerAddress);
  if (peer.empty()) return Decision::rejectMissingAddress;
  if (!paired) return Decision::rejectUnpaired;
  auto trusted = normalizedAddressKeys(trackedAddress);
  if (trusted.empty()) trusted = normalizedAddressKeys(savedAddress);
  if (trusted.empty()) return Decision::rejectNoTrustedBinding;
  for (auto& key : peer)
    if (trusted.contains(key)) return Decision::accept;
  return Decision::rejectMismatchedAddress;
}

const char* InboundHIDPeerBindingPolicy::name(Decision decision) {
  switch (decision) {
    case Decision::accept: return "accept";
    case Decision::rejectUnsupportedPSM: return "rejectUnsupportedPSM";
    case Decision::rejectMissingAddress: return "rejectMissingAddress";
    case Decision::rejectUnpaired: return "rejectUnpaired";
    case Decision::rejectNoTrustedBinding: return "rejectNoTrustedBinding";
    case Decision::rejectMismatchedAddress: return "rejectMismatchedAddress";
  }
  return "?";
}

// ---------------------------------------------------------------- core

BluetoothHIDPanelController::BluetoothHIDPanelController(Environment environment, QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      backend_(env_.runtime->backend()),
      defaults_(env_.defaults ? *env_.defaults : UserDefaults::standard()),
      main_(env_.mainQueue ? *env_.mainQueue : static_cast<DispatchQueue&>(MainQueue::shared())),
      time_(env_.time ? env_.time : TimeSource::system()),
      tutorial_(env_.tutorial ? *env_.tutorial : InteractiveTutorialCoordinator::shared()),
      center_(env_.center ? *env_.center : NotificationCenter::defaultCenter()) {
  connect(&backend_, &BluetoothBackend::channelAccepted, this,
          [this](std::shared_ptr<BluetoothL2CAPChannel> channel) { handleIncomingHIDChannel(std::move(channel)); });
  connect(&backend_, &BluetoothBackend::adapterChanged, this, [this] {
    if (powerObserver_) adapterPowerStateDidUpdate();
  });
}

BluetoothHIDPanelController::~BluetoothHIDPanelController() = default;

double BluetoothHIDPanelController::mediaTime() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

void BluetoothHIDPanelController::after(double seconds, std::function<void()> work) {
  QPointer<BluetoothHIDPanelController> weak(this);
  time_->schedule(main_, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)),
                  std::make_shared<WorkItem>(), [weak, work = std::move(work)] {
                    if (weak) work();
                  });
}

void BluetoothHIDPanelController::updatePanel(const std::function<void(BluetoothHIDPanelModel&)>& change) {
  auto before = panel_;
  change(panel_);
  if (!(before == panel_)) emit panelChanged();
}

void BluetoothHIDPanelController::setStatus(const std::string& text, Color color) {
  updatePanel([&](auto& p) {
    p.statusText = text;
    p.statusColor = color;
  });
}

void BluetoothHIDPanelController::setInstruction(const std::string& text) {
  updatePanel([&](auto& p) { p.instruction = text; });
}

BluetoothLogFunction BluetoothHIDPanelController::logFunction(std::string prefix) {
  QPointer<BluetoothHIDPanelController> weak(this);
  return [weak, prefix = std::move(prefix)](const std::string& line) {
    if (weak) weak->appendLog(prefix + line);
  };
}

bool BluetoothHIDPanelController::isBluetoothPanelLogMessage(std::string_view message) {
  const std::string text = trimmed(message);
  if (text.empty()) return true;
  auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  if (starts("[BTFlow]"))
    return starts("[BTFlow] Consumer pairing panel opened") || starts("[BTFlow] Waiting for user to prepare Bluetooth");
  static constexpr std::string_view prefixes[] = {
      "[AutoConnect]", "[BTUI]", "[BTPrepare]", "[Pairing", "[SavedDevice]", "[Connect", "[L2CAP]", "[HID]",
      "[State]", "[Status] Bluetooth HID", "[InputSurface]", "[MouseRotation]", "[Pointer]", "[PointerGesture]",
      "[PointerABSPerf]", "[MousePerf]", "[EasyToolbar]",
      "=== Velmora Bluetooth HID ===", "=== CONNECTED", "Step 1:", "Step 2:", "Creating CBCentralManager",
      "SDP published:", "Device class set", "Waiting for Bluetooth", "(Click 'Connect Device'",
      "CBCentralManager state:", "*** READY", "On iPhone:", "beginSheetModal returned:", "Sheet ended with code:",
      "Selected:", "Device selected for reconnection", "No device selected", "No saved device",
      "No interrupt channel", "Sending:", "Sent ", "Reconnecting to", "ERROR: Click 'Prepare Bluetooth'"};
  return std::any_of(std::begin(prefixes), std::end(prefixes), starts);
}

void BluetoothHIDPanelController::appendLog(const std::string& message) {
  if (!onMainThread()) {
    QPointer<BluetoothHIDPanelController> weak(this);
    main_.async([weak, message] {
      if (weak) weak->appendLog(message);
    });
    return;
  }
  for (const char* tag : {"[MousePerf]", "[PointerGesture]", "[PointerABSPerf]", "[HIDWrite]", "[L2CAP]"}) {
    if (message.find(tag) != std::string::npos) {
      QVMFileDiagnostics::log(message);
      break;
    }
  }
  if (!isBluetoothPanelLogMessage(message)) return;
  VelmoraLogger::ui().info("%{public}s", message);
  std::string entry = "[" + QTime::currentTime().toString("HH:mm:ss").toStdString() + "] " + message + "\n";
  logBuffer_.push_back(entry);
  // A long session must not grow the panel log without end.
  while (logBuffer_.size() > logBufferLimit) logBuffer_.pop_front();
  emit logAppended(entry);
}

void BluetoothHIDPanelController::publishBluetoothConnectionStatus(const std::string& reason) {
  const bool control = static_cast<bool>(controlChannel_), interrupt = static_cast<bool>(interruptChannel_);
  const bool connected = control && interrupt;
  appendLog(F("[Status] Bluetooth HID connection evaluated reason=%@ connected=%@ controlReady=%@ interruptReady=%@",
              {reason, connected, control, interrupt}));
  if (connected_ == connected) {
    appendLog(F("[Status] Bluetooth HID published state unchanged connected=%@ reason=%@", {connected, reason}));
    return;
  }
  connected_ = connected;
  emit connectedChanged(connected);
  appendLog(F("[Status] Bluetooth HID published state changed connected=%@ reason=%@", {connected, reason}));
}

std::vector<std::string> BluetoothHIDPanelController::normalizedAddressKeys(std::optional<std::string_view> address) {
  auto keys = btNormalizedClassicAddressCandidates(address);
  for (auto& k : keys) k = lowered(k);
  return keys;
}

bool BluetoothHIDPanelController::addressesMatch(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  return btAddressesMatch(a, b);
}

BluetoothHIDPanelController::PeerState BluetoothHIDPanelController::peerState(const std::string& address) const {
  PeerState state;
  if (!isDeviceAddress(address)) return state;
  state.exists = true;
  for (auto& d : backend_.devices()) {
    if (!btAddressesMatch(d.address, address)) continue;
    state.paired = d.paired;
    state.connected = d.connected;
    state.name = d.name;
    state.deviceClass = d.deviceClass;
  }
  // No separate ACL open exists here: an open channel to the phone is its link.
  if (isTrackedAddress(address) && (controlChannel_ || interruptChannel_)) state.connected = true;
  return state;
}

bool BluetoothHIDPanelController::isTrackedAddress(const std::string& address) const {
  return activeAddress_ && btAddressesMatch(*activeAddress_, address);
}

bool BluetoothHIDPanelController::stabilizing(const std::string& address) const {
  return stabilizationAddress_ && mediaTime() < stabilizationDeadline_ && btAddressesMatch(*stabilizationAddress_, address);
}

std::string BluetoothHIDPanelController::trackedName() const {
  if (activeName_) return *activeName_;
  if (activeAddress_) return *activeAddress_;
  return "?";
}

void BluetoothHIDPanelController::setInputControls(bool enabled) {
  updatePanel([&](auto& p) {
    p.sendEnabled = p.specialKeysEnabled = p.mouseToggleEnabled = enabled;
    if (enabled) {
      p.mouseStatusText = "Mouse input active in the Easy screen";
      p.mouseStatusColor = Color::systemGreen;
    }
  });
  if (enabled) {
    startKeyMonitoring();
    startMousePassthrough();
  } else {
    stopKeyMonitoring();
    stopMousePassthrough();
    cancelEasyAutoUnlock("link-down");
  }
}

void BluetoothHIDPanelController::reportAutoConnectFailure(const std::string& detail, const std::string& reason) {
  if (autoConnectActive_) failBluetoothAutoConnect(autoConnectAttemptID_, "Bluetooth unavailable", detail, reason);
  else appendLog("[AutoConnect] active failure skipped branch=no-active-attempt reason=" + reason);
}

// ---------------------------------------------------------------- preparation

AdapterPowerState BluetoothHIDPanelController::adapterPowerState() const {
  auto adapter = backend_.adapter();
  if (!backend_.isServiceAvailable() || !adapter) return AdapterPowerState::unsupported;
  return adapter->powered ? AdapterPowerState::poweredOn : AdapterPowerState::poweredOff;
}

void BluetoothHIDPanelController::prepareTapped() {
  appendLog(F("[BTUI] prepareTapped mainThread=%@", {onMainThread()}));
  tutorial_.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::bluetoothPrepareButton),
                        "Bluetooth panel Prepare Bluetooth button");
  setStatus("Preparing Bluetooth…", Color::controlAccent);
  updatePanel([](auto& p) {
    p.instruction = "Keep your iPhone nearby. When preparation finishes, choose your iPhone from the Bluetooth selector.";
    p.progressAnimating = true;
  });
  appendLog("Step 1: Initializing Bluetooth...");
  updatePanel([](auto& p) { p.prepareEnabled = p.connectEnabled = p.reconnectEnabled = false; });
  startBluetoothPreparationRuntime("prepareTapped");
  appendLog("  (Click 'Connect Device' when you see 'READY')");
  appendLog("");
}

void BluetoothHIDPanelController::startBluetoothPreparationRuntime(const std::string& reason) {
  if (workerActive_) {
    appendLog("[BTPrepare] start ignored reason=" + reason + ": an SDP publication worker is already active");
    setStatus("Bluetooth setup is still running", Color::systemOrange);
    setInstruction(
        "The Bluetooth service is taking longer than expected, but the app remains usable. You can close this panel or "
        "restart the app if Bluetooth on this computer does not recover.");
    return;
  }
  const int attempt = ++preparationAttemptID_;
  workerActive_ = true;
  classicManagerReady_ = sdpPublished_ = false;
  appendLog(F("[BTPrepare] starting Bluetooth preparation runtime reason=%@ attempt=%d", {reason, attempt}));
  appendLog("  Priming CoreBluetooth before publishing the incoming HID service...");
  if (!powerObserver_) {
    appendLog("  Creating CBCentralManager before SDP publication...");
    backend_.start();
    powerObserver_ = true;
  }
  env_.runtime->btCacheClassicManagerIfEmpty();
  startBluetoothSDPPublicationWorker(attempt, reason);
  after(bluetoothPreparationResponsivenessDeadline, [this, attempt, reason] {
    if (preparationAttemptID_ != attempt || !workerActive_) return;
    appendLog(F("[BTPrepare] responsiveness deadline reached reason=%@ attempt=%d; worker remains isolated from the UI",
                {reason, attempt}));
    updatePanel([](auto& p) {
      p.progressAnimating = false;
      p.statusText = "Bluetooth on this computer is taking too long";
      p.statusColor = Color::systemOrange;
      p.instruction =
          "The Bluetooth framework has not replied yet. The app is still usable; restart Velmora if Bluetooth does not "
          "recover.";
      p.connectEnabled = false;
    });
    refreshSavedDeviceUI();
  });
}

void BluetoothHIDPanelController::startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason) {
  if (attemptID != preparationAttemptID_ || !workerActive_ || publicationInFlight_) return;
  publicationInFlight_ = true;
  appendLog(F("[BTPrepare] CoreBluetooth ready; starting isolated SDP publication attempt=%d", {attemptID}));
  if (!keyPad_) keyPad_ = std::make_unique<KeyPadController>();
  QPointer<BluetoothHIDPanelController> weak(this);
  // The stack answers asynchronously on the main thread; nothing here blocks.
  keyPad_->publishSDPWithoutHostLookup(backend_, [weak, attemptID, reason](bool published) {
    if (weak) weak->completeBluetoothPreparationWorker(attemptID, reason, published);
  });
}

void BluetoothHIDPanelController::completeBluetoothPreparationWorker(int attemptID, const std::string& reason,
                                                                     bool published) {
  if (attemptID != preparationAttemptID_ || !workerActive_) {
    // The record stays published for the process; the next attempt reuses it.
    appendLog(F("[BTPrepare] ignoring stale SDP result reason=%@ attempt=%d current=%d",
                {reason, attemptID, preparationAttemptID_}));
    return;
  }
  workerActive_ = publicationInFlight_ = false;
  if (!published) keyPad_.reset();
  sdpPublished_ = published;
  appendLog(F("  SDP published: %@", {published}));
  appendLog(F("[BTPrepare] SDP publish result reason=%@ attempt=%d publish=%@", {reason, attemptID, published}));
  if (published) {
    registerIncomingHIDChannelNotifications(reason);
    configureBluetoothHostClassWithoutBlockingUI(reason, attemptID);
  }
  adapterPowerStateDidUpdate();
}

void BluetoothHIDPanelController::registerIncomingHIDChannelNotifications(const std::string& reason) {
  appendLog(F("[L2CAP] register incoming HID channel notifications reason=%@ controlRegistered=%@ interruptRegistered=%@",
              {reason, listenersRegistered_, listenersRegistered_}));
  if (listenersRegistered_) return;
  auto result = backend_.listenForHIDChannels();
  listenersRegistered_ = result.has_value();
  if (!result) appendLog("[L2CAP] incoming HID listeners failed: " + result.error().text());
  appendLog(F("[L2CAP] incoming control listener PSM 17 registered=%@", {listenersRegistered_}));
  appendLog(F("[L2CAP] incoming interrupt listener PSM 19 registered=%@", {listenersRegistered_}));
}

void BluetoothHIDPanelController::configureBluetoothHostClassWithoutBlockingUI(const std::string& reason,
                                                                               int attemptID) {
  if (!backend_.adapter()) {
    appendLog(F("[BTPrepare] device class skipped reason=%@ attempt=%d: no host controller", {reason, attemptID}));
    return;
  }
  QPointer<BluetoothHIDPanelController> weak(this);
  // Discoverable and pairable for 120 s; the class itself comes from main.conf.
  backend_.setDiscoverable(true, [weak, reason, attemptID](const std::optional<BluetoothBackend::Error>& error) {
    if (!weak || attemptID != weak->preparationAttemptID_) return;
    auto adapter = weak->backend_.adapter();
    const bool keyboardClass = adapter && (adapter->deviceClass & 0x1FFC) == 0x0540;
    std::string result = "0";
    if (error) result = error->text();
    else if (!keyboardClass)
      result = F("adapter class 0x%06x is not a keyboard; set Class = 0x002540 in /etc/bluetooth/main.conf",
                 {adapter ? adapter->deviceClass : 0u});
    weak->appendLog("  Device class set to 0x2540");
    weak->appendLog(
        F("[BTPrepare] device class set reason=%@ attempt=%d class=0x2540 result=%@", {reason, attemptID, result}));
  });
}

void BluetoothHIDPanelController::adapterPowerStateDidUpdate() {
  if (!powerObserver_) {
    appendLog(F("[BTPrepare] ignored CBCentralManager state from stale manager state=%d", {static_cast<int>(adapterPowerState())}));
    return;
  }
  const AdapterPowerState state = adapterPowerState();
  appendLog(F("  CBCentralManager state: %d (5=poweredOn)", {static_cast<int>(state)}));
  if (state != AdapterPowerState::poweredOn) {
    classicManagerReady_ = false;
    setStatus("Waiting for Bluetooth…", Color::controlAccent);
    updatePanel([](auto& p) { p.connectEnabled = false; });
    refreshSavedDeviceUI();
    return;
  }
  if (workerActive_) {
    classicManagerReady_ = false;
    appendLog("[BTPrepare] poweredOn while SDP preparation is active; keeping UI responsive and waiting for worker");
    updatePanel([](auto& p) {
      p.progressAnimating = true;
      p.statusText = "Preparing Bluetooth…";
      p.statusColor = Color::controlAccent;
      p.instruction = "Bluetooth is on. Velmora is finishing the keyboard service setup.";
      p.connectEnabled = false;
    });
    refreshSavedDeviceUI();
    return;
  }
  classicManagerReady_ = sdpPublished_;
  appendLog(F("[BTPrepare] poweredOn readiness evaluated sdpPublished=%@ classicReady=%@",
              {sdpPublished_, classicManagerReady_}));
  const bool published = sdpPublished_;
  updatePanel([&](auto& p) { p.progressAnimating = false; });
  if (published) {
    setStatus("Bluetooth is ready", Color::systemGreen);
    setInstruction("Now open Bluetooth Settings on the iPhone, select this computer, then choose the same iPhone here.");
  } else {
    setStatus("Bluetooth preparation failed", Color::systemRed);
    setInstruction("Velmora could not publish the Bluetooth HID service record. Press Prepare Bluetooth again.");
    if (autoConnectActive_)
      failBluetoothAutoConnect(autoConnectAttemptID_, "Bluetooth unavailable", "Bluetooth preparation failed",
                               "centralManager poweredOn without SDP");
    else
      appendLog("[AutoConnect] active failure skipped branch=no-active-attempt reason=centralManager poweredOn without SDP");
  }
  updatePanel([&](auto& p) { p.connectEnabled = published; });
  if (published) tutorial_.recordEvent({InteractiveTutorialEvent::Kind::bluetoothPrepared}, "Bluetooth central powered on with SDP");
  refreshSavedDeviceUI();
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (stabilizationAddress_ && saved && addressesMatch(*stabilizationAddress_, *saved) && published) {
    std::string name = defaults_.stringForKey("savedDeviceName").value_or(*saved);
    appendLog("[Pairing] Bluetooth became ready while pairing stabilization is active; enabling auto-connect address=" +
              *saved);
    beginPairingStabilization(*saved, name, "bluetooth-ready-after-pairing", true);
  }
  appendLog("");
  appendLog(published ? "  *** READY — Click 'Connect Device' now ***" : "[BTPrepare] READY withheld because SDP is not published");
  appendLog("");
  continuePendingBluetoothAutoConnectAfterPrepareIfNeeded("central manager powered on");
}

void BluetoothHIDPanelController::installPairingNotificationObservers() {
  if (!pairingObservers_.empty()) {
    appendLog("[Pairing] notification observers already installed");
    return;
  }
  QPointer<BluetoothHIDPanelController> weak(this);
  for (const char* name : {NotificationName::easyBluetoothPairingCompleted, NotificationName::easyBluetoothPairingFailed,
                           NotificationName::easyBluetoothPeerUnpaired}) {
    pairingObservers_.push_back(center_.addObserver(name, [weak, name](const Notification& n) {
      if (!weak) return;
      if (std::string_view(name) == NotificationName::easyBluetoothPairingCompleted) weak->handlePairingCompleted(n);
      else if (std::string_view(name) == NotificationName::easyBluetoothPairingFailed) weak->handlePairingFailed(n);
      else weak->handlePeerUnpaired(n);
    }));
  }
  appendLog("[Pairing] installed notification observers for CoreBluetoothUI callbacks");
}

void BluetoothHIDPanelController::resetBluetoothPreparationRuntime(const std::string& reason) {
  ++preparationAttemptID_;
  const bool publishing = publicationInFlight_;
  workerActive_ = publicationInFlight_ = false;
  appendLog(F("[BTPrepare] resetting Bluetooth preparation runtime reason=%@ invalidatedAttempt=%d",
              {reason, preparationAttemptID_}));
  resetTrackedConnectionState("Bluetooth preparation reset " + reason, true, true);
  removeRetainedPairingPeerIfMatching(std::nullopt, "Bluetooth preparation reset " + reason);
  if (listenersRegistered_) {
    backend_.channels().stopListening();
    appendLog("[BTPrepare] unregistered incoming control listener reason=" + reason);
    appendLog("[BTPrepare] unregistered incoming interrupt listener reason=" + reason);
  } else {
    appendLog("[BTPrepare] no incoming control listener to unregister reason=" + reason);
    appendLog("[BTPrepare] no incoming interrupt listener to unregister reason=" + reason);
  }
  listenersRegistered_ = false;
  if (keyPad_ && (keyPad_->isPublished() || publishing)) {
    // A publication under way keeps its publisher: the stack may still
    // accept the record, and the next preparation then reuses it.
    appendLog("[BTPrepare] preserved published SDP service for safe in-process reset reason=" + reason);
  } else {
    appendLog("[BTPrepare] no published SDP service to remove reason=" + reason);
    keyPad_.reset();
  }
  sdpPublished_ = classicManagerReady_ = false;
  if (powerObserver_) appendLog(F("[BTPrepare] releasing CBCentralManager reason=%@ state=%d", {reason, static_cast<int>(adapterPowerState())}));
  else appendLog("[BTPrepare] no CBCentralManager to release reason=" + reason);
  powerObserver_ = false;
  appendLog("[BTPrepare] process runtime reset starting reason=" + reason);
  const bool hadCached = env_.runtime->cachedClassicManager().has_value();
  env_.runtime->resetRuntime(reason);
  appendLog(F("[BTPrepare] process runtime reset complete reason=%@ cachedClassicManagerCleared=%@ coordinatorPreserved=true",
              {reason, hadCached}));
}

void BluetoothHIDPanelController::resetPrepareTapped() {
  appendLog(F("[BTUI] resetPrepareTapped mainThread=%@", {onMainThread()}));
  cancelPairingStabilization("manual Bluetooth preparation reset");
  resetBluetoothPreparationRuntime("manual reset button");
  updatePanel([](auto& p) {
    p.progressAnimating = false;
    p.statusText = "Bluetooth preparation reset";
    p.statusColor = Color::secondaryLabel;
    p.instruction = "Press Prepare Bluetooth to initialize Bluetooth again.";
    p.prepareEnabled = true;
    p.connectEnabled = false;
  });
  refreshSavedDeviceUI();
  appendLog("[BTPrepare] manual reset complete; waiting for Prepare Bluetooth");
}

// ---------------------------------------------------------------- ACL link

void BluetoothHIDPanelController::connectToAddress(const std::string& address, const std::string& name) {
  QPointer<BluetoothHIDPanelController> weak(this);
  main_.async([weak, address, name] {
    if (weak) weak->runConnectAttempt(address, name);
  });
}

void BluetoothHIDPanelController::runConnectAttempt(const std::string& address, const std::string& name) {
  const int id = ++connectionAttemptID_;
  appendLog("[Connect] Starting connect attempt to " + name + " [" + address + "]");
  appendLog(F("[Connect] Running on main thread = %@ attempt=%d", {onMainThread(), id}));
  auto peer = peerState(address);
  if (!peer.exists) {
    appendLog("[Connect] ERROR: Invalid address " + address);
    clearSavedDeviceIfMatching(address, "connect invalid saved address");
    reportAutoConnectFailure("Invalid paired device address", "connect invalid address " + address);
    return;
  }
  bool sameTarget = false;
  if (activeAddress_) {
    sameTarget = addressesMatch(*activeAddress_, address);
    appendLog(F("[Connect] Existing tracked device = %@ [%@] target=[%@] sameTarget=%@",
                {trackedName(), *activeAddress_, address, sameTarget}));
  } else {
    appendLog("[Connect] No existing tracked device");
  }
  resetTrackedConnectionState("starting new connect attempt for " + name + " [" + address + "]", true, !sameTarget);
  activeAddress_ = btNormalizedClassicAddressCandidates(address).front();
  activeName_ = name;
  updatePanel([](auto& p) { p.sendEnabled = false; });
  setStatus("Connecting to " + name + "…", Color::controlAccent);
  appendLog("[Connect] Created IOBluetoothDevice for " + name + " [" + address + "]");
  peer = peerState(address);
  const bool stab = stabilizing(address);
  appendLog(F("[Connect] device.isPaired = %@ stabilizing=%@", {peer.paired, stab}));
  appendLog(F("[Connect] device.isConnected = %@", {peer.connected}));
  if (!peer.paired && stab) {
    appendLog("[Connect] pairing record is not visible yet; waiting instead of clearing saved device");
    setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
    setInstruction("The system is still finalizing this pairing. Velmora will connect automatically when it becomes available.");
    beginPairingStabilization(address, name, "connect-saw-unpaired-during-stabilization", true);
    return;
  }
  if (!peer.paired) {
    appendLog("[Connect] saved device is not paired on this computer; clearing local saved device");
    clearSavedDeviceIfMatching(address, "connect target not paired on this computer");
    setStatus("Pair the iPhone again", Color::systemOrange);
    reportAutoConnectFailure("First device is not paired", "connect target not paired address=" + address);
    return;
  }
  if (peer.connected) {
    appendLog(F("[Connect] classic peer readiness skipped before ACL open attempt=%d: device already connected", {id}));
    appendLog("[Connect] Device already ACL-connected; requesting control channel open next");
    requestControlChannelOpen(address, "device already ACL-connected");
    return;
  }
  const bool peerReady = attachClassicPeerIfAvailable(address, F("connect-start-attempt-%d", {id}));
  appendLog(F("[Connect] classic peer readiness before ACL open attempt=%d peerReady=%@", {id, peerReady}));
  if (!peerReady) {
    appendLog(F("[Connect] deferring ACL open because classic peer is not ready attempt=%d", {id}));
    setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
    beginPairingStabilization(address, name, "connect-start-peer-wait", true);
    return;
  }
  // BlueZ has no separate ACL open for us (Device1.Connect would also bring up
  // the phone's audio profiles): the PSM 17 connect brings the link up, so the
  // open succeeds at once and its completion follows on the next turn.
  appendLog("[Connect] device.openConnection(self) = 0");
  appendLog(F("[Connect] post-open device.isConnected = %@ attempt=%d", {peer.connected, id}));
  appendLog(F("[Connect] Waiting for connectionComplete callback before opening L2CAP attempt=%d", {id}));
  appendLog(F("[Connect] scheduling connectionComplete timeout attempt=%d delay=3.0s", {id}));
  QPointer<BluetoothHIDPanelController> weak(this);
  main_.async([weak, address] {
    if (weak) weak->connectionComplete(address, 0);
  });
  scheduleConnectionCompleteTimeout(address, name, id);
}

void BluetoothHIDPanelController::scheduleConnectionCompleteTimeout(const std::string& address, const std::string& name,
                                                                    int id) {
  after(connectionCompleteTimeout, [this, address, name, id] {
    if (id != connectionAttemptID_) {
      appendLog(F("[Connect] timeout ignored for stale attempt=%d current=%d", {id, connectionAttemptID_}));
      return;
    }
    if (!isTrackedAddress(address)) {
      appendLog(F("[Connect] timeout ignored because device is no longer tracked attempt=%d", {id}));
      reportAutoConnectFailure("Device changed during connection", F("connection timeout tracked device changed attempt=%d", {id}));
      return;
    }
    const bool connected = peerState(address).connected;
    appendLog(F("[Connect] timeout check attempt=%d device.isConnected=%@ control=%@ interrupt=%@",
                {id, connected, static_cast<bool>(controlChannel_), static_cast<bool>(interruptChannel_)}));
    if (connected || pendingControlOpen_) {
      // An open under way will bring the link up or fail on its own.
      requestControlChannelOpen(address, F("timeout observed connected attempt=%d", {id}));
      return;
    }
    setStatus("Connecting to " + name + "…", Color::controlAccent);
    appendLog(F("[Connect] no connectionComplete and ACL is still down; invoking direct peer-backed connect fallback attempt=%d",
                {id}));
    retainedPairingPeer(address, F("connection-fallback-attempt-%d", {id}));
    runPeerBackedFallback(address, name, id, 0);
  });
}

// Polls Device1.Connected 12 times 250 ms apart on the clock.
void BluetoothHIDPanelController::runPeerBackedFallback(const std::string& address, const std::string& name, int id,
                                                        int poll) {
  if (id != connectionAttemptID_) {
    appendLog(F("[ConnectFallback] result ignored for stale attempt=%d current=%d", {id, connectionAttemptID_}));
    return;
  }
  const bool connected = peerState(address).connected;
  if (!connected && poll < 12) {
    after(0.25, [this, address, name, id, poll] { runPeerBackedFallback(address, name, id, poll + 1); });
    return;
  }
  appendLog(F("[ConnectFallback] completed attempt=%d success=%@ device.isConnected=%@", {id, connected, connected}));
  if (connected) {
    requestControlChannelOpen(address, F("peer-backed timeout fallback attempt=%d", {id}));
    return;
  }
  setStatus("Bluetooth connection timed out", Color::systemRed);
  appendLog("[Connect] ERROR: connection did not complete for " + name + " [" + address + "]");
  reportAutoConnectFailure("Connection timed out",
                           F("peer-backed fallback failed name=%@ address=%@ attempt=%d", {name, address, id}));
}

void BluetoothHIDPanelController::connectionComplete(const std::string& address, int status) {
  appendLog(F("[Connect] connectionComplete for %@ [%@] status=%d mainThread=%@",
              {activeName_.value_or(address), address, status, onMainThread()}));
  if (!isTrackedAddress(address)) {
    appendLog("[Connect] Ignoring connectionComplete from stale device [" + address + "]");
    return;
  }
  if (status != 0 && !peerState(address).connected) {
    appendLog("[Connect] ERROR: connectionComplete reported failure and device is not connected");
    return;
  }
  appendLog("[Connect] ACL is ready after connectionComplete; requesting control channel open");
  requestControlChannelOpen(address, F("connectionComplete status=%d", {status}));
}

void BluetoothHIDPanelController::resetTrackedConnectionState(const std::string& reason, bool closeChannels,
                                                              bool closeConnection) {
  appendLog(F("[State] resetTrackedConnectionState reason=%@ closeChannels=%@ closeConnection=%@",
              {reason, closeChannels, closeConnection}));
  pendingControlOpen_ = pendingInterruptOpen_ = false;
  ++controlOpenAttemptID_;
  ++interruptOpenAttemptID_;
  didSendInitialReport_ = false;
  setInputControls(false);
  auto control = std::move(controlChannel_), interrupt = std::move(interruptChannel_);
  const std::pair<std::uint64_t, const char*> pendingOpens[] = {{std::exchange(pendingControlOpenID_, 0), "Control"},
                                                                {std::exchange(pendingInterruptOpenID_, 0), "Interrupt"}};
  auto address = std::move(activeAddress_);
  auto name = std::move(activeName_);
  controlChannel_.reset();
  interruptChannel_.reset();
  // Held reports belong to the released channel; a later channel may be
  // given its address.
  heldInterruptReports_.clear();
  heldInterruptChannel_ = nullptr;
  publishBluetoothConnectionStatus("resetTrackedConnectionState " + reason);
  if (closeChannels) {
    for (auto [channel, label] : {std::pair{control.get(), "control"}, std::pair{interrupt.get(), "interrupt"}}) {
      if (!channel) {
        appendLog(F("[State] No tracked %@ channel to close", {label}));
        continue;
      }
      appendLog(F("[State] Clearing tracked %@ channel %@", {label, describeL2CAPChannel(channel)}));
      disconnect(channel, nullptr, this, nullptr);
      channel->close();
      appendLog(F("[State] %@Channel.close() = 0", {label}));
    }
    // A pending open owns its socket until it completes; cancelling closes it.
    for (auto [openID, label] : pendingOpens) {
      const std::string lower = lowered(label);
      if (openID && env_.runtime->cancelOpen(openID)) {
        appendLog(F("[State] Clearing pending %@ channel open=%llu", {lower, openID}));
        appendLog(F("[State] pending%@Channel.close() = 0", {label}));
      } else {
        appendLog(F("[State] No separate pending %@ channel to close", {lower}));
      }
    }
  } else {
    appendLog("[State] Leaving existing channel objects untouched");
  }
  if (closeConnection) {
    if (address) {
      // The link is the channels; closing them took it down.
      appendLog(F("[State] Tracked device before close = %@ [%@] connected=%@",
                  {name.value_or(*address), *address, peerState(*address).connected}));
      appendLog("[State] Tracked device was not ACL-connected; skipping closeConnection()");
    } else {
      appendLog("[State] No tracked device to close");
    }
  } else {
    appendLog("[State] Leaving ACL connection untouched");
  }
  activeAddress_.reset();
  activeName_.reset();
}

// ---------------------------------------------------------------- L2CAP opens

void BluetoothHIDPanelController::requestControlChannelOpen(const std::string& address, const std::string& reason) {
  appendLog(F("[L2CAP] requestControlChannelOpen reason=%@ tracked=%@ pendingControl=%@ existingControl=%@",
              {reason, isTrackedAddress(address), pendingControlOpen_, static_cast<bool>(controlChannel_)}));
  if (!isTrackedAddress(address)) {
    appendLog("[L2CAP] Refusing control open for stale device [" + address + "]");
    return;
  }
  const bool attached = attachClassicPeerIfAvailable(address, "l2cap-control-" + reason);
  appendLog(F("[L2CAP] classic peer attach before control open reason=%@ attached=%@", {reason, attached}));
  if (controlChannel_) {
    appendLog("[L2CAP] Control channel already tracked; skipping duplicate request");
    requestInterruptChannelOpen(address, "control already tracked");
    return;
  }
  if (!env_.runtime->outgoingOpensAllowed()) {
    handleUnsafeOutgoingL2CAPOpenBlocked(reason);
    return;
  }
  if (pendingControlOpen_) {
    appendLog("[L2CAP] Control channel open already pending");
    return;
  }
  pendingControlOpen_ = true;
  openL2CAPChannel(address, controlPSM, ++controlOpenAttemptID_, reason);
}

void BluetoothHIDPanelController::requestInterruptChannelOpen(const std::string& address, const std::string& reason) {
  appendLog(F("[L2CAP] requestInterruptChannelOpen reason=%@ tracked=%@ pendingInterrupt=%@ existingInterrupt=%@",
              {reason, isTrackedAddress(address), pendingInterruptOpen_, static_cast<bool>(interruptChannel_)}));
  if (!isTrackedAddress(address)) {
    appendLog("[L2CAP] Refusing interrupt open for stale device [" + address + "]");
    return;
  }
  const bool attached = attachClassicPeerIfAvailable(address, "l2cap-interrupt-" + reason);
  appendLog(F("[L2CAP] classic peer attach before interrupt open reason=%@ attached=%@", {reason, attached}));
  if (interruptChannel_) {
    appendLog("[L2CAP] Interrupt channel already tracked; skipping duplicate request");
    finishConnectionIfReady("interrupt already tracked");
    return;
  }
  if (!env_.runtime->outgoingOpensAllowed()) {
    handleUnsafeOutgoingL2CAPOpenBlocked("interrupt channel requested: " + reason);
    return;
  }
  if (pendingInterruptOpen_) {
    appendLog("[L2CAP] Interrupt channel open already pending");
    return;
  }
  pendingInterruptOpen_ = true;
  openL2CAPChannel(address, interruptPSM, ++interruptOpenAttemptID_, reason);
}

// Every open here is asynchronous: a non-blocking connect whose completion
// the runtime delivers once on the main thread.
void BluetoothHIDPanelController::openL2CAPChannel(const std::string& address, std::uint16_t psm, int attemptID,
                                                   const std::string& reason) {
  appendLog(F("[L2CAP] opening PSM %d with public async API attempt=%d reason=%@", {psm, attemptID, reason}));
  QPointer<BluetoothHIDPanelController> weak(this);
  auto openID = std::make_shared<std::uint64_t>(0);
  *openID = env_.runtime->openL2CAPChannel(
      *activeAddress_, psm,
      [weak, psm, openID](int status, ChannelPtr channel) {
        if (weak) weak->l2capChannelOpenComplete(psm, *openID, status, std::move(channel));
      },
      logFunction());
  (psm == controlPSM ? pendingControlOpenID_ : pendingInterruptOpenID_) = *openID;
  appendLog(F("[L2CAP] public async start PSM %d attempt=%d result=0 channel=open#%llu reason=%@",
              {psm, attemptID, *openID, reason}));
  appendLog(F("[L2CAP] scheduling open timeout PSM %d attempt=%d delay=%.1fs reason=%@",
              {psm, attemptID, l2capOpenTimeout, reason}));
  scheduleL2CAPOpenTimeout(psm, attemptID, address);
}

void BluetoothHIDPanelController::scheduleL2CAPOpenTimeout(std::uint16_t psm, int attemptID, const std::string& address) {
  const std::uint64_t openID = psm == controlPSM ? pendingControlOpenID_ : pendingInterruptOpenID_;
  after(l2capOpenTimeout, [this, psm, attemptID, address, openID] {
    const bool control = psm == controlPSM;
    auto ignored = [&](const std::string& cause) {
      appendLog(F("[L2CAP] timeout ignored PSM %d attempt=%d", {psm, attemptID}) + cause);
    };
    if (!isTrackedAddress(address)) return ignored(": device is no longer tracked");
    const int current = control ? controlOpenAttemptID_ : interruptOpenAttemptID_;
    if (current != attemptID) return ignored(F(": currentAttempt=%d", {current}));
    if (!(control ? pendingControlOpen_ : pendingInterruptOpen_)) return ignored(": open no longer pending");
    std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
    if (pendingID != openID) return ignored(": pending channel changed");
    appendLog(F("[L2CAP] TIMEOUT opening PSM %d attempt=%d after %.1fs channel=open#%llu",
                {psm, attemptID, l2capOpenTimeout, openID}));
    if (openID) appendLog(F("[L2CAP] timeout close PSM %d result=%d", {psm, env_.runtime->cancelOpen(openID) ? 0 : -1}));
    pendingID = 0;
    (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
    setStatus("Bluetooth HID channel timed out", Color::systemOrange);
    setInstruction("The Bluetooth link opened, but the HID channel did not finish. You can retry Connect or forget and pair again.");
    updatePanel([](auto& p) { p.sendEnabled = p.specialKeysEnabled = p.mouseToggleEnabled = false; });
    reportAutoConnectFailure("HID channel timed out", F("L2CAP timeout PSM %d attempt=%d", {psm, attemptID}));
    appendLog("[L2CAP] Gracefully stopped pending HID channel open; app remains recoverable");
  });
}

void BluetoothHIDPanelController::l2capChannelOpenComplete(std::uint16_t psm, std::uint64_t openID, int status,
                                                           ChannelPtr channel) {
  const bool control = psm == controlPSM;
  std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
  if (openID != pendingID) {
    // Cancelled by a reset or a time-out, or replaced by a newer open.
    appendLog(F("[L2CAP] openComplete ignored PSM %d open=%llu status=%d: no longer pending", {psm, openID, status}));
    return;
  }
  pendingID = 0;
  (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
  const std::string address = channel ? channel->remoteAddress() : activeAddress_.value_or("?");
  if (!isTrackedAddress(address)) {
    if (channel) channel->close();
    return;
  }
  if (status != 0) {
    // A failed open would otherwise leave the panel connecting until the time-out.
    setStatus("Bluetooth HID channel failed", Color::systemOrange);
    setInstruction("The Bluetooth link opened, but the HID channel did not start. You can retry Connect.");
    appendLog(F("[L2CAP] ERROR: public async open failed PSM %d status=%d", {psm, status}));
    reportAutoConnectFailure("HID channel failed", F("public async open failed PSM %d status=%d", {psm, status}));
    return;
  }
  ChannelPtr& slot = control ? controlChannel_ : interruptChannel_;
  if (slot) {
    const bool same = slot == channel;
    appendLog(F("[L2CAP] openComplete ignored PSM %d", {psm}) +
              (same ? F(" branch=%@-already-tracked-same channel=%@", {control ? "control" : "interrupt", describeL2CAPChannel(channel.get())})
                    : F(" branch=duplicate-%@-open-complete existing=%@ duplicate=%@",
                        {control ? "control" : "interrupt", describeL2CAPChannel(slot.get()), describeL2CAPChannel(channel.get())})));
    if (control && !interruptChannel_) requestInterruptChannelOpen(address, "duplicate control openComplete with missing interrupt");
    publishBluetoothConnectionStatus(F("duplicate l2capChannelOpenComplete PSM %d", {psm}));
    finishConnectionIfReady(F("duplicate l2capChannelOpenComplete PSM %d", {psm}));
    return;
  }
  adoptChannelEvents(channel);
  appendLog(F("[L2CAP] openComplete PSM %d device=%@ [%@] status=0 setDelegate=0", {psm, trackedName(), address}));
  slot = channel;
  if (control) {
    appendLog("[L2CAP] Control channel ready " + describeL2CAPChannel(channel.get()));
    requestInterruptChannelOpen(address, "control channel opened");
  } else {
    appendLog("[L2CAP] Interrupt channel ready " + describeL2CAPChannel(channel.get()));
  }
  publishBluetoothConnectionStatus(F("l2capChannelOpenComplete PSM %d", {psm}));
  finishConnectionIfReady(F("l2capChannelOpenComplete PSM %d", {psm}));
}

void BluetoothHIDPanelController::handleUnsafeOutgoingL2CAPOpenBlocked(const std::string& reason) {
  ++connectionAttemptID_;
  pendingControlOpen_ = pendingInterruptOpen_ = false;
  setStatus("Bluetooth pairing needs refreshing", Color::systemOrange);
  setInstruction(
      "On your iPhone, forget Velmora in Settings > Bluetooth, then pair it again. This safely refreshes keyboard and "
      "mouse control.");
  appendLog(F("[L2CAP] outgoing HID channel open blocked on %@ reason=%@; invalidated pending ACL fallback attempt=%d; "
              "incoming PSM 17/19 listeners remain active for a fresh pairing",
              {backend_.name(), reason, connectionAttemptID_}));
  if (autoConnectActive_) {
    autoConnectActive_ = false;
    pendingAutoConnectAfterPrepare_.reset();
    publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Refresh Bluetooth pairing",
                                       "Forget Velmora on the iPhone, then pair again", autoConnectAttemptID_);
  }
}

// ---------------------------------------------------------------- channel events

std::string BluetoothHIDPanelController::describeL2CAPChannel(const BluetoothL2CAPChannel* channel) const {
  if (!channel) return "nil";
  return F("L2CAPChannel[%@] PSM:%d objectID:%p", {channel->remoteAddress(), channel->psm(), static_cast<const void*>(channel)});
}

void BluetoothHIDPanelController::adoptChannelEvents(const ChannelPtr& channel) {
  auto* raw = channel.get();
  disconnect(raw, nullptr, this, nullptr);
  connect(raw, &BluetoothL2CAPChannel::dataReceived, this, [this, raw](const QByteArray& data) { l2capChannelData(raw, data); });
  connect(raw, &BluetoothL2CAPChannel::closed, this, [this, raw](int) { l2capChannelClosed(raw); });
  connect(raw, &BluetoothL2CAPChannel::writeComplete, this, [this, raw](int status) { l2capChannelWriteComplete(raw, status); });
  connect(raw, &BluetoothL2CAPChannel::queueSpaceAvailable, this, [this, raw] { l2capChannelQueueSpaceAvailable(raw); });
}

void BluetoothHIDPanelController::handleIncomingHIDChannel(ChannelPtr channel) {
  if (!channel) return;
  const int psm = channel->psm();
  const std::string address = channel->remoteAddress().empty() ? "?" : channel->remoteAddress();
  auto peer = peerState(channel->remoteAddress());
  const std::string name = !peer.name.empty() ? peer.name : activeName_.value_or("?");
  appendLog(F("[L2CAP] incoming channel PSM %d from %@ [%@] mainThread=%@", {psm, name, address, onMainThread()}));
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  auto decision = InboundHIDPeerBindingPolicy::decide(
      psm, channel->remoteAddress(), backend_.isPairedAddress(channel->remoteAddress()),
      activeAddress_ ? std::optional<std::string_view>(*activeAddress_) : std::nullopt,
      saved ? std::optional<std::string_view>(*saved) : std::nullopt);
  if (decision != InboundHIDPeerBindingPolicy::Decision::accept) {
    appendLog(F("[L2CAP] incoming PSM %d rejected before binding reason=%@", {psm, InboundHIDPeerBindingPolicy::name(decision)}));
    channel->close();
    return;
  }
  if (activeAddress_) {
    if (!isTrackedAddress(address)) {
      appendLog(F("[L2CAP] incoming PSM %d ignored from untracked device %@ [%@]", {psm, name, address}));
      channel->close();
      return;
    }
  } else {
    activeAddress_ = btNormalizedClassicAddressCandidates(address).front();
    activeName_ = name;
    appendLog(F("[L2CAP] incoming PSM %d accepted for the previously saved paired device", {psm}));
  }
  adoptChannelEvents(channel);
  appendLog(F("[L2CAP] incoming PSM %d setDelegate(self)=0", {psm}));
  const bool control = psm == controlPSM;
  ChannelPtr& slot = control ? controlChannel_ : interruptChannel_;
  if (slot)
    appendLog(F("[L2CAP] replacing existing %@ channel %@ with incoming %@",
                {control ? "control" : "interrupt", describeL2CAPChannel(slot.get()), describeL2CAPChannel(channel.get())}));
  if (slot) disconnect(slot.get(), nullptr, this, nullptr);
  // The phone's channel wins; an outgoing open of this PSM is abandoned.
  std::uint64_t& pendingID = control ? pendingControlOpenID_ : pendingInterruptOpenID_;
  if (pendingID) env_.runtime->cancelOpen(pendingID);
  pendingID = 0;
  (control ? pendingControlOpen_ : pendingInterruptOpen_) = false;
  slot = channel;
  appendLog((control ? "[L2CAP] Control channel ready from incoming " : "[L2CAP] Interrupt channel ready from incoming ") +
            describeL2CAPChannel(channel.get()));
  // A link made only by the phone is published like any other.
  publishBluetoothConnectionStatus(F("incoming L2CAP PSM %d", {psm}));
  finishConnectionIfReady(F("incoming L2CAP PSM %d", {psm}));
}

void BluetoothHIDPanelController::l2capChannelData(BluetoothL2CAPChannel* channel, const QByteArray& data) {
  const int psm = channel ? channel->psm() : 0;
  appendLog(F("[L2CAP] l2capChannelData PSM %d length=%d mainThread=%@", {psm, data.size(), onMainThread()}));
  if (!channel) {
    appendLog("[L2CAP] ERROR: data callback arrived with nil channel");
    return;
  }
  if (!isTrackedAddress(channel->remoteAddress())) {
    appendLog(F("[L2CAP] Ignoring data callback from stale or missing device on PSM %d", {psm}));
    return;
  }
  if (data.isEmpty()) {
    appendLog(F("[L2CAP] Ignoring empty data callback on PSM %d", {psm}));
    return;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
  const std::uint8_t type = bytes[0] >> 4, param = bytes[0] & 0x0F;
  appendLog(F("[L2CAP] Recv PSM %d: type=%d param=%d len=%d bytes=[%@]",
              {psm, type, param, data.size(), hexBytes(bytes.first(std::min<std::size_t>(bytes.size(), 8)))}));
  if (psm == controlPSM) respondToControlMessage(channel, type, param);
  else appendLog("[L2CAP] Interrupt/data channel payload observed; no control response needed");
}

// The channel's socket never blocks, so the reply is written here, in the
// order the messages arrived, without a queue of its own.
void BluetoothHIDPanelController::respondToControlMessage(BluetoothL2CAPChannel* channel, std::uint8_t type,
                                                          std::uint8_t param) {
  std::vector<std::uint8_t> reply = HIDReports::handshakeSuccessful();
  std::string description;
  switch (type) {
    case 4:
      if ((param & 3) == 1) {
        reply = HIDReports::emptyKeyboard();
        description = "GET_REPORT input request -> empty keyboard report";
      } else {
        description = "GET_REPORT non-input request -> handshake success";
      }
      break;
    case 5: description = "SET_REPORT -> handshake success"; break;
    case 6:
      reply = HIDReports::reportProtocol();
      description = "GET_PROTOCOL -> report protocol";
      break;
    case 7: description = "SET_PROTOCOL -> handshake success"; break;
    default: description = F("Unhandled control type %d -> handshake success", {type});
  }
  appendLog("[HID] Responding on control channel: " + description + " bytes=[" + hexBytes(reply) + "]");
  appendLog(F("[HID] control writeSync result = %d", {channel->write(reply)}));
}

void BluetoothHIDPanelController::finishConnectionIfReady(const std::string&) {
  if (!controlChannel_ || !interruptChannel_) return;
  setStatus("Connected", Color::systemGreen);
  setInstruction("Return to the Easy screen. Keyboard and mouse input are active whenever that window has focus.");
  setInputControls(true);
  if (didSendInitialReport_) return;
  didSendInitialReport_ = true;
  appendLog("=== CONNECTED — KEYBOARD READY! ===");
  const int result = writeInterruptReport(HIDReports::emptyKeyboard(), "Initial empty HID report");
  appendLog(F("[L2CAP] Sent initial empty HID report on PSM 19 result=%d", {result}));
  std::string detail = activeName_ && !activeName_->empty() ? *activeName_
                       : activeAddress_                     ? *activeAddress_
                                                            : "Bluetooth input ready";
  completeBluetoothAutoConnectSuccess(autoConnectAttemptID_, detail);
}

void BluetoothHIDPanelController::l2capChannelClosed(BluetoothL2CAPChannel* channel) {
  appendLog(F("[L2CAP] l2capChannelClosed PSM %d mainThread=%@", {channel ? channel->psm() : 0, onMainThread()}));
  // The channel is still emitting its closed signal: release it on a later turn.
  ChannelPtr keep = controlChannel_.get() == channel ? controlChannel_ : interruptChannel_.get() == channel ? interruptChannel_ : nullptr;
  if (keep) QMetaObject::invokeMethod(this, [keep] {}, Qt::QueuedConnection);
  if (controlChannel_.get() == channel) {
    appendLog("[L2CAP] Clearing tracked control channel after close");
    controlChannel_.reset();
  }
  if (interruptChannel_.get() == channel) {
    appendLog("[L2CAP] Clearing tracked interrupt channel after close");
    interruptChannel_.reset();
    heldInterruptReports_.clear();
    heldInterruptChannel_ = nullptr;
  }
  publishBluetoothConnectionStatus(F("l2capChannelClosed PSM %d", {channel ? channel->psm() : 0}));
  if (controlChannel_ && interruptChannel_) return;
  didSendInitialReport_ = false;
  setInputControls(false);
  updatePanel([](auto& p) {
    p.mouseStatusText = "Mouse passthrough: not connected";
    p.mouseStatusColor = Color::secondaryLabel;
  });
  appendLog("[L2CAP] Connection no longer fully open after close");
}

void BluetoothHIDPanelController::l2capChannelWriteComplete(BluetoothL2CAPChannel* channel, int status) {
  const bool interrupt = channel && channel == interruptChannel_.get();
  if (interrupt) {
    interruptWritesInFlight_ = std::max(0, interruptWritesInFlight_ - 1);
    ++mouseWriteCompletionCount_;
  }
  if (status != 0)
    appendLog(F("[L2CAP] l2capChannelWriteComplete PSM %d status=%d", {channel ? channel->psm() : 0, status}));
  else if (interrupt && (mouseWriteCompletionCount_ <= 5 || mouseWriteCompletionCount_ % 250 == 0))
    appendLog(F("[L2CAP] interrupt writeComplete count=%d inFlight=%d", {mouseWriteCompletionCount_, interruptWritesInFlight_}));
  if (interrupt) {
    maybeLogMousePerformance(false, "write-complete");
    flushPendingCoalescedAbsolutePointerReport("write-complete");
    flushPendingCoalescedRelativePointerReport("write-complete");
  }
}

void BluetoothHIDPanelController::l2capChannelQueueSpaceAvailable(BluetoothL2CAPChannel* channel) {
  if (channel && channel == interruptChannel_.get()) {
    sendHeldInterruptReports();
    ++queueSpaceAvailableCount_;
    if (queueSpaceAvailableCount_ <= 5 || queueSpaceAvailableCount_ % 250 == 0)
      appendLog(F("[L2CAP] interrupt queue space available count=%d inFlight=%d",
                  {queueSpaceAvailableCount_, interruptWritesInFlight_}));
    flushPendingCoalescedAbsolutePointerReport("queue-space-available");
    flushPendingCoalescedRelativePointerReport("queue-space-available");
  } else {
    appendLog(F("[L2CAP] l2capChannelQueueSpaceAvailable PSM %d", {channel ? channel->psm() : 0}));
  }
}

// ---------------------------------------------------------------- saved device

void BluetoothHIDPanelController::saveDeviceForReconnect(const std::string& address, const std::string& name,
                                                         const std::string& source) {
  const std::string raw = trimmed(address);
  auto candidates = btNormalizedClassicAddressCandidates(raw);
  const std::string stored = candidates.empty() ? raw : candidates.front();
  const std::string storedName = trimmed(name).empty() ? stored : trimmed(name);
  if (stored.empty()) {
    appendLog("[SavedDevice] refusing to save empty address source=" + source + " name=" + name);
    return;
  }
  defaults_.set("savedDeviceAddress", PlistValue(stored));
  defaults_.set("savedDeviceName", PlistValue(storedName));
  appendLog("[SavedDevice] saved source=" + source + " name=" + storedName + " rawAddress=" + raw + " address=" + stored);
  tutorial_.recordEvent({InteractiveTutorialEvent::Kind::savedBluetoothDevicePresent}, "Bluetooth saved device " + source);
  refreshSavedDeviceUI();
}

void BluetoothHIDPanelController::clearSavedDeviceIfMatching(const std::optional<std::string>& address,
                                                             const std::string& reason) {
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved) {
    appendLog("[SavedDevice] no saved device to clear for " + reason);
    return;
  }
  if (!address) {
    clearSavedDevice(reason + "; notification had no address");
    return;
  }
  const bool matches = addressesMatch(*saved, *address);
  appendLog(F("[SavedDevice] clear-if-matching reason=%@ saved=%@ event=%@ matches=%@", {reason, *saved, *address, matches}));
  if (matches) clearSavedDevice(reason);
}

void BluetoothHIDPanelController::clearSavedDevice(const std::string& reason) {
  auto oldAddress = defaults_.stringForKey("savedDeviceAddress");
  auto oldName = defaults_.stringForKey("savedDeviceName");
  defaults_.removeObject("savedDeviceAddress");
  defaults_.removeObject("savedDeviceName");
  appendLog("[SavedDevice] cleared reason=" + reason + " oldName=" + oldName.value_or("<none>") +
            " oldAddress=" + oldAddress.value_or("<none>"));
  removeRetainedPairingPeerIfMatching(oldAddress, "saved device cleared: " + reason);
  cancelPairingStabilization("saved device cleared: " + reason);
  updatePanel([](auto& p) {
    p.savedDeviceLine = "No saved iPhone yet";
    p.reconnectEnabled = p.forgetEnabled = false;
  });
}

void BluetoothHIDPanelController::forgetSavedDeviceTapped() { clearSavedDevice("forget button"); }

void BluetoothHIDPanelController::refreshSavedDeviceUI() {
  auto address = defaults_.stringForKey("savedDeviceAddress");
  auto name = defaults_.stringForKey("savedDeviceName");
  if (!address || !name) {
    updatePanel([](auto& p) {
      p.savedDeviceLine = "No saved iPhone yet";
      p.reconnectEnabled = p.forgetEnabled = false;
    });
    return;
  }
  const bool stab = stabilizing(*address);
  const char* word = stab ? "finishing pairing" : classicManagerReady_ ? "ready to reconnect" : "prepare Bluetooth first";
  updatePanel([&](auto& p) {
    p.savedDeviceLine = *name + " \u00B7 " + *address + " \u00B7 " + word;
    p.reconnectEnabled = classicManagerReady_;
    p.forgetEnabled = true;
  });
  appendLog(F("[SavedDevice] refresh name=%@ address=%@ stabilizing=%@ classicReady=%@ reconnectEnabled=%@ "
              "validation=deferred-until-connect",
              {*name, *address, stab, classicManagerReady_, panel_.reconnectEnabled}));
}

void BluetoothHIDPanelController::rememberPairingPeer(const Notification& n, const std::string& address,
                                                      const std::string& source) {
  auto it = n.userInfo.find("peer");
  const std::string* peer = it == n.userInfo.end() ? nullptr : std::any_cast<std::string>(&it->second);
  if (!peer || peer->empty()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : n.userInfo) keys.push_back(k);
    appendLog("[PairingPeer] no peer object in notification source=" + source + " address=" + address +
              " keys=" + quotedList(keys));
    return;
  }
  auto addressKeys = normalizedAddressKeys(address);
  std::vector<std::string> peerKeys;
  if (auto device = backend_.device(*peer)) peerKeys = normalizedAddressKeys(device->address);
  std::set<std::string> all(addressKeys.begin(), addressKeys.end());
  all.insert(peerKeys.begin(), peerKeys.end());
  if (all.empty()) {
    appendLog("[PairingPeer] refusing to retain peer without address keys source=" + source + " peer=" + *peer);
    return;
  }
  if (!addressKeys.empty() && !peerKeys.empty() && !btAddressesMatch(address, peerKeys.front()))
    appendLog("[PairingPeer] retained peer address mismatch source=" + source + " notification=" + quotedList(addressKeys) +
              " peer=" + quotedList(peerKeys) + "; storing by notification address for first-connect recovery");
  for (auto& key : all) retainedPeers_[key] = *peer;
  appendLog("[PairingPeer] retained peer source=" + source + " address=" + address +
            " keys=" + quotedList({all.begin(), all.end()}) + " peer=" + *peer);
}

std::optional<std::string> BluetoothHIDPanelController::retainedPairingPeer(const std::string& address,
                                                                            const std::string& source) {
  auto keys = normalizedAddressKeys(address);
  if (keys.empty()) {
    appendLog("[PairingPeer] lookup skipped source=" + source + ": address has no normalized keys raw=" + address);
    return std::nullopt;
  }
  for (auto& key : keys) {
    if (auto it = retainedPeers_.find(key); it != retainedPeers_.end()) {
      appendLog("[PairingPeer] lookup hit source=" + source + " address=" + address + " key=" + key + " peer=" + it->second);
      return it->second;
    }
  }
  appendLog("[PairingPeer] lookup miss source=" + source + " address=" + address + " keys=" + quotedList(keys));
  return std::nullopt;
}

void BluetoothHIDPanelController::removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address,
                                                                      const std::string& reason) {
  if (retainedPeers_.empty()) {
    appendLog("[PairingPeer] no retained peers to remove reason=" + reason);
    return;
  }
  if (!address) {
    appendLog(F("[PairingPeer] removed all retained peers reason=%@ count=%lu", {reason, retainedPeers_.size()}));
    retainedPeers_.clear();
    return;
  }
  auto keys = normalizedAddressKeys(*address);
  if (keys.empty()) {
    appendLog("[PairingPeer] retained peer removal skipped reason=" + reason + ": no normalized keys raw=" + *address);
    return;
  }
  std::size_t removed = 0;
  for (auto& key : keys) removed += retainedPeers_.erase(key);
  appendLog(F("[PairingPeer] removed retained peers reason=%@ address=%@ keys=%@ removed=%lu",
              {reason, *address, quotedList(keys), removed}));
}

// A peer is ready when the stack knows the paired device; the retained one is
// tried first, then the adapter's own device list.
bool BluetoothHIDPanelController::attachClassicPeerIfAvailable(const std::string& address, const std::string& source) {
  std::string extended = source + "-coordinator";
  if (auto peer = retainedPairingPeer(address, source)) {
    appendLog("[PairingPeer] attempting retained peer attachment source=" + source + " address=" + address);
    auto device = backend_.device(*peer);
    if (device && btAddressesMatch(device->address, address)) {
      appendLog(F("[PairingPeer] retained peer attachment result source=%@ address=%@ attached=%@", {source, address, device->paired}));
      return device->paired;
    }
    appendLog("[PairingPeer] retained peer rejected because address did not match source=" + source + " address=" + address);
    extended = source + "-retained-mismatch";
  } else {
    appendLog("[PairingPeer] no retained peer available source=" + source + " address=" + address + "; trying coordinator lookup");
  }
  env_.runtime->btCacheClassicManagerIfEmpty();
  if (!env_.runtime->cachedClassicManager()) {
    appendLog("[PairingPeer] coordinator lookup failed source=" + extended + " address=" + address);
    return false;
  }
  auto device = env_.runtime->btResolveClassicPeer(address, logFunction("[PairingPeer] "));
  if (!device) {
    appendLog("[PairingPeer] coordinator peer lookup failed source=" + extended + " address=" + address);
    return false;
  }
  appendLog(F("[PairingPeer] coordinator peer attachment result source=%@ address=%@ attached=%@", {extended, address, device->paired}));
  return device->paired;
}

void BluetoothHIDPanelController::beginPairingStabilization(const std::string& address, const std::string& name,
                                                            const std::string& source, bool autoConnect) {
  const int attempt = ++stabilizationAttemptID_;
  stabilizationAddress_ = address;
  stabilizationDeadline_ = mediaTime() + pairingStabilizationTimeout;
  appendLog(F("[Pairing] stabilization started source=%@ attempt=%d name=%@ address=%@ autoConnect=%@ timeout=%.1fs interval=%.1fs",
              {source, attempt, name, address, autoConnect, pairingStabilizationTimeout, pairingStabilizationPollInterval}));
  setStatus("Finishing Bluetooth pairing…", Color::controlAccent);
  setInstruction(autoConnect ? "The system is finalizing the Bluetooth pairing. Velmora will connect as soon as the paired record is available."
                             : "The system is finalizing the Bluetooth pairing. Velmora captured the device and is waiting for the next connect action.");
  appendLog(F("[Pairing] stabilization UI mode source=%@ attempt=%d autoConnect=%@ selectorOpen=%@",
              {source, attempt, autoConnect, selectorOpen_}));
  refreshSavedDeviceUI();
  checkPairingStabilization(address, name, attempt, 0, autoConnect, source);
}

void BluetoothHIDPanelController::checkPairingStabilization(const std::string& address, const std::string& name,
                                                            int attemptID, int pollIndex, bool autoConnect,
                                                            const std::string& source) {
  if (attemptID != stabilizationAttemptID_) {
    appendLog(F("[Pairing] stabilization check ignored stale attempt=%d current=%d", {attemptID, stabilizationAttemptID_}));
    return;
  }
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved || !addressesMatch(*saved, address)) {
    appendLog(F("[Pairing] stabilization stopped attempt=%d: saved device changed saved=%@ target=%@",
                {attemptID, saved.value_or("<none>"), address}));
    cancelPairingStabilization("saved device changed during stabilization");
    refreshSavedDeviceUI();
    return;
  }
  const double now = mediaTime();
  const double remaining = std::max(0.0, stabilizationDeadline_ - now);
  auto peer = peerState(address);
  bool paired = false, connected = false, peerReady = false;
  if (!peer.exists || (!peer.paired && !peer.connected)) {
    appendLog(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: paired=false deviceObject=%@",
                {attemptID, pollIndex, peer.exists}));
  } else if (peer.connected) {
    appendLog(F("[Pairing] stabilization peer check skipped attempt=%d poll=%d: ACL already connected", {attemptID, pollIndex}));
    paired = peer.paired;
    connected = peerReady = true;
  } else {
    paired = true;
    peerReady = attachClassicPeerIfAvailable(address, F("stabilization-%@-poll-%d", {source, pollIndex}));
  }
  appendLog(F("[Pairing] stabilization check attempt=%d poll=%d source=%@ paired=%@ connected=%@ deviceObject=%@ "
              "classicReady=%@ classicPeerReady=%@ remaining=%.1fs",
              {attemptID, pollIndex, source, paired, connected, peer.exists, classicManagerReady_, peerReady, remaining}));
  if (paired && peerReady) {
    stabilizationAddress_.reset();
    stabilizationDeadline_ = 0;
    appendLog(F("[Pairing] stabilization complete attempt=%d polls=%d address=%@ autoConnect=%@",
                {attemptID, pollIndex, address, autoConnect}));
    setStatus("Pairing complete", Color::systemGreen);
    setInstruction(autoConnect ? "Pairing is ready. Velmora is opening the HID connection."
                               : "Pairing is ready. Press Connect to open the HID connection.");
    refreshSavedDeviceUI();
    if (autoConnect) {
      if (classicManagerReady_) connectToAddress(address, name);
      else appendLog("[Pairing] auto-connect deferred after stabilization because Bluetooth is not ready");
    }
    return;
  }
  if (paired) {
    appendLog(F("[Pairing] paired record is visible but classic peer is not ready attempt=%d poll=%d; continuing stabilization",
                {attemptID, pollIndex}));
    setStatus("Preparing first Bluetooth connection…", Color::controlAccent);
    setInstruction(
        "Pairing is complete. Velmora is waiting for the system to expose the Bluetooth peer needed for the first HID "
        "connection.");
  }
  if (stabilizationDeadline_ > now) {
    after(pairingStabilizationPollInterval, [this, address, name, attemptID, pollIndex, autoConnect, source] {
      checkPairingStabilization(address, name, attemptID, pollIndex + 1, autoConnect, source);
    });
    return;
  }
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
  appendLog(F("[Pairing] stabilization timed out attempt=%d address=%@; keeping saved device but not treating "
              "isPaired=false as a crash path",
              {attemptID, address}));
  setStatus("Bluetooth pairing is not ready", Color::systemOrange);
  setInstruction("The system has not finalized the pairing yet. Try Connect again shortly, or restart Velmora if this state persists.");
  reportAutoConnectFailure("Pairing is not ready",
                           F("pairing stabilization timed out address=%@ attempt=%d", {address, attemptID}));
  refreshSavedDeviceUI();
}

void BluetoothHIDPanelController::cancelPairingStabilization(const std::string& reason) {
  if (!stabilizationAddress_) return;
  appendLog(F("[Pairing] stabilization cancelled reason=%@ address=%@ attempt=%d",
              {reason, *stabilizationAddress_, stabilizationAttemptID_}));
  ++stabilizationAttemptID_;
  stabilizationAddress_.reset();
  stabilizationDeadline_ = 0;
}

// ---------------------------------------------------------------- auto-connect

bool BluetoothHIDPanelController::requestBluetoothAutoConnectIfEnabled(const std::string& source) {
  const bool enabled = BluetoothInputSettings::bluetoothAutoConnectEnabled(defaults_);
  appendLog(F("[AutoConnect] request evaluated source=%@ enabled=%@ mainThread=%@ connected=%@ active=%@",
              {source, enabled, onMainThread(), connected_, autoConnectActive_}));
  if (!enabled) {
    appendLog("[AutoConnect] request skipped source=" + source + " branch=setting-disabled");
    return false;
  }
  startBluetoothAutoConnect(source);
  return true;
}

void BluetoothHIDPanelController::startBluetoothAutoConnect(const std::string& source) {
  installPairingNotificationObservers();
  if (autoConnectActive_) {
    appendLog(F("[AutoConnect] start skipped source=%@ branch=attempt-already-active attempt=%d", {source, autoConnectAttemptID_}));
    publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Auto-connect is already in progress",
                                       autoConnectAttemptID_);
    return;
  }
  const int n = ++autoConnectAttemptID_;
  autoConnectActive_ = true;
  pendingAutoConnectAfterPrepare_.reset();
  appendLog(F("[AutoConnect] start source=%@ attempt=%d classicReady=%@ sdpPublished=%@ centralPresent=%@ connected=%@",
              {source, n, classicManagerReady_, sdpPublished_, powerObserver_, connected_}));
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", "Looking for paired app device", n);
  if (connected_) {
    appendLog(F("[AutoConnect] attempt=%d branch=already-connected", {n}));
    completeBluetoothAutoConnectSuccess(n, "Bluetooth input is already connected");
    return;
  }
  if (classicManagerReady_ && sdpPublished_) {
    appendLog(F("[AutoConnect] attempt=%d branch=bluetooth-ready", {n}));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  pendingAutoConnectAfterPrepare_ = {source, n};
  appendLog(F("[AutoConnect] attempt=%d branch=prepare-required classicReady=%@ sdpPublished=%@ centralPresent=%@",
              {n, classicManagerReady_, sdpPublished_, powerObserver_}));
  if (!powerObserver_) {
    startBluetoothPreparationRuntime(F("auto-connect source=%@ attempt=%d", {source, n}));
    return;
  }
  const AdapterPowerState state = adapterPowerState();
  appendLog(F("[AutoConnect] attempt=%d waiting for existing Bluetooth preparation state=%d", {n, static_cast<int>(state)}));
  if (state == AdapterPowerState::poweredOn && sdpPublished_) {
    continuePendingBluetoothAutoConnectAfterPrepareIfNeeded("existing powered-on preparation");
  } else if (state == AdapterPowerState::poweredOn && !workerActive_) {
    // The last preparation failed and none runs: waiting would never end.
    appendLog(F("[AutoConnect] attempt=%d restarting failed Bluetooth preparation", {n}));
    startBluetoothPreparationRuntime(F("auto-connect source=%@ attempt=%d", {source, n}));
  }
}

void BluetoothHIDPanelController::continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(const std::string& reason) {
  if (!pendingAutoConnectAfterPrepare_) {
    appendLog("[AutoConnect] prepare continuation skipped reason=" + reason + " branch=no-pending");
    return;
  }
  auto [source, n] = *pendingAutoConnectAfterPrepare_;
  if (sdpPublished_ && classicManagerReady_) {
    pendingAutoConnectAfterPrepare_.reset();
    appendLog(F("[AutoConnect] prepare continuation starting saved app device connect reason=%@ attempt=%d source=%@",
                {reason, n, source}));
    connectBluetoothAutoConnectSavedAppDevice(source, n);
    return;
  }
  appendLog(F("[AutoConnect] prepare continuation waiting reason=%@ attempt=%d classicReady=%@ sdpPublished=%@",
              {reason, n, classicManagerReady_, sdpPublished_}));
}

void BluetoothHIDPanelController::connectBluetoothAutoConnectSavedAppDevice(const std::string& source, int n) {
  const std::string address = trimmed(defaults_.stringForKey("savedDeviceAddress").value_or(""));
  const std::string savedName = trimmed(defaults_.stringForKey("savedDeviceName").value_or(""));
  appendLog(F("[AutoConnect] saved app device lookup source=%@ attempt=%d hasAddress=%@ name=%@",
              {source, n, !address.empty(), savedName.empty() ? "<none>" : savedName}));
  if (address.empty()) {
    const bool prompt = shouldPromptSetupTutorialForAutoConnect(source);
    appendLog(F("[AutoConnect] saved app device missing source=%@ attempt=%d branch=%@",
                {source, n, prompt ? "setup-overlay" : "failure-overlay"}));
    if (prompt) promptBluetoothSetupTutorialForAutoConnect(n, source);
    else failBluetoothAutoConnect(n, "Bluetooth unavailable", "No app-paired device", "saved app device missing source=" + source);
    return;
  }
  auto candidates = btNormalizedClassicAddressCandidates(address);
  const std::string normalized = candidates.empty() ? address : candidates.front();
  auto peer = peerState(normalized);
  if (!peer.exists) {
    failBluetoothAutoConnect(n, "Bluetooth unavailable", "Saved device address is invalid",
                             "saved app device invalid address=" + address + " source=" + source);
    return;
  }
  const std::string name = !savedName.empty() ? savedName : !peer.name.empty() ? peer.name : normalized;
  appendLog(F("[AutoConnect] selected saved app device source=%@ attempt=%d name=%@ address=%@ paired=%@ connected=%@ "
              "stabilizing=%@ class=0x%x major=%d minor=%d",
              {source, n, name, normalized, peer.paired, peer.connected, stabilizing(normalized), peer.deviceClass,
               (peer.deviceClass >> 8) & 0x1F, (peer.deviceClass >> 2) & 0x3F}));
  publishBluetoothAutoConnectOverlay(Phase::connecting, "Bluetooth connecting", name, n);
  connectWhenPairingIsReady(normalized, name, "auto-connect-saved-app-device-" + source);
}

bool BluetoothHIDPanelController::shouldPromptSetupTutorialForAutoConnect(const std::string& source) {
  const QString s = QString::fromStdString(source);
  const bool videoPath = s.contains("video path", Qt::CaseInsensitive);
  const bool airPlay = s.contains("AirPlay", Qt::CaseInsensitive);
  appendLog(F("[AutoConnect] setup prompt decision source=%@ videoPath=%@ legacyAirPlay=%@ shouldPrompt=%@",
              {source, videoPath, airPlay, videoPath || airPlay}));
  return videoPath || airPlay;
}

void BluetoothHIDPanelController::promptBluetoothSetupTutorialForAutoConnect(int n, const std::string& source) {
  appendLog(F("[AutoConnect] setup tutorial prompt shown attempt=%d source=%@", {n, source}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::setupRequired, "Complete setup tutorial",
                                     "Pair Bluetooth once to enable auto-connect", n);
}

void BluetoothHIDPanelController::completeBluetoothAutoConnectSuccess(int n, const std::string& detail) {
  if (!autoConnectActive_ || n != autoConnectAttemptID_) {
    appendLog(F("[AutoConnect] success ignored branch=inactive-or-stale attempt=%d current=%d active=%@",
                {n, autoConnectAttemptID_, autoConnectActive_}));
    return;
  }
  appendLog(F("[AutoConnect] success attempt=%d detail=%@", {n, detail}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::connected, "Bluetooth connected", detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::connected);
}

void BluetoothHIDPanelController::failBluetoothAutoConnect(int n, const std::string& message, const std::string& detail,
                                                           const std::string& reason) {
  appendLog(F("[AutoConnect] failure attempt=%d message=%@ detail=%@ reason=%@", {n, message, detail, reason}));
  autoConnectActive_ = false;
  pendingAutoConnectAfterPrepare_.reset();
  publishBluetoothAutoConnectOverlay(Phase::failed, message, detail, n);
  scheduleBluetoothAutoConnectOverlayDismissal(n, Phase::failed);
}

void BluetoothHIDPanelController::publishBluetoothAutoConnectOverlay(Phase phase, const std::string& message,
                                                                     const std::string& detail, int attemptID) {
  overlay_ = BluetoothAutoConnectOverlayState{phase, message, detail, attemptID, ++autoConnectCycle_};
  emit overlayChanged();
  appendLog("[AutoConnect] overlay published " + overlay_->diagnosticDescription());
}

void BluetoothHIDPanelController::scheduleBluetoothAutoConnectOverlayDismissal(int n, Phase phase) {
  const int d = ++overlayDismissalID_;
  appendLog(F("[AutoConnect] overlay dismissal scheduled attempt=%d phase=%@ dismissal=%d cycles=%d interval=%.1f",
              {n, toString(phase), d, bluetoothAutoConnectOverlayDismissCycles, bluetoothAutoConnectOverlayCycleInterval}));
  after(bluetoothAutoConnectOverlayDismissCycles * bluetoothAutoConnectOverlayCycleInterval, [this, n, phase, d] {
    if (d != overlayDismissalID_) {
      appendLog(F("[AutoConnect] overlay dismissal ignored branch=stale-dismissal dismissal=%d current=%d", {d, overlayDismissalID_}));
      return;
    }
    if (overlay_ && overlay_->attemptID == n) {
      appendLog(F("[AutoConnect] overlay dismissed attempt=%d phase=%@ dismissal=%d", {n, toString(phase), d}));
      overlay_.reset();
      emit overlayChanged();
      return;
    }
    appendLog(F("[AutoConnect] overlay dismissal ignored branch=attempt-changed dismissal=%d attempt=%d current=%d",
                {d, n, overlay_ ? overlay_->attemptID : -1}));
  });
}

void BluetoothHIDPanelController::connectWhenPairingIsReady(const std::string& address, const std::string& name,
                                                            const std::string& source) {
  auto peer = peerState(address);
  if (!peer.exists) {
    appendLog("[Pairing] connect readiness failed source=" + source + ": invalid address=" + address);
    clearSavedDeviceIfMatching(address, "connect readiness invalid address");
    return;
  }
  const bool stab = stabilizing(address);
  appendLog(F("[Pairing] connect readiness source=%@ name=%@ address=%@ paired=%@ stabilizing=%@ connected=%@ classicReady=%@",
              {source, name, address, peer.paired, stab, peer.connected, classicManagerReady_}));
  if (peer.paired) {
    if (peer.connected) {
      appendLog("[Pairing] connect readiness peer check skipped source=" + source + ": ACL already connected");
    } else {
      const bool ready = attachClassicPeerIfAvailable(address, "connect-readiness-" + source);
      appendLog(F("[Pairing] connect readiness peer check source=%@ address=%@ peerReady=%@", {source, address, ready}));
      if (!ready) {
        appendLog("[Pairing] paired record visible but classic peer is not ready source=" + source + "; waiting before first HID connect");
        beginPairingStabilization(address, name, source + "-peer-wait", true);
        return;
      }
    }
    if (stab) {
      cancelPairingStabilization("pairing became ready before connect source=" + source);
      refreshSavedDeviceUI();
    }
    connectToAddress(address, name);
    return;
  }
  if (stab) beginPairingStabilization(address, name, source + "-connect-wait", true);
  else connectToAddress(address, name);
}

// ---------------------------------------------------------------- main-thread rule

bool BluetoothHIDPanelController::redispatchedToMain(const char* name, std::function<void()> again) {
  if (onMainThread()) return false;
  VelmoraLogger::ui().info("[BTUI] Dispatching UI update to main: %{public}s", name);
  QPointer<BluetoothHIDPanelController> weak(this);
  main_.async([weak, again = std::move(again)] {
    if (weak) again();
  });
  return true;
}

void BluetoothHIDPanelController::suspendForModeSwitch(const std::string& reason) {
  if (redispatchedToMain("suspendForModeSwitch", [this, reason] { suspendForModeSwitch(reason); })) return;
  appendLog(F("[Lifecycle] suspend requested reason=%@ panelVisible=%@", {reason, panelVisible_}));
  // No input surface is bound on this side yet; the panel only hides.
  if (panelBuilt_) emit panelHideRequested();
}

// ---------------------------------------------------------------- device selector

void BluetoothHIDPanelController::setPairingPrompt(BluetoothPairingPrompt* prompt) {
  env_.runtime->pairingAgent().setPrompt(prompt);
}

void BluetoothHIDPanelController::connectTapped() {
  if (redispatchedToMain("connectTapped", [this] { connectTapped(); })) return;
  appendLog("[BTUI] connectTapped mainThread=true");
  if (!classicManagerReady_) {
    setStatus("Prepare Bluetooth first", Color::systemOrange);
    appendLog("ERROR: Click 'Prepare Bluetooth' first and wait for READY");
    return;
  }
  if (selectorOpen_) {
    appendLog("[BTUI] connectTapped ignored because the Bluetooth selector sheet is already open");
    return;
  }
  tutorial_.recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::bluetoothChooseIPhoneButton),
                        "Bluetooth panel Choose iPhone button");
  pairingCompletedDuringCurrentSelector_.reset();
  clearSavedDevice("starting fresh selector flow");
  setStatus("Choose your iPhone", Color::controlAccent);
  setInstruction("In the system sheet, select the iPhone you paired from iOS Bluetooth settings.");
  appendLog("Step 2: Opening device selector as SHEET...");
  appendLog("  On iPhone: Settings > Bluetooth");
  appendLog("");
  auto selector = selectorFactory_ ? selectorFactory_() : nullptr;
  if (!selector) {
    setStatus("Bluetooth selector unavailable", Color::systemRed);
    appendLog("[BTUI] ERROR: IOBluetoothDeviceSelectorController.deviceSelector() returned nil");
    return;
  }
  selectorOpen_ = true;
  deviceSelector_ = selector;
  selector->setTitle("Connect before pressing the Select Button");
  QPointer<BluetoothHIDPanelController> weak(this);
  main_.async([weak, selector] {
    if (!weak) return;
    auto* self = weak.data();
    self->appendLog(F("[BTUI] beginSheetModal dispatch mainThread=%@", {onMainThread()}));
    // Phones that pair while the dialog is open ask our agent, which puts
    // each passkey to the user.
    self->env_.runtime->pairingAgent().beginPairingFlow();
    std::weak_ptr<BluetoothDeviceSelector> weakSelector = selector;
    const int result = selector->beginSheet([weak, weakSelector](int code, auto results) {
      auto strong = weakSelector.lock();
      if (weak && strong) weak->selectorSheetDidEnd(strong, code, results);
    });
    self->appendLog(F("beginSheetModal returned: %d", {result}));
    if (result != 0) {
      self->env_.runtime->pairingAgent().endPairingFlow();
      self->selectorOpen_ = false;
      self->pairingCompletedDuringCurrentSelector_.reset();
      self->setStatus("Bluetooth selector failed to open", Color::systemRed);
      self->appendLog(F("[BTUI] ERROR: beginSheetModal failed result=%d", {result}));
    }
  });
}

void BluetoothHIDPanelController::selectorSheetDidEnd(
    const std::shared_ptr<BluetoothDeviceSelector>& selector, int code,
    const std::optional<std::vector<BluetoothDeviceSelector::Device>>& results) {
  std::weak_ptr<BluetoothDeviceSelector> weakSelector = selector;
  if (redispatchedToMain("selectorSheetDidEnd", [this, weakSelector, code, results] {
        if (auto s = weakSelector.lock()) selectorSheetDidEnd(s, code, results);
      }))
    return;
  appendLog("[BTUI] selectorSheetDidEnd mainThread=true");
  appendLog(F("Sheet ended with code: %d (-1000=success)", {code}));
  env_.runtime->pairingAgent().endPairingFlow();
  selectorOpen_ = false;
  auto pending = std::exchange(pairingCompletedDuringCurrentSelector_, std::nullopt);
  if (code == BluetoothDeviceSelector::successCode && results) {
    for (auto& device : *results) {
      const std::string name = device.name.empty() ? "?" : device.name;
      const std::string& address = device.address;
      appendLog("Selected: " + name + " (" + address + ")");
      saveDeviceForReconnect(address, name, "selector-success");
      refreshSavedDeviceUI();
      setStatus("Connecting to " + name + "…", Color::controlAccent);
      appendLog("Device selected for reconnection");
      tutorial_.recordEvent({InteractiveTutorialEvent::Kind::bluetoothSelectorAccepted}, "Bluetooth selector accepted device");
      if (pending && addressesMatch(pending->first, address)) {
        appendLog("[BTPrepare] first pairing completed and selected; restart required before HID connect address=" + address);
        showFirstPairingRestartAlert(address, name);
        return;
      }
      if (tutorial_.isWaitingForFirstPairingRestartAlert() && peerState(address).paired) {
        appendLog("[BTPrepare] selected already-paired device during first setup; showing restart-required alert address=" +
                  address);
        showFirstPairingRestartAlert(address, name);
        return;
      }
      connectWhenPairingIsReady(address, name, "selector-success");
    }
    return;
  }
  if (auto saved = defaults_.stringForKey("savedDeviceAddress")) {
    const std::string name = defaults_.stringForKey("savedDeviceName").value_or(*saved);
    appendLog(F("[BTUI] selector ended without selection, but a saved device exists from pairing/incoming flow name=%@ "
                "address=%@; selectorClosedAutoConnect=%@",
                {name, *saved, classicManagerReady_}));
    if (!activeAddress_) {
      setStatus("Pairing captured", Color::controlAccent);
      setInstruction(classicManagerReady_
                         ? "Pairing was captured from the Bluetooth callback. Velmora is opening the HID connection now."
                         : "Pairing was captured from the Bluetooth callback. Prepare Bluetooth before reconnecting.");
    }
    refreshSavedDeviceUI();
    if (classicManagerReady_) {
      appendLog("[BTUI] starting deferred saved-device connect after selector closed without selection");
      connectWhenPairingIsReady(*saved, name, "selector-ended-saved-device");
    } else {
      appendLog("[BTUI] deferred saved-device connect skipped because classicManagerReady=false");
    }
    return;
  }
  setStatus("No device selected", Color::secondaryLabel);
  appendLog("No device selected");
}

std::optional<std::string> BluetoothHIDPanelController::pairingAddress(const Notification& n) {
  auto it = n.userInfo.find("address");
  if (it == n.userInfo.end()) return std::nullopt;
  auto* text = std::any_cast<std::string>(&it->second);
  if (!text) return std::nullopt;
  std::string address = trimmed(*text);
  if (address.empty()) return std::nullopt;
  return address;
}

std::string BluetoothHIDPanelController::pairingName(const Notification& n, const std::string& fallbackAddress) {
  auto it = n.userInfo.find("name");
  if (it == n.userInfo.end()) return fallbackAddress;
  auto* text = std::any_cast<std::string>(&it->second);
  if (!text || trimmed(*text).empty()) return fallbackAddress;
  return trimmed(*text);
}

namespace {

std::string printedUserInfo(const Notification& n) {
  std::string out = "{";
  for (auto& [key, value] : n.userInfo) {
    auto* text = std::any_cast<std::string>(&value);
    out += (out.size() > 1 ? ", " : "") + key + " = " + (text ? *text : std::string("<object>"));
  }
  return out + "}";
}

}  // namespace

void BluetoothHIDPanelController::handlePairingCompleted(const Notification& n) {
  if (redispatchedToMain("handlePairingCompleted", [this, n] { handlePairingCompleted(n); })) return;
  auto address = pairingAddress(n);
  if (!address) {
    appendLog("[Pairing] completed notification missing address userInfo=" + printedUserInfo(n));
    return;
  }
  const std::string name = pairingName(n, *address);
  const bool autoConnect = classicManagerReady_ && !selectorOpen_;
  appendLog(F("[Pairing] completed notification name=%@ address=%@ classicReady=%@ selectorOpen=%@ autoConnect=%@",
              {name, *address, classicManagerReady_, selectorOpen_, autoConnect}));
  rememberPairingPeer(n, *address, "pairing-completed-notification");
  saveDeviceForReconnect(*address, name, "pairing-completed-notification");
  setStatus("Pairing complete", Color::systemGreen);
  if (selectorOpen_) {
    pairingCompletedDuringCurrentSelector_ = std::pair{*address, name};
    setInstruction("Pairing completed. Select the iPhone in the Bluetooth selector to open the HID connection.");
    appendLog("[Pairing] auto-connect deferred because selector sheet is still open");
    appendLog("[BTPrepare] automatic post-pairing preparation reset skipped; manual Reset remains available");
  } else {
    setInstruction("Pairing completed. Velmora is waiting for the system to finalize the paired device record.");
  }
  beginPairingStabilization(*address, name, "pairing-completed-notification", autoConnect);
}

void BluetoothHIDPanelController::handlePairingFailed(const Notification& n) {
  if (redispatchedToMain("handlePairingFailed", [this, n] { handlePairingFailed(n); })) return;
  auto address = pairingAddress(n);
  std::string error = "<none>";
  if (auto it = n.userInfo.find("error"); it != n.userInfo.end())
    if (auto* text = std::any_cast<std::string>(&it->second)) error = *text;
  appendLog("[Pairing] failed notification address=" + address.value_or("<unknown>") + " error=" + error);
  removeRetainedPairingPeerIfMatching(address, "pairing failed");
  clearSavedDeviceIfMatching(address, "pairing failed");
  setStatus("Pairing failed", Color::systemRed);
}

void BluetoothHIDPanelController::handlePeerUnpaired(const Notification& n) {
  if (redispatchedToMain("handlePeerUnpaired", [this, n] { handlePeerUnpaired(n); })) return;
  auto address = pairingAddress(n);
  appendLog("[Pairing] unpaired notification address=" + address.value_or("<unknown>"));
  removeRetainedPairingPeerIfMatching(address, "peer unpaired");
  clearSavedDeviceIfMatching(address, "peer unpaired");
}

// ---------------------------------------------------------------- first-pairing restart

void BluetoothHIDPanelController::showFirstPairingRestartAlert(const std::string& address, const std::string& name) {
  if (redispatchedToMain("showFirstPairingRestartAlert", [this, address, name] { showFirstPairingRestartAlert(address, name); }))
    return;
  setStatus("Restart required", Color::systemOrange);
  setInstruction("Pairing is complete. Restart Velmora before opening the Bluetooth HID connection.");
  refreshSavedDeviceUI();
  appendLog("[BTPrepare] showing restart-required alert after first pairing name=" + name + " address=" + address);
  tutorial_.setPersistedPhase(InteractiveTutorialPhase::bluetoothRestartPending, "Bluetooth first pairing restart alert");
  tutorial_.recordEvent({InteractiveTutorialEvent::Kind::firstPairingRestartAlertShown}, "Bluetooth first pairing restart alert");
  const int response =
      restartAlert_ ? restartAlert_->runModal("Restart Velmora",
                                              "The first Bluetooth pairing is complete. Velmora needs to restart before it "
                                              "can open the HID connection.",
                                              {"Restart Velmora", "Later"})
                    : 0;
  appendLog(F("[BTPrepare] restart-required alert dismissed response=%d", {response}));
  if (response == 1000) restartVelmoraAfterFirstPairing();
}

void BluetoothHIDPanelController::restartVelmoraAfterFirstPairing() {
  const std::string path = QCoreApplication::applicationFilePath().toStdString();
  const qint64 pid = ::getpid();
  appendLog(F("[BTPrepare] restarting app after first Bluetooth pairing bundlePath=%@ currentPID=%lld", {path, pid}));
  std::expected<void, std::string> launched;
  if (env_.relaunch) {
    launched = env_.relaunch();
  } else if (auto r = FirstPairingRelaunch::launch(pid, QString::fromStdString(path)); !r) {
    launched = std::unexpected(r.error().toStdString());
  }
  if (!launched) {
    appendLog("[BTPrepare] restart launch failed error=" + launched.error());
    setStatus("Restart failed", Color::systemRed);
    setInstruction("Quit and reopen Velmora to continue with the Bluetooth HID connection.");
    return;
  }
  if (env_.terminate) env_.terminate();
  else QCoreApplication::quit();
}

// ---------------------------------------------------------------- panel

namespace {
BluetoothHIDPanelController::PanelPresenter& panelPresenter() {
  static BluetoothHIDPanelController::PanelPresenter presenter;
  return presenter;
}
}  // namespace

void BluetoothHIDPanelController::setPanelPresenter(PanelPresenter presenter) { panelPresenter() = std::move(presenter); }

void BluetoothHIDPanelController::show() {
  if (redispatchedToMain("show Bluetooth HID panel", [this] { show(); })) return;
  installPairingNotificationObservers();
  const bool reused = panelBuilt_;
  if (reused) {
    appendLog("[Panel] Reusing existing Bluetooth HID panel");
    refreshSavedDeviceUI();
  }
  if (panelPresenter()) {
    panelBuilt_ = true;
    panelPresenter()(*this);
  }
  refreshSavedDeviceUI();
  syncInteractiveTutorialPreparationState(reused ? "Bluetooth panel reused" : "Bluetooth panel created");
  if (!reused) {
    appendLog("=== Velmora Bluetooth HID ===");
    appendLog("[BTFlow] Consumer pairing panel opened");
    appendLog("[BTFlow] Waiting for user to prepare Bluetooth");
  }
}

void BluetoothHIDPanelController::syncInteractiveTutorialPreparationState(const std::string& reason) {
  appendLog(F("[Tutorial] preparation sync reason=%@ classicReady=%@ sdpPublished=%@ connected=%@",
              {reason, classicManagerReady_, sdpPublished_, connected_}));
  if (classicManagerReady_ && sdpPublished_)
    tutorial_.recordEvent({InteractiveTutorialEvent::Kind::bluetoothPrepared}, "Bluetooth preparation sync: " + reason);
  else
    appendLog("[Tutorial] preparation sync skipped reason=" + reason + " branch=not-ready");
}

void BluetoothHIDPanelController::panelCloseRequested() {
  appendLog(F("[Panel] close requested; hiding Bluetooth HID panel for reuse connected=%@", {connected_}));
  tutorial_.returnToOpenKeyboardPanelIfBluetoothPanelClosed(connected_, "Bluetooth HID panel close button");
  panelVisible_ = false;
}

void BluetoothHIDPanelController::reconnectTapped() {
  if (!classicManagerReady_) {
    setStatus("Prepare Bluetooth first", Color::systemOrange);
    appendLog("ERROR: Click 'Prepare Bluetooth' first");
    return;
  }
  auto saved = defaults_.stringForKey("savedDeviceAddress");
  if (!saved) {
    setStatus("Choose an iPhone first", Color::systemOrange);
    appendLog("No saved device \u2014 use 'Connect Device' first");
    return;
  }
  const std::string name = defaults_.stringForKey("savedDeviceName").value_or(*saved);
  setStatus("Connecting to " + name + "…", Color::controlAccent);
  appendLog("Reconnecting to " + name + "...");
  connectWhenPairingIsReady(*saved, name, "reconnect-button");
}

void BluetoothHIDPanelController::toggleAdvancedLogs(bool visible) {
  updatePanel([&](auto& p) { p.advancedLogVisible = visible; });
  appendLog(F("[BTFlow] advancedLogsVisible=%@", {visible}));
}

std::string BluetoothHIDPanelController::logText() const {
  std::string text;
  for (auto& entry : logBuffer_) text += entry;
  return text;
}

std::string BluetoothHIDPanelController::copyLogs() {
  std::string text = logText();
  appendLog(F("[BTFlow] copiedLogs length=%lld", {static_cast<long long>(QString::fromStdString(text).size())}));
  return text;
}

std::string BluetoothHIDPanelController::suggestedLogFileName(std::int64_t secondsSince1970) {
  return "QVM-Mirror-Bluetooth-" + std::to_string(secondsSince1970) + ".log";
}

void BluetoothHIDPanelController::logsSaved(const std::string& path) { appendLog("[BTFlow] savedLogs url=" + path); }

void BluetoothHIDPanelController::logSaveFailed(const std::string& error) {
  appendLog("[BTFlow] saveLogs error=" + error);
  // The line above stays out of the panel log; the user must still learn
  // that nothing was written.
  appendLog("[BTUI] saveLogs failed error=" + error);
  setStatus("Saving the Bluetooth log failed", Color::systemRed);
}

void BluetoothHIDPanelController::logSaveCancelled() { appendLog("[BTFlow] saveLogs cancelled"); }

}  // namespace velmora
