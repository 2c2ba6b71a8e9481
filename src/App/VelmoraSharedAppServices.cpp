/*
 * Builds the shared services in function-local statics, so each is made by the first call that
 * asks for it. Those held by raw pointer are never deleted, so their destructors don't run while
 * the process exits. The Bluetooth choice is the one step with an order: it is stored first and
 * read once, when the controller is built.
 */
#include "App/VelmoraSharedAppServices.h"

#include "App/AppSettings.h"

#include <QCoreApplication>

#include "Agent/EasyAgentEndpointServer.h"
#include "App/AppState.h"
#include "App/SoftwareUpdateController.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Bluetooth/BlueZBluetoothBackend.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

AppState& VelmoraSharedAppServices::appState() {
  static AppState* state = new AppState();
  return *state;
}

namespace {

struct LoopbackChoice {
  std::filesystem::path folder;
  std::string pairedAddress;
};

std::optional<LoopbackChoice>& loopbackChoice() {
  static std::optional<LoopbackChoice> choice;
  return choice;
}

}  // namespace

void VelmoraSharedAppServices::useLoopbackBluetooth(std::filesystem::path folder, std::string pairedAddress) {
  // The controller's initialiser runs once, so a choice stored after it changes nothing.
  loopbackChoice() = LoopbackChoice{std::move(folder), std::move(pairedAddress)};
}

BluetoothHIDPanelController& VelmoraSharedAppServices::bluetoothHIDPanelController() {
  static BluetoothHIDPanelController* controller = [] {
    std::shared_ptr<BluetoothBackend> backend;
    if (const auto& loopback = loopbackChoice()) {
      backend = std::make_shared<LoopbackBluetoothBackend>(loopback->folder, loopback->pairedAddress);
      // The stack's phone is paired already; saving it is what pairing would have done.
      if (!loopback->pairedAddress.empty()) {
        // The address also serves as the name. Both are saved before the runtime is made, because
        // its callback below reads the same address key.
        UserDefaults::standard().set("savedDeviceAddress", PlistValue(loopback->pairedAddress));
        UserDefaults::standard().set("savedDeviceName", PlistValue(loopback->pairedAddress));
      }
    } else {
      backend = std::make_shared<BlueZBluetoothBackend>();
    }
    auto runtime = std::make_shared<BluetoothRuntime>(
        backend, [] { return UserDefaults::standard().stringForKey("savedDeviceAddress"); });
    return new BluetoothHIDPanelController({.runtime = runtime, .watchDesktopInput = true});
  }();
  return *controller;
}

std::shared_ptr<EasyAgentEndpointServer> VelmoraSharedAppServices::agentEndpointServer() {
  // Declared before the server, which is created with it, and never deleted, so it still exists
  // when the static server pointer is released at exit.
  static SerialQueue* queue = new SerialQueue("com.quorrin.Velmora.agentEndpoint");
  static std::shared_ptr<EasyAgentEndpointServer> server = EasyAgentEndpointServer::create(*queue, MainQueue::shared());
  return server;
}

SoftwareUpdateController& VelmoraSharedAppServices::updaterController() {
  // The program's folder is known only once the QCoreApplication exists, so the first call must
  // come after that. A folder ending in ".app" starts the updater; "/usr/bin" does not.
  static SoftwareUpdateController* controller = new SoftwareUpdateController(
      SoftwareUpdateController::shouldStartUpdater(QCoreApplication::applicationDirPath()), UserDefaults::standard());
  return *controller;
}

ColorScheme appearanceColorScheme(const std::optional<std::string>& storedMode) {
  // A missing value goes in as "dark", and the comparison is made on the normalised mode.
  return AppSettings::AppAppearanceModeChoice().normalized(storedMode.value_or("dark")) == "light" ? ColorScheme::light
                                                                                                   : ColorScheme::dark;
}

}  // namespace velmora
