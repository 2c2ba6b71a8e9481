#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "Device/ConnectionState.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppState;
class ConnectionMonitor;
class IOSScreenCaptureDeviceMonitor;
class IOSScreenCaptureManager;
class RunningSources;

// The classic window's rule for the phone's cable capture: the preferred
// picture while it is live; when it fails, the H.264, MJPEG or screenshot
// source already present takes over, in that order. Main thread.
class ClassicSourcePolicy : public QObject {
  Q_OBJECT

 public:
  ClassicSourcePolicy(AppState& appState, IOSScreenCaptureDeviceMonitor& monitor,
                      std::shared_ptr<IOSScreenCaptureManager> capture, QObject* parent = nullptr);
  ~ClassicSourcePolicy() override;

  const std::shared_ptr<IOSScreenCaptureManager>& capture() const { return capture_; }

  // Whether the capture was started for the connection just made.
  bool startNativeCaptureForUSBIfAvailable(const ConnectionState& actualConnection, const std::string& trigger);
  void handleHealthChanged(const IOSScreenCaptureHealth& from, const IOSScreenCaptureHealth& to);
  void handleFailure(const std::string& reason);
  // The source that replaces a failed capture, first match wins.
  static VelmoraVideoSourceKind fallbackSource(const AppState& appState);

  // The window's appearance and disappearance.
  void appear(ConnectionMonitor& connectionMonitor);
  void disappear();

 private:
  void capturePublished();
  void withdrawCapture();

  AppState& appState_;
  IOSScreenCaptureDeviceMonitor& monitor_;
  std::shared_ptr<IOSScreenCaptureManager> capture_;
  // The capture as AppState holds it while this window shows it.
  std::shared_ptr<const RunningSources> running_;
  IOSScreenCaptureHealth lastHealth_;
};

}  // namespace velmora
