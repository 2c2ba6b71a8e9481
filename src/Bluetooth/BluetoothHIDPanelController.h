#pragma once

#include <QObject>
#include <QPointer>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Bluetooth/BluetoothHIDConnectionParts.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Bluetooth/EasyBluetoothHIDPanelPort.h"
#include "Bluetooth/HIDInputParts.h"
#include "Bluetooth/HIDPorts.h"
#include "Bluetooth/InboundHIDPeerBindingPolicy.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Bluetooth/BluetoothBackend.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "Shared/EasyAgentCommandResult.h"
#include "Shared/EasyAgentInputStatusSnapshot.h"
#include "Shared/EasyAutomationRecorderActivity.h"

namespace velmora {

class BluetoothL2CAPChannel;
class BluetoothPairingPrompt;
class BluetoothRuntime;
class DispatchQueue;
class InteractiveTutorialCoordinator;
class KeyPadController;
class UserDefaults;

// The one HID link of the process, as the rest of Velmora sees it: prepares
// the adapter for the HID device role (BluetoothHIDPreparation), keeps the
// saved iPhone (BluetoothSavedDevice), lets the user choose it
// (BluetoothDeviceSelectorFlow), connects it (BluetoothConnectAttempt) or
// binds the channels it opens (BluetoothHIDLink), drives the auto-connect
// overlay (BluetoothAutoConnect), and turns desktop input into reports
// through the input parts (HIDInputGate, HIDInputSurface, HIDKeyboardInput,
// MousePassthrough, ...). The connection parts come wired as one
// BluetoothHIDConnectionParts and the input parts as one HIDInputParts; what
// it keeps itself is the panel's log, the published connection state, the pairing
// notifications with the first-pairing restart, and the automatic unlock.
// Lives on the main thread; every delay reads the injected clock. Callers
// hold one of its ports (HIDPorts.h), not the controller.
class BluetoothHIDPanelController final : public EasyBluetoothHIDPanelPort,
                                          public HIDDesktopInputPort,
                                          public HIDCommandPort,
                                          public BluetoothHIDPanelPort {
  Q_OBJECT
 public:
  struct Environment {
    std::shared_ptr<BluetoothRuntime> runtime = nullptr;
    UserDefaults* defaults = nullptr;  // standard defaults when none
    DispatchQueue* mainQueue = nullptr;  // MainQueue::shared() when none
    std::shared_ptr<TimeSource> time = nullptr;  // the system clock when none
    InteractiveTutorialCoordinator* tutorial = nullptr;  // shared() when none
    NotificationCenter* center = nullptr;                // defaultCenter() when none
    // Whether an automation recording runs, which the input side reads
    // before it builds an observation; shared() when none.
    EasyAutomationRecorderActivity* recorderActivity = nullptr;
    // The relaunch after the first pairing: FirstPairingRelaunch for this
    // process and executable when none; an error text when it failed.
    std::function<std::expected<void, std::string>()> relaunch = nullptr;
    std::function<void()> terminate = nullptr;  // QCoreApplication::quit() when none
    // The application's own key, mouse and wheel events reach the input side
    // through an event filter the controller owns, installed while the
    // phone's channels are up. Off where the caller feeds the events itself.
    bool watchDesktopInput = false;
  };
  // Shows the panel window for a controller; the views install it.
  using PanelPresenter = std::function<void(BluetoothHIDPanelController&)>;
  static void setPanelPresenter(PanelPresenter presenter);

  static constexpr std::size_t logBufferLimit = 2000;

  explicit BluetoothHIDPanelController(Environment environment, QObject* parent = nullptr);
  ~BluetoothHIDPanelController() override;

  HIDDesktopInputPort& desktopInput() { return *this; }
  HIDCommandPort& commands() { return *this; }
  BluetoothHIDPanelPort& panelPort() { return *this; }
  // The connection parts themselves, each with its own interface.
  BluetoothHIDConnectionParts& connection() { return connection_; }
  const BluetoothHIDConnectionParts& connection() const { return connection_; }
  QObject* lifetimeObject() override { return this; }

  const std::shared_ptr<BluetoothRuntime>& runtime() const override { return env_.runtime; }

  // --- core
  // An entry in its category; the panel shows it unless it is a trace.
  void appendLog(BluetoothLogCategory category, const std::string& message);
  void appendLog(const std::string& message) { appendLog(BluetoothLogCategory::trace, message); }
  static bool isShownInPanel(BluetoothLogCategory category) { return category != BluetoothLogCategory::trace; }
  const std::deque<std::string>& logBuffer() const override { return logBuffer_; }
  const BluetoothHIDPanelModel& panel() const override { return panel_.model(); }
  bool isBluetoothHIDConnected() const override { return connected_; }
  const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const override {
    return connection_.autoConnect.overlay();
  }
  bool isInputActive() const { return inputParts_.isInputActive(); }

  // --- preparation
  void prepareTapped() override;
  void resetPrepareTapped() override;

  // --- link
  bool hasInterruptChannel() const { return link_.hasInterruptChannel(); }
  // 0 when the socket took the report, ENOTCONN without an interrupt channel.
  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source);

