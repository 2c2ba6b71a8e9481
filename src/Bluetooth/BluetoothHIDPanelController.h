#pragma once

#include <QObject>
#include <QPointer>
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

#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Bluetooth/ClassicBluetoothRuntime.h"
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
class UserDefaults;

// Colour roles of the panel's texts.
enum class BluetoothPanelColor { label, secondaryLabel, controlAccent, systemGreen, systemOrange, systemRed };

// What the Bluetooth panel shows; the controller keeps it current whether or
// not a panel exists.
struct BluetoothHIDPanelModel {
  std::string statusText = "Ready to prepare Bluetooth";
  BluetoothPanelColor statusColor = BluetoothPanelColor::secondaryLabel;
  std::string instruction =
      "We’ll prepare this Mac as a Bluetooth keyboard and mouse. On your iPhone, keep Bluetooth settings open and "
      "select this Mac when it appears.";
  bool progressAnimating = false;
  bool prepareEnabled = true;
  bool connectEnabled = false;    // "Choose iPhone…"
  bool reconnectEnabled = false;  // Connect to the saved iPhone
  bool forgetEnabled = false;
  bool sendEnabled = false;
  bool specialKeysEnabled = false;
  bool mouseToggleEnabled = false;
  std::string savedDeviceLine = "No saved iPhone yet";
  std::string keystrokeStatusText = "Keyboard and mouse will activate in the Easy screen after connection.";
  std::string mouseStatusText = "Mouse passthrough: waiting for connection";
  BluetoothPanelColor mouseStatusColor = BluetoothPanelColor::secondaryLabel;
  bool advancedLogVisible = false;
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

// The one HID link of the process: prepares the adapter for the HID device
// role, keeps the saved iPhone, connects it (or binds the channels it opens),
// answers the control channel and drives the auto-connect overlay. Lives on
// the main thread; every delay reads the injected clock.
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
  const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const { return overlay_; }
  bool isInputActive() const { return keyMonitoring_ && mousePassthrough_; }

  // --- preparation
  void prepareTapped();
  void resetPrepareTapped();
  void startBluetoothPreparationRuntime(const std::string& reason);
  void resetBluetoothPreparationRuntime(const std::string& reason);
  void installPairingNotificationObservers();
  bool classicManagerReady() const { return classicManagerReady_; }
  bool preparedBluetoothSDPPublished() const { return sdpPublished_; }
  bool isBluetoothPreparationWorkerActive() const { return workerActive_; }
  bool areIncomingListenersRegistered() const { return listenersRegistered_; }

  // --- link
  void connectToAddress(const std::string& address, const std::string& name);
  void resetTrackedConnectionState(const std::string& reason, bool closeChannels, bool closeConnection);
  const std::optional<std::string>& activeDeviceAddress() const { return activeAddress_; }
  bool hasControlChannel() const { return static_cast<bool>(controlChannel_); }
  bool hasInterruptChannel() const { return static_cast<bool>(interruptChannel_); }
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
  const std::optional<std::string>& pairingStabilizationAddress() const { return stabilizationAddress_; }

  void suspendForModeSwitch(const std::string& reason);

  // --- device selector and pairing completion
  void setDeviceSelectorFactory(BluetoothDeviceSelectorFactory factory) { selectorFactory_ = std::move(factory); }
  void setRestartAlert(BluetoothRestartAlert* alert) { restartAlert_ = alert; }
  // Where the user confirms the passkeys of the pairing flow.
  void setPairingPrompt(BluetoothPairingPrompt* prompt);
  void connectTapped();
  bool isDeviceSelectorSheetOpen() const { return selectorOpen_; }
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

  // --- auto-connect
  bool requestBluetoothAutoConnectIfEnabled(const std::string& source);
  void startBluetoothAutoConnect(const std::string& source);
  void connectWhenPairingIsReady(const std::string& address, const std::string& name, const std::string& source);
  bool isBluetoothAutoConnectAttemptActive() const { return autoConnectActive_; }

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
  bool stabilizing(const std::string& address) const;
  std::string trackedName() const;
  void setInputControls(bool enabled);
  void reportAutoConnectFailure(const std::string& detail, const std::string& reason);

