#pragma once

#include <functional>

namespace velmora {

class AppDelegate;
class AppState;
class DispatchQueue;
class NotificationCenter;
class SoftwareUpdateController;

// The actions of the application menu. Main thread only.
class VelmoraAppCommands {
 public:
  // The open-settings action of the key main window; empty while no main window is key.
  using FocusedOpenSettings = std::function<std::function<void()>()>;

  VelmoraAppCommands(FocusedOpenSettings openFocusedSettings, AppState& appState, AppDelegate& appDelegate,
                     SoftwareUpdateController& updaterController, DispatchQueue& mainQueue, NotificationCenter& center);

  void about();            // "About Velmora"
  void checkForUpdates();  // "Check for Updates..."
  void settings();         // "Settings..." (Ctrl+,)
  void saveScreenshot();   // "Save Screenshot" (Ctrl+S)
  void diagnostics();      // "Diagnostics..." (Ctrl+Alt+D)

 private:
  FocusedOpenSettings openFocusedSettings_;
  AppState& appState_;
  AppDelegate& appDelegate_;
  SoftwareUpdateController& updaterController_;
  DispatchQueue& mainQueue_;
  NotificationCenter& center_;
};

}  // namespace velmora
