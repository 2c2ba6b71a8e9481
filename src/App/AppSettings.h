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

// Property (= defaults key), type, default. Bool, Int, Double and String map
// to bool, std::int64_t, double and std::string.
#define VELMORA_APP_SETTINGS(X)                                                                  \
  X(defaultDisplayMode, DefaultDisplayMode, String, std::string("Auto"))                        \
  X(mjpegQuality, MjpegQuality, Int, 80)                                                         \
  X(mjpegScalingFactor, MjpegScalingFactor, Int, 100)                                            \
  X(showDeviceBezel, ShowDeviceBezel, Bool, false)                                               \
  X(alwaysOnTop, AlwaysOnTop, Bool, false)                                                       \
  X(scrollSensitivity, ScrollSensitivity, Double, 8.0)                                           \
  X(autoReconnect, AutoReconnect, Bool, true)                                                    \
  X(bluetoothAutoConnect, BluetoothAutoConnect, Bool, true)                                      \
  X(wdaPort, WdaPort, Int, 8100)                                                                 \
  X(h264ResolutionScale, H264ResolutionScale, Int, 100)                                          \
  X(menuBarThumbnailWidth, MenuBarThumbnailWidth, Int, 480)                                      \
  X(autoUnlock, AutoUnlock, Bool, false)                                                         \
  X(selectedTeamID, SelectedTeamID, String, std::string())                                      \
  X(onboardingStep, OnboardingStep, Int, 0)                                                      \
  X(easyMouseClutchMode, EasyMouseClutchMode, Bool, false)                                       \
  X(easyLiveMouse, EasyLiveMouse, Bool, true)                                                    \
  X(easyHideLocalCursor, EasyHideLocalCursor, Bool, false)                                       \
  X(easyPointerSpikeEnabled, EasyPointerSpikeEnabled, Bool, true)                                \
  X(easyPointerSpikeOverlayEnabled, EasyPointerSpikeOverlayEnabled, Bool, false)                 \
  X(easyPointerSpikeTransportVariant, EasyPointerSpikeTransportVariant, String, std::string("ABS-MOUSE")) \
  X(easyTrackpadSwipeToDragEnabled, EasyTrackpadSwipeToDragEnabled, Bool, false)                 \
  X(easyTrackpadSwipeToDragMode, EasyTrackpadSwipeToDragMode, String, std::string("live"))      \
  X(easyPointerDefaultsMigrated, EasyPointerDefaultsMigrated, Bool, false)                      \
  X(easyPerformanceDefaultsVersion, EasyPerformanceDefaultsVersion, Int, 0)                      \
  X(easyToolbarCommandOrder, EasyToolbarCommandOrder, String, defaultToolbarCommandOrder())      \
  X(easyToolbarVisibleCommandOrder, EasyToolbarVisibleCommandOrder, String, defaultToolbarVisibleOrder()) \
  X(easyToolbarOverflowCommandOrder, EasyToolbarOverflowCommandOrder, String, defaultToolbarOverflowOrder()) \
  X(easyToolbarStyle, EasyToolbarStyle, String, std::string("floating"))                        \
  X(easyToolbarAlwaysVisible, EasyToolbarAlwaysVisible, Bool, true)                              \
  X(easyFloatingToolbarAnchor, EasyFloatingToolbarAnchor, String, std::string("below"))         \
  X(easyFloatingToolbarAllowsDragging, EasyFloatingToolbarAllowsDragging, Bool, true)            \
  X(easyToolbarVisibleCommandLimit, EasyToolbarVisibleCommandLimit, Int, 6)                      \
  X(easyToolbarBackgroundStyle, EasyToolbarBackgroundStyle, String, std::string("solid"))       \
  X(appAppearanceMode, AppAppearanceMode, String, std::string("dark"))                          \
  X(easyAirPlayQuality, EasyAirPlayQuality, String, std::string(::velmora::EasyAirPlayQuality::defaultValue)) \
  X(easyAirPlayConnectionTutorialHidden, EasyAirPlayConnectionTutorialHidden, Bool, false)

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

#define VELMORA_DECLARE(name, Name, Type, def) \
  Type name() const;                           \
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
