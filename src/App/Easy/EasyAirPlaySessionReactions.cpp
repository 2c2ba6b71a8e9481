// The Easy page's reactions to its AirPlay receiver's health, PIN and quality.

#include <cstdio>

#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Source = VelmoraVideoSourceKind;
using Kind = AirPlayStreamHealth::Kind;

// Keeps one decimal, rounded: 12.34 seconds gives "12.3s", as in "AirPlay idle after 12.3s".
std::string ageText(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return std::string(buffer) + "s";
}

}  // namespace

// A result of -1 means that no packet time is known. The callers here put the result in log lines
// and base no decision on it.
double EasyVideoSourceCoordinator::mirrorPacketAgeSeconds() const {
  auto at = services_.airPlayStream->lastMirrorPacketReceivedAt();
  if (!at) return -1.0;
  return std::chrono::duration<double>(model_.mainQueue().now() - *at).count();
}

// A session that had a picture and then lost it, by the phone's teardown, a
// dropped connection or silence, reads the same to the user.
void EasyVideoSourceCoordinator::noteAirPlayMirroringStop(const AirPlayStreamHealth& from,
                                                          const AirPlayStreamHealth& to) {
  // An empty result leaves the flag as it was, so a change that decides nothing about mirroring
  // keeps the earlier finding.
  if (auto stopped = AirPlayStreamHealth::mirroringStoppedAfter(from.kind, to.kind))
    airPlayPhoneStoppedMirroring_ = *stopped;
}

