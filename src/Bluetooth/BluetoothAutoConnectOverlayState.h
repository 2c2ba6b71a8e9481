#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class BluetoothAutoConnectOverlayPhase { connecting, connected, failed, setupRequired };

std::string toString(BluetoothAutoConnectOverlayPhase phase);
// Any other text gives none.
std::optional<BluetoothAutoConnectOverlayPhase> bluetoothAutoConnectOverlayPhase(std::string_view text);

// The auto-connect overlay that Easy mode shows over the phone picture.
struct BluetoothAutoConnectOverlayState {
  BluetoothAutoConnectOverlayPhase phase = BluetoothAutoConnectOverlayPhase::connecting;
  std::string message;
  std::string detail;
  int attemptID = 0;
  int cycle = 0;

  bool operator==(const BluetoothAutoConnectOverlayState&) const = default;
  std::string diagnosticDescription() const;
};

}  // namespace velmora