  // --- saved device
  void forgetSavedDeviceTapped() override;

  void suspendForModeSwitch(const std::string& reason) override;

  // --- device selector and pairing completion
  void setDeviceSelectorFactory(BluetoothDeviceSelectorFactory factory) override {
    connection_.selectorFlow.setFactory(std::move(factory));
  }
  void setRestartAlert(BluetoothRestartAlert* alert) override { restartAlert_ = alert; }
  // Where the user confirms the passkeys of the pairing flow.
  void setPairingPrompt(BluetoothPairingPrompt* prompt) override;
  void connectTapped() override;
  InteractiveTutorialCoordinator& tutorial() const override { return tutorial_; }

  // --- panel window (the window itself lives in the views)
  void show() override;
  bool isPanelVisible() const { return panelVisible_; }
  void setPanelVisible(bool visible) override { panelVisible_ = visible; }
  // The close button: hides the panel for reuse.
  void panelCloseRequested() override;
  void reconnectTapped() override;
  void toggleAdvancedLogs(bool visible) override;
  // The buffer as one text; logs its length.
  std::string copyLogs() override;
  static std::string suggestedLogFileName(std::int64_t secondsSince1970);
  std::string logText() const override;
  void logsSaved(const std::string& path) override;
  void logSaveFailed(const std::string& error) override;
  void logSaveCancelled() override;
  // The hidden manual row types `text` on the phone; true when the text was
  // taken (the field empties), false when it stays.
  bool sendTapped(const std::string& text) override;
  void specialKeyTapped(std::uint8_t bit, const std::string& title) override;
  // Diagnostic relative-mouse reports, reachable only as actions.
  void testMouseClick();
  void testMouseMoveLeft();
  void testMouseMoveRight();
  void testMouseMoveUp();
  void testMouseMoveDown();
  void testMouseScroll();
  void testMouseJiggle();

  // --- auto-connect
  bool requestBluetoothAutoConnectIfEnabled(const std::string& source) override;

  // --- input side: the input parts (HIDInputParts) with the ports' calls
  // and the Easy settings over them. Reports return the channel's status: 0
  // when the write was accepted, ENOTCONN without an interrupt channel, else
  // the socket's errno.
  HIDInputParts& input() { return inputParts_; }

