#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/PasscodeManager.h"

#include "App/Easy/EasyAutoUnlockFeedback.h"
#include "App/Easy/EasyToolbarCommandContext.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class DispatchQueue;

// The toolbar's Unlock: reads the stored passcode without waiting (saying
// so meanwhile), checks the preference, hands the passcode to the HID
// controller's unlock sequence and shows the outcome for 3 seconds. The
// passcode lives only for the call and is never logged. Main thread only.
class EasyModeAutoUnlock {
 public:
  struct Environment {
    // The passcode store: answers `done` on the main thread through `context`.
    std::function<void(QObject* context, std::function<void(PasscodeManager::ReadResult)> done)> readPasscode;
    std::function<bool()> settingEnabled;  // "autoUnlock"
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
  bool isReadingPasscode() const { return reading_; }

 private:
  void continueWith(PasscodeManager::ReadResult passcode, const std::string& source);

  Environment environment_;
  DispatchQueue& mainQueue_;
  WorkItemHandle dismissTask_;
  std::optional<EasyAutoUnlockFeedback> dismissing_;
  bool reading_ = false;
  // Answers of a read still under way end with it.
  std::unique_ptr<QObject> readContext_ = std::make_unique<QObject>();
};

}  // namespace velmora
