#pragma once

#include <QObject>
#include <string>

#include "App/AppSettings.h"
#include "App/Chrome/VelmoraWindowChrome.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Shared/VelmoraLaunchMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppState;
class SoftwareUpdater;
class UserDefaults;

// The page state of one main window: which page it shows, and the reactions
// to the open-settings and mirroring-disconnect notifications and to the
// shared state. Every main window has its own. Main thread only.
class VelmoraWindowRootModel : public QObject {
  Q_OBJECT

 public:
  VelmoraWindowRootModel(AppState& appState, SoftwareUpdater* updater, UserDefaults& defaults,
                         NotificationCenter& center, QObject* parent = nullptr);

  AppState& appState() const { return appState_; }
  SoftwareUpdater* updater() const { return updater_; }
  VelmoraLaunchMode selectedMode() const { return selectedMode_; }
  // The page binding that Easy mode uses to return home.
  void setSelectedMode(VelmoraLaunchMode mode);
  const std::string& windowID() const { return windowID_; }
  bool hasSeenActiveMirrorSession() const { return hasSeenActiveMirrorSession_; }

  // The window chrome that goes with the page.
  VelmoraWindowChromeStyle chromeStyle() const;
  bool alwaysOnTop() const { return settings_.alwaysOnTop(); }
  std::string appAppearanceMode() const { return settings_.appAppearanceMode(); }  // before normalisation

  void startMirroringFromHome();
  void openSettingsInMainWindow();
  void returnToHomeFromSettings();
  void returnToHomeAfterMirroringExit(const std::string& source);
  void handleMirrorRuntimeStateChanged(const std::string& source, bool isActive);

  // The root appears in its window.
  void appeared();

 signals:
  void selectedModeChanged(velmora::VelmoraLaunchMode from, velmora::VelmoraLaunchMode to);
  // alwaysOnTop or the appearance preference changed.
  void chromePreferencesChanged();

 private:
  void changeMode(VelmoraLaunchMode to);
  void preferencesChanged();
  bool mirrorRuntimeActive(VelmoraVideoSourceKind source) const;
  void onActiveVideoSourceChanged();
  void onConnectionStateChanged();

  AppState& appState_;
  SoftwareUpdater* updater_;
  AppSettings settings_;
  VelmoraLaunchMode selectedMode_ = VelmoraLaunchMode::home;
  std::string windowID_;
  bool hasSeenActiveMirrorSession_ = false;
  bool lastAlwaysOnTop_;
  std::string lastToolbarStyle_;
  std::string lastAppearance_;
  bool appearing_ = false;
  ObserverToken openSettingsObserver_;
  ObserverToken disconnectObserver_;
};

}  // namespace velmora
