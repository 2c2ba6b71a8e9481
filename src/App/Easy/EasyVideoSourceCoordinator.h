#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayStreamHealth.h"
#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "App/Easy/EasyVideoSourceCardState.h"
#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Device/IOSScreenCaptureAvailability.h"
#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/VideoSource.h"
#include "Platform/Queues/TimeSource.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppState;
class EasyModeModel;
struct EasyModeServices;

// Which video source the Easy page shows and how the receivers around it are
// kept: the waiting AirPlay receiver and its advertising, the isolated cable
// start, the cable reactions, and the Bluetooth input gate and auto-connect
// that follow the video. A child of the page's model; deferred work holds it
// only weakly, so work that outlives the page does nothing. Main thread only.
class EasyVideoSourceCoordinator : public QObject {
  Q_OBJECT

 public:
  // Panels of the phone surface that the source decisions show or hide; unset
  // ones are skipped.
  struct Panels {
    std::function<void(const std::string& source)> presentAirPlayPINPanelIfNeeded;
    std::function<void(const std::string& source)> presentAirPlayConnectionTutorialIfNeeded;
    std::function<void(const std::string& reason)> dismissConnectionTutorialIfNeeded;
    std::function<void()> showSetupTutorial;
    std::function<void(const std::string& reason)> hideAirPlayPINPanel;
    std::function<void(const std::string& reason)> keepAirPlayPINPanelVisibleUntilVideoConnection;
  };

  explicit EasyVideoSourceCoordinator(EasyModeModel& model, Panels panels = {});
  ~EasyVideoSourceCoordinator() override;
  void setPanels(Panels panels) { panels_ = std::move(panels); }
  const Panels& panels() const { return panels_; }

  // Source selection.
  void startBestAvailableVideoSource(const std::string& trigger, bool autoStartNativeUSB);
  void handleVideoSourceCardAction(EasyVideoSourceCardKind kind);
  void handleBroadcastSourceCardAction();
  void handleAirPlaySourceCardAction();
  void refreshAirPlayAdvertisementFromCard(const std::string& source);
  void disconnectEasyVideoStream(const std::string& source);

  // The waiting AirPlay receiver; the older broadcast receiver is never started.
  void startAirPlayReceiverForFallback(const std::string& trigger);
  void startAirPlayReceiver(const std::string& trigger, bool selectAsActiveSource);
  void ensureAirPlayAdvertisingIfNeeded(const std::string& trigger);
  void handleAirPlayAdvertisingChanged(bool from, bool to);

  // The isolated cable start.
  bool startNativeUSBVideoIfAvailable(const std::string& trigger);
  void beginIsolatedNativeUSBStart(const IOSScreenCaptureDeviceDescriptor& selected, const std::string& trigger);
  void endUSBNativeIsolation(const std::string& reason, bool restartAirPlay);
  bool hasUSBNativeIsolationStartupTask() const { return isolationTask_ != nullptr; }

  // Cable reactions.
  void deferNativeUSBStart(const IOSScreenCaptureDeviceDescriptor& selected, const std::string& trigger,
                           const std::string& reason);
  void fallbackFromNativeUSBVideo(const std::string& reason);
  void handleUSBSourceCardAction();
  void handleUSBAvailabilityChanged(const IOSScreenCaptureAvailability& availability, const std::string& trigger);
  void handleIOSScreenCaptureHealthChanged(const IOSScreenCaptureHealth& from, const IOSScreenCaptureHealth& to);

  // AirPlay session reactions.
  void handleAirPlayHealthChanged(const AirPlayStreamHealth& from, const AirPlayStreamHealth& to);
  void handleAirPlayPairingPINChanged(const std::optional<std::string>& from, const std::optional<std::string>& to);
  void handleAirPlayVideoIdleOverlayVisibilityChanged(bool visible);
  void handleAirPlayQualityChanged(const std::string& quality);
  // True from the moment a phone that was mirroring stops, until one pairs,
  // sets up or sends a picture again.
  bool airPlayPhoneStoppedMirroring() const { return airPlayPhoneStoppedMirroring_; }

  // Bluetooth input gate and auto-connect.
  void updateBluetoothInputGate(const std::string& trigger);
  void resetAllBluetoothAutoConnectVideoStartAttempts(const std::string& reason);
  void resetBluetoothAutoConnectVideoStartAttempt(VelmoraVideoSourceKind source, const std::string& reason);
  bool markBluetoothAutoConnectVideoStartAttemptIfNeeded(VelmoraVideoSourceKind source, const std::string& trigger);
  void requestBluetoothAutoConnectForVideoPath(VelmoraVideoSourceKind source, const std::string& trigger);
  void maybeStartBluetoothAutoConnectForBroadcast(const EasyBroadcastUISnapshot& from,
                                                  const EasyBroadcastUISnapshot& to);
  void maybeStartBluetoothAutoConnectForNativeUSB(const IOSScreenCaptureHealth& from, const IOSScreenCaptureHealth& to);
  void maybeStartBluetoothAutoConnectForAirPlay(const AirPlayStreamHealth& from, const AirPlayStreamHealth& to);
  // A video path's start, as each path's health describes it.
  struct BluetoothAutoConnectVideoStart {
    VelmoraVideoSourceKind source;
    const char* path;     // the log lines' name of the path
    const char* trigger;  // the request's trigger
    std::string from, to;
    bool didStart = false;
  };
  void maybeStartBluetoothAutoConnect(const BluetoothAutoConnectVideoStart& start);
  void handleBluetoothAutoConnectOverlayTapped(const BluetoothAutoConnectOverlayState& state);
  void requestBluetoothSetupFromEasy(const std::string& source);
  void handleBroadcastUISnapshotChanged(const EasyBroadcastUISnapshot& from, const EasyBroadcastUISnapshot& to);

  // The readiness wait's limits.
  static constexpr double readinessTimeoutSeconds = 2.0;
  static constexpr int readinessPollMilliseconds = 50;
  // Least time between two advertising requests while the receiver has failed.
  static constexpr std::chrono::seconds advertisingRetryInterval{2};

 private:
  struct IsolationTask;
  void runIsolationTask(std::shared_ptr<IsolationTask> task);
  void checkIsolationReadiness(std::shared_ptr<IsolationTask> task);
  void finishIsolationWait(const std::shared_ptr<IsolationTask>& task, bool ready);
  void cancelIsolationTask();
  void setActiveSource(VelmoraVideoSourceKind source);
  std::string activeSourceName() const;
  // A source's health, with its own description as the detail its log lines print.
  VideoSourceHealth health(VelmoraVideoSourceKind source) const;
  std::string healthDetail(VelmoraVideoSourceKind source) const;
  // AirPlay becomes the shown source and the menu-bar preview's.
  void selectAirPlay();
  double mirrorPacketAgeSeconds() const;
  void noteAirPlayMirroringStop(const AirPlayStreamHealth& from, const AirPlayStreamHealth& to);

  EasyModeModel& model_;
  AppState& appState_;
  const EasyModeServices& services_;
  Panels panels_;
  std::shared_ptr<IsolationTask> isolationTask_;
  std::optional<TimePoint> lastAdvertisingRequest_;
  bool advertisingRetryPending_ = false;
  bool airPlayPhoneStoppedMirroring_ = false;
};

}  // namespace velmora
