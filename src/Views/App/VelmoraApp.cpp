#include "Views/App/VelmoraApp.h"

#include <QApplication>
#include <QMessageBox>
#include <QVBoxLayout>

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/SoftwareUpdateController.h"
#include "App/TerminationSignalWatcher.h"
#include "App/VelmoraAppCommands.h"
#include "App/VelmoraInstanceChannel.h"
#include "App/VelmoraSharedAppServices.h"
#include "Bluetooth/FirstPairingRelaunch.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/App/VelmoraAboutPanel.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/App/VelmoraMenuBarExtra.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"
#include "Views/Diagnostics/DiagnosticsView.h"
#include "Views/Root/VelmoraWindowRoot.h"
#include "Views/Style/VelmoraStyle.h"

namespace velmora {

struct VelmoraApp::Parts {
  VelmoraInstanceChannel channel;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<VelmoraAppCommands> commands;
  std::unique_ptr<VelmoraMenuBarExtra> menuBarExtra;
  std::unique_ptr<TerminationSignalWatcher> signalWatcher;
  std::function<void()> onTermination;
};

VelmoraApp::VelmoraApp() : parts_(std::make_unique<Parts>()) { AppSettings::setStyleMaker(&VelmoraStyle::create); }
VelmoraApp::~VelmoraApp() = default;

namespace {

void quitApplication() { QCoreApplication::quit(); }

bool anyWindowVisible() {
  for (QWidget* window : AppDelegate::applicationWindows())
    if (AppDelegate::isWindowVisible(window)) return true;
  return false;
}

}  // namespace

int VelmoraApp::run() {
  Parts& p = *parts_;
  p.onTermination = quitApplication;
  // From here on SIGTERM takes the normal quit path, even before the event loop runs.
  p.signalWatcher = std::make_unique<TerminationSignalWatcher>([&p](int) { p.onTermination(); });
  // The relaunch after the first Bluetooth pairing starts a new instance
  // even while the old one is still ending.
  const bool newInstance = QCoreApplication::arguments().contains(FirstPairingRelaunch::newInstanceArgument);
  if (newInstance) {
    p.channel.listen(false);
  } else {
    if (p.channel.notifyRunningInstance()) return 0;
    switch (p.channel.listen()) {
      case VelmoraInstanceChannel::ListenResult::listening: break;
      case VelmoraInstanceChannel::ListenResult::handedOver: return 0;
      case VelmoraInstanceChannel::ListenResult::holderNotResponding: {
        // Alive but stalled: a second instance beside it would write the same files.
        QMessageBox box(QMessageBox::Warning, "Velmora",
                        "Velmora is already running but is not responding.\n\n"
                        "Wait for it to respond, or quit it, then open Velmora again.",
                        QMessageBox::Ok);
        // SIGTERM, even one that came during the wait, ends the message as it would the application.
        p.onTermination = [&box] { box.reject(); };
        box.exec();
        p.onTermination = quitApplication;
        return 1;
      }
      case VelmoraInstanceChannel::ListenResult::unavailable:
        // Nobody answered and the socket could not be taken: one more try to
        // reach an instance that was just starting, else run without the channel.
        if (p.channel.notifyRunningInstance()) return 0;
        break;
    }
  }
  BluetoothHIDPanelWindow::installPresenter();

  // No display name: on X11 the toolkit would append it to every window title.
  QApplication::setApplicationName("Velmora");
  // The desktop entry and the icon the installation put in the theme.
  QGuiApplication::setDesktopFileName("velmora");
  QApplication::setWindowIcon(VelmoraAboutPanel::applicationIcon());
  QApplication::setQuitOnLastWindowClosed(false);  // the delegate brings a main window back

  SoftwareUpdateController& updates = VelmoraSharedAppServices::updaterController();
  AppState& appState = VelmoraSharedAppServices::appState();

  AppDelegate::WindowFactory factory;
  factory.makeLaunchMainWindow = [this, &appState, &updates](ColorScheme scheme) -> QWidget* {
    auto* window =
        new VelmoraMainWindow(appState, updates.updater(), {parts_->commands.get(), quitApplication, true, scheme});
    window->setAttribute(Qt::WA_DeleteOnClose);
    return window;
  };
  factory.makeFallbackMainWindow = [this, &appState, &updates](ColorScheme scheme) -> QWidget* {
    return new VelmoraMainWindow(appState, updates.updater(), {parts_->commands.get(), quitApplication, false, scheme});
  };
  factory.makeDiagnosticsWindow = [](AppState& state, ColorScheme scheme, std::function<void()> onClose) -> QWidget* {
    auto* window = new QWidget();
    window->setPalette(AppSettings::appearancePalette(scheme == ColorScheme::light));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new DiagnosticsView(state, std::move(onClose), window));
    return window;
  };
  factory.showAboutPanel = [](const QString& credits) { VelmoraAboutPanel::present(credits); };
  p.delegate = std::make_unique<AppDelegate>(MainQueue::shared(), UserDefaults::standard(), factory);
  p.commands = std::make_unique<VelmoraAppCommands>(
      [] {
        VelmoraWindowRoot* root = VelmoraWindowRoot::of(QApplication::activeWindow());
        return root ? root->openSettingsAction() : std::function<void()>();
      },
      appState, *p.delegate, updates, MainQueue::shared(), NotificationCenter::defaultCenter());

  QObject::connect(updates.updater(), &SoftwareUpdater::checkFinished, [](const QString& message) {
    QMessageBox::information(QApplication::activeWindow(), "Check for Updates", message);
  });
  QObject::connect(&p.channel, &VelmoraInstanceChannel::reopenRequested,
                   [this] { parts_->delegate->reopenRequested(anyWindowVisible()); });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) parts_->delegate->applicationActivated();
  });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] { parts_->delegate->aboutToQuit(); });

  p.delegate->beforeLaunch();
  p.delegate->openLaunchMainWindow();
  p.menuBarExtra = std::make_unique<VelmoraMenuBarExtra>(
      appState, [this] { parts_->delegate->reopenRequested(anyWindowVisible()); });
  MainQueue::shared().async([this] { parts_->delegate->launched(); });

  const int status = QApplication::exec();
  p.signalWatcher.reset();
  return status;
}

}  // namespace velmora
