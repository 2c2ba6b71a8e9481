#pragma once

namespace velmora {

class BluetoothHIDServices;
class HIDInputGate;
class HIDInputNotifications;
class HIDInputSurface;
class HIDReportSink;

// What every input feature works through: the controller's services, where
// its reports go, the input gate, the bound window and its picture, and the
// input notifications.
struct HIDInputContext {
  const BluetoothHIDServices& services;
  HIDReportSink& reports;
  HIDInputGate& gate;
  HIDInputSurface& surface;
  HIDInputNotifications& notifications;
};

}  // namespace velmora
