#pragma once

namespace velmora {

class UserDefaults;

// The two preferences the Bluetooth HID side reads, below AppSettings so that
// src/Bluetooth can use them; AppSettings forwards to these.
struct BluetoothInputSettings {
  // "bluetoothAutoConnect": a stored Bool, else a stored number's truth,
  // else (missing or another type) on.
  static bool bluetoothAutoConnectEnabled(const UserDefaults& defaults);
  // delta × 1/8 up to a sensitivity of 1, × min(sensitivity, 20)/8 above,
  // × 1 for a non-finite sensitivity; a non-finite delta gives 0.
  static double scaledScrollDelta(double delta, double sensitivity);
};

}  // namespace velmora
