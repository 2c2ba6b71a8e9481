#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class AppState;
class BluetoothHIDPanelController;
class EasyAgentEndpointServer;
class SoftwareUpdateController;
class UserDefaults;

enum class ColorScheme { light, dark };

// The process-wide services, each created once on first use (main thread)
// and kept until the process ends.
struct VelmoraSharedAppServices {
  static AppState& appState();
  static SoftwareUpdateController& updaterController();
  // Over BlueZ on the system bus, unless the loopback stack was chosen
  // first. It watches the application's input for the phone.
  static BluetoothHIDPanelController& bluetoothHIDPanelController();
  // The in-process Bluetooth stack over sockets in a folder, for trying
  // Velmora without a controller: a phone at `pairedAddress` (when given)
  // is paired and saved. Before the controller is first used.
  static void useLoopbackBluetooth(std::filesystem::path folder, std::string pairedAddress);
  // The one agent endpoint of the process, with its own network queue and a
  // fresh random token.
  static std::shared_ptr<EasyAgentEndpointServer> agentEndpointServer();
};

// Light only for exactly "light"; a missing or any other value is dark.
ColorScheme appearanceColorScheme(const std::optional<std::string>& storedMode);

}  // namespace velmora