  // preparation
  int rawPowerState() const;
  void centralManagerDidUpdateState();
  void startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason);
  void completeBluetoothPreparationWorker(int attemptID, const std::string& reason, bool published);
  void registerIncomingHIDChannelNotifications(const std::string& reason);
  void configureBluetoothHostClassWithoutBlockingUI(const std::string& reason, int attemptID);
  bool redispatchedToMain(const char* name, std::function<void()> again);
  void selectorSheetDidEnd(const std::shared_ptr<BluetoothDeviceSelector>& selector, int code,
                           const std::optional<std::vector<BluetoothDeviceSelector::Device>>& results);
  void syncInteractiveTutorialPreparationState(const std::string& reason);

  // link and channels
  void runConnectAttempt(const std::string& address, const std::string& name);
  void scheduleConnectionCompleteTimeout(const std::string& address, const std::string& name, int attemptID);
  void connectionComplete(const std::string& address, int status);
  void runPeerBackedFallback(const std::string& address, const std::string& name, int attemptID, int poll);
  void requestControlChannelOpen(const std::string& address, const std::string& reason);
  void requestInterruptChannelOpen(const std::string& address, const std::string& reason);
  void openL2CAPChannel(const std::string& address, std::uint16_t psm, int attemptID, const std::string& reason);
  void l2capChannelOpenComplete(std::uint16_t psm, std::uint64_t openID, int status, ChannelPtr channel);
  void scheduleL2CAPOpenTimeout(std::uint16_t psm, int attemptID, const std::string& address);
  void handleUnsafeOutgoingL2CAPOpenBlocked(const std::string& reason);
  void handleIncomingHIDChannel(ChannelPtr channel);
  void adoptChannelEvents(const ChannelPtr& channel);
  void l2capChannelData(BluetoothL2CAPChannel* channel, const QByteArray& data);
  void respondToControlMessage(BluetoothL2CAPChannel* channel, std::uint8_t type, std::uint8_t param);
  void l2capChannelClosed(BluetoothL2CAPChannel* channel);
  void l2capChannelWriteComplete(BluetoothL2CAPChannel* channel, int status);
  void l2capChannelQueueSpaceAvailable(BluetoothL2CAPChannel* channel);
  void finishConnectionIfReady(const std::string& reason);
  std::string describeL2CAPChannel(const BluetoothL2CAPChannel* channel) const;

  // saved device and peers
  void rememberPairingPeer(const Notification& notification, const std::string& address, const std::string& source);
  std::optional<std::string> retainedPairingPeer(const std::string& address, const std::string& source);
  void removeRetainedPairingPeerIfMatching(const std::optional<std::string>& address, const std::string& reason);
  bool attachClassicPeerIfAvailable(const std::string& address, const std::string& source);
  void checkPairingStabilization(const std::string& address, const std::string& name, int attemptID, int pollIndex,
                                 bool autoConnect, const std::string& source);

  // auto-connect
  void publishBluetoothAutoConnectOverlay(BluetoothAutoConnectOverlayPhase phase, const std::string& message,
                                          const std::string& detail, int attemptID);
  void completeBluetoothAutoConnectSuccess(int attemptID, const std::string& detail);
  void failBluetoothAutoConnect(int attemptID, const std::string& message, const std::string& detail,
                                const std::string& reason);
  void scheduleBluetoothAutoConnectOverlayDismissal(int attemptID, BluetoothAutoConnectOverlayPhase phase);
  void continuePendingBluetoothAutoConnectAfterPrepareIfNeeded(const std::string& reason);
  void connectBluetoothAutoConnectSavedAppDevice(const std::string& source, int attemptID);
  bool shouldPromptSetupTutorialForAutoConnect(const std::string& source);
  void promptBluetoothSetupTutorialForAutoConnect(int attemptID, const std::string& source);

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
  std::optional<BluetoothAutoConnectOverlayState> overlay_;
  bool keyMonitoring_ = false;
  bool mousePassthrough_ = false;

  // preparation
  std::unique_ptr<KeyPadController> keyPad_;
  bool centralManager_ = false;  // the power observer; released by the reset
  bool classicManagerReady_ = false;
  bool sdpPublished_ = false;
  int preparationAttemptID_ = 0;
  bool workerActive_ = false;
  bool publicationInFlight_ = false;
  bool listenersRegistered_ = false;
  std::vector<ObserverToken> pairingObservers_;

  // link
  std::optional<std::string> activeAddress_;
  std::optional<std::string> activeName_;
  ChannelPtr controlChannel_, interruptChannel_;
  bool pendingControlOpen_ = false, pendingInterruptOpen_ = false;
  std::uint64_t pendingControlOpenID_ = 0, pendingInterruptOpenID_ = 0;  // the runtime's open, 0 for none
  int connectionAttemptID_ = 0, controlOpenAttemptID_ = 0, interruptOpenAttemptID_ = 0;
  bool didSendInitialReport_ = false;
  int interruptWritesInFlight_ = 0;
  int mouseWriteCompletionCount_ = 0;
  int queueSpaceAvailableCount_ = 0;

  // stabilisation and peers
  int stabilizationAttemptID_ = 0;
  std::optional<std::string> stabilizationAddress_;
  double stabilizationDeadline_ = 0;
  std::map<std::string, std::string> retainedPeers_;  // address key -> device path

  // auto-connect
  int autoConnectAttemptID_ = 0;
  int overlayDismissalID_ = 0;
  int autoConnectCycle_ = 0;
  bool autoConnectActive_ = false;
  std::optional<std::pair<std::string, int>> pendingAutoConnectAfterPrepare_;

  // device selector
  BluetoothDeviceSelectorFactory selectorFactory_;
  std::shared_ptr<BluetoothDeviceSelector> deviceSelector_;
  bool selectorOpen_ = false;
  std::optional<std::pair<std::string, std::string>> pairingCompletedDuringCurrentSelector_;
  BluetoothRestartAlert* restartAlert_ = nullptr;

  // panel
  bool panelBuilt_ = false;
  bool panelVisible_ = false;
};

}  // namespace velmora
