#pragma once

#include <string>

#include "Bluetooth/BluetoothHIDConnectionContext.h"

namespace velmora {

class BluetoothAutoConnect;
class BluetoothHIDLink;
class BluetoothSavedDevice;

// The ACL connect attempts to a phone, one current at a time: the device
// record and its pairing are checked, the link's completion arrives on the
// next turn, and when it has not come after a time-out the peer is polled
// twelve times before the attempt gives up. A newer attempt, or the link
// abandoning the current one, makes an older one's timers stale.
class BluetoothConnectAttempt {
 public:
  static constexpr double connectionCompleteTimeout = 3.0;
  static constexpr int fallbackPolls = 12;
  static constexpr double fallbackPollInterval = 0.25;

  BluetoothConnectAttempt(const BluetoothHIDConnectionContext& context, BluetoothHIDLink& link,
                          BluetoothSavedDevice& savedDevice, BluetoothAutoConnect& autoConnect)
      : ctx_(context), link_(link), savedDevice_(savedDevice), autoConnect_(autoConnect) {}

  // Starts an attempt on the next turn of the main queue.
  void connectToAddress(const std::string& address, const std::string& name);
  // The current attempt is over; its timers find themselves stale. The new
  // attempt number.
  int abandon() { return ++attemptID_; }

 private:
  void run(const std::string& address, const std::string& name);
  void scheduleConnectionCompleteTimeout(const std::string& address, const std::string& name, int attemptID);
  void connectionComplete(const std::string& address, int status);
  void runPeerBackedFallback(const std::string& address, const std::string& name, int attemptID, int poll);

  const BluetoothHIDConnectionContext ctx_;
  BluetoothHIDLink& link_;
  BluetoothSavedDevice& savedDevice_;
  BluetoothAutoConnect& autoConnect_;
  int attemptID_ = 0;
};

}  // namespace velmora
