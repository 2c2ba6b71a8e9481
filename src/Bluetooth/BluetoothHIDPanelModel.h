#pragma once

#include <optional>
#include <string>

namespace velmora {

// Colour roles of the panel's texts.
enum class BluetoothPanelColor { label, secondaryLabel, controlAccent, systemGreen, systemOrange, systemRed };

// What the Bluetooth panel shows; the controller keeps it current whether or
// not a panel exists.
struct BluetoothHIDPanelModel {
  std::string statusText = "Ready to prepare Bluetooth";
  BluetoothPanelColor statusColor = BluetoothPanelColor::secondaryLabel;
  std::string instruction =
      "We’ll prepare this computer as a Bluetooth keyboard and mouse. On your iPhone, keep Bluetooth settings open and "
      "select this computer when it appears.";
  bool progressAnimating = false;
  bool prepareEnabled = true;
  bool connectEnabled = false;    // "Choose iPhone…"
  bool reconnectEnabled = false;  // Connect to the saved iPhone
  bool forgetEnabled = false;
  bool sendEnabled = false;
  bool specialKeysEnabled = false;
  bool mouseToggleEnabled = false;
  std::string mouseToggleTitle = "Mouse";
  std::optional<BluetoothPanelColor> mouseToggleTint;  // none: the standard look
  std::string savedDeviceLine = "No saved iPhone yet";
  std::string keystrokeStatusText = "Keyboard and mouse will activate in the Easy screen after connection.";
  std::string mouseStatusText = "Mouse passthrough: waiting for connection";
  BluetoothPanelColor mouseStatusColor = BluetoothPanelColor::secondaryLabel;
  bool advancedLogVisible = false;
  BluetoothPanelColor keystrokeStatusColor = BluetoothPanelColor::secondaryLabel;
  bool operator==(const BluetoothHIDPanelModel&) const = default;
};

}  // namespace velmora
