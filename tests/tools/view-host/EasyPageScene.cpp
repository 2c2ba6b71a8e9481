// easy-page DIR: the Easy page alone in a frameless, translucent window
// titled "Velmora View Host" (390 x 844), its surface bound to a Bluetooth
// HID controller over the loopback back-end in DIR. Once the window is up,
// the controller's input surface is printed as "held window=N
// frame=(x,y,w,h) rotation=R", and after each later binding the same as
// "bound ...". The key "r" turns the picture 0, 90, 270, 0 as the rotate
// command does.
#include <QCoreApplication>
#include <QShortcut>
#include <cstdio>

#include "App/AppState.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Storage/UserDefaults.h"
#include "ViewHost.h"
#include "Views/Easy/EasyModeView.h"

namespace velmora::viewhost {

namespace {

QtMessageHandler previous = nullptr;
BluetoothHIDPanelController* controller = nullptr;
bool printing = false;

void printSurface(const char* what) {
  const auto frame = controller->input().surface.frameInWindow();
  std::printf("%s window=%lld frame=%s rotation=%d\n", what,
              static_cast<long long>(controller->input().surface.inputWindow().value_or(-1)),
              frame ? InputSurfaceDiagnostics::rectString(*frame).c_str() : "none",
              controller->input().surface.rotationDegrees());
  std::fflush(stdout);
}

// The controller writes this line once it holds the new surface.
void printBindings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (printing && message.startsWith("[EasyInputSurface] event=bindInputSurface")) printSurface("bound");
  if (previous) previous(type, context, message);
}

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;
  auto* app = QCoreApplication::instance();
  auto* defaults = new UserDefaults(std::filesystem::path(args[0]) / "defaults.plist");
  auto backend = std::make_shared<LoopbackBluetoothBackend>(args[0], "AA:BB:CC:DD:EE:FF");
  auto runtime = std::make_shared<BluetoothRuntime>(backend, [] { return std::optional<std::string>(); });
  controller = new BluetoothHIDPanelController({.runtime = runtime, .defaults = defaults});
  controller->setParent(app);
  previous = qInstallMessageHandler(printBindings);
  auto* state = new AppState();
  state->setParent(app);
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->setWindowFlag(Qt::FramelessWindowHint);
  window->setAttribute(Qt::WA_TranslucentBackground);
  auto* page = new EasyModeView(
      *state, {},
      // The test sizes the window itself, to sizes the phone's proportions would not keep.
      EasyModeView::Environment{
          .services = EasyModeServices{}, .bluetoothHIDPanel = controller, .defaults = defaults, .sizesWindow = false},
      window);
  page->setGeometry(0, 0, 390, 844);
  QObject::connect(new QShortcut(QKeySequence("R"), window), &QShortcut::activated, page, [page] {
    const int next = page->phoneDisplayRotationDegrees() == 0    ? 90
                     : page->phoneDisplayRotationDegrees() == 90 ? 270
                                                                 : 0;
    page->setPhoneDisplayRotationDegrees(next);
  });
  // The page fills the window, as in the main window.
  struct Fill : QObject {
    QWidget* page;
    explicit Fill(QWidget* p) : page(p) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Resize) page->setGeometry(static_cast<QWidget*>(o)->rect());
      return false;
    }
  };
  window->installEventFilter(new Fill(page));
  window->resize(390, 844);
  // After the "ready" line, which follows the first show.
  QMetaObject::invokeMethod(
      window,
      [] {
        printing = true;
        printSurface("held");
      },
      Qt::QueuedConnection);
  return window;
}

const bool registered = registerScene({"easy-page", "DIR", &build, true});

}  // namespace

}  // namespace velmora::viewhost
