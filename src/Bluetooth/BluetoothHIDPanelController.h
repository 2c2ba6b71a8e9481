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

#include "Bluetooth/BluetoothAutoConnect.h"
#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPreparation.h"
#include "Bluetooth/BluetoothSavedDevice.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Bluetooth/MousePassthrough.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/HIDAgentOperations.h"
#include "Bluetooth/PointerInputMapping.h"
#include "Bluetooth/PointerSpikeMode.h"
#include "Bluetooth/RelativePointerMotion.h"
#include "Platform/DesktopInputEvent.h"
#include "Shared/EasyAgentCommandResult.h"
#include "Shared/EasyAgentInputStatusSnapshot.h"
#include "Platform/BluetoothBackend.h"
#include "Platform/NotificationCenter.h"
#include "Platform/TimeSource.h"

namespace velmora {

class BluetoothL2CAPChannel;
class BluetoothPairingPrompt;
class ClassicBluetoothRuntime;
class DispatchQueue;
class InteractiveTutorialCoordinator;
class KeyPadController;
class TrackpadSwipeToDrag;
class UserDefaults;

// Colour roles of the panel's texts.
enum class BluetoothPanelColor { label, secondaryLabel, controlAccent, systemGreen, systemOrange, systemRed };

// What the Bluetooth panel shows; the controller keeps it current whether or
// not a panel exists.
struct BluetoothHIDPanelModel {
  std::string statusText = "Ready to prepare Bluetooth";
  BluetoothPanelColor statusColor = BluetoothPanelColor::secondaryLabel;
  std::string instruction =
      "We’ll prepare this computer as a Bluetooth keyboard and mouse. On your iPhone, keep Bluetooth settings open and "
      "select this computer when it appears.";
  bool progressAnimating = false;
  bool prepareEnabled = true;
  bool connectEnabled = false;    // "Choose iPhone…"
  bool reconnectEnabled = false;  // Connect to the saved iPhone
  bool forgetEnabled = false;
  bool sendEnabled = false;
  bool specialKeysEnabled = false;
  bool mouseToggleEnabled = false;
  std::string mouseToggleTitle = "Mouse";
  std::optional<BluetoothPanelColor> mouseToggleTint;  // none: the standard look
  std::string savedDeviceLine = "No saved iPhone yet";
  std::string keystrokeStatusText = "Keyboard and mouse will activate in the Easy screen after connection.";
  std::string mouseStatusText = "Mouse passthrough: waiting for connection";
  BluetoothPanelColor mouseStatusColor = BluetoothPanelColor::secondaryLabel;
  bool advancedLogVisible = false;
  BluetoothPanelColor keystrokeStatusColor = BluetoothPanelColor::secondaryLabel;
  bool operator==(const BluetoothHIDPanelModel&) const = default;
};

// Whether a channel the phone opened may bind.
struct InboundHIDPeerBindingPolicy {
  enum class Decision { accept, rejectUnsupportedPSM, rejectMissingAddress, rejectUnpaired, rejectNoTrustedBinding, rejectMismatchedAddress };
  static const std::set<int>& supportedPSMs();
  // The lower-cased written forms of an address; empty for none or blank.
  static std::set<std::string> normalizedAddressKeys(std::optional<std::string_view> address);
  // trusted: the tracked device's address, else the saved one.
  static Decision decide(int psm, std::optional<std::string_view> peerAddress, bool paired,
                         std::optional<std::string_view> trackedAddress, std::optional<std::string_view> savedAddress);
  static const char* name(Decision decision);
};

// The one HID link of the process, as the rest of Velmora sees it: prepares
// the adapter for the HID device role (BluetoothHIDPreparation), keeps the
// saved iPhone (BluetoothSavedDevice), connects it or binds the channels it
// opens (BluetoothHIDLink), drives the auto-connect overlay
// (BluetoothAutoConnect), and turns desktop input into reports. Lives on the
// main thread; every delay reads the injected clock.
class BluetoothHIDPanelController final : public QObject {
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
  static constexpr double bluetoothPreparationResponsivenessDeadline = 12.0;
  static constexpr double l2capOpenTimeout = 8.0;
  static constexpr double connectionCompleteTimeout = 3.0;
  static constexpr double pairingStabilizationPollInterval = 1.0;
  static constexpr double pairingStabilizationTimeout = 20.0;
  static constexpr int bluetoothAutoConnectOverlayDismissCycles = 2;
  static constexpr double bluetoothAutoConnectOverlayCycleInterval = 1.0;

