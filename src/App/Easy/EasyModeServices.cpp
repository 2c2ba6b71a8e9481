/*
 * Builds the set of ports that one Easy page works through and ties its video sources to the
 * application state. makeForProcess() collects the process-wide managers and passes them to
 * makeReal(), which creates the page's own and hands everything to adapt() to be spread over the
 * ports. The AirPlay, capture and broadcast managers are also bundled in one RunningSources
 * object, and publishing any of them puts that whole bundle into AppState.
 */
#include "App/Easy/EasyModeServices.h"

#include "Agent/EasyAgentEndpointServer.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayVideoSourceHealth.h"
#include "App/AppState.h"
#include "App/RunningSources.h"
#include "App/VelmoraSharedAppServices.h"
#include "Automation/EasyAutomationRecorder.h"
#include "Automation/EasyAutomationReplayEngine.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/BroadcastScreenStreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

namespace {

// Tells whether the bundle has a real manager for the kind. Kinds outside the three Easy sources
// give false, so they are neither published nor reported as published.
bool easyRunningSourcesHold(const RunningSources& running, VelmoraVideoSourceKind kind) {
  switch (kind) {
    case VelmoraVideoSourceKind::broadcast: return running.hasBroadcast();
    case VelmoraVideoSourceKind::airPlay: return running.hasAirPlay();
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: return running.hasCapture();
    default: return false;
  }
}

}  // namespace

void EasyModeServices::publishIn(AppState& appState, VelmoraVideoSourceKind kind) const {
  if (runningSources && easyRunningSourcesHold(*runningSources, kind)) appState.setRunningSources(runningSources);
}

// Compares the shared pointers, not what they point to: another bundle in AppState, even one with
// the same managers, means this page's is no longer published.
bool EasyModeServices::isPublishedIn(const AppState& appState, VelmoraVideoSourceKind kind) const {
  return runningSources && easyRunningSourcesHold(*runningSources, kind) && appState.runningSources() == runningSources;
}

std::shared_ptr<VideoSource> EasyModeServices::sharedVideoSource(VelmoraVideoSourceKind kind) const {
  switch (kind) {
    case VelmoraVideoSourceKind::broadcast: return stream;
    case VelmoraVideoSourceKind::airPlay: return airPlayStream;
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: return iosScreenCapture;
    default: return nullptr;
  }
}

EasyModeServices EasyModeServices::adapt(const Shared& shared, std::shared_ptr<AirPlayScreenStreamManager> airPlay,
                                         std::shared_ptr<IOSScreenCaptureManager> capture,
                                         std::shared_ptr<IOSScreenCaptureDeviceMonitor> monitor,
                                         std::shared_ptr<EasyAutomationRecorder> recorder,
                                         std::shared_ptr<EasyAutomationReplayEngine> replay) {
  // The bundle must be built before the moves below, since it copies the AirPlay and capture
  // pointers; after a move they would be null and the bundle would lack those managers.
  EasyModeServices services;
  // The page's real managers go into AppState together, whichever port publishes them.
  services.runningSources = std::make_shared<RunningSources>(airPlay, capture, shared.broadcastShell);
  services.stream = shared.broadcastShell;
  services.airPlayStream = std::move(airPlay);
  services.iosScreenCapture = std::move(capture);
  services.iosScreenCaptureMonitor = std::move(monitor);
  // The aliasing constructor with an empty owner gives a non-null pointer that keeps no count, so
  // the controller must outlive every copy of these services. The same object also serves as
  // desktop input and HID commands; without a controller all three stay null and isComplete() is
  // false.
  if (shared.bluetoothHIDPanel) {
    // Process-wide: held, never owned.
    services.bluetoothHIDPanel =
        std::shared_ptr<EasyBluetoothHIDPanelPort>(std::shared_ptr<void>(), shared.bluetoothHIDPanel);
    services.desktopInput = shared.bluetoothHIDPanel;
    services.hidCommands = shared.bluetoothHIDPanel;
  }
  services.agentEndpointServer = shared.agentEndpointServer;
  services.automationRecorder = std::move(recorder);
  services.automationReplayEngine = std::move(replay);
  return services;
}

EasyModeServices EasyModeServices::makeReal(const Shared& shared) {
  auto& center = NotificationCenter::defaultCenter();
  // The monitor gets the same notification center as its discovery, so both work over one center.
  auto monitor = std::make_shared<IOSScreenCaptureDeviceMonitor>(
      IOSScreenCaptureDeviceMonitor::makeSystemDiscovery(center, MainQueue::shared()), center);
  return adapt(shared, AirPlayScreenStreamManager::create(), std::make_shared<IOSScreenCaptureManager>(), monitor,
               std::make_shared<EasyAutomationRecorder>(), EasyAutomationReplayEngine::make());
}

EasyModeServices EasyModeServices::makeForProcess() {
  // The HID controller is passed by address and the other two as shared pointers, matching how
  // adapt() holds them.
  return makeReal({BroadcastScreenStreamManager::shared(), &VelmoraSharedAppServices::bluetoothHIDPanelController(),
                   VelmoraSharedAppServices::agentEndpointServer()});
}

}  // namespace velmora
