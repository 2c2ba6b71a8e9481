// Shows Velmora's windows on a real X server and reports each window as the
// X tools see it, with a screenshot: the dashboard-style main window, a main
// window in the phone presentation, and a phone-presentation window that
// keeps the phone's aspect ratio. Output lines:
//   window NAME WIDTH HEIGHT DECORATIONS PNG
// then the home page in both layouts and appearances and the menu-bar
// popover with a thumbnail, and the settings page's panels
// ("settings-PANEL-LAYOUT-APPEARANCE"):
//   page NAME WIDTH HEIGHT PNG
// and the Bluetooth panel in both appearances as two more window lines.
// DECORATIONS is the Motif hints' decoration field as xprop prints it, or "-".
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>

#include <tuple>
#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/SoftwareUpdateController.h"
#include "App/VelmoraSharedAppServices.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"
#include "Views/Chrome/VelmoraWindowChromeModifier.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "Views/MenuBar/MenuBarPopoverView.h"
#include "Views/Root/VelmoraWindowRoot.h"
#include "Views/Settings/SettingsView.h"

using namespace velmora;

namespace {

// Keeps the application responsive for at least the given time, so that layout and queued work can
// finish before a picture is taken. The clock is read only between rounds, so a slow handler makes
// the wait longer.
void settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // This program never enters exec(), so each wait has to handle Qt events and drain the main
    // queue itself.
    MainQueue::shared().drain();
    QThread::msleep(10);
  }
}

// Blocks without handling events until the program ends or 20 seconds pass. A program that cannot
// start gives an empty string, which report() turns into sizes of 0 and "-" for the decorations.
QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  process.waitForFinished(20000);
  return QString::fromLocal8Bit(process.readAllStandardOutput());
}

