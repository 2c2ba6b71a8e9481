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
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Bluetooth/HIDAgentOperations.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDKeyboardInput.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/HIDPointerReportWriter.h"
#include "Bluetooth/HIDPorts.h"
#include "Bluetooth/InboundHIDPeerBindingPolicy.h"
#include "Bluetooth/MouseEventDispatcher.h"
#include "Bluetooth/MousePassthrough.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Bluetooth/PointerSpikeMode.h"
#include "Bluetooth/RelativePointerMotion.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"
#include "Platform/BluetoothBackend.h"
#include "Platform/DesktopInputEvent.h"
#include "Platform/NotificationCenter.h"
#include "Platform/TimeSource.h"
#include "Shared/EasyAgentCommandResult.h"
#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

class BluetoothL2CAPChannel;
class BluetoothPairingPrompt;
class ClassicBluetoothRuntime;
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
// BluetoothHIDConnectionParts; it wires the input parts; what it keeps
// itself is the panel's log, the published connection state, the pairing
// notifications with the first-pairing restart, and the automatic unlock.
// Lives on the main thread; every delay reads the injected clock. Callers
// hold one of its ports (HIDPorts.h), not the controller.
class BluetoothHIDPanelController final : public QObject,
                                          public HIDDesktopInputPort,
                                          public HIDCommandPort,
                                          public BluetoothHIDPanelPort {
  Q_OBJECT
 public:
  struct Environment {
    std::shared_ptr<ClassicBluetoothRuntime> runtime = nullptr;
    UserDefaults* defaults = nullptr;  // standard defaults when none
    DispatchQueue* mainQueue = nullptr;  // MainQueue::shared() when none
    std::shared_ptr<TimeSource> time = nullptr;  // the system clock when none
    InteractiveTutorialCoordinator* tutorial = nullptr;  // shared() when none
    NotificationCenter* center = nullptr;                // defaultCenter() when none
    // The relaunch after the first pairing: FirstPairingRelaunch for this
    // process and executable when none; an error text when it failed.
    std::function<std::expected<void, std::string>()> relaunch = nullptr;
    std::function<void()> terminate = nullptr;  // QCoreApplication::quit() when none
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

  const std::shared_ptr<ClassicBluetoothRuntime>& runtime() const override { return env_.runtime; }

  // --- core
  // An entry in its category; the panel shows it unless it is a trace.
  void appendLog(BluetoothLogCategory category, const std::string& message);
  void appendLog(const std::string& message) { appendLog(BluetoothLogCategory::trace, message); }
  static bool isShownInPanel(BluetoothLogCategory category) { return category != BluetoothLogCategory::trace; }
  const std::deque<std::string>& logBuffer() const override { return logBuffer_; }
  const BluetoothHIDPanelModel& panel() const override { return panel_.model(); }
  bool isBluetoothHIDConnected() const { return connected_; }
  const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const {
    return connection_.autoConnect.overlay();
  }
  bool isInputActive() const { return keyboard_.isKeyMonitoring() && passthrough_.enabled(); }

  // --- preparation
  void prepareTapped() override;
  void resetPrepareTapped() override;

  // --- link
  bool hasInterruptChannel() const { return link_.hasInterruptChannel(); }
  // 0 when the socket took the report, ENOTCONN without an interrupt channel.
  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source);

  // --- saved device
  void forgetSavedDeviceTapped() override;

  void suspendForModeSwitch(const std::string& reason);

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
  void show();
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
  bool requestBluetoothAutoConnectIfEnabled(const std::string& source);

  // --- input side. Reports return the channel's status: 0 when the write was accepted, ENOTCONN without an
  // interrupt channel, else the socket's errno.
  using PointerInputMapping = velmora::PointerInputMapping;
  // (pointer reports and their coalescing: HIDPointerReportWriter)
  using PendingAbsolutePointerReport = HIDPointerReportWriter::PendingAbsolutePointerReport;
  using PendingRelativePointerReport = HIDPointerReportWriter::PendingRelativePointerReport;
  static constexpr double autoUnlockKeyHold = HIDKeyboardInput::autoUnlockKeyHold;

  // reports and transport
  bool writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys, const std::string& source,
                           bool bypassInputGate) {
    return keyboard_.writeKeyboardReport(modifiers, std::move(keys), source, bypassInputGate);
  }
  void sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate) {
    keyboard_.sendConsumerControl(bit, source, bypassInputGate);
  }
  void sendConsumerControlCommand(std::uint8_t bit, const std::string& name) override {
    keyboard_.sendConsumerControlCommand(bit, name);
  }
  static bool shouldCoalesceAbsolutePointerReport(std::string_view reason) {
    return HIDPointerReportWriter::shouldCoalesceAbsolutePointerReport(reason);
  }
  void sendAbsolutePointerReport(QPointF point, std::uint8_t buttons, const std::string& reason) {
    pointerReports_.sendAbsolutePointerReport(point, buttons, reason);
  }
  void sendMouseReport(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel) {
    pointerReports_.sendMouseReport(buttons, dx, dy, dz, wheel);
  }
  int interruptWritesInFlight() const { return link_.interruptWritesInFlight(); }
  const std::optional<PendingRelativePointerReport>& pendingCoalescedRelativePointerReport() const {
    return pointerReports_.pendingRelative();
  }
  const std::optional<PendingAbsolutePointerReport>& pendingCoalescedAbsolutePointerReport() const {
    return pointerReports_.pendingAbsolute();
  }
  QPointF virtualPointerPoint() const { return surface_.virtualPointerPoint(); }
  QSizeF pointerSurfaceSize() const { return surface_.pointerSurfaceSize(); }

  // keyboard (HIDKeyboardInput; the key tables are HIDReports')
  static std::string hidKeyListDescription(const std::vector<std::uint8_t>& keys) {
    return HIDKeyboardInput::hidKeyListDescription(keys);
  }
  void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers, const std::vector<std::uint8_t>& keyCodes,
                                   double holdDuration) override {
    keyboard_.sendKeyboardShortcutCommand(name, modifiers, keyCodes, holdDuration);
  }
  const std::set<std::uint8_t>& pressedHIDKeys() const { return keyboard_.pressedHIDKeys(); }
  int inputEventDropCount() const { return surface_.inputEventDropCount(); }

  // desktop events (from the Qt adapter or a script): true when consumed
  bool handleDesktopInputEvent(const DesktopInputEvent& event) override;
  // The window whose events reach the phone, by its window-system number,
  // and whether it is the active window now.
  void bindInputWindow(std::optional<std::int64_t> windowNumber, bool isActive) {
    surface_.bindInputWindow(windowNumber, isActive);
  }

  // input surface: the window's video rectangle (window points, origin
  // bottom-left), the phone's size in points and the picture's rotation
  void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow, QSizeF phoneScreenSize,
                        int displayRotationDegrees) override;
  void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason) override;
  std::optional<PointerInputMapping> pointerInputMapping(const DesktopInputEvent& event, bool allowClampedOutOfBounds) {
    return surface_.pointerInputMapping(event, allowClampedOutOfBounds);
  }
  int inputSurfaceRotationDegrees() const { return surface_.rotationDegrees(); }
  const std::optional<QRectF>& inputSurfaceFrameInWindow() const { return surface_.frameInWindow(); }
  const std::optional<std::int64_t>& inputWindow() const { return surface_.inputWindow(); }

  // gate and modes
  void setReplayKitInputForwardingEnabled(bool enabled, const std::string& reason);
  bool canForwardUserHIDInput(const std::string& source) { return gate_.canForwardUserHIDInput(source); }
  void setEasyMouseClutchModeEnabled(bool enabled) { mouseDispatch_.setEasyMouseClutchModeEnabled(enabled); }
  void setEasyLiveMouseEnabled(bool enabled, const std::string& reason);
  void setEasyPointerSpikeEnabled(bool enabled, const std::string& variant) {
    spike_.setEasyPointerSpikeEnabled(enabled, variant);
  }
  bool isAbsolutePointerTransport() const { return spike_.isAbsolutePointerTransport(); }
  EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot();
  int replayKitInputGateDropCount() const { return gate_.dropCount(); }

  // automatic unlock
  EasyAutoUnlockHIDResult performEasyAutoUnlock(const std::string& passcode, const std::string& source) override;
  bool isEasyAutoUnlockRunning() const { return autoUnlock_.has_value(); }

  // notifications
  void postPointerFeedback(const std::string& kind, QPointF point) { notifications_.postPointerFeedback(kind, point); }

  // --- mouse passthrough, its forwarding rules and the mouse dispatcher
  // (MousePassthrough, MouseEventDispatcher)
  using MouseForwardingContext = MousePassthrough::MouseForwardingContext;
  void startMousePassthrough() { passthrough_.startMousePassthrough(); }
  void mouseToggleTapped() override { passthrough_.mouseToggleTapped(); }
  std::optional<MouseForwardingContext> mouseForwardingContext(const DesktopInputEvent& event) {
    return passthrough_.mouseForwardingContext(event);
  }
  static std::string trackpadEventPhaseDescription(std::uint32_t phase) {
    return MousePassthrough::trackpadEventPhaseDescription(phase);
  }
  bool isMousePassthroughEnabled() const { return passthrough_.enabled(); }
  bool isMouseLocalMonitorInstalled() const { return passthrough_.isMonitorInstalled(); }
  int mouseEventCount() const { return mouseDispatch_.eventCount(); }
  std::uint8_t mouseButtonState() const { return mouseDispatch_.buttonState(); }
  bool isLeftMousePressedForSwipe() const { return mouseDispatch_.isLeftMousePressedForSwipe(); }

  // --- pointer operations (HIDPointerOperations), relative motion
  // (RelativePointerMotion), pointer-spike diagnostics (PointerSpikeMode),
  // agent and replay commands (HIDAgentOperations), trackpad swipe-to-drag
  // (TrackpadSwipeToDrag). Points are phone points, origin top-left.
  using PointerMoveOrigin = HIDPointerOperations::PointerMoveOrigin;
  using PointerSpikeAttempt = PointerSpikeMode::PointerSpikeAttempt;

  // pointer operations (HIDPointerOperations)
  void beginPointerInteraction(QPointF point) override { pointer_.beginPointerInteraction(point); }
  void dragPointer(QPointF point) override { pointer_.dragPointer(point); }
  void endPointerInteraction(QPointF point, bool click) override { pointer_.endPointerInteraction(point, click); }
  void scrollPointer(double deltaY) override { pointer_.scrollPointer(deltaY); }
  void movePointer(QPointF point, const std::string& reason, std::uint8_t buttons, PointerMoveOrigin origin) {
    pointer_.movePointer(point, reason, buttons, origin);
  }
  void armAbsoluteTapDown(const std::optional<PointerInputMapping>& mapping, QPointF fallbackPoint,
                          const std::string& reason) {
    pointer_.armAbsoluteTapDown(mapping, fallbackPoint, reason);
  }
  void finishArmedAbsoluteTap(const std::optional<PointerInputMapping>& mapping, QPointF fallbackPoint,
                              const std::string& reason) {
    pointer_.finishArmedAbsoluteTap(mapping, fallbackPoint, reason);
  }
  void startDragGestureIfNeeded(const std::optional<PointerInputMapping>& mapping, const std::string& trigger) {
    pointer_.startDragGestureIfNeeded(mapping, trigger);
  }
  void beginAbsoluteLeftDragIfNeeded(const PointerInputMapping& mapping, const std::string& trigger) {
    pointer_.beginAbsoluteLeftDragIfNeeded(mapping, trigger);
  }
  // true when the final point was sent
  bool sendFinalDragPositionIfNeeded(const std::optional<PointerInputMapping>& mapping, const std::string& trigger) {
    return pointer_.sendFinalDragPositionIfNeeded(mapping, trigger);
  }
  void finishDragGestureIfNeeded(const std::string& trigger, const std::optional<PointerInputMapping>& mapping) {
    pointer_.finishDragGestureIfNeeded(trigger, mapping);
  }
  bool isPointerButtonDown() const { return pointer_.isPointerButtonDown(); }
  bool isSwipeButtonDownOnPhone() const { return pointer_.isSwipeButtonDownOnPhone(); }
  bool isDragGestureInProgress() const { return pointer_.isDragGestureInProgress(); }
  const std::optional<double>& absoluteTapDownSentAt() const { return pointer_.absoluteTapDownSentAt(); }
  QPointF lastPointerReportDelta() const { return surface_.lastPointerReportDelta(); }

  // relative motion
  QPointF rotatedRelativePointerDelta(QPointF delta) { return relativeMotion_.rotatedRelativePointerDelta(delta); }
  void sendMouseDeltaWithRemainder(double dx, double dy, std::uint8_t buttons, const std::string& reason) {
    relativeMotion_.sendMouseDeltaWithRemainder(dx, dy, buttons, reason);
  }
  void sendRelativePointerDelta(double dx, double dy, std::uint8_t buttons) {
    relativeMotion_.sendRelativePointerDelta(dx, dy, buttons);
  }
  double mouseDeltaRemainderX() const { return relativeMotion_.remainderX(); }
  double mouseDeltaRemainderY() const { return relativeMotion_.remainderY(); }

  // pointer-spike diagnostics (setEasyPointerSpikeEnabled and
  // isAbsolutePointerTransport above)
  void capturePointerSpikeAttemptIfNeeded(const DesktopInputEvent& event, const PointerInputMapping& mapping) {
    spike_.capturePointerSpikeAttemptIfNeeded(event, mapping);
  }
  void updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(const DesktopInputEvent& event) {
    spike_.updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(event);
  }
  void postPointerSpikeVisualization(const std::string& phase, int sequence, QPointF targetPhonePoint,
                                     std::optional<QPointF> mappedPhonePoint, std::optional<QPointF> virtualPhonePoint,
                                     std::optional<QPointF> actualPhonePoint, const std::string& note) {
    spike_.postPointerSpikeVisualization(phase, sequence, targetPhonePoint, mappedPhonePoint, virtualPhonePoint,
                                         actualPhonePoint, note);
  }
  bool easyPointerSpikeEnabled() const { return spike_.enabled(); }
  const std::string& easyPointerSpikeVariant() const { return spike_.variant(); }
  int pointerSpikeNextSequence() const { return spike_.nextSequence(); }
  const std::vector<PointerSpikeAttempt>& pendingPointerSpikeAttempts() const { return spike_.pendingAttempts(); }

  // agent and automation-replay commands
  // (HIDAgentOperations)
  EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID) override {
    return agent_.agentMovePointer(point, requestID);
  }
  EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID) override {
    return agent_.agentPointerDown(point, requestID);
  }
  EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID) override {
    return agent_.agentPointerUp(point, requestID);
  }
  EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID) override {
    return agent_.agentClick(point, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID) override {
    return agent_.agentScroll(deltaY, requestID);
  }
  EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID) override {
    return agent_.agentTypeText(text, requestID);
  }
  EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                       const std::string& requestID) override {
    return agent_.agentPressKey(hidUsage, modifiers, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID) override {
    return agent_.agentDragStep(point, requestID);
  }
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint, std::optional<int> buttons,
                                                 const std::string& requestID) override {
    return agent_.automationReplayPointer(phase, phonePoint, buttons, requestID);
  }
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) override {
    return agent_.automationReplayMouseWheel(wheel, requestID);
  }
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) override {
    return agent_.automationReplayKeyboardReport(modifiers, keys, requestID);
  }
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value, const std::string& requestID) override {
    return agent_.automationReplayConsumerControlValue(value, requestID);
  }

  // trackpad swipe-to-drag: true when the scroll event was consumed
  using TrackpadSwipeDragPhase = TrackpadSwipeToDrag::Phase;
  void setTrackpadSwipeToDragEnabled(bool enabled, const std::string& reason) {
    trackpad_.setTrackpadSwipeToDragEnabled(enabled, reason);
  }
  void setTrackpadSwipeToDragMode(const std::string& mode, const std::string& reason) {
    trackpad_.setTrackpadSwipeToDragMode(mode, reason);
  }
  bool trackpadSwipeToDragEnabled() const { return trackpad_.enabled(); }
  const std::string& trackpadSwipeToDragMode() const { return trackpad_.mode(); }
  TrackpadSwipeDragPhase trackpadSwipeDragPhase() const { return trackpad_.phase(); }
  bool trackpadSwipeDragSyntheticButtonDown() const { return trackpad_.syntheticButtonDown(); }
  int trackpadSwipeDragGestureID() const { return trackpad_.gestureID(); }
  // --- end of pointer operations

 signals:
  void panelChanged();
  void connectedChanged(bool connected);
  void overlayChanged();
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

  // the link's published state; pairing notifications and the first-pairing restart
  void publishBluetoothConnectionStatus(const std::string& reason);
  void handlePairingCompleted(const Notification& notification);
  void handlePairingFailed(const Notification& notification);
  void handlePeerUnpaired(const Notification& notification);
  static std::optional<std::string> pairingAddress(const Notification& notification);
  static std::string pairingName(const Notification& notification, const std::string& fallbackAddress);
  void showFirstPairingRestartAlert(const std::string& address, const std::string& name);
  void restartVelmoraAfterFirstPairing();
  // what a rotation or a closing gate resets across the input parts
  void handleInputSurfaceRotationChanged(int from, int to);
  void sendAllPointerButtonsReleased(const std::string& reason);
  void resetLocalPointerStateAfterInputGateClose();
  // main thread and tutorial
  bool redispatchedToMain(const char* name, std::function<void()> again);
  void syncInteractiveTutorialPreparationState(const std::string& reason);

  Environment env_;
  BluetoothBackend& backend_;
  UserDefaults& defaults_;
  DispatchQueue& main_;
  std::shared_ptr<TimeSource> time_;
  InteractiveTutorialCoordinator& tutorial_;
  NotificationCenter& center_;
  // The log, clock and main-queue work every part is given.
  BluetoothHIDServices services_{*this, main_, time_, [this](BluetoothLogCategory category, const std::string& line) { appendLog(category, line); }};

  std::deque<std::string> logBuffer_;
  BluetoothHIDPanelState panel_{[this] { emit panelChanged(); }};
  bool connected_ = false;

  // The connection parts, wired to one another; they call back here for
  // what the controller keeps itself.
  BluetoothHIDConnectionParts connection_{
      {.services = services_, .panel = panel_, .runtime = *env_.runtime, .defaults = defaults_, .tutorial = tutorial_,
       .center = center_},
      {.publishConnectionStatus = [this](const std::string& reason) { publishBluetoothConnectionStatus(reason); },
       .connected = [this] { return connected_; },
       .setInputControls = [this](bool enabled) { setInputControls(enabled); },
       .interruptWriteCompleted =
           [this] {
             passthrough_.maybeLogMousePerformance(false, "write-complete");
             pointerReports_.flushPendingCoalescedAbsolutePointerReport("write-complete");
             pointerReports_.flushPendingCoalescedRelativePointerReport("write-complete");
           },
       .interruptQueueSpaceAvailable =
           [this] {
             pointerReports_.flushPendingCoalescedAbsolutePointerReport("queue-space-available");
             pointerReports_.flushPendingCoalescedRelativePointerReport("queue-space-available");
           },
       .overlayChanged = [this] { emit overlayChanged(); },
       .pairingCompleted = [this](const Notification& n) { handlePairingCompleted(n); },
       .pairingFailed = [this](const Notification& n) { handlePairingFailed(n); },
       .peerUnpaired = [this](const Notification& n) { handlePeerUnpaired(n); },
       .firstPairingRestartRequired = [this](const std::string& address,
                                             const std::string& name) { showFirstPairingRestartAlert(address, name); }}};
  // The link as the input side reaches it: its channel, its write counters.
  BluetoothHIDLink& link_ = connection_.link;
  // Where the input side writes its reports.
  HIDReportSink& reports_ = link_;

  // the bound window and the picture in it; the input gate
  HIDInputSurface surface_{services_,
                           {.mouseEventCount = [this] { return mouseDispatch_.eventCount(); },
                            .interruptConnected = [this] { return link_.hasInterruptChannel(); },
                            .mouseButtonState = [this] { return mouseDispatch_.buttonState(); },
                            .movementClutched = [this] { return mouseDispatch_.isMovementClutched(); },
                            .transportScale = [this] { return QPointF(spike_.scaleX(), spike_.scaleY()); },
                            .rotationChanged = [this](int from, int to) { handleInputSurfaceRotationChanged(from, to); }}};
  HIDInputNotifications notifications_{services_, center_, this, surface_,
                                       [this] { return spike_.isAbsolutePointerTransport(); }};
  HIDInputGate gate_{services_, link_, surface_,
                     {.absolutePointerTransport = [this] { return spike_.isAbsolutePointerTransport(); },
                      .mousePassthroughEnabled = [this] { return passthrough_.enabled(); },
                      .pressedKeyCount = [this] { return keyboard_.pressedHIDKeys().size(); },
                      .mouseButtonState = [this] { return mouseDispatch_.buttonState(); },
                      .closing = [this] { agent_.cancelAgentTyping("input-gate-closed"); },
                      .forgetUserInput =
                          [this] {
                            keyboard_.forgetPressedKeys();
                            resetLocalPointerStateAfterInputGateClose();
                          },
                      .updatePanel = [this](const auto& change) { updatePanel(change); }}};

  BluetoothRestartAlert* restartAlert_ = nullptr;

  // panel
  bool panelBuilt_ = false;
  bool panelVisible_ = false;

  // input side
  void releaseInputForInactiveWindow(const std::string& reason);
  void finishEasyAutoUnlock(int generation, const std::string& reason);
  void cancelEasyAutoUnlock(const std::string& reason);

  struct AutoUnlockRun {
    int generation = 0;
    std::vector<WorkItemHandle> items;
  };
  std::optional<AutoUnlockRun> autoUnlock_;
  int autoUnlockGeneration_ = 0;

  // Forgets every pressed button, drag, armed tap and motion remainder
  // without writing to the phone.
  void clearLocalPointerState();

  // The input parts. Each is given the parts it works with and asks the
  // controller, through its hooks, only for what ties several together.
  friend class BluetoothHIDPanelControllerTestAccess;
  // What every input feature works through.
  HIDInputContext input_{services_, reports_, gate_, surface_, notifications_};
  HIDPointerReportWriter pointerReports_{
      input_,
      {.mouseEventCount = [this] { return mouseDispatch_.eventCount(); },
       .logEveryAbsoluteReport = [this] { return spike_.enabled() && !passthrough_.liveMouseEnabled(); }}};
  HIDKeyboardInput keyboard_{input_, [this](const auto& change) { updatePanel(change); }};
  RelativePointerMotion relativeMotion_{input_, pointerReports_, [this] { return mouseDispatch_.eventCount(); }};
  PointerSpikeMode spike_{services_, surface_, center_};
  HIDPointerOperations pointer_{input_, spike_, pointerReports_, relativeMotion_, defaults_,
                                [this] { return mouseDispatch_.isLeftMousePressedForSwipe(); }};
  TrackpadSwipeToDrag trackpad_{input_, pointer_, [this] { return passthrough_.enabled(); }};
  MousePassthrough passthrough_{
      input_,
      {.spike = spike_, .pointer = pointer_, .pointerReports = pointerReports_, .dispatch = mouseDispatch_,
       .trackpad = trackpad_},
      {.writeCompletionCount = [this] { return link_.mouseWriteCompletionCount(); },
       .resetWriteCounters = [this] { link_.resetWriteCounters(); },
       .sendAllPointerButtonsReleased = [this](const std::string& reason) { sendAllPointerButtonsReleased(reason); },
       .clearLocalPointerState = [this] { clearLocalPointerState(); },
       .updatePanel = [this](const auto& change) { updatePanel(change); }}};
  MouseEventDispatcher mouseDispatch_{input_,
                                      {.pointer = pointer_,
                                       .spike = spike_,
                                       .relativeMotion = relativeMotion_,
                                       .pointerReports = pointerReports_,
                                       .trackpad = trackpad_,
                                       .passthrough = passthrough_,
                                       .defaults = defaults_}};
  HIDAgentOperations agent_{
      input_,
      {.pointer = pointer_, .pointerReports = pointerReports_, .keyboard = keyboard_, .spike = spike_},
      {.connected = [this] { return connected_; },
       .sendAllPointerButtonsReleased = [this](const std::string& reason) { sendAllPointerButtonsReleased(reason); }}};
};

}  // namespace velmora
