#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Queues/TimeSource.h"

namespace velmora {

class AppState;
class CancellationToken;
class DeviceManager;
class DispatchQueue;
class H264StreamManager;
class IOSScreenCaptureManager;
class MJPEGStreamManager;
class UserDefaults;
class WDAClient;

// Watches the classic path's picture sources: a failed H.264 stream falls
// back to the automation server's MJPEG stream (and screenshots), a failed
// MJPEG stream over USB starts the secure recovery (the bring-up again for
// up to a minute, then the client, input socket and picture rebuilt), a
// failed cable capture goes to the caller's handler. Reports through
// AppState. Main thread; its waits run on the main queue's clock.
class ConnectionMonitor : public std::enable_shared_from_this<ConnectionMonitor> {
 public:
  static constexpr auto recoveryWindow = std::chrono::seconds(60);
  static constexpr auto retryPause = std::chrono::seconds(3);
  static constexpr auto frameCheckDelay = std::chrono::seconds(2);
  static constexpr auto bannerLifetime = std::chrono::seconds(3);
  static constexpr double screenshotFPS = 15;

  // `defaults` holds the automatic-reconnection setting (the standard store
  // when none is given).
  ConnectionMonitor(AppState& appState, DeviceManager& deviceManager, DispatchQueue* mainQueue = nullptr,
                    UserDefaults* defaults = nullptr);
  ~ConnectionMonitor();

  void watchStream(MJPEGStreamManager& stream);
  void watchH264Stream(H264StreamManager& stream);
  void watchIOSScreenCapture(IOSScreenCaptureManager& capture, std::function<void(const std::string&)> onFailure);
  // Cancels the recovery and forgets it.
  void cancel();

  bool isRecovering() const { return reconnectTask_ != nullptr; }

 private:
  void handleStreamFailure();
  void handleH264StreamFailure();
  void attemptSecureUSBReconnect(std::shared_ptr<CancellationToken> token, TimePoint deadline);
  void rebuild(std::shared_ptr<CancellationToken> token, std::shared_ptr<WDAClient> client);

  QPointer<AppState> appState_;
  QPointer<DeviceManager> deviceManager_;
  DispatchQueue& mainQueue_;
  UserDefaults& defaults_;
  std::shared_ptr<CancellationToken> reconnectTask_;
};

}  // namespace velmora