// Runs the steps common to each change, acts on the new kind, then sees to advertising. Incoming
// video and failure select AirPlay whatever was shown before, while staleness and disconnection
// touch the source just when AirPlay was the active one.
void EasyVideoSourceCoordinator::handleAirPlayHealthChanged(const AirPlayStreamHealth& from,
                                                            const AirPlayStreamHealth& to) {
  const auto& log = VelmoraLogger::easyMode();
  auto& airPlay = *services_.airPlayStream;
  auto& appState = appState_;
  const bool airPlayFrame = airPlay.latestFrame().has_value();
  // Read before the switch changes the source: the stale and disconnected cases decide by it, and
  // the log lines name the source that was replaced.
  const Source previous = appState.activeVideoSource();
  log.info("[EasyVideoSourceCoordinator] AirPlay health changed from=%{public}s to=%{public}s framePresent=%{bool}d "
           "activeSource=%{public}s",
           from.diagnosticDescription(), to.diagnosticDescription(), airPlayFrame, toString(previous));
  updateBluetoothInputGate("AirPlay health changed");
  noteAirPlayMirroringStop(from, to);
  // A hook in panels_ may be unset, so each is tested before its call, here and below.
  auto keepPINPanel = [this](const std::string& reason) {
    if (panels_.keepAirPlayPINPanelVisibleUntilVideoConnection)
      panels_.keepAirPlayPINPanelVisibleUntilVideoConnection(reason);
  };
  switch (to.kind) {
    // Video is what hides the PIN panel; failure, disconnection and a cleared PIN ask for it to
    // stay until then. Clearing the fallback reason removes what an earlier idle, stale or failed
    // state left behind.
    case Kind::receivingVideo:
      selectAirPlay();
      appState.setLastVideoFallbackReason(std::nullopt);
      if (panels_.dismissConnectionTutorialIfNeeded)
        panels_.dismissConnectionTutorialIfNeeded("AirPlay receiving video");
      if (panels_.hideAirPlayPINPanel) panels_.hideAirPlayPINPanel("AirPlay receiving video");
      log.info(
          "[EasyVideoSourceCoordinator] active video source selected from=%{public}s to=airPlay reason=AirPlay receiving video "
          "framePresent=%{bool}d health=%{public}s",
          toString(previous), airPlay.latestFrame().has_value(), to.diagnosticDescription());
      maybeStartBluetoothAutoConnectForAirPlay(from, to);
      break;
    case Kind::videoIdle: {
      const std::string reason = "AirPlay idle after " + ageText(to.lastFrameAge);
      log.info("[EasyVideoSourceCoordinator] AirPlay video idle inferred reason=%{public}s activeSource=%{public}s "
               "airPlayFramePresent=%{bool}d mirrorPacketAge=%f",
               reason, toString(previous), airPlayFrame, mirrorPacketAgeSeconds());
      // A frame still held is enough to select AirPlay, even when another source was active.
      // Without one the source stays as it is and just the reason is stored.
      if (airPlayFrame) {
        selectAirPlay();
        appState.setLastVideoFallbackReason(std::nullopt);
        log.info("[EasyVideoSourceCoordinator] AirPlay video idle retained active source from=%{public}s to=airPlay "
                 "branch=FRAME_PRESENT",
                 toString(previous));
      } else {
        appState.setLastVideoFallbackReason(reason);
        log.info("[EasyVideoSourceCoordinator] AirPlay video idle branch=NO_FRAME_PRESENT reason=%{public}s", reason);
      }
      break;
    }
    case Kind::stale: {
      const std::string reason = "AirPlay stale after " + ageText(to.lastFrameAge);
      const bool shellFrame = services_.stream->latestFrame().has_value();
      log.info("[EasyVideoSourceCoordinator] AirPlay fallback considered reason=%{public}s activeSource=%{public}s "
               "airPlayFramePresent=%{bool}d broadcastFramePresent=%{bool}d",
               reason, toString(previous), airPlayFrame, shellFrame);
      // The order of the tests sets the preference: ignore the change when AirPlay is not shown,
      // keep a held AirPlay frame, then take a broadcast frame, else show none. With AirPlay
      // active but without a frame, a broadcast frame present and an age of 12.34, the source
      // becomes broadcast with the reason "AirPlay stale after 12.3s". An ignored change stores no
      // reason.
      if (previous != Source::airPlay) {
        log.info(
            "[EasyVideoSourceCoordinator] AirPlay stale ignored branch=ACTIVE_SOURCE_NOT_AIRPLAY activeSource=%{public}s "
            "reason=%{public}s",
            toString(previous), reason);
      } else if (airPlayFrame) {
        services_.publishIn(appState_, VelmoraVideoSourceKind::airPlay);
        appState.setLastVideoFallbackReason(reason);
        log.info(
            "[EasyVideoSourceCoordinator] AirPlay stale retained active source branch=AIRPLAY_FRAME_PRESENT reason=%{public}s",
            reason);
      } else if (shellFrame) {
        setActiveSource(Source::broadcast);
        appState.setLastVideoFallbackReason(reason);
        log.info("[EasyVideoSourceCoordinator] AirPlay stale fallback branch=BROADCAST_FRAME_PRESENT reason=%{public}s",
                 reason);
      } else {
        setActiveSource(Source::none);
        appState.setLastVideoFallbackReason(reason);
        log.info("[EasyVideoSourceCoordinator] AirPlay stale fallback branch=NO_FRAME_PRESENT reason=%{public}s",
                 reason);
      }
      break;
    }
    case Kind::failed: {
      // The panel and the Bluetooth reset get the prefixed text, the fallback reason the bare one:
      // "timeout" gives "AirPlay failed: timeout" and "timeout".
      const std::string text = "AirPlay failed: " + to.reason;
      keepPINPanel(text);
      resetBluetoothAutoConnectVideoStartAttempt(Source::airPlay, text);
      // AirPlay shows its failure, whichever source was shown before.
      selectAirPlay();
      appState.setLastVideoFallbackReason(to.reason);
      log.info(
          "[EasyVideoSourceCoordinator] active video source selected from=%{public}s to=airPlay reason=AirPlay failed "
          "visibleError=%{public}s",
          toString(previous), to.reason);
      break;
    }
    case Kind::disconnected: {
      const std::string text = "AirPlay disconnected: " + to.reason;
      keepPINPanel(text);
      resetBluetoothAutoConnectVideoStartAttempt(Source::airPlay, text);
      // The panel and Bluetooth steps above run whichever source is active; the source itself
      // changes just when it was AirPlay. Broadcast is chosen without asking for a frame, whereas
      // the stale case falls to none when there is none.
      if (previous == Source::airPlay) {
        log.info(
            "[EasyVideoSourceCoordinator] AirPlay disconnected; returning active source to Broadcast waiting state "
            "reason=%{public}s",
            to.reason);
        setActiveSource(Source::broadcast);
        appState.setLastVideoFallbackReason(to.reason);
      }
      break;
    }
    // These kinds need no more than the steps around the switch. Listing them without a default
    // lets a compiler warn when a kind is added.
    case Kind::idle:
    case Kind::advertising:
    case Kind::waitingForPhone:
    case Kind::pairing:
    case Kind::settingUp: break;
  }
  // Each case leaves by break, so this also runs after a failure or a disconnection; a return
  // inside a case would skip it.
  ensureAirPlayAdvertisingIfNeeded("AirPlay health changed");
}

