#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Queues/NotificationCenter.h"
#include "Shared/EasyAirPlayQuality.h"

class QPalette;
class QStyle;

namespace velmora {

class UserDefaults;

// Property, its defaults key (spelled out, so that renaming a property never
// moves a stored value), type, default. Bool, Int, Double and String map
// to bool, std::int64_t, double and std::string.
#define VELMORA_APP_SETTINGS(X)                                                                                        \
  X(defaultDisplayMode, DefaultDisplayMode, "defaultDisplayMode", String, std::string("Auto"))                         \
  X(mjpegQuality, MjpegQuality, "mjpegQuality", Int, 80)                                                               \
  X(mjpegScalingFactor, MjpegScalingFactor, "mjpegScalingFactor", Int, 100)                                            \
  X(showDeviceBezel, ShowDeviceBezel, "showDeviceBezel", Bool, false)                                                  \
  X(alwaysOnTop, AlwaysOnTop, "alwaysOnTop", Bool, false)                                                              \
  X(scrollSensitivity, ScrollSensitivity, "scrollSensitivity", Double, 8.0)                                            \
  X(autoReconnect, AutoReconnect, "autoReconnect", Bool, true)                                                         \
  X(bluetoothAutoConnect, BluetoothAutoConnect, "bluetoothAutoConnect", Bool, true)                                    \
  X(wdaPort, WdaPort, "wdaPort", Int, 8100)                                                                            \
  X(h264ResolutionScale, H264ResolutionScale, "h264ResolutionScale", Int, 100)                                         \
  X(menuBarThumbnailWidth, MenuBarThumbnailWidth, "menuBarThumbnailWidth", Int, 480)                                   \
  X(autoUnlock, AutoUnlock, "autoUnlock", Bool, false)                                                                 \
  X(selectedTeamID, SelectedTeamID, "selectedTeamID", String, std::string())                                           \
  X(onboardingStep, OnboardingStep, "onboardingStep", Int, 0)                                                          \
  X(easyMouseClutchMode, EasyMouseClutchMode, "easyMouseClutchMode", Bool, false)                                      \
  X(easyLiveMouse, EasyLiveMouse, "easyLiveMouse", Bool, true)                                                         \
  X(easyHideLocalCursor, EasyHideLocalCursor, "easyHideLocalCursor", Bool, false)                                      \
  X(easyPointerTransportEnabled, EasyPointerTransportEnabled, "easyPointerSpikeEnabled", Bool, true)                   \
  X(easyPointerTransportOverlayEnabled, EasyPointerTransportOverlayEnabled, "easyPointerSpikeOverlayEnabled", Bool,    \
    false)                                                                                                             \
  X(easyPointerTransportVariant, EasyPointerTransportVariant, "easyPointerSpikeTransportVariant", String,              \
    std::string("ABS-MOUSE"))                                                                                          \
  X(easyTrackpadSwipeToDragEnabled, EasyTrackpadSwipeToDragEnabled, "easyTrackpadSwipeToDragEnabled", Bool, false)     \
  X(easyTrackpadSwipeToDragMode, EasyTrackpadSwipeToDragMode, "easyTrackpadSwipeToDragMode", String,                   \
    std::string("live"))                                                                                               \
  X(easyPointerDefaultsMigrated, EasyPointerDefaultsMigrated, "easyPointerDefaultsMigrated", Bool, false)              \
  X(easyPerformanceDefaultsVersion, EasyPerformanceDefaultsVersion, "easyPerformanceDefaultsVersion", Int, 0)          \
  X(easyToolbarCommandOrder, EasyToolbarCommandOrder, "easyToolbarCommandOrder", String, defaultToolbarCommandOrder()) \
  X(easyToolbarVisibleCommandOrder, EasyToolbarVisibleCommandOrder, "easyToolbarVisibleCommandOrder", String,          \
    defaultToolbarVisibleOrder())                                                                                      \
  X(easyToolbarOverflowCommandOrder, EasyToolbarOverflowCommandOrder, "easyToolbarOverflowCommandOrder", String,       \
    defaultToolbarOverflowOrder())                                                                                     \
  X(easyToolbarStyle, EasyToolbarStyle, "easyToolbarStyle", String, std::string("floating"))                           \
  X(easyToolbarAlwaysVisible, EasyToolbarAlwaysVisible, "easyToolbarAlwaysVisible", Bool, true)                        \
  X(easyFloatingToolbarAnchor, EasyFloatingToolbarAnchor, "easyFloatingToolbarAnchor", String, std::string("below"))   \
  X(easyFloatingToolbarAllowsDragging, EasyFloatingToolbarAllowsDragging, "easyFloatingToolbarAllowsDragging", Bool,   \
    true)                                                                                                              \
  X(easyToolbarVisibleCommandLimit, EasyToolbarVisibleCommandLimit, "easyToolbarVisibleCommandLimit", Int, 6)          \
  X(easyToolbarBackgroundStyle, EasyToolbarBackgroundStyle, "easyToolbarBackgroundStyle", String,                      \
    std::string("solid"))                                                                                              \
  X(appAppearanceMode, AppAppearanceMode, "appAppearanceMode", String, std::string("dark"))                            \
  X(easyAirPlayQuality, EasyAirPlayQuality, "easyAirPlayQuality", String,                                              \
    std::string(::velmora::EasyAirPlayQuality::defaultValue))                                                          \
  X(easyAirPlayConnectionTutorialHidden, EasyAirPlayConnectionTutorialHidden, "easyAirPlayConnectionTutorialHidden",   \
    Bool, false)

// The application's stored preferences over the user defaults. Several
// instances may exist over the same defaults; a change made through any of
// them (or directly in the defaults) is announced by every instance.
class AppSettings : public QObject {
  Q_OBJECT