  // desktop events (from the Qt adapter or a script): true when consumed
  bool handleDesktopInputEvent(const DesktopInputEvent& event) override {
    return inputParts_.handleDesktopInputEvent(event);
  }
  // input surface: the window's video rectangle (window points, origin
  // bottom-left), the phone's size in points and the picture's rotation
  void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow, QSizeF phoneScreenSize,
                        int displayRotationDegrees) override {
    inputParts_.bindInputSurface(windowNumber, frameInWindow, phoneScreenSize, displayRotationDegrees);
  }
  void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason) override {
    inputParts_.bindPointerSurface(phoneScreenSize, reason);
  }

  // the gate and the Easy window's pointer settings
  void setMirrorInputForwardingEnabled(bool enabled, const std::string& reason) override {
    inputParts_.setMirrorInputForwardingEnabled(enabled, reason);
  }
  void setPointerPreferences(const HIDPointerPreferences& preferences, const std::string& reason) override {
    inputParts_.setPointerPreferences(preferences, reason);
  }
  EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot() override {
    return inputParts_.easyAgentInputStatusSnapshot();
  }

  // keyboard commands, automatic unlock and the panel's mouse toggle
  void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers,
                                   const std::vector<std::uint8_t>& keyCodes, double holdDuration) override {
    inputParts_.keyboard.sendKeyboardShortcutCommand(name, modifiers, keyCodes, holdDuration);
  }
  void sendConsumerControlCommand(std::uint8_t bit, const std::string& name) override {
    inputParts_.keyboard.sendConsumerControlCommand(bit, name);
  }
  EasyAutoUnlockHIDResult performEasyAutoUnlock(const std::string& passcode, const std::string& source) override;
  bool isEasyAutoUnlockRunning() const { return autoUnlock_.has_value(); }
  void mouseToggleTapped() override {
    inputParts_.passthrough.mouseToggleTapped();
    syncDesktopInputMonitoring();
  }
  // Whether the application's events are being watched for the phone.
  bool isWatchingDesktopInput() const { return desktopInput_ && desktopInput_->isMonitoring(); }

  // agent and automation-replay commands (HIDAgentOperations)
  EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID) override {
    return inputParts_.agent.agentMovePointer(point, requestID);
  }
  EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID) override {
    return inputParts_.agent.agentPointerDown(point, requestID);
  }
  EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID) override {
    return inputParts_.agent.agentPointerUp(point, requestID);
  }
  EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID) override {
    return inputParts_.agent.agentClick(point, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID) override {
    return inputParts_.agent.agentScroll(deltaY, requestID);
  }
  EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID) override {
    return inputParts_.agent.agentTypeText(text, requestID);
  }
  EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                       const std::string& requestID) override {
    return inputParts_.agent.agentPressKey(hidUsage, modifiers, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID) override {
    return inputParts_.agent.agentDragStep(point, requestID);
  }
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint,
                                                 std::optional<int> buttons, const std::string& requestID) override {
    return inputParts_.agent.automationReplayPointer(phase, phonePoint, buttons, requestID);
  }
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) override {
    return inputParts_.agent.automationReplayMouseWheel(wheel, requestID);
  }
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) override {
    return inputParts_.agent.automationReplayKeyboardReport(modifiers, keys, requestID);
  }
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                              const std::string& requestID) override {
    return inputParts_.agent.automationReplayConsumerControlValue(value, requestID);
  }
  // --- end of the input side

 signals:
  // and the Easy port's panelChanged, connectedChanged and overlayChanged
  void logAppended(const std::string& entry);
  void panelHideRequested();

 private:
  using ChannelPtr = std::shared_ptr<BluetoothL2CAPChannel>;

  double mediaTime() const;
  void after(double seconds, std::function<void()> work);
  void setStatus(const std::string& text, BluetoothPanelColor color) { panel_.setStatus(text, color); }
  void setInstruction(const std::string& text) { panel_.setInstruction(text); }
  void updatePanel(const std::function<void(BluetoothHIDPanelModel&)>& change) { panel_.update(change); }
  void setInputControls(bool enabled);
  void syncDesktopInputMonitoring();

  // the link's published state; pairing notifications and the first-pairing restart
  void publishBluetoothConnectionStatus(const std::string& reason);
  void handlePairingCompleted(const Notification& notification);
  void handlePairingFailed(const Notification& notification);
  void handlePeerUnpaired(const Notification& notification);
  static std::optional<std::string> pairingAddress(const Notification& notification);
  static std::string pairingName(const Notification& notification, const std::string& fallbackAddress);
  void showFirstPairingRestartAlert(const std::string& address, const std::string& name);
  void restartVelmoraAfterFirstPairing();
  // main thread and tutorial
  bool redispatchedToMain(const char* name, std::function<void()> again);
  void syncInteractiveTutorialPreparationState(const std::string& reason);

  Environment env_;
  BluetoothBackend& backend_;
  UserDefaults& defaults_;
  DispatchQueue& main_;
  std::shared_ptr<TimeSource> time_;
  InteractiveTutorialCoordinator& tutorial_;
  // What the connection parts see of the tutorial.
  InteractiveTutorialPairingEvents& pairingTutorial_;
  NotificationCenter& center_;
  // The log, clock and main-queue work every part is given.
  BluetoothHIDServices services_{*this, main_, time_, [this](BluetoothLogCategory category, const std::string& line) {
                                   appendLog(category, line);
                                 }};

  std::deque<std::string> logBuffer_;
  BluetoothHIDPanelState panel_{[this] { emit panelChanged(); }};
  bool connected_ = false;

  // The connection parts, wired to one another; they call back here for
  // what the controller keeps itself.
  BluetoothHIDConnectionParts connection_{
      {.services = services_,
       .panel = panel_,
       .runtime = *env_.runtime,
       .defaults = defaults_,
       .tutorial = pairingTutorial_,
       .center = center_},
      {.publishConnectionStatus = [this](const std::string& reason) { publishBluetoothConnectionStatus(reason); },
       .connected = [this] { return connected_; },
       .setInputControls = [this](bool enabled) { setInputControls(enabled); },
       .interruptWriteCompleted =
           [this] {
             inputParts_.passthrough.maybeLogMousePerformance(false, "write-complete");
             inputParts_.pointerReports.flushPendingCoalescedAbsolutePointerReport("write-complete");
             inputParts_.pointerReports.flushPendingCoalescedRelativePointerReport("write-complete");
           },
       .interruptQueueSpaceAvailable =
           [this] {
             inputParts_.pointerReports.flushPendingCoalescedAbsolutePointerReport("queue-space-available");
             inputParts_.pointerReports.flushPendingCoalescedRelativePointerReport("queue-space-available");
           },
       .overlayChanged = [this] { emit overlayChanged(); },
       .pairingCompleted = [this](const Notification& n) { handlePairingCompleted(n); },
       .pairingFailed = [this](const Notification& n) { handlePairingFailed(n); },
       .peerUnpaired = [this](const Notification& n) { handlePeerUnpaired(n); },
       .firstPairingRestartRequired = [this](
                                          const std::string& address,
                                          const std::string& name) { showFirstPairingRestartAlert(address, name); }}};
  // The link as the input side reaches it: its channel, its write counters.
  BluetoothHIDLink& link_ = connection_.link;
  // Where the input side writes its reports.
  HIDReportSink& reports_ = link_;

  BluetoothRestartAlert* restartAlert_ = nullptr;

  // panel
  bool panelBuilt_ = false;
  bool panelVisible_ = false;

  // input side
  void finishEasyAutoUnlock(int generation, const std::string& reason);
  void cancelEasyAutoUnlock(const std::string& reason);

  struct AutoUnlockRun {
    int generation = 0;
    std::vector<WorkItemHandle> items;
  };
  std::optional<AutoUnlockRun> autoUnlock_;
  int autoUnlockGeneration_ = 0;

  // The input parts, which write their reports to the link.
  HIDInputParts inputParts_{
      {.services = services_,
       .reports = reports_,
       .defaults = defaults_,
       .center = center_,
       .recorder = env_.recorderActivity ? *env_.recorderActivity : EasyAutomationRecorderActivity::shared(),
       .sender = this},
      {.connected = [this] { return connected_; },
       .writeCompletionCount = [this] { return link_.mouseWriteCompletionCount(); },
       .resetWriteCounters = [this] { link_.resetWriteCounters(); },
       .updatePanel = [this](const auto& change) { updatePanel(change); }}};
  // Made last: its first report reaches the input parts.
  std::unique_ptr<QtInputEventFilter> desktopInput_;
};

}  // namespace velmora
