#pragma once

#include <QColor>
#include <QPointer>
#include <QToolBar>
#include <vector>

#include "WDA/ClassicAutoUnlock.h"

class QAction;

namespace velmora {

class AppState;
class DeviceManager;

// The classic window's toolbar: while a phone is connected, a dot in the
// colour of the running classic stream, then Home and Disconnect at the
// far end; nothing otherwise.
class ToolbarView : public QToolBar {
  Q_OBJECT

 public:
  ToolbarView(AppState& appState, DeviceManager& deviceManager, AutoUnlockEnvironment autoUnlock,
              QWidget* parent = nullptr);
  ~ToolbarView() override;

  // The dot's colour, first rule wins: H.264, MJPEG, screenshots, else red.
  static QColor streamColor(const AppState& appState);
  static const QColor blue, green, yellow, red;

  bool showsControls() const;
  QColor dotColor() const;

  // Presses the phone's Home button, then unlocks when the preference says so.
  void home();
  void disconnectPhone();

 private:
  void reevaluate();
  void watchStreams();

  AppState& appState_;
  QPointer<DeviceManager> deviceManager_;
  AutoUnlockEnvironment autoUnlock_;
  class StatusDot* dot_ = nullptr;
  std::vector<QAction*> items_;
  std::vector<QMetaObject::Connection> streamConnections_;
};

}  // namespace velmora
