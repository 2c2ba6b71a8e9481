/*
 * Assembles a main window: the native window first, then its chrome, palette, menu and root view.
 * A window that follows the appearance preference applies it to the application when first shown,
 * and again whenever the stored mode really changes; other windows keep the color scheme they were
 * given.
 */
#include "Views/App/VelmoraMainWindow.h"

#include <QAction>
#include <QKeySequence>

#include "App/Chrome/WindowGeometry.h"
#include "App/VelmoraAppCommands.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "Views/Root/VelmoraWindowRoot.h"

namespace velmora {

VelmoraMainWindow::VelmoraMainWindow(AppState& appState, SoftwareUpdater* updater, Options options, QWidget* parent)
    : QMainWindow(parent),
      followsAppearancePreference_(options.followsAppearancePreference),
      lastAppearance_(settings_.appAppearanceMode()) {
  setWindowTitle("Velmora");
  // The native window's visual is fixed when it is made: made with an alpha
  // channel, the phone presentation can later leave the corners outside its
  // outline unpainted, while the opaque pages still fill every pixel.
  setAttribute(Qt::WA_TranslucentBackground);
  // Makes the native window now, while the translucent attribute is set; without this call it
  // would be made later, after the attribute has been cleared.
  create();
  setAttribute(Qt::WA_TranslucentBackground, false);
  // Setting the translucent attribute also turned this one on, and clearing that one does not undo
  // it, so it is cleared separately.
  setAttribute(Qt::WA_NoSystemBackground, false);
  WindowChromeSupport::setStyleMask(this, WindowChromeSupport::requiredStyleMask);
  setPalette(AppSettings::appearancePalette(options.colorScheme == ColorScheme::light));
  // Has to come before installMenu, which adds its menu to whatever menuBar() returns.
  setMenuBar(new VelmoraTitlebarMenuBar(this));
  installMenu(options.commands, options.quit);
  root_ = new VelmoraWindowRoot(appState, updater, this);
  setCentralWidget(root_);
  resize(WindowGeometry::dashboardLaunchContentSize.toSize());
  if (followsAppearancePreference_) {
    connect(&settings_, &AppSettings::changed, this, [this](const QString& key) {
      if (key != "appAppearanceMode") return;
      const std::string mode = settings_.appAppearanceMode();
      // A change signal can come without a new value; comparing with the last mode keeps the
      // palette and the application's appearance from being applied again.
      if (mode == lastAppearance_) return;
      lastAppearance_ = mode;
      setPalette(AppSettings::appearancePalette(appearanceColorScheme(mode) == ColorScheme::light));
      AppSettings::applyAppAppearanceMode(mode, "main-window-preference");
    });
  }
}

// Fills the one menu and ties each item to a command. The commands object is held as a plain
// pointer, so it must outlive any use of these items.
void VelmoraMainWindow::installMenu(VelmoraAppCommands* commands, const std::function<void()>& quit) {
  QMenu* menu = menuBar()->addMenu("Velmora");
  auto add = [&](const QString& title, QKeySequence shortcut, std::function<void()> action) {
    auto* item = menu->addAction(title);
    item->setShortcut(shortcut);
    // Limits the shortcut to this window, so with two main windows open only the active one
    // answers.
    item->setShortcutContext(Qt::WindowShortcut);
    connect(item, &QAction::triggered, this, [action] {
      if (action) action();
    });
    addAction(item);  // keeps the shortcut while the menu bar is hidden
    return item;
  };
  auto command = [commands](void (VelmoraAppCommands::*member)()) -> std::function<void()> {
    // Without a commands object the function is empty: the item still appears, but triggering it
    // does nothing.
    if (!commands) return {};
    return [commands, member] { (commands->*member)(); };
  };
  add("About Velmora", {}, command(&VelmoraAppCommands::about));
  add("Check for Updates...", {}, command(&VelmoraAppCommands::checkForUpdates));
  menu->addSeparator();
  add("Settings...", QKeySequence(Qt::CTRL | Qt::Key_Comma), command(&VelmoraAppCommands::settings));
  menu->addSeparator();
  add("Save Screenshot", QKeySequence(Qt::CTRL | Qt::Key_S), command(&VelmoraAppCommands::saveScreenshot));
  add("Diagnostics...", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), command(&VelmoraAppCommands::diagnostics));
  menu->addSeparator();
  add("Quit Velmora", QKeySequence(Qt::CTRL | Qt::Key_Q), quit);
}

void VelmoraMainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window can be shown many times, for example after being hidden; only the first showing
  // applies the mode.
  if (appeared_ || !followsAppearancePreference_) return;
  appeared_ = true;
  AppSettings::applyAppAppearanceMode(settings_.appAppearanceMode(), "main-window-appear");
}

}  // namespace velmora
