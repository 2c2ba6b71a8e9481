#pragma once

#include <functional>
#include <string>

#include "Bluetooth/BluetoothAutoConnect.h"
#include "Bluetooth/BluetoothConnectAttempt.h"
#include "Bluetooth/BluetoothDeviceSelectorFlow.h"
#include "Bluetooth/BluetoothHIDConnectionContext.h"
#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPreparation.h"
#include "Bluetooth/BluetoothSavedDevice.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

class BluetoothHIDPanelState;
class BluetoothHIDServices;
class BluetoothRuntime;
class InteractiveTutorialPairingEvents;
class UserDefaults;

// The connection side of the HID link: the preparation, the link, the saved
// phone, auto-connect, the connect attempts and the device selector, built
// in that order and wired to one another. Each part keeps its own state and
// reaches the others only through its hooks; what they ask of the owner
// (the published state, the input side, the pairing notifications and the
// first-pairing restart) comes in through Hooks.
class BluetoothHIDConnectionParts {
 public:
  struct Environment {
    const BluetoothHIDServices& services;
    BluetoothHIDPanelState& panel;
    BluetoothRuntime& runtime;
    UserDefaults& defaults;
    InteractiveTutorialPairingEvents& tutorial;
    NotificationCenter& center;
  };
  // What the owner keeps itself.
  struct Hooks {
    // The link's channels changed: the owner evaluates and publishes the state.
    std::function<void(const std::string& reason)> publishConnectionStatus;
    // The published state, as auto-connect reads it.
    std::function<bool()> connected;
    // The interrupt channel came or went: the input side starts or stops.
    std::function<void(bool enabled)> setInputControls;
    std::function<void()> interruptWriteCompleted;
    std::function<void()> interruptQueueSpaceAvailable;
    std::function<void()> overlayChanged;
    std::function<void(const Notification&)> pairingCompleted;
    std::function<void(const Notification&)> pairingFailed;
    std::function<void(const Notification&)> peerUnpaired;
    std::function<void(const std::string& address, const std::string& name)> firstPairingRestartRequired;
  };

  BluetoothHIDConnectionParts(Environment environment, Hooks hooks);
  BluetoothHIDConnectionParts(const BluetoothHIDConnectionParts&) = delete;
  BluetoothHIDConnectionParts& operator=(const BluetoothHIDConnectionParts&) = delete;

  BluetoothHIDConnectionContext context;
  BluetoothHIDPreparation preparation;
  BluetoothHIDLink link;
  BluetoothSavedDevice savedDevice;
  BluetoothAutoConnect autoConnect;
  // The link abandons an attempt when its opens are refused.
  BluetoothConnectAttempt connectAttempt;
  BluetoothDeviceSelectorFlow selectorFlow;
};

}  // namespace velmora
