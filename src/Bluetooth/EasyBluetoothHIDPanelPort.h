#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothAutoConnectOverlayState.h"
#include "Bluetooth/HIDPointerPreferences.h"
#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

// What the Easy page asks of the process-wide HID controller, so that its
// model runs over a stand-in in tests. Main thread only; the three signals
// announce every change of what it reports.
class EasyBluetoothHIDPanelPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void suspendForModeSwitch(const std::string& reason) = 0;
  virtual bool requestBluetoothAutoConnectIfEnabled(const std::string& source) = 0;
  virtual void show() = 0;
  virtual bool isBluetoothHIDConnected() const = 0;
  virtual const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const = 0;
  // The input gate and the pointer modes that the video session drives.
  virtual void setMirrorInputForwardingEnabled(bool enabled, const std::string& reason) = 0;
  virtual void setPointerPreferences(const HIDPointerPreferences& preferences, const std::string& reason) = 0;
  virtual EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot() = 0;
 signals:
  void panelChanged();
  void connectedChanged(bool connected);
  void overlayChanged();
};

}  // namespace velmora
