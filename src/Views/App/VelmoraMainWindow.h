#pragma once

#include <QMainWindow>
#include <QMenuBar>
#include <functional>

#include "App/AppSettings.h"
#include "App/VelmoraSharedAppServices.h"

namespace velmora {

class AppState;
class SoftwareUpdater;
class VelmoraAppCommands;
class VelmoraWindowRoot;

// The menu bar of a main window; the window chrome treats it as the
// window's title bar and hides it in the phone presentation.
class VelmoraTitlebarMenuBar : public QMenuBar {
  Q_OBJECT

 public:
  using QMenuBar::QMenuBar;
};

// A main window titled "Velmora" hosting its own window root, with the
// application menu. Windows of the main window group follow the appearance
// preference; the delegate's fallback window takes it once when built.
class VelmoraMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    VelmoraAppCommands* commands = nullptr;
    std::function<void()> quit;
    bool followsAppearancePreference = false;
    ColorScheme colorScheme = ColorScheme::dark;
  };

  VelmoraMainWindow(AppState& appState, SoftwareUpdater* updater, Options options, QWidget* parent = nullptr);

  VelmoraWindowRoot* root() const { return root_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void installMenu(VelmoraAppCommands* commands, const std::function<void()>& quit);

  VelmoraWindowRoot* root_;
  bool followsAppearancePreference_;
  bool appeared_ = false;
  AppSettings settings_;
  std::string lastAppearance_;
};

}  // namespace velmora
