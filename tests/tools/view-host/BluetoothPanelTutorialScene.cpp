// bluetooth-panel-tutorial DIR: the Bluetooth panel on the loopback stack
// (its phone listed but no longer paired) with the pairing tutorial at its
// Prepare step, and a small "Velmora View Host" window showing the step, from
// which the panel opens.
// Prints "step NAME" whenever the step changes and "failure" when the
// current step fails.
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Storage/UserDefaults.h"
#include "ViewHost.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"

namespace velmora::viewhost {

namespace {

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;
  const std::filesystem::path folder = std::filesystem::path(args[0]) / "bluetooth";
  std::filesystem::create_directories(folder);
  // The scene lives as long as the process.
  auto* defaults = new UserDefaults(folder / "defaults.plist");
  auto* tutorial = new InteractiveTutorialCoordinator(*defaults);
  auto backend = std::make_shared<LoopbackBluetoothBackend>(folder, "AA:BB:CC:DD:EE:FF", "iPhone");
  backend->forgetPairing();
  auto runtime =
      std::make_shared<BluetoothRuntime>(backend, [defaults] { return defaults->stringForKey("savedDeviceAddress"); });
  auto* controller = new BluetoothHIDPanelController(BluetoothHIDPanelController::Environment{
      .runtime = runtime,
      .defaults = defaults,
      .tutorial = tutorial,
      .relaunch = [] { return std::expected<void, std::string>(std::unexpected("no relaunch in the view host")); },
      .terminate = [] {}});

  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(320, 90);
  window->move(1200, 860);
  auto* label = new QLabel(window);
  label->setObjectName("tutorial-step");
  (new QVBoxLayout(window))->addWidget(label);
  tutorial->startAutomaticallyIfNeeded("view host");
  // The welcome, then on past the picture step without a phone.
  tutorial->recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "view host");
  tutorial->recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "view host");
  tutorial->recordEvent(InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::easyConnectKeyboard),
                        "view host");
  // From here on: "ready" comes first.
  auto last = std::make_shared<std::string>("prepareBluetooth");
  auto failed = std::make_shared<bool>(false);
  QObject::connect(tutorial, &InteractiveTutorialCoordinator::stateChanged, window, [tutorial, label, last, failed] {
    const auto* step = tutorial->currentStep();
    const std::string name = step ? toString(step->id) : "none";
    label->setText(QString::fromStdString(name));
    if (name != *last) print("step " + name);
    *last = name;
    const bool failure = tutorial->failureMessage().has_value();
    if (failure && !*failed) print("failure");
    *failed = failure;
  });
  label->setText("prepareBluetooth");
  BluetoothHIDPanelWindow::installPresenter();
  // Opened from the shown host, as from the Easy window.
  QTimer::singleShot(0, window, [controller] { controller->show(); });
  return window;
}

const bool registered = registerScene({"bluetooth-panel-tutorial", "", build, true});

}  // namespace

}  // namespace velmora::viewhost
