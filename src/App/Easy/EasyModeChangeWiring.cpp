// The Easy page's change watches: which value calls which handler, group by
// group in the order they are evaluated.

#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyPointerPreferences.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
using Group = EasyChangeGroup;
}  // namespace

// Each watch pairs a name with a lambda that reads the value and a handler that receives the old
// and the new one. The lambdas capture this, so changes_ must not evaluate them once the model is
// gone.
void EasyModeModel::addOwnWatches() {
  // A page without its managers (a layout-only page) watches nothing.
  if (!services_.isComplete()) return;
  // Handlers below capture log by reference and run long after this function has returned, so
  // easyMode() has to hand out a logger that lives on.
  const auto& log = VelmoraLogger::easyMode();
  auto& c = changes_;
  // A lambda rather than a reference, so videoSources_ is looked up when a handler runs and not
  // when the watch is registered.
  auto sources = [this]() -> EasyVideoSourceCoordinator& { return *videoSources_; };
  // Adapts a handler that wants just the new value to the two-argument form and drops the old one.
  // Handlers that must compare both values are passed to watch directly.
  auto onNew = [](auto handler) { return [handler](const auto&, const auto& now) { handler(now); }; };
  // Builds a fresh EasyPointerPreferences for each change from the panel and settings_, so that
  // object carries no state from one change to the next.
  auto pointer = [this] { return EasyPointerPreferences(services_.bluetoothHIDPanel.get(), settings_); };

  // Frame group.
  c.watch<bool>(
      Group::framePreferences, "activeFrame is nil", [this] { return !activeFrame().has_value(); },
      onNew([this](bool waiting) { handleActiveFramePresentationChanged(waiting); }));
  struct FrameSource {
    const char* name;
    std::function<bool()> waiting;
  };
  // Each entry looks at the raw frame of its own source, apart from activeFrame() above. A source
  // can therefore gain or lose its frame while the active frame stays as it is.
  const std::vector<FrameSource> frameSources{
      {"Broadcast", [this] { return !services_.stream->latestFrame().has_value(); }},
      {"USB native", [this] { return !services_.iosScreenCapture->latestFrame().has_value(); }},
      {"AirPlay", [this] { return !services_.airPlayStream->latestFrame().has_value(); }},
  };
  for (const auto& source : frameSources) {
    // The handler outlives sourceName's owner, the local vector, so it captures this string by
    // value instead of the loop's reference.
    std::string name = source.name;
    c.watch<bool>(Group::framePreferences, name + " currentFrame is nil", source.waiting,
                  onNew([this, name](bool waiting) { handleVideoFramePresenceChanged(name, waiting); }));
  }
  // Start and stop of advertising are told apart by the old and new value together, so this one
  // bypasses onNew.
  c.watch<bool>(
      Group::framePreferences, "airPlayStream.isAdvertising",
      [this] { return services_.airPlayStream->state().isAdvertising; },
      [sources](bool from, bool to) { sources().handleAirPlayAdvertisingChanged(from, to); });

  // Input group.
  auto inputBool = [&](const char* name, std::function<bool()> read, std::function<void(bool)> handler) {
    // The helper fixes the group and the bool type. It captures c by reference, which holds
    // because it is called only while this function runs.
    c.watch<bool>(Group::inputPreferences, name, std::move(read), onNew(std::move(handler)));
  };
  inputBool(
      "easyMouseClutchMode", [this] { return settings_.easyMouseClutchMode(); },
      [pointer](bool v) { pointer().handleClutchPreferenceChanged(v); });
  inputBool(
      "easyLiveMouse", [this] { return settings_.easyLiveMouse(); },
      [pointer](bool v) { pointer().handleLiveMousePreferenceChanged(v); });
  inputBool(
      "easyHideLocalCursor", [this] { return settings_.easyHideLocalCursor(); },
      [pointer](bool v) { pointer().handleHideLocalCursorPreferenceChanged(v); });
  // The watch name and the getter differ here: easyPointerSpikeEnabled is the label,
  // easyPointerTransportEnabled() supplies the value. The overlay watch below and
  // pointerSpikeVariant follow the same pattern.
  inputBool(
      "easyPointerSpikeEnabled", [this] { return settings_.easyPointerTransportEnabled(); },
      [pointer](bool v) { pointer().handlePointerTransportEnabledChanged(v); });
  inputBool(
      "easyPointerSpikeOverlayEnabled", [this] { return settings_.easyPointerTransportOverlayEnabled(); },
      [pointer](bool v) { pointer().handlePointerTransportOverlayPreferenceChanged(v); });
  // Unlike its neighbours this value comes from state_, not from settings_.
  inputBool(
      "replayKitPrivacyBlurEnabled", [this] { return state_.mirrorPrivacyBlurEnabled; },
      [this, pointer](bool v) {
        // The frame and the active source are read at the time of the change, not captured at
        // registration. The toolbar panel is synced only after the pointer handler has returned.
        pointer().handleMirrorPrivacyBlurChanged(v, activeFrame().has_value(), appState_.activeVideoSource());
        syncFloatingToolbarPanel("privacy-blur-changed");
      });
  // A string value cannot go through inputBool, so the group is spelled out here.
  c.watch<std::string>(
      Group::inputPreferences, "pointerSpikeVariant", [this] { return settings_.easyPointerTransportVariant(); },
      onNew([pointer](const std::string& v) { pointer().handlePointerTransportVariantChanged(v); }));
  c.watch<bool>(
      Group::inputPreferences, "easyTrackpadSwipeToDragEnabled",
      [this] { return settings_.easyTrackpadSwipeToDragEnabled(); },
      [pointer](bool from, bool to) { pointer().handleTrackpadSwipeToDragChanged(from, to); });
  c.watch<std::string>(
      Group::inputPreferences, "easyTrackpadSwipeToDragMode",
      [this] { return settings_.easyTrackpadSwipeToDragMode(); },
      [pointer](const std::string& from, const std::string& to) {
        pointer().handleTrackpadSwipeToDragModeChanged(from, to);
      });

  // Output group.
  c.watch<std::string>(
      Group::outputPreferences, "easyAirPlayQuality", [this] { return settings_.easyAirPlayQuality(); },
      onNew([sources](const std::string& v) { sources().handleAirPlayQualityChanged(v); }));
  // Only logs the new preference; nothing is started or stopped by this handler.
  c.watch<bool>(
      Group::outputPreferences, "bluetoothAutoConnect", [this] { return settings_.bluetoothAutoConnect(); },
      onNew([&log](bool enabled) { log.info("[BluetoothAutoConnect] preference changed enabled=%{bool}d", enabled); }));
  // The raw setting triggers the call, but its text is ignored: the log reports
  // normalizedAppearanceMode() instead. The panel is then synced.
  c.watch<std::string>(
      Group::outputPreferences, "appAppearanceMode", [this] { return settings_.appAppearanceMode(); },
      onNew([this, &log](const std::string&) {
        log.info("[Appearance] Easy mode appearance changed mode=%{public}s lightVideoBacking=%{bool}d",
                 normalizedAppearanceMode(), easyMirrorUsesLightBacking());
        syncFloatingToolbarPanel("appearance-mode-changed");
      }));

  // Stream group.
  c.watch<EasyBroadcastUISnapshot>(
      Group::stream, "replayKitUISnapshot", [this] { return broadcastUISnapshot(); },
      [sources](const EasyBroadcastUISnapshot& from, const EasyBroadcastUISnapshot& to) {
        // The broadcast state is watched as one snapshot, so the coordinator gets the whole old
        // and new state in a single call.
        sources().handleBroadcastUISnapshotChanged(from, to);
      });
  c.watch<IOSScreenCaptureAvailability>(
      Group::stream, "iosScreenCaptureMonitor.availability",
      [this] { return services_.iosScreenCaptureMonitor->availability(); },
      onNew([sources](const IOSScreenCaptureAvailability& v) {
        // The fixed text tells the coordinator that this call came from the monitor.
        sources().handleUSBAvailabilityChanged(v, "monitor availability changed");
      }));
  c.watch<IOSScreenCaptureHealth>(
      Group::stream, "iosScreenCapture.streamHealth", [this] { return services_.iosScreenCapture->streamHealth(); },
      [sources](const IOSScreenCaptureHealth& from, const IOSScreenCaptureHealth& to) {
        sources().handleIOSScreenCaptureHealthChanged(from, to);
      });
  c.watch<AirPlayStreamHealth>(
      Group::stream, "airPlayStream.streamHealth", [this] { return services_.airPlayStream->state().streamHealth; },
      [sources](const AirPlayStreamHealth& from, const AirPlayStreamHealth& to) {
        sources().handleAirPlayHealthChanged(from, to);
      });
  c.watch<bool>(
      Group::stream, "airPlayVideoIdleOverlayVisible", [this] { return airPlayVideoIdleOverlayVisible(); },
      onNew([sources](bool v) { sources().handleAirPlayVideoIdleOverlayVisibilityChanged(v); }));
  // The value is optional, so a PIN that appears, is replaced or goes away counts as a change in
  // each case.
  c.watch<std::optional<std::string>>(
      Group::stream, "airPlayStream.currentPairingPIN",
      [this] { return services_.airPlayStream->state().currentPairingPIN; },
      [sources](const std::optional<std::string>& from, const std::optional<std::string>& to) {
        sources().handleAirPlayPairingPINChanged(from, to);
      });
  // Optional as well: an empty from means a warning has come up, an empty to means it has gone.
  c.watch<std::optional<EasyRotationMismatchWarning>>(
      Group::stream, "rotationMismatchWarning", [this] { return rotationMismatchWarning(); },
      [this](const std::optional<EasyRotationMismatchWarning>& from,
             const std::optional<EasyRotationMismatchWarning>& to) { handleRotationMismatchWarningChanged(from, to); });
  c.watch<VelmoraVideoSourceKind>(
      Group::stream, "appState.activeVideoSource", [this] { return appState_.activeVideoSource(); },
      [sources, &log](VelmoraVideoSourceKind from, VelmoraVideoSourceKind to) {
        log.info("[EasyModeModel] active video source changed from=%{public}s to=%{public}s", toString(from),
                 toString(to));
        // Only a change to none resets the attempts, and it does so before the gate is updated.
        // Going from airPlay to broadcast skips the reset and just updates the gate.
        if (to == VelmoraVideoSourceKind::none)
          sources().resetAllBluetoothAutoConnectVideoStartAttempts("active video source changed to none from " +
                                                                   toString(from));
        sources().updateBluetoothInputGate("active video source changed");
      });
  // The summary text itself is the watched value, so a line is logged when the text differs and
  // not on each evaluation.
  c.watch<std::string>(
      Group::stream, "videoSourceCardsLogSummary", [this] { return videoSourceCardsLogSummary(); },
      onNew([&log](const std::string& now) { log.info("[EasyVideoCards] state changed %{public}s", now); }));
}

