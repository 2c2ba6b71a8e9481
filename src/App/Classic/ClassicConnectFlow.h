#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Device/ConnectionState.h"
#include "Platform/Queues/TimeSource.h"
#include "WDA/AutoUnlockGate.h"
#include "WDA/ClassicAutoUnlock.h"

namespace velmora {

class AppState;
class ClassicSourcePolicy;
class ConnectionMonitor;
class DeviceManager;
class DispatchQueue;
class WDAClient;

// The classic window's connect action: the bring-up through the device
// manager, then the client and the connection published, the screen
// measured, the cable capture, the server's stream settings, the input
// socket, the optional unlock and the picture sources (screenshots at once,
// MJPEG as an upgrade once it delivers). Main thread; every AppState write
// happens there.
//
// Each run carries the connection's generation: once the connection state
// leaves usb/wifi (a Disconnect), every later step of that run stops what
// it created and writes nothing.
class ClassicConnectFlow : public QObject {
  Q_OBJECT

 public:
  static constexpr auto upgradeDelay = std::chrono::milliseconds(500);
  static constexpr auto frameCheckDelay = std::chrono::seconds(2);
  static constexpr double screenshotFPS = 15;
  static constexpr const char* wifiRejectedMessage =
      "Direct WiFi control is unavailable. Use AirPlay for wireless mirroring and USB for device control.";

  // What the flow reads of the application at each run.
  struct Settings {
    std::function<int()> mjpegQuality;
    std::function<int()> mjpegScalingFactor;
    std::function<int()> h264ResolutionScale;
    AutoUnlockEnvironment autoUnlock;
  };
  // The application's own preferences, passcode store and tunnel check.
  static Settings applicationSettings(std::shared_ptr<TimeSource> time);

  ClassicConnectFlow(AppState& appState, DeviceManager& deviceManager, ClassicSourcePolicy& sources, Settings settings,
                     DispatchQueue* mainQueue = nullptr, QObject* parent = nullptr);
  ~ClassicConnectFlow() override;

  // The window's monitor, once it has appeared; watches the adopted streams.
  void setConnectionMonitor(std::shared_ptr<ConnectionMonitor> monitor) { connectionMonitor_ = std::move(monitor); }

  void handleConnect(const ConnectionState& state);
  // Re-sends the MJPEG settings after a change of either preference.
  void applyMJPEGSettings(int quality, int scalingFactor);

  // Runs of the flow still in progress (bring-up, unlock or upgrade).
  int activeRuns() const { return activeRuns_; }
  std::uint64_t generation() const { return generation_; }

 signals:
  // A run has ended (every step done, or stopped).
  void runFinished();

 private:
  struct Run;
  void connectUSB(std::shared_ptr<Run> run);
  void afterBringUp(std::shared_ptr<Run> run, std::shared_ptr<WDAClient> client);
  void afterMeasuring(std::shared_ptr<Run> run);
  void startPictures(std::shared_ptr<Run> run);
  void upgrade(std::shared_ptr<Run> run, std::optional<std::string> h264Host);
  void tryMJPEG(std::shared_ptr<Run> run);
  bool isCurrent(const Run& run) const;
  void end(const std::shared_ptr<Run>& run);

  AppState& appState_;
  QPointer<DeviceManager> deviceManager_;
  ClassicSourcePolicy& sources_;
  Settings settings_;
  DispatchQueue& mainQueue_;
  std::shared_ptr<ConnectionMonitor> connectionMonitor_;
  std::uint64_t generation_ = 0;
  int activeRuns_ = 0;
};

}  // namespace velmora
