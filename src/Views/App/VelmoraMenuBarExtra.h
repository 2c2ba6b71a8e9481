#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>
#include <functional>
#include <optional>

#include "App/AppSettings.h"
#include "Views/MenuBar/MenuBarPopoverView.h"

namespace velmora {

class AppState;

class MenuBarPopoverView;

// The menu-bar extra: an icon in the system tray that opens the popover, a
// frameless window under the icon when the tray reports where the icon is
// (XEmbed trays do), else at the pointer, inside the screen's free area.
class VelmoraMenuBarExtra : public QObject {
  Q_OBJECT

 public:
  // `reopen` runs when "Show Velmora" finds no main window.
  VelmoraMenuBarExtra(AppState& appState, std::function<void()> reopen, QObject* parent = nullptr);
  ~VelmoraMenuBarExtra() override;

  QSystemTrayIcon& trayIcon() { return tray_; }
  MenuBarPopoverView* panel() const { return panel_; }
  void togglePanel();
  // The "iphone" symbol, drawn.
  static QIcon phoneIcon();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyAppearance();
  void placePanel();
  std::optional<int> roomBesideIcon() const;

  QSystemTrayIcon tray_;
  QPointer<MenuBarPopoverView> panel_;
  QPointer<QWindow> panelHandle_;
  AppSettings settings_;
  QPoint pointerAtOpen_;
  QElapsedTimer sinceFocusLost_;
};

}  // namespace velmora
