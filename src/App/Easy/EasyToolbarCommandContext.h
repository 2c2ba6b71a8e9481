#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Easy/EasyAutoUnlockFeedback.h"
#include "App/EasyToolbarCommand.h"

namespace velmora {

class AppSettings;
class HIDCommandPort;

// A two-way binding to a value the Easy page owns.
template <typename T>
struct EasyBinding {
  std::function<T()> get;
  std::function<void(const T&)> set;
  T value() const { return get ? get() : T{}; }
  void operator()(const T& v) const {
    if (set) set(v);
  }
};

// What a toolbar button or overflow item runs a command with: the HID
// controller, the page's bindings and stored preferences, and its callbacks.
// Main thread only.
struct EasyToolbarCommandContext {
  using SourceAction = std::function<void(const std::string& source)>;

  HIDCommandPort* bluetoothHIDPanel = nullptr;  // none: HID commands send nothing
  int phoneDisplayRotationDegrees = 0;
  // "easyToolbarStyle", "appAppearanceMode", "easyHideLocalCursor" and
  // "easyFloatingToolbarAnchor" are read and written here.
  AppSettings* settings = nullptr;
  EasyBinding<bool> mirrorPrivacyBlurEnabled;
  EasyBinding<bool> showEasyShortcutHelp;
  EasyBinding<std::optional<EasyAutoUnlockFeedback>> easyAutoUnlockFeedback;
  SourceAction returnToDashboard, rotateScreen, disconnectStream, performEasyAutoUnlock;
  // Whether the iPhone takes input over Bluetooth, and whether a picture
  // source is live; none reads as yes.
  std::function<bool()> phoneInputConnected, videoStreamActive;

  // Why a command would do nothing now (it needs a phone that is not there),
  // or none when it can run.
  std::optional<std::string> unavailableReason(EasyToolbarCommand command) const;

  // The visible row's and the overflow menu's entry points differ only in the source.
  void performCommand(EasyToolbarCommand command, const std::string& source) const;
  void toggleControlBarPosition(const std::string& source) const;
  void toggleAppearance(const std::string& source) const;
  static void recordEasyHomeCommandDiagnostic(const std::string& source, int displayRotationDegrees);

  bool isActiveCommand(EasyToolbarCommand command) const;
  std::string systemImageName(EasyToolbarCommand command) const;
  std::string actionTitle(EasyToolbarCommand command) const;
  // "above" or "below"; anything else reads as "below".
  std::string floatingToolbarAnchor() const;
  // "light" or "dark"; anything else reads as "dark".
  std::string appearanceMode() const;
  bool prefersLightColorScheme() const { return appearanceMode() == "light"; }

  // A keyboard shortcut of the toolbar: modifier byte, usages and hold.
  struct Shortcut {
    const char* name;
    std::uint8_t modifiers;
    std::vector<std::uint8_t> keyCodes;
    double holdDuration;
  };
  static std::optional<Shortcut> shortcut(EasyToolbarCommand command);
  // The consumer-control bit and name of a command, if it is one.
  struct ConsumerKey {
    std::uint8_t bit;
    const char* name;
  };
  static std::optional<ConsumerKey> consumerKey(EasyToolbarCommand command);
};

}  // namespace velmora
