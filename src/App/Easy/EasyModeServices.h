#pragma once

#include <QImage>
#include <QObject>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agent/EasyAgentEndpointPort.h"
#include "Agent/EasyAgentStatusSnapshot.h"
#include "AirPlay/AirPlayStreamHealth.h"
#include "AirPlay/EasyAirPlayStreamPort.h"
#include "Automation/EasyAutomationPorts.h"
#include "Bluetooth/EasyBluetoothHIDPanelPort.h"
#include "Device/EasyCableDeviceMonitorPort.h"
#include "Device/IOSScreenCaptureAvailability.h"
#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Display/EasyBroadcastShellPort.h"
#include "Display/EasyCableCapturePort.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/VideoSource.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class AirPlayScreenStreamManager;
class EasyAgentEndpointServer;
class AppState;
class BluetoothHIDPanelController;
class HIDCommandPort;
class HIDDesktopInputPort;
class EasyAutomationRecorder;
class EasyAutomationReplayEngine;
class IOSScreenCaptureDeviceMonitor;
class IOSScreenCaptureManager;
class RunningSources;
struct Notification;
class BroadcastScreenStreamManager;

// What Easy mode reaches of the managers around it: only the members it
// uses, so that its model runs over stand-ins in tests. Every port is
// defined beside its manager, which implements it, and is main thread only.
// The three video ports are the page's video sources themselves, each a
// `VideoSource` with the typed members only Easy reads.

// The page's video sources, in the order their frames and changes are wired.
inline constexpr std::array easyVideoSourceKinds{VelmoraVideoSourceKind::broadcast, VelmoraVideoSourceKind::airPlay,
                                                 VelmoraVideoSourceKind::iosScreenCaptureUSB};

// The managers one Easy page reaches. The broadcast shell, the HID panel and
// the agent endpoint are process-wide; the rest belong to the page.
struct EasyModeServices {
  std::shared_ptr<EasyBroadcastShellPort> stream;
  std::shared_ptr<EasyAirPlayStreamPort> airPlayStream;
  std::shared_ptr<EasyCableCapturePort> iosScreenCapture;
  std::shared_ptr<EasyCableDeviceMonitorPort> iosScreenCaptureMonitor;
  std::shared_ptr<EasyBluetoothHIDPanelPort> bluetoothHIDPanel;
  std::shared_ptr<EasyAgentEndpointPort> agentEndpointServer;
  std::shared_ptr<EasyAutomationRecorderPort> automationRecorder;
  std::shared_ptr<EasyAutomationReplayPort> automationReplayEngine;
  // The real HID controller's other ports: the surface's input, and the
  // commands of the toolbar, the agent and the replay; none over a stand-in.
  HIDDesktopInputPort* desktopInput = nullptr;
  HIDCommandPort* hidCommands = nullptr;

  // The page's real managers, which go into AppState together whichever of
  // their sources publishes them, for the menu-bar preview and the
  // diagnostics; a stand-in's kind has none there.
  std::shared_ptr<const RunningSources> runningSources;
  // Nothing for a stand-in's kind.
  void publishIn(AppState& appState, VelmoraVideoSourceKind kind) const;
  // AppState still holds the managers of that kind's source.
  bool isPublishedIn(const AppState& appState, VelmoraVideoSourceKind kind) const;

  // The page's source of a video source kind; none for the classic path's kinds or a missing port.
  VideoSource* videoSource(VelmoraVideoSourceKind kind) const { return sharedVideoSource(kind).get(); }
  // The same, holding its port (and so its manager) alive.
  std::shared_ptr<VideoSource> sharedVideoSource(VelmoraVideoSourceKind kind) const;

  // Every port is there: what the page's start-up, clean-up and watches drive.
  bool isComplete() const {
    return stream && airPlayStream && iosScreenCapture && iosScreenCaptureMonitor && bluetoothHIDPanel &&
           agentEndpointServer && automationRecorder && automationReplayEngine;
  }

  // Over the real managers. The page's own managers are made here;
  // the process-wide ones are handed in.
  struct Shared {
    std::shared_ptr<BroadcastScreenStreamManager> broadcastShell{};
    BluetoothHIDPanelController* bluetoothHIDPanel = nullptr;
    std::shared_ptr<EasyAgentEndpointServer> agentEndpointServer{};
  };
  static EasyModeServices makeReal(const Shared& shared);
  // Over the process's own shell, HID controller and agent endpoint.
  static EasyModeServices makeForProcess();
  // The same over managers made elsewhere (tests, or a window that already has them).
  static EasyModeServices adapt(const Shared& shared, std::shared_ptr<AirPlayScreenStreamManager> airPlay,
                                std::shared_ptr<IOSScreenCaptureManager> capture,
                                std::shared_ptr<IOSScreenCaptureDeviceMonitor> monitor,
                                std::shared_ptr<EasyAutomationRecorder> recorder,
                                std::shared_ptr<EasyAutomationReplayEngine> replay);
};

}  // namespace velmora
