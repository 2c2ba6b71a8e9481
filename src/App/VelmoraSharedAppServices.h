#pragma once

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
  // Over BlueZ on the system bus.
  static BluetoothHIDPanelController& bluetoothHIDPanelController();
  // The one agent endpoint of the process, with its own network queue and a
  // fresh random token.
  static std::shared_ptr<EasyAgentEndpointServer> agentEndpointServer();
};

// Light only for exactly "light"; a missing or any other value is dark.
ColorScheme appearanceColorScheme(const std::optional<std::string>& storedMode);

}  // namespace velmora