// A PIN that is present selects AirPlay and brings up the tutorial, then the panel. A cleared one
// leaves the source alone and asks the panel to stay; the change to receivingVideo hides it later.
// The log lines carry the presence and length of the PIN but not its digits, so a four-digit PIN
// logs pinDigits=4.
void EasyVideoSourceCoordinator::handleAirPlayPairingPINChanged(const std::optional<std::string>& from,
                                                                const std::optional<std::string>& to) {
  const auto& log = VelmoraLogger::easyMode();
  auto& appState = appState_;
  log.info("[EasyVideoSourceCoordinator] AirPlay PIN visibility changed oldVisible=%{bool}d newVisible=%{bool}d "
           "activeSource=%{public}s",
           from.has_value(), to.has_value(), toString(appState.activeVideoSource()));
  if (to) {
    const Source previous = appState.activeVideoSource();
    selectAirPlay();
    appState.setLastVideoFallbackReason(std::nullopt);
    if (panels_.presentAirPlayConnectionTutorialIfNeeded)
      panels_.presentAirPlayConnectionTutorialIfNeeded("AirPlay PIN requested");
    if (panels_.presentAirPlayPINPanelIfNeeded) panels_.presentAirPlayPINPanelIfNeeded("AirPlay PIN requested");
    log.info(
        "[EasyVideoSourceCoordinator] active video source selected from=%{public}s to=airPlay reason=AirPlay PIN requested "
        "pinDigits=%ld",
        toString(previous), static_cast<long>(to->size()));
    return;
  }
  if (panels_.keepAirPlayPINPanelVisibleUntilVideoConnection)
    panels_.keepAirPlayPINPanelVisibleUntilVideoConnection("AirPlay PIN state cleared before video");
  log.info(
      "[EasyVideoSourceCoordinator] AirPlay PIN state cleared; panel retained until video connection activeSource=%{public}s "
      "health=%{public}s",
      toString(appState.activeVideoSource()), healthDetail(Source::airPlay));
}

// Writes one log line and changes no state here. A missing frame or packet age is logged as -1.
void EasyVideoSourceCoordinator::handleAirPlayVideoIdleOverlayVisibilityChanged(bool visible) {
  auto& airPlay = *services_.airPlayStream;
  VelmoraLogger::easyMode().info(
      "[EasyAirPlayVideoIdle] overlay visibility changed visible=%{bool}d activeSource=%{public}s frameAge=%f "
      "mirrorPacketAge=%f health=%{public}s framePresent=%{bool}d",
      visible, activeSourceName(), model_.airPlayVideoIdleFrameAgeSeconds().value_or(-1.0), mirrorPacketAgeSeconds(),
      healthDetail(Source::airPlay), airPlay.latestFrame().has_value());
}

void EasyVideoSourceCoordinator::handleAirPlayQualityChanged(const std::string& quality) {
  const auto& log = VelmoraLogger::easyMode();
  // The comparison is exact, so "ultra" and "High" both become "high". Such a value is corrected
  // in the settings and the method returns; the receiver is refreshed just on a call with an
  // allowed value.
  const std::string allowed = (quality == "balanced" || quality == "high") ? quality : std::string("high");
  if (allowed != quality) {
    log.info("[EasyVideoSourceCoordinator] AirPlay quality sanitized requested=%{public}s applied=%{public}s", quality,
             allowed);
    model_.settings().setEasyAirPlayQuality(allowed);
    return;
  }
  // Serves the log line alone: the refresh below is given no quality or size, so changing these
  // numbers does not change what the receiver advertises.
  const bool balanced = allowed == "balanced";
  log.info("[EasyVideoSourceCoordinator] AirPlay quality changed value=%{public}s display=%ldx%ld", allowed,
           static_cast<long>(balanced ? 1920 : 2560), static_cast<long>(balanced ? 1080 : 1440));
  services_.airPlayStream->refreshAdvertisedReceiverInfoPreferences("EasyModeView AirPlay quality changed");
}

}  // namespace velmora
