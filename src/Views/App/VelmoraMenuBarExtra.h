#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>

#include "App/AppSettings.h"

namespace velmora {

class AppState;

// The menu-bar extra: an icon in the system tray that opens a panel.
class VelmoraMenuBarExtra : public QObject {
  Q_OBJECT

 public:
  VelmoraMenuBarExtra(AppState& appState, std::function<void()> quit, QObject* parent = nullptr);
  ~VelmoraMenuBarExtra() override;

  QSystemTrayIcon& trayIcon() { return tray_; }
  QWidget* panel() const { return panel_; }
  void togglePanel();
  // The "iphone" symbol, drawn.
  static QIcon phoneIcon();

 private:
  void applyAppearance();

  QSystemTrayIcon tray_;
  QPointer<QWidget> panel_;
  AppSettings settings_;
};

}  // namespace velmora