 public:
  using Bool = bool;
  using Int = std::int64_t;
  using Double = double;
  using String = std::string;
  // As UserDefaults::StoreResult: nothing when stored, otherwise why not.
  using StoreResult = std::expected<void, std::string>;

  explicit AppSettings(UserDefaults& defaults, QObject* parent = nullptr);
  explicit AppSettings(QObject* parent = nullptr);  // the standard user defaults

#define VELMORA_DECLARE(name, Name, key, Type, def) \
  Type name() const;                                \
  StoreResult set##Name(const Type& value);
  VELMORA_APP_SETTINGS(VELMORA_DECLARE)
#undef VELMORA_DECLARE

  static std::string defaultToolbarCommandOrder();
  static std::string defaultToolbarVisibleOrder();
  static std::string defaultToolbarOverflowOrder();
  static const std::vector<std::string>& keys();
  // Whether the defaults hold the key at all (absent keys read as their default).
  bool hasStoredValue(const std::string& key) const;
  // What was kept of a settings file that could not be read, once it was moved aside.
  std::optional<std::string> keptFileNotice() const;
  // From launch, while the settings file could not be read and is not yet kept aside.
  std::optional<std::string> unreadableFileNotice() const;
  // The store's notice in the user's words: the reader's own reason left out.
  static std::string plainKeptNotice(const std::string& notice);

  // Option namespaces of the string-valued choices.
  struct Choice {
    std::vector<std::string> allowedValues;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> labels;
    // A value outside allowedValues reads as the default.
    std::string normalized(const std::string& value) const;
    std::string label(const std::string& value) const;
  };
  static const Choice& EasyAirPlayQualityChoice();
  static const Choice& EasyTrackpadSwipeToDragModeChoice();
  static const Choice& EasyFloatingToolbarAnchorChoice();
  static const Choice& EasyToolbarStyleChoice();
  static const Choice& EasyToolbarBackgroundStyleChoice();
  static const Choice& AppAppearanceModeChoice();

  // Applies the appearance (light for exactly "light", dark otherwise) to the
  // application and each of its windows; needs a QApplication.
  static void applyAppAppearanceMode(const std::optional<std::string>& mode, const std::string& source);
  // What makes the application's style when an appearance is applied:
  // plain Fusion until the views install theirs.
  static void setStyleMaker(QStyle* (*maker)());
  // The palette of the light or the dark appearance.
  static QPalette appearancePalette(bool light);
  // The name of the appearance applied last ("Fusion.Light" or "Fusion.Dark"), empty before.
  static std::string effectiveAppearanceName();
  static bool autoReconnectEnabled(const UserDefaults& defaults);
  static bool bluetoothAutoConnectEnabled(const UserDefaults& defaults);
  static double scaledScrollDelta(double delta, double sensitivity);

 signals:
  void changed(const QString& key);
  // A change of `key` (through any writer) could not be stored and was taken back.
  void storeFailed(const QString& key, const QString& reason);
  void keptFile(const QString& notice);

 private:
  UserDefaults& defaults_;
  ObserverToken observer_;
  ObserverToken failureObserver_;
  ObserverToken keptObserver_;
};

}  // namespace velmora
