/*
 * Owns the classic window's managers and shows either the device picker or the mirror, depending
 * on the connection state. Signals from the application state, the update checker and the settings
 * lead to small reevaluate methods, which compare the wanted state with what is shown and then
 * place the overlays again. Picking a device goes through handleConnect to the connect flow.
 * Monitoring and capture sources start when the window is first shown and stop when it is hidden,
 * guarded by one flag so that the two stay paired.
 */
#include "Views/Classic/MainWindow.h"

#include <QResizeEvent>
#include <QStackedWidget>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Classic/ClassicSourcePolicy.h"
#include "App/ConnectionMonitor.h"
#include "Device/DeviceManager.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Utilities/VelmoraLogger.h"
#include "Views/Classic/DevicePickerView.h"
#include "Views/Classic/ForceUpdateView.h"
#include "Views/Classic/ReconnectBannerView.h"
#include "Views/Classic/ToolbarView.h"

namespace velmora {

MainWindow::MainWindow(AppState& appState, std::function<void()> returnHome, MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      appState_(appState),
      returnHome_(std::move(returnHome)),
      softwareUpdater_(options.softwareUpdater),
      mirrorOptions_(std::move(options.mirror)) {
  setWindowTitle("Velmora");
  setObjectName("classic-main-window");
  auto& center = NotificationCenter::defaultCenter();
  // A supplied launcher takes precedence; the endpoints are used only without one.
  deviceManager_ = options.autoLauncher ? std::make_unique<DeviceManager>(std::move(options.autoLauncher))
                                        : std::make_unique<DeviceManager>(options.endpoints);
  auto discovery = options.captureDiscovery
                       ? options.captureDiscovery
                       : IOSScreenCaptureDeviceMonitor::makeSystemDiscovery(center, MainQueue::shared());
  captureMonitor_ = std::make_unique<IOSScreenCaptureDeviceMonitor>(std::move(discovery), center);
  capture_ = std::make_shared<IOSScreenCaptureManager>(nullptr, center);
  sources_ = std::make_unique<ClassicSourcePolicy>(appState_, *captureMonitor_, capture_);
  updateChecker_ = std::make_unique<ForceUpdateChecker>(options.updateCheck ? *options.updateCheck
                                                                            : ForceUpdateChecker::buildConfiguration());
  auto settings = options.connectSettings
                      ? std::move(*options.connectSettings)
                      : ClassicConnectFlow::applicationSettings(MainQueue::shared().timeSourcePtr());
  // Copied now because the settings are moved into the flow on the next line, while the toolbar
  // needs these values later.
  const AutoUnlockEnvironment unlock = settings.autoUnlock;
  flow_ = std::make_unique<ClassicConnectFlow>(appState_, *deviceManager_, *sources_, std::move(settings));
  settings_ = std::make_unique<AppSettings>();

  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);
  banner_ = new ReconnectBannerView({}, false, this);
  toolbar_ = new ToolbarView(appState_, *deviceManager_, unlock, this);
  addToolBar(Qt::TopToolBarArea, toolbar_);

  connect(&appState_, &AppState::connectionStateChanged, this, &MainWindow::reevaluateScreen);
  connect(&appState_, &AppState::reconnectBannerChanged, this, &MainWindow::reevaluateBanner);
  connect(&appState_, &AppState::isReconnectingChanged, this, &MainWindow::reevaluateBanner);
  connect(updateChecker_.get(), &ForceUpdateChecker::updateRequiredChanged, this, &MainWindow::reevaluateUpdateScreen);
  connect(updateChecker_.get(), &ForceUpdateChecker::messageChanged, this, &MainWindow::reevaluateUpdateScreen);
  connect(settings_.get(), &AppSettings::changed, this, [this](const QString& key) {
    // Only these two preferences affect a running MJPEG stream; both values are sent whichever one
    // changed.
    if (key == "mjpegQuality" || key == "mjpegScalingFactor")
      flow_->applyMJPEGSettings(settings_->mjpegQuality(), settings_->mjpegScalingFactor());
  });
  // Signals report only later changes, so the first state is applied by hand.
  reevaluateScreen();
  reevaluateBanner();
  reevaluateUpdateScreen();
  resize(1000, 760);
}

MainWindow::~MainWindow() {
  // A window destroyed while shown has not had its hideEvent, so the sources are stopped here.
  if (appeared_) disappear();
  // The screens observe the managers below; they go first.
  delete stack_;
  delete toolbar_;
  // The flow was built on the device manager and the source policy, so it goes while both still
  // exist.
  flow_.reset();
}

ForceUpdateView* MainWindow::updateScreen() const { return updateScreen_; }
ReconnectBannerView* MainWindow::banner() const { return banner_; }

void MainWindow::handleConnect(const ConnectionState& state) { flow_->handleConnect(state); }

// Takes only the port check and the clock from the environment; the passcode is the caller's, not
// the stored one.
void MainWindow::performAutoUnlock(std::shared_ptr<WDAClient> client, std::shared_ptr<WDAInputSocket> socket,
                                   const std::string& passcode, const AutoUnlockEnvironment& environment,
                                   std::function<void()> done) {
  ClassicAutoUnlock::performAutoUnlock(std::move(client), std::move(socket), passcode, environment.isOwnTunnelPort,
                                       environment.time, std::move(done));
}

void MainWindow::reevaluateScreen() {
  const bool connected = appState_.connectionState().isConnected();
  // Connection changes that stay on the same side, connected or not, keep the current screen and
  // its state. On the first call there is no screen yet, so one is always built.
  if (screen_ && connected == showingMirror_) return;
  if (screen_) {
    QWidget* old = screen_;
    old->hide();
    stack_->removeWidget(old);
    // Deferred, so a change signalled from within one of the old screen's handlers does not
    // destroy it in the middle of the call.
    old->deleteLater();
  }
  showingMirror_ = connected;
  QWidget* next = nullptr;
  if (connected) {
    next = new MirrorView(appState_, deviceManager_.get(), mirrorOptions_, stack_);
  } else {
    next = new DevicePickerView(
        *deviceManager_, returnHome_, [this](const ConnectionState& state) { handleConnect(state); }, stack_);
  }
  screen_ = next;
  stack_->addWidget(next);
  stack_->setCurrentWidget(next);
  placeOverlays();
}

void MainWindow::reevaluateBanner() {
  const auto& text = appState_.reconnectBanner();
  // No text becomes an empty optional, which keeps "no banner" apart from a banner with empty
  // text.
  banner_->setBanner(text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt,
                     appState_.isReconnecting());
  placeOverlays();
}

void MainWindow::reevaluateUpdateScreen() {
  // Without an updater the button would have nothing to ask, so the blocking screen is not shown
  // at all.
  const bool show = updateChecker_->updateRequired() && softwareUpdater_;
  const QString message = QString::fromStdString(updateChecker_->message());
  if (!show) {
    // Deleting null does nothing, so this also covers the case where no screen was up.
    delete updateScreen_.data();
  } else if (updateScreen_) {
    updateScreen_->setMessage(message);
  } else {
    updateScreen_ = new ForceUpdateView(message, *softwareUpdater_, this);
    // A child created after its window is visible stays hidden until shown explicitly.
    updateScreen_->show();
  }
  placeOverlays();
}

// Overlays sit outside any layout, so they are placed again after each resize and screen change.
// The banner keeps to the central area, while the update screen takes the whole window, toolbar
// included, and is raised last to lie above the banner.
void MainWindow::placeOverlays() {
  const QRect area = centralWidget() ? centralWidget()->geometry() : rect();
  if (banner_) {
    banner_->place(area);
    banner_->raise();
  }
  if (updateScreen_) {
    updateScreen_->setGeometry(rect());
    updateScreen_->raise();
  }
}

void MainWindow::appear() {
  appeared_ = true;
  // Each appearance gets a new monitor, and the flow receives it before the sources start working
  // with it.
  connectionMonitor_ = std::make_shared<ConnectionMonitor>(appState_, *deviceManager_);
  flow_->setConnectionMonitor(connectionMonitor_);
  sources_->appear(*connectionMonitor_);
  updateChecker_->checkConfiguredMinimumVersion();
}

void MainWindow::disappear() {
  appeared_ = false;
  sources_->disappear();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous events come from the window system, for example on restoring a minimised window,
  // and must not start everything again.
  if (event->spontaneous() || appeared_) return;
  appear();
  const QSize size = centralWidget()->size();
  VelmoraLogger::easyMode().info(
      "[MainWindow] appeared easySizePolicy width=%f height=%f phoneWidth=%f phoneHeight=%f reservedHeight=%f",
      double(size.width()), double(size.height()), phoneWidth, phoneHeight, reservedHeight);
  // From here on resizeEvent logs too; resizes before the first appearance stay out of the log.
  geometryLogged_ = true;
}

void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  // Minimising arrives as a spontaneous hide, so the sources keep running through it.
  if (event->spontaneous() || !appeared_) return;
  disappear();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Comes after the base call and ahead of the logging check, so overlays follow even the early
  // resizes.
  placeOverlays();
  if (!geometryLogged_) return;
  const QSize size = centralWidget()->size();
  VelmoraLogger::easyMode().info(
      "[MainWindow] geometry changed easySizePolicy width=%f height=%f phoneWidth=%f phoneHeight=%f reservedHeight=%f",
      double(size.width()), double(size.height()), phoneWidth, phoneHeight, reservedHeight);
}

}  // namespace velmora
