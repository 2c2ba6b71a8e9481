#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "App/Classic/ClassicConnectFlow.h"
#include "App/ForceUpdateChecker.h"
#include "Device/AutoLaunchManager.h"
#include "Device/ClassicEndpoints.h"
#include "Views/Classic/MirrorView.h"

class QStackedWidget;

namespace velmora {

class AppSettings;
class AppState;
class CaptureDeviceDiscovery;
class ClassicSourcePolicy;
class ConnectionMonitor;
class DeviceManager;
class ForceUpdateView;
class IOSScreenCaptureDeviceMonitor;
class IOSScreenCaptureManager;
class SoftwareUpdater;
class ReconnectBannerView;
class ToolbarView;

struct MainWindowOptions {
  ClassicEndpoints endpoints;                                   // where the phone's ports are reached
  std::unique_ptr<AutoLaunchManager> autoLauncher;              // none: one of its own on `endpoints`
  std::shared_ptr<CaptureDeviceDiscovery> captureDiscovery;     // none: the system's
  std::optional<ForceUpdateChecker::Configuration> updateCheck;  // none: this build's
  std::optional<ClassicConnectFlow::Settings> connectSettings;  // none: the application's
  SoftwareUpdater* softwareUpdater = nullptr;                   // none: no update screen
  MirrorViewOptions mirror;
};

// The classic path's window: the USB connection screen until a phone is
// connected, then the mirrored phone, with the classic toolbar; owns the
// device manager, the cable capture and its source policy, the connect
// flow and the forced-update check.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr double phoneWidth = 390, phoneHeight = 844, reservedHeight = 44;

  MainWindow(AppState& appState, std::function<void()> returnHome, MainWindowOptions options = {},
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // The connection screen's connect action.
  void handleConnect(const ConnectionState& state);
  // The connect flow's and the toolbar's unlock sequence.
  static void performAutoUnlock(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                                const std::string& passcode, const AutoUnlockEnvironment& environment,
                                std::function<void()> done = {});

  DeviceManager& deviceManager() { return *deviceManager_; }
  ClassicConnectFlow& connectFlow() { return *flow_; }
  ClassicSourcePolicy& sourcePolicy() { return *sources_; }
  ForceUpdateChecker& updateChecker() { return *updateChecker_; }
  ToolbarView* toolbarView() const { return toolbar_; }
  QWidget* currentScreen() const { return screen_; }
  ForceUpdateView* updateScreen() const;
  ReconnectBannerView* banner() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void reevaluateScreen();
  void reevaluateBanner();
  void reevaluateUpdateScreen();
  void placeOverlays();
  void appear();
  void disappear();

  AppState& appState_;
  std::function<void()> returnHome_;
  SoftwareUpdater* softwareUpdater_;
  MirrorViewOptions mirrorOptions_;
  std::unique_ptr<DeviceManager> deviceManager_;
  std::unique_ptr<IOSScreenCaptureDeviceMonitor> captureMonitor_;
  std::shared_ptr<IOSScreenCaptureManager> capture_;
  std::unique_ptr<ClassicSourcePolicy> sources_;
  std::unique_ptr<ForceUpdateChecker> updateChecker_;
  std::unique_ptr<ClassicConnectFlow> flow_;
  std::unique_ptr<AppSettings> settings_;
  std::shared_ptr<ConnectionMonitor> connectionMonitor_;
  QStackedWidget* stack_ = nullptr;
  ToolbarView* toolbar_ = nullptr;
  QPointer<QWidget> screen_;
  bool showingMirror_ = false;
  QPointer<ReconnectBannerView> banner_;
  QPointer<ForceUpdateView> updateScreen_;
  bool appeared_ = false;
  bool geometryLogged_ = false;
};

}  // namespace velmora