  explicit BluetoothHIDPanelController(Environment environment, QObject* parent = nullptr);
  ~BluetoothHIDPanelController() override;

  const std::shared_ptr<ClassicBluetoothRuntime>& runtime() const { return env_.runtime; }

  // --- core
  void appendLog(const std::string& message);
  static bool isBluetoothPanelLogMessage(std::string_view message);
  void publishBluetoothConnectionStatus(const std::string& reason);
  static std::vector<std::string> normalizedAddressKeys(std::optional<std::string_view> address);
  static bool addressesMatch(std::optional<std::string_view> a, std::optional<std::string_view> b);
  const std::deque<std::string>& logBuffer() const { return logBuffer_; }
  const BluetoothHIDPanelModel& panel() const { return panel_; }
  bool isBluetoothHIDConnected() const { return connected_; }
  const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const { return autoConnect_.overlay(); }
  bool isInputActive() const { return keyMonitoring_ && passthrough_.enabled(); }

  // --- preparation
  void prepareTapped();
  void resetPrepareTapped();
  void startBluetoothPreparationRuntime(const std::string& reason);
  void resetBluetoothPreparationRuntime(const std::string& reason);
  void installPairingNotificationObservers();
  bool classicManagerReady() const { return preparation_.classicManagerReady(); }
  bool preparedBluetoothSDPPublished() const { return preparation_.sdpPublished(); }
  bool isBluetoothPreparationWorkerActive() const { return preparation_.isWorkerActive(); }
  bool areIncomingListenersRegistered() const { return preparation_.areIncomingListenersRegistered(); }

  // --- link
  void connectToAddress(const std::string& address, const std::string& name);
  void resetTrackedConnectionState(const std::string& reason, bool closeChannels, bool closeConnection);
  const std::optional<std::string>& activeDeviceAddress() const { return activeAddress_; }
  bool hasControlChannel() const { return link_.hasControlChannel(); }
  bool hasInterruptChannel() const { return link_.hasInterruptChannel(); }
  // 0 when the socket took the report, ENOTCONN without an interrupt channel.
  int writeInterruptReport(std::span<const std::uint8_t> report, const std::string& source);

  // --- saved device and stabilisation
  void saveDeviceForReconnect(const std::string& address, const std::string& name, const std::string& source);
  void clearSavedDeviceIfMatching(const std::optional<std::string>& address, const std::string& reason);
  void clearSavedDevice(const std::string& reason);
  void forgetSavedDeviceTapped();
  void refreshSavedDeviceUI();
  void beginPairingStabilization(const std::string& address, const std::string& name, const std::string& source,
                                 bool autoConnect);
  void cancelPairingStabilization(const std::string& reason);
  const std::optional<std::string>& pairingStabilizationAddress() const {
    return savedDevice_.pairingStabilizationAddress();
  }

  void suspendForModeSwitch(const std::string& reason);

  // --- device selector and pairing completion
  void setDeviceSelectorFactory(BluetoothDeviceSelectorFactory factory) { selectorFactory_ = std::move(factory); }
  void setRestartAlert(BluetoothRestartAlert* alert) { restartAlert_ = alert; }
  // Where the user confirms the passkeys of the pairing flow.
  void setPairingPrompt(BluetoothPairingPrompt* prompt);
  void connectTapped();
  bool isDeviceSelectorSheetOpen() const { return selectorOpen_; }
  InteractiveTutorialCoordinator& tutorial() const { return tutorial_; }
  void handlePairingCompleted(const Notification& notification);
  void handlePairingFailed(const Notification& notification);
  void handlePeerUnpaired(const Notification& notification);
  static std::optional<std::string> pairingAddress(const Notification& notification);
  static std::string pairingName(const Notification& notification, const std::string& fallbackAddress);
  void showFirstPairingRestartAlert(const std::string& address, const std::string& name);
  void restartVelmoraAfterFirstPairing();

