#pragma once

#include <functional>
#include <optional>
#include <string>

#include "App/Easy/EasyAutoUnlockFeedback.h"
#include "App/Easy/EasyToolbarCommandContext.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The toolbar's Unlock: checks for a stored passcode and the preference,
// hands the passcode to the HID controller's unlock sequence and shows the
// outcome for 3 seconds. The passcode lives only for the call and is never
// logged. Main thread only.
class EasyModeAutoUnlock {
 public:
  struct Environment {
    std::function<std::optional<std::string>()> loadPasscode;  // the passcode store
    std::function<bool()> settingEnabled;                       // "autoUnlock"
    std::function<bool()> bluetoothConnected;
    std::function<std::string()> activeVideoSource;
    std::function<bool()> hasActiveFrame;
    // The HID controller's sequence; none answers bluetoothDisconnected.
    std::function<EasyAutoUnlockHIDResult(const std::string& passcode, const std::string& source)> unlock;
    EasyBinding<std::optional<EasyAutoUnlockFeedback>> feedback;
  };

  static constexpr auto dismissDelay = std::chrono::seconds(3);

  EasyModeAutoUnlock(Environment environment, DispatchQueue& mainQueue);
  ~EasyModeAutoUnlock();
  EasyModeAutoUnlock(const EasyModeAutoUnlock&) = delete;
  EasyModeAutoUnlock& operator=(const EasyModeAutoUnlock&) = delete;

  void performEasyAutoUnlock(const std::string& source);
  void showEasyAutoUnlockFeedback(const EasyAutoUnlockFeedback& feedback);

 private:
  Environment environment_;
  DispatchQueue& mainQueue_;
  WorkItemHandle dismissTask_;
  std::optional<EasyAutoUnlockFeedback> dismissing_;
};

}  // namespace velmora
