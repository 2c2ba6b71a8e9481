/*
 * Routes each menu action to the app delegate, the update controller or the notification center.
 * Settings takes one of two paths: the key main window's own action when there is one, else a
 * notification after a main window was asked to show.
 */
#include "App/VelmoraAppCommands.h"

#include "App/AppDelegate.h"
#include "App/SoftwareUpdateController.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Shared/VelmoraNotifications.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

VelmoraAppCommands::VelmoraAppCommands(FocusedOpenSettings openFocusedSettings, AppState& appState,
                                       AppDelegate& appDelegate, SoftwareUpdateController& updaterController,
                                       DispatchQueue& mainQueue, NotificationCenter& center)
    : openFocusedSettings_(std::move(openFocusedSettings)),
      appState_(appState),
      appDelegate_(appDelegate),
      updaterController_(updaterController),
      mainQueue_(mainQueue),
      center_(center) {}

void VelmoraAppCommands::about() { appDelegate_.showAboutPanel(); }

void VelmoraAppCommands::checkForUpdates() { updaterController_.checkForUpdates(); }

void VelmoraAppCommands::settings() {
  VelmoraLogger::ui().info("[VelmoraAppCommands] Settings selected source=app-menu");
  if (openFocusedSettings_) {
    if (auto open = openFocusedSettings_()) {
      open();
      return;
    }
  }
  appDelegate_.ensureMainWindowVisible("settings-command");
  // Posted from the queue rather than at once, so that a window made just now can register its
  // observer first. The task captures the center and not this object, so only the center has to
  // outlive it.
  NotificationCenter* center = &center_;
  mainQueue_.async([center] { center->post(NotificationName::velmoraOpenMainSettings); });
}

void VelmoraAppCommands::saveScreenshot() { center_.post(NotificationName::saveScreenshot); }

void VelmoraAppCommands::diagnostics() { appDelegate_.showDiagnosticsWindow(appState_); }

}  // namespace velmora