  // --- panel window (the window itself lives in the views)
  void show();
  bool isPanelVisible() const { return panelVisible_; }
  void setPanelVisible(bool visible) { panelVisible_ = visible; }
  // The close button: hides the panel for reuse.
  void panelCloseRequested();
  void reconnectTapped();
  void toggleAdvancedLogs(bool visible);
  // The buffer as one text; logs its length.
  std::string copyLogs();
  static std::string suggestedLogFileName(std::int64_t secondsSince1970);
  std::string logText() const;
  void logsSaved(const std::string& path);
  void logSaveFailed(const std::string& error);
  void logSaveCancelled();
  // The hidden manual row types `text` on the phone; true when the text was
  // taken (the field empties), false when it stays.
  bool sendTapped(const std::string& text);
  void specialKeyTapped(std::uint8_t bit, const std::string& title);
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
  void startBluetoothAutoConnect(const std::string& source);
  void connectWhenPairingIsReady(const std::string& address, const std::string& name, const std::string& source);
  bool isBluetoothAutoConnectAttemptActive() const { return autoConnect_.isActive(); }

  // --- input side (BluetoothHIDPanelControllerInput.cpp). Reports return the
  // channel's status: 0 when the write was accepted, ENOTCONN without an
  // interrupt channel, else the socket's errno.
  using PointerInputMapping = velmora::PointerInputMapping;
  struct PendingAbsolutePointerReport {
    QPointF point;
    std::uint8_t buttons = 0;
    std::string reason;
    double createdAt = 0;
    int replacedCount = 1;
  };
  // dx and dy hold the whole sum; a flush sends it in steps of at most 127.
  struct PendingRelativePointerReport {
    int dx = 0, dy = 0;
    std::uint8_t buttons = 0;
    std::string reason;
    double createdAt = 0;
    int mergedCount = 1;
  };
  static constexpr int coalescingWritesInFlightLimit = 5;
  static constexpr double coalescedFlushDelay = 1.0 / 120.0;
  static constexpr double consumerReleaseDelay = 0.05;
  static constexpr double autoUnlockKeyHold = 0.03;

  // reports and transport
  bool writeKeyboardReport(std::uint8_t modifiers, std::vector<std::uint8_t> keys, const std::string& source,
                           bool bypassInputGate);
  void sendConsumerControl(std::uint8_t bit, const std::string& source, bool bypassInputGate);
  void sendConsumerControlCommand(std::uint8_t bit, const std::string& name);
  void writeMouseReportImmediately(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel,
                                   const std::string& source);
  void writeAbsolutePointerReportImmediately(QPointF point, std::uint8_t buttons, const std::string& reason);
  static bool shouldCoalesceAbsolutePointerReport(std::string_view reason);
  void sendAbsolutePointerReport(QPointF point, std::uint8_t buttons, const std::string& reason);
  void sendMouseReport(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel);
  void queueCoalescedAbsolutePointerReport(QPointF point, std::uint8_t buttons, const std::string& reason);
  void flushPendingCoalescedAbsolutePointerReport(const std::string& reason);
  void flushPendingCoalescedAbsolutePointerReportBeforeImmediate(const std::string& reason);
  void scheduleCoalescedAbsolutePointerFlush(const std::string& reason);
  void queueCoalescedRelativePointerReport(std::uint8_t buttons, int dx, int dy, const std::string& reason);
  void flushPendingCoalescedRelativePointerReport(const std::string& reason);
  void flushPendingCoalescedRelativePointerReportBeforeImmediate(const std::string& reason);
  void scheduleCoalescedRelativePointerFlush(const std::string& reason);
  void logInterruptBackpressureIfNeeded(const std::string& source);
  QPointF clampPhonePointToSurface(QPointF point) const;
  int interruptWritesInFlight() const { return link_.interruptWritesInFlight(); }
  const std::optional<PendingRelativePointerReport>& pendingCoalescedRelativePointerReport() const { return pendingRelative_; }
  const std::optional<PendingAbsolutePointerReport>& pendingCoalescedAbsolutePointerReport() const { return pendingAbsolute_; }
  QPointF virtualPointerPoint() const { return virtualPointerPoint_; }
  QSizeF pointerSurfaceSize() const { return pointerSurfaceSize_; }