// Reads all three video services without a check. The watch that calls it is registered only after
// services_.isComplete() has held.
void EasyModeModel::handleActiveFramePresentationChanged(bool isWaitingForFrame) {
  VelmoraLogger::easyMode().info(
      "[EasyModeModel] active frame presentation changed waiting=%{bool}d activeSource=%{public}s "
      "broadcastHealth=%{public}s broadcastRawFrame=%{bool}d usbHealth=%{public}s usbRawFrame=%{bool}d "
      "airPlayHealth=%{public}s airPlayRawFrame=%{bool}d",
      isWaitingForFrame, toString(appState_.activeVideoSource()),
      services_.stream->streamHealth().diagnosticDescription(), services_.stream->latestFrame().has_value(),
      services_.iosScreenCapture->streamHealth().diagnosticDescription(),
      services_.iosScreenCapture->latestFrame().has_value(),
      services_.airPlayStream->state().streamHealth.diagnosticDescription(),
      services_.airPlayStream->latestFrame().has_value());
  // The input gate is brought up to date before the automation toolbar is synced;
  // handleVideoFramePresenceChanged keeps the same order.
  videoSources_->updateBluetoothInputGate("Easy active frame presentation changed");
  syncAutomationToolbarPanel("Easy active frame presentation changed");
}

// Runs for one named source, whether or not that source is the active one. The name only shapes
// the log and reason texts.
void EasyModeModel::handleVideoFramePresenceChanged(const std::string& source, bool isWaitingForFrame) {
  const auto& log = VelmoraLogger::easyMode();
  if (isWaitingForFrame) log.info("[EasyModeModel] rendering waiting branch source=%{public}s", source);
  else log.info("[EasyModeModel] rendering live frame branch source=%{public}s", source);
  const bool blur = state_.mirrorPrivacyBlurEnabled;
  // hasFrame speaks of this source, visible of the active frame. With blur on, USB native losing
  // its frame while AirPlay still supplies the active one logs enabled=1 hasFrame=0 visible=1.
  log.info(
      "[EasyModeModel] privacy blur frame visibility evaluated enabled=%{bool}d hasFrame=%{bool}d visible=%{bool}d",
      blur, !isWaitingForFrame, blur && activeFrame().has_value());
  videoSources_->updateBluetoothInputGate(source + " frame presence changed");
  syncAutomationToolbarPanel(source + " frame presence changed");
}

}  // namespace velmora
