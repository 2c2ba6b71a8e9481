#pragma once

namespace velmora {

class BluetoothBackend;
class BluetoothHIDPanelState;
class BluetoothHIDServices;
class BluetoothRuntime;
class InteractiveTutorialPairingEvents;
class UserDefaults;

// What every connection part works through: the controller's services, the
// panel's model, the Bluetooth stack, the defaults that keep the saved phone,
// and the tutorial that follows the pairing.
struct BluetoothHIDConnectionContext {
  const BluetoothHIDServices& services;
  BluetoothHIDPanelState& panel;
  BluetoothBackend& backend;
  BluetoothRuntime& runtime;
  UserDefaults& defaults;
  InteractiveTutorialPairingEvents& tutorial;
};

}  // namespace velmora