void report(const char* name, QWidget* window, const QString& folder) {
  // The X tools take the window's number in hexadecimal; winId() creates the native window if
  // there is none yet.
  const QString id = QStringLiteral("0x%1").arg(window->winId(), 0, 16);
  const QString info = run("xwininfo", {"-id", id});
  // Picks the number after a label, so "Width: 500" gives "500"; a label that is not found gives
  // "0".
  auto field = [&](const char* label) {
    QRegularExpression re(QStringLiteral("%1:\\s+(\\d+)").arg(label));
    auto match = re.match(info);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("0");
  };
  const QString hints = run("xprop", {"-id", id, "_MOTIF_WM_HINTS"});
  // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0": the third value is the decorations.
  QString decorations = "-";
  // For "= 0x2, 0x0, 0x1, 0x0, 0x0" the text after the equals sign splits into five parts and the
  // third, "0x1", is used. Without the property there is no equals sign, hence no parts, and "-"
  // stays.
  if (auto parts = hints.section('=', 1).split(',', Qt::SkipEmptyParts); parts.size() >= 3)
    decorations = parts[2].trimmed();
  const QString png = folder + "/" + name + ".png";
  // The picture is taken before the line is printed, so a reader that acts on the line does not
  // come too early.
  run("import", {"-window", id, png});
  std::printf("window %s %s %s %s %s\n", name, qPrintable(field("Width")), qPrintable(field("Height")),
              qPrintable(decorations), qPrintable(png));
  // Output to a pipe is buffered in blocks; the flush lets a reader follow the run line by line.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Built before argc is checked, because QApplication removes the options it knows, such as
  // -platform, from argc and argv.
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString folder = QString::fromLocal8Bit(argv[1]);
  AppState& state = VelmoraSharedAppServices::appState();
  SoftwareUpdater* updater = VelmoraSharedAppServices::updaterController().updater();

  VelmoraMainWindow dashboard(state, updater, {});
  dashboard.move(20, 20);
  dashboard.show();
  settle(800);
  report("dashboard", &dashboard, folder);

  // A second main window over the same AppState; only this one is sent into mirroring, through its
  // own root model.
  VelmoraMainWindow easy(state, updater, {});
  easy.show();
  settle(400);
  easy.root()->model().startMirroringFromHome();
  settle(800);
  report("easy", &easy, folder);
  easy.hide();

  // A plain widget with the window chrome applied directly, so the aspect policy is seen without a
  // main window around it.
  QWidget phone;
  phone.setWindowTitle("Velmora Phone");
  WindowChromeSupport::setStyleMask(&phone, WindowChromeSupport::requiredStyleMask);
  auto* layout = new QVBoxLayout(&phone);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new QWidget(&phone);
  page->setAutoFillBackground(true);
  layout->addWidget(page);
  VelmoraWindowChromeModifier modifier;
  modifier.chromeStyle = VelmoraWindowChromeStyle::iPhoneMirroringPresentation;
  modifier.aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({390, 844});
  VelmoraWindowAccessor::AspectRatioView* accessor = nullptr;
  modifier.apply(&phone, page, accessor);
  // This size is not 390:844 on purpose of the check: at 729 high that ratio would be about 337
  // wide, so the reported size shows what the policy did.
  phone.resize(500, 729);
  // Puts the right edge of the requested size at x = 1100.
  phone.move(1100 - 500, 40);
  phone.show();
  settle(1000);
  report("phone", &phone, folder);

  phone.hide();
  easy.hide();
  // Renders the widget through Qt instead of asking the X server, so covering windows and the
  // frame do not matter. The printed size is in logical pixels; the PNG is larger when the device
  // pixel ratio is above 1.
  auto shoot = [&](const char* name, QWidget* window) {
    const QString png = folder + "/" + name + ".png";
    window->grab().save(png);
    std::printf("page %s %d %d %s\n", name, window->width(), window->height(), qPrintable(png));
    std::fflush(stdout);
  };
  for (const char* mode : {"dark", "light"}) {
    UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string(mode)));
    // The shot names expect the regular layout at 1040 wide and the compact one at 620.
    dashboard.resize(1040, 700);
    settle(500);
    // The array holds C strings, so one side is made a std::string to compare the text and not the
    // addresses.
    shoot(mode == std::string("dark") ? "home-regular-dark" : "home-regular-light", &dashboard);
    dashboard.resize(620, 900);
    settle(500);
    shoot(mode == std::string("dark") ? "home-compact-dark" : "home-compact-light", &dashboard);
  }
  // The settings page's panels in both layouts and appearances.
  UserDefaults::standard().set("autoUnlock", PlistValue(true));
  dashboard.root()->model().openSettingsInMainWindow();
  settle(400);
  for (const char* mode : {"dark", "light"}) {
    UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string(mode)));
    // Two sizes inside two appearances: each panel is shot four times, under four different names.
    for (const auto& [layout, width, height] : {std::tuple{"regular", 1040, 760}, std::tuple{"compact", 620, 900}}) {
      dashboard.resize(width, height);
      settle(300);
      for (SettingsPanel panel : SettingsPanels::allCases()) {
        // Looked up again for each panel, so no pointer is kept across the resizes and the event
        // handling in settle().
        if (auto* settings = dashboard.findChild<SettingsView*>()) settings->setSelectedPanel(panel);
        settle(300);
        const std::string name =
            "settings-" + std::string(SettingsPanels::info(panel).rawValue) + "-" + layout + "-" + mode;
        shoot(name.c_str(), &dashboard);
      }
    }
  }
  // The loop ended in light, so dark is set again for the popover.
  UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string("dark")));
  dashboard.root()->model().returnToHomeFromSettings();
  settle(200);

  // The popover over a receiver that has a picture: a phone-shaped test card.
  MenuBarPopoverView popover(state, {});
  QImage picture(1170, 2532, QImage::Format_RGB32);
  {
    // The block ends the painter before the picture is handed out, as painting on an image must be
    // over before it is used elsewhere. A new QImage has undefined pixels, so the gradient fills
    // it all.
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, picture.height());
    gradient.setColorAt(0, QColor(0x1d, 0x4e, 0xd8));
    gradient.setColorAt(1, QColor(0xf9, 0x73, 0x16));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    // A size in pixels keeps the text the same whatever the screen's DPI.
    font.setPixelSize(140);
    painter.setFont(font);
    painter.drawText(picture.rect(), Qt::AlignCenter, "12:41");
  }
  // Each call builds a new snapshot; QImage shares its pixels, so the picture is not copied.
  popover.setSnapshotSource([&] {
    MenuBarPreviewSnapshot s;
    s.activeVideoSource = VelmoraVideoSourceKind::airPlay;
    s.airPlay = MenuBarPreviewSnapshot::Receiver{picture, true, true};
    return s;
  });
  popover.move(40, 20);
  popover.show();
  settle(600);
  shoot("popover", &popover);
  popover.hide();

  // The Bluetooth panel over the loopback stack, in both appearances.
  QTemporaryDir bluetoothFolder;
  // The temporary folder is declared before the backend, so it is removed after the objects
  // declared below it are destroyed.
  auto backend = std::make_shared<LoopbackBluetoothBackend>(bluetoothFolder.path().toStdString(), "AA:BB:CC:DD:EE:FF");
  auto runtime = std::make_shared<BluetoothRuntime>(backend, [] { return std::optional<std::string>(); });
  BluetoothHIDPanelController bluetooth({.runtime = runtime});
  BluetoothHIDPanelWindow::installPresenter();
  for (const char* mode : {"dark", "light"}) {
    UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string(mode)));
    bluetooth.show();
    settle(700);
    // existing() only looks a window up, so show() has to come first, with the presenter installed
    // before it.
    report(mode == std::string("dark") ? "bluetooth-panel-dark" : "bluetooth-panel-light",
           BluetoothHIDPanelWindow::existing(bluetooth), folder);
  }
  BluetoothHIDPanelWindow::existing(bluetooth)->hide();
  UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string("dark")));

  // Takes the whole screen; of the windows above, only the dashboard has not been hidden.
  run("import", {"-window", "root", folder + "/screen.png"});
  std::printf("screen %s\n", qPrintable(folder + "/screen.png"));
  return 0;
}