  // keyboard
  // (the key tables are HIDReports')
  static std::string hidKeyListDescription(const std::vector<std::uint8_t>& keys);
  void startKeyMonitoring();
  void stopKeyMonitoring();
  bool isKeyMonitoring() const { return keyMonitoring_; }
  void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers, const std::vector<std::uint8_t>& keyCodes,
                                   double holdDuration);
  WorkItemHandle scheduleKeyboardUsage(std::uint8_t usage, std::uint8_t modifiers, const std::string& source, double delay,
                                       bool bypassInputGate);
  const std::set<std::uint8_t>& pressedHIDKeys() const { return pressedHIDKeys_; }
  int inputEventDropCount() const { return inputEventDropCount_; }

  // desktop events (from the Qt adapter or a script): true when consumed
  bool handleDesktopInputEvent(const DesktopInputEvent& event);
  // The window whose events reach the phone, by its window-system number,
  // and whether it is the active window now.
  void bindInputWindow(std::optional<std::int64_t> windowNumber, bool isActive);
  bool shouldForwardInputEvent(const DesktopInputEvent& event, const std::string& source);

  // input surface: the window's video rectangle (window points, origin
  // bottom-left), the phone's size in points and the picture's rotation
  void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow, QSizeF phoneScreenSize,
                        int displayRotationDegrees);
  void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason);
  std::optional<PointerInputMapping> pointerInputMapping(const DesktopInputEvent& event, bool allowClampedOutOfBounds);
  void handleInputSurfaceRotationChanged(int from, int to);
  void sendAllPointerButtonsReleased(const std::string& reason);
  int inputSurfaceRotationDegrees() const { return inputSurfaceRotationDegrees_; }
  const std::optional<QRectF>& inputSurfaceFrameInWindow() const { return inputSurfaceFrameInWindow_; }
  const std::optional<std::int64_t>& inputWindow() const { return inputWindow_; }

  // gate and modes
  void setReplayKitInputForwardingEnabled(bool enabled, const std::string& reason);
  bool canForwardUserHIDInput(const std::string& source);
  void releaseUserInputForReplayKitGate(const std::string& reason);
  void resetLocalPointerStateAfterInputGateClose();
  void refreshInputGateStatusLabels(const std::string& reason);
  void setEasyMouseClutchModeEnabled(bool enabled);
  void setEasyLiveMouseEnabled(bool enabled, const std::string& reason);
  void setEasyPointerSpikeEnabled(bool enabled, const std::string& variant) {
    spike_.setEasyPointerSpikeEnabled(enabled, variant);
  }
  bool isAbsolutePointerTransport() const { return spike_.isAbsolutePointerTransport(); }
  EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot();
  bool replayKitInputForwardingEnabled() const { return gateEnabled_; }
  int replayKitInputGateDropCount() const { return gateDropCount_; }
  const std::string& replayKitInputGateReason() const { return gateReason_; }

  // automatic unlock
  EasyAutoUnlockHIDResult performEasyAutoUnlock(const std::string& passcode, const std::string& source);
  bool isEasyAutoUnlockRunning() const { return autoUnlock_.has_value(); }

  // notifications
  static bool isHighFrequencyPointerFeedback(std::string_view kind);
  void postPointerFeedback(const std::string& kind, QPointF point);
  void postAutomationInputObserved(const std::string& kind, const std::string& phase, const std::string& source,
                                   const DesktopInputEvent* event, const PointerInputMapping* mapping,
                                   std::optional<QPointF> phonePoint, std::optional<std::uint8_t> buttons,
                                   const std::map<std::string, std::string>& details);

  // --- mouse passthrough, its forwarding rules and the mouse dispatcher
  // (BluetoothHIDPanelControllerPassthrough.cpp, ...MouseDispatch.cpp)
  using MouseForwardingContext = MousePassthrough::MouseForwardingContext;
  // The mouse event kinds the monitor watches (every mouse kind).
  static bool isMonitoredMouseEvent(const DesktopInputEvent& event) { return MousePassthrough::isMonitoredMouseEvent(event); }
  void startMousePassthrough() { passthrough_.startMousePassthrough(); }
  void stopMousePassthrough() { passthrough_.stopMousePassthrough(); }
  void mouseToggleTapped() { passthrough_.mouseToggleTapped(); }
  std::optional<MouseForwardingContext> mouseForwardingContext(const DesktopInputEvent& event) {
    return passthrough_.mouseForwardingContext(event);
  }
  void maybeLogMousePerformance(bool force, const std::string& reason) {
    passthrough_.maybeLogMousePerformance(force, reason);
  }
  static std::string trackpadEventPhaseDescription(std::uint32_t phase) {
    return MousePassthrough::trackpadEventPhaseDescription(phase);
  }
  void dispatchMouseEvent(const DesktopInputEvent& event, const MouseForwardingContext& context);
  bool isMousePassthroughEnabled() const { return passthrough_.enabled(); }
  bool isMouseLocalMonitorInstalled() const { return passthrough_.isMonitorInstalled(); }
  int mouseEventCount() const { return mouseEventCount_; }
  int mouseReportCount() const { return mouseReportCount_; }
  std::uint8_t mouseButtonState() const { return mouseButtonState_; }
  bool isRightMousePressed() const { return isRightMousePressed_; }
  bool isLeftMousePressedForSwipe() const { return isLeftMousePressedForSwipe_; }
  bool isMouseMovementClutched() const { return isMouseMovementClutched_; }

  // --- pointer operations, relative motion, pointer-spike diagnostics,
  // agent and replay commands, trackpad swipe-to-drag
  // (BluetoothHIDPanelControllerPointerOperations.cpp, ...RelativeMotion.cpp,
  // ...PointerSpike.cpp, ...AgentOperations.cpp, ...TrackpadSwipe.cpp).
  // Points are phone points, origin top-left.
  using PointerMoveOrigin = HIDPointerOperations::PointerMoveOrigin;
  static const char* pointerMoveOriginName(PointerMoveOrigin origin) {
    return HIDPointerOperations::pointerMoveOriginName(origin);
  }
  using PointerSpikeAttempt = PointerSpikeMode::PointerSpikeAttempt;
  static constexpr double absoluteTapDownDelay = HIDPointerOperations::absoluteTapDownDelay;
  static constexpr double absoluteTapMinimumHold = HIDPointerOperations::absoluteTapMinimumHold;

  // pointer operations (HIDPointerOperations)
  void beginPointerInteraction(QPointF point) { pointer_.beginPointerInteraction(point); }
  void dragPointer(QPointF point) { pointer_.dragPointer(point); }
  void endPointerInteraction(QPointF point, bool click) { pointer_.endPointerInteraction(point, click); }
  void scrollPointer(double deltaY) { pointer_.scrollPointer(deltaY); }
  void movePointer(QPointF point, const std::string& reason, std::uint8_t buttons, PointerMoveOrigin origin) {
    pointer_.movePointer(point, reason, buttons, origin);
  }
  void sendPointerButtonReport(std::uint8_t buttons, const std::optional<PointerInputMapping>& mapping,
                               const std::string& reason) {
    pointer_.sendPointerButtonReport(buttons, mapping, reason);
  }
  void positionPointerForDeterministicTapIfNeeded(const PointerInputMapping& mapping, const std::string& trigger) {
    pointer_.positionPointerForDeterministicTapIfNeeded(mapping, trigger);
  }
  void realignPointerToCurrentMouseLocationIfNeeded(const PointerInputMapping& mapping, const std::string& trigger) {
    pointer_.realignPointerToCurrentMouseLocationIfNeeded(mapping, trigger);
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
  bool didCurrentLeftPressBecomeDrag() const { return pointer_.didCurrentLeftPressBecomeDrag(); }
  int absoluteTapReleaseSequence() const { return pointer_.absoluteTapReleaseSequence(); }
  const std::optional<double>& absoluteTapDownSentAt() const { return pointer_.absoluteTapDownSentAt(); }
  bool hasPendingAbsoluteTapDown() const { return pointer_.hasPendingAbsoluteTapDown(); }
  QPointF lastPointerReportDelta() const { return lastPointerReportDelta_; }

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
  double pointerTransportScaleX() const { return spike_.scaleX(); }
  double pointerTransportScaleY() const { return spike_.scaleY(); }

  // pointer-spike diagnostics (setEasyPointerSpikeEnabled and
  // isAbsolutePointerTransport above)
  void resetPointerCalibrationInfluence(const std::string& reason) { spike_.resetPointerCalibrationInfluence(reason); }
  void postPointerSpikeMetricsReset() { spike_.postPointerSpikeMetricsReset(); }
  void capturePointerSpikeAttemptIfNeeded(const DesktopInputEvent& event, const PointerInputMapping& mapping) {
    spike_.capturePointerSpikeAttemptIfNeeded(event, mapping);
  }
  void updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(const DesktopInputEvent& event) {
    spike_.updatePendingPointerSpikeAttemptOnMouseUpIfNeeded(event);
  }
  void clearPendingPointerSpikeTapAttempts(const std::string& reason) { spike_.clearPendingPointerSpikeTapAttempts(reason); }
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
  const std::optional<QPointF>& lastCalibrationActualPoint() const { return spike_.lastCalibrationActualPoint(); }

  // agent and automation-replay commands
  // (HIDAgentOperations)
  EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID) {
    return agent_.agentMovePointer(point, requestID);
  }
  EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID) {
    return agent_.agentPointerDown(point, requestID);
  }
  EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID) {
    return agent_.agentPointerUp(point, requestID);
  }
  EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID) {
    return agent_.agentClick(point, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID) {
    return agent_.agentScroll(deltaY, requestID);
  }
  EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID) {
    return agent_.agentTypeText(text, requestID);
  }
  EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                       const std::string& requestID) {
    return agent_.agentPressKey(hidUsage, modifiers, holdMilliseconds, requestID);
  }
  EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID) {
    return agent_.agentDragStep(point, requestID);
  }
  EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint, std::optional<int> buttons,
                                                 const std::string& requestID) {
    return agent_.automationReplayPointer(phase, phonePoint, buttons, requestID);
  }
  EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) {
    return agent_.automationReplayMouseWheel(wheel, requestID);
  }
  EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers, const std::vector<std::uint8_t>& keys,
                                                        const std::string& requestID) {
    return agent_.automationReplayKeyboardReport(modifiers, keys, requestID);
  }
  EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value, const std::string& requestID) {
    return agent_.automationReplayConsumerControlValue(value, requestID);
  }

  // trackpad swipe-to-drag: true when the scroll event was consumed
  enum class TrackpadSwipeDragPhase { idle, evaluating, delayedReady, dragging };
  static const char* trackpadSwipeDragPhaseName(TrackpadSwipeDragPhase phase);
  // Without scroll phases (X servers send none) a touchpad scroll after this
  // long a pause begins a gesture, and this long a pause ends it.
  static constexpr double trackpadSwipeQuietGap = 0.150;
  void setTrackpadSwipeToDragEnabled(bool enabled, const std::string& reason);
  void setTrackpadSwipeToDragMode(const std::string& mode, const std::string& reason);
  bool handleTrackpadSwipeToDragIfNeeded(const DesktopInputEvent& event);
  void resetTrackpadSwipeDragState(const std::string& reason);
  bool trackpadSwipeToDragEnabled() const;
  const std::string& trackpadSwipeToDragMode() const;
  TrackpadSwipeDragPhase trackpadSwipeDragPhase() const;
  bool trackpadSwipeDragSyntheticButtonDown() const;
  int trackpadSwipeDragGestureID() const;
  // --- end of pointer operations

 signals:
  void panelChanged();
  void connectedChanged(bool connected);
  void overlayChanged();
  void logAppended(const std::string& entry);
  void panelHideRequested();

 private:
  using ChannelPtr = std::shared_ptr<BluetoothL2CAPChannel>;
  struct PeerState {
    bool exists = false;  // a device object could be made from the address
    bool paired = false;
    bool connected = false;
    std::string name;
    std::uint32_t deviceClass = 0;
  };

  double mediaTime() const;
  void after(double seconds, std::function<void()> work);
  void setStatus(const std::string& text, BluetoothPanelColor color);
  void setInstruction(const std::string& text);
  void updatePanel(const std::function<void(BluetoothHIDPanelModel&)>& change);
  BluetoothLogFunction logFunction(std::string prefix = {});
  PeerState peerState(const std::string& address) const;
  bool isTrackedAddress(const std::string& address) const;
  std::string trackedName() const;
  void setInputControls(bool enabled);

  // main thread, device selector and tutorial
  bool redispatchedToMain(const char* name, std::function<void()> again);
  void selectorSheetDidEnd(const std::shared_ptr<BluetoothDeviceSelector>& selector, int code,
                           const std::optional<std::vector<BluetoothDeviceSelector::Device>>& results);
  void syncInteractiveTutorialPreparationState(const std::string& reason);

  // the ACL connection
  void runConnectAttempt(const std::string& address, const std::string& name);
  void scheduleConnectionCompleteTimeout(const std::string& address, const std::string& name, int attemptID);
  void connectionComplete(const std::string& address, int status);
  void runPeerBackedFallback(const std::string& address, const std::string& name, int attemptID, int poll);

  Environment env_;
  BluetoothBackend& backend_;
  UserDefaults& defaults_;
  DispatchQueue& main_;
  std::shared_ptr<TimeSource> time_;
  InteractiveTutorialCoordinator& tutorial_;
  NotificationCenter& center_;

  std::deque<std::string> logBuffer_;
  BluetoothHIDPanelModel panel_;
  bool connected_ = false;
  bool keyMonitoring_ = false;

  // preparation
  friend class BluetoothHIDPreparation;
  BluetoothHIDPreparation preparation_{*this};

  // link
  std::optional<std::string> activeAddress_;
  std::optional<std::string> activeName_;
  int connectionAttemptID_ = 0;
  friend class BluetoothHIDLink;
  BluetoothHIDLink link_{*this};
  // Where the input side writes its reports.
  HIDReportSink& reports_ = link_;

  // saved phone and stabilisation
  friend class BluetoothSavedDevice;
  BluetoothSavedDevice savedDevice_{*this};

  // auto-connect and its overlay
  friend class BluetoothAutoConnect;
  BluetoothAutoConnect autoConnect_{*this};

  // device selector
  BluetoothDeviceSelectorFactory selectorFactory_;
  std::shared_ptr<BluetoothDeviceSelector> deviceSelector_;
  bool selectorOpen_ = false;
  std::optional<std::pair<std::string, std::string>> pairingCompletedDuringCurrentSelector_;
  BluetoothRestartAlert* restartAlert_ = nullptr;

  // panel
  bool panelBuilt_ = false;
  bool panelVisible_ = false;

  // input side
  WorkItemHandle afterCancellable(double seconds, std::function<void()> work);
  void handleKeyEvent(const DesktopInputEvent& event, bool& consumed);
  void handleWindowStateEvent(const DesktopInputEvent& event);
  void writeReleaseReports(const std::string& logPrefix);
  void releaseInputForInactiveWindow(const std::string& reason);
  void recordInputSurfaceDiagnostic(const std::string& event, const std::string& reason,
                                    std::map<std::string, std::string> details, const std::string& severity);
  bool countInputEventDrop();
  std::uint8_t currentModifierByte() const;
  std::vector<std::uint8_t> firstSixPressedKeys() const;
  bool isInputWindowKey() const;
  void writeRelativeChunks(const PendingRelativePointerReport& report, const std::string& source);
  void finishEasyAutoUnlock(int generation, const std::string& reason);
  void cancelEasyAutoUnlock(const std::string& reason);

  int mouseReportCount_ = 0;
  double lastInterruptBackpressureLogAt_ = 0;
  int suppressedInterruptBackpressureLogCount_ = 0;
  std::optional<PendingAbsolutePointerReport> pendingAbsolute_;
  bool pendingAbsoluteFlushScheduled_ = false;
  int coalescedAbsolutePointerReportCount_ = 0;
  std::optional<PendingRelativePointerReport> pendingRelative_;
  bool pendingRelativeFlushScheduled_ = false;
  int coalescedRelativePointerReportCount_ = 0;
  QPointF virtualPointerPoint_{0, 0};
  QPointF lastPointerReportDelta_{0, 0};
  QSizeF pointerSurfaceSize_{390, 844};
  std::optional<QRectF> inputSurfaceFrameInWindow_;
  int inputSurfaceRotationDegrees_ = 0;
  bool isHandlingForwardedInputEvent_ = false;
  int mouseEventCount_ = 0;
  std::uint8_t mouseButtonState_ = 0;
  bool isMouseMovementClutched_ = false;
  friend class RelativePointerMotion;
  RelativePointerMotion relativeMotion_{*this};
  friend class PointerSpikeMode;
  PointerSpikeMode spike_{*this};
  bool easyMouseClutchModeEnabled_ = false;
  bool easyLiveMouseEnabled_ = true;
  bool gateEnabled_ = false;
  std::string gateReason_ = "ReplayKit input gate has not been initialized";
  int gateDropCount_ = 0;
  std::set<std::uint8_t> pressedHIDKeys_;
  std::set<std::uint32_t> heldModifierKeys_;  // native key codes of held modifier keys
  int inputEventDropCount_ = 0;
  int nonKeyMouseForwardCount_ = 0;
  std::optional<std::int64_t> inputWindow_;
  std::optional<std::int64_t> keyWindow_;  // the active window, while one of ours is
  bool appActive_ = false;
  double lastHighFrequencyPointerFeedbackAt_ = 0;
  struct AutoUnlockRun {
    int generation = 0;
    std::vector<WorkItemHandle> items;
  };
  std::optional<AutoUnlockRun> autoUnlock_;
  int autoUnlockGeneration_ = 0;

  // mouse passthrough and dispatch
  // Forgets every pressed button, drag, armed tap and motion remainder
  // without writing to the phone.
  void clearLocalPointerState();
  void handleLeftMouseDown(const DesktopInputEvent& event, int number, bool movementForwarding, bool absolute);
  void handleLeftMouseUp(const DesktopInputEvent& event, int number, bool movementForwarding, bool absolute);
  void handleRightMouse(const DesktopInputEvent& event, int number, bool down, bool absolute);
  void handleMouseMovement(const DesktopInputEvent& event, const MouseForwardingContext& context, int number,
                           bool verbose, bool live, bool movementForwarding, bool absolute);
  void handleScrollWheel(const DesktopInputEvent& event, int number, bool verbose);
  friend class MousePassthrough;
  MousePassthrough passthrough_{*this};
  bool isRightMousePressed_ = false;
  std::optional<double> currentLeftPressStartedAt_;
  std::optional<QPointF> currentLeftPressStartLocalPoint_;
  int currentLeftPressDragEventCount_ = 0;

  // --- pointer operations, relative motion, pointer-spike diagnostics,
  // agent and replay commands
  friend class BluetoothHIDPanelControllerTestAccess;
  using OptionalMapping = std::optional<PointerInputMapping>;
  using Details = std::map<std::string, std::string>;
  friend class TrackpadSwipeToDrag;
  std::unique_ptr<TrackpadSwipeToDrag> trackpad_;
  bool isLeftMousePressedForSwipe_ = false;  // the dispatcher's: the left button is held
  friend class HIDPointerOperations;
  HIDPointerOperations pointer_{*this};
  HIDAgentOperations agent_{*this, link_,
                            [this](double seconds, std::function<void()> work) {
                              return afterCancellable(seconds, std::move(work));
                            }};
  // --- end of pointer operations
};

}  // namespace velmora
