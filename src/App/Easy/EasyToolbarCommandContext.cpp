#include "App/Easy/EasyToolbarCommandContext.h"

#include "App/AppSettings.h"
#include "Bluetooth/HIDPorts.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using C = EasyToolbarCommand;

int normalizedDegrees(int degrees) {
  const int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

void call(const EasyToolbarCommandContext::SourceAction& action, const std::string& source) {
  if (action) action(source);
}

}  // namespace

std::optional<EasyToolbarCommandContext::Shortcut> EasyToolbarCommandContext::shortcut(EasyToolbarCommand command) {
  switch (command) {
    case C::search: return Shortcut{"Search", 0x08, {0x2C}, 0.05};
    case C::screenshot: return Shortcut{"Screenshot", 0x0A, {0x20}, 0.05};
    case C::switchApps: return Shortcut{"Switch Apps", 0x08, {0x2B}, 0.12};
    case C::appSwitcher: return Shortcut{"App Switcher", 0x08, {0x2B}, 0.45};
    default: return std::nullopt;
  }
}

std::optional<EasyToolbarCommandContext::ConsumerKey> EasyToolbarCommandContext::consumerKey(
    EasyToolbarCommand command) {
  switch (command) {
    case C::volumeDown: return ConsumerKey{9, "Volume Down"};
    case C::volumeUp: return ConsumerKey{10, "Volume Up"};
    case C::mute: return ConsumerKey{8, "Mute"};
    case C::home: return ConsumerKey{2, "iPhone Home"};
    default: return std::nullopt;
  }
}

std::optional<std::string> EasyToolbarCommandContext::unavailableReason(EasyToolbarCommand command) const {
  const bool sendsToPhone = shortcut(command) || consumerKey(command) || command == C::autoUnlock;
  if (sendsToPhone && phoneInputConnected && !phoneInputConnected())
    return "Available once the iPhone is connected over Bluetooth (Connect Keyboard).";
  if (command == C::disconnect && videoStreamActive && !videoStreamActive())
    return "Available while an iPhone is mirroring or a cable is capturing.";
  return std::nullopt;
}

std::string EasyToolbarCommandContext::floatingToolbarAnchor() const {
  const std::string anchor = settings ? settings->easyFloatingToolbarAnchor() : std::string("below");
  return anchor == "above" ? "above" : "below";
}

std::string EasyToolbarCommandContext::appearanceMode() const {
  return settings && settings->appAppearanceMode() == "light" ? "light" : "dark";
}

void EasyToolbarCommandContext::performCommand(EasyToolbarCommand command, const std::string& source) const {
  const Logger& log = VelmoraLogger::easyMode();
  log.info("[EasyToolbarCommand] selected source=%{public}s command=%{public}s title=%{public}s", source,
           EasyToolbarCommands::rawValue(command), EasyToolbarCommands::title(command));
  if (const auto keys = shortcut(command)) {
    if (bluetoothHIDPanel)
      bluetoothHIDPanel->sendKeyboardShortcutCommand(keys->name, keys->modifiers, keys->keyCodes, keys->holdDuration);
    return;
  }
  if (const auto key = consumerKey(command)) {
    if (command == C::home) recordEasyHomeCommandDiagnostic(source, phoneDisplayRotationDegrees);
    if (bluetoothHIDPanel) bluetoothHIDPanel->sendConsumerControlCommand(key->bit, key->name);
    return;
  }
  switch (command) {
    case C::dashboard: call(returnToDashboard, source); break;
    case C::showCursor: {
      const bool hidden = settings && settings->easyHideLocalCursor();
      log.info("[EasyCursor] toolbar toggle selected source=%{public}s showCursor=%{bool}d", source, hidden);
      if (settings) settings->setEasyHideLocalCursor(!hidden);
      break;
    }
    case C::controlBarPosition: toggleControlBarPosition(source); break;
    case C::autoUnlock: call(performEasyAutoUnlock, source); break;
    case C::appearance: toggleAppearance(source); break;
    case C::rotateScreen: call(rotateScreen, source); break;
    case C::privacyBlur: {
      const bool from = mirrorPrivacyBlurEnabled.value();
      log.info("[EasyPrivacyBlur] toggle selected source=%{public}s from=%{bool}d to=%{bool}d", source, from, !from);
      mirrorPrivacyBlurEnabled(!from);
      break;
    }
    case C::disconnect: call(disconnectStream, source); break;
    case C::showShortcuts:
      log.info("[EasyToolbarCommand] show shortcuts panel requested source=%{public}s", source);
      showEasyShortcutHelp(true);
      break;
    default: break;
  }
}

void EasyToolbarCommandContext::toggleControlBarPosition(const std::string& source) const {
  const std::string from = floatingToolbarAnchor();
  const std::string to = from == "below" ? "above" : "below";
  VelmoraLogger::easyMode().info(
      "[EasyFloatingToolbarPanel] anchor toggle selected source=%{public}s from=%{public}s to=%{public}s", source, from,
      to);
  if (settings) settings->setEasyFloatingToolbarAnchor(to);
}

void EasyToolbarCommandContext::toggleAppearance(const std::string& source) const {
  const std::string from = appearanceMode();
  const std::string to = from == "light" ? "dark" : "light";
  VelmoraLogger::easyMode().info("[Appearance] toolbar toggle selected source=%{public}s from=%{public}s to=%{public}s",
                                 source, from, to);
  if (settings) settings->setAppAppearanceMode(to);
  AppSettings::applyAppAppearanceMode(to, "easy-toolbar-" + source);
}

void EasyToolbarCommandContext::recordEasyHomeCommandDiagnostic(const std::string& source, int displayRotationDegrees) {
  const int rotation = normalizedDegrees(displayRotationDegrees);
  VelmoraLogger::easyMode().info("[EasyInputSurface] home command dispatch source=%{public}s displayRotation=%ld",
                                 source, long(rotation));
  FrameDropDiagnostics::shared().recordLifecycle("easyInputSurface", "homeCommand", "toolbar-home",
                                                 {{"source", source}, {"displayRotation", std::to_string(rotation)}},
                                                 "info");
}

bool EasyToolbarCommandContext::isActiveCommand(EasyToolbarCommand command) const {
  switch (command) {
    case C::showCursor: return !(settings && settings->easyHideLocalCursor());
    case C::controlBarPosition: return floatingToolbarAnchor() == "above";
    case C::appearance: return appearanceMode() == "light";
    case C::rotateScreen: return phoneDisplayRotationDegrees != 0;
    case C::privacyBlur: return mirrorPrivacyBlurEnabled.value();
    default: return false;
  }
}

std::string EasyToolbarCommandContext::systemImageName(EasyToolbarCommand command) const {
  if (command == C::appearance) return appearanceMode() == "light" ? "sun.max.fill" : "moon.fill";
  return EasyToolbarCommands::actionSystemImage(command, floatingToolbarAnchor());
}

std::string EasyToolbarCommandContext::actionTitle(EasyToolbarCommand command) const {
  return EasyToolbarCommands::actionTitle(command, floatingToolbarAnchor());
}

}  // namespace velmora
