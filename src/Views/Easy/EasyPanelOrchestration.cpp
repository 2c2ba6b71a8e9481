/*
 * Turns pairing, stream health and host window events into show and hide calls on two panels. The
 * tutorial panel follows stage_: most events change the stage, and a sync, deferred or immediate,
 * then shows or hides the panel to match. The PIN panel has no stage and is driven directly from
 * the events. The tutorial's buttons come back as actions that change the stage again, closing the
 * loop.
 */
#include "Views/Easy/EasyPanelOrchestration.h"

#include <chrono>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr auto syncDelay = std::chrono::milliseconds(50);

bool isReceivingVideo(const AirPlayStreamHealth& health) {
  return health.kind == AirPlayStreamHealth::Kind::receivingVideo;
}

}  // namespace

// The two panels and the queue are kept by reference, so they must outlive this object. alive_
// owns only a small cell holding `this`; its use is to expire together with the object.
EasyPanelOrchestration::EasyPanelOrchestration(EasyAirPlayPINPanelPort& pinPanel,
                                               EasyConnectionTutorialPanelPort& tutorialPanel, Readers readers,
                                               UserDefaults& defaults, DispatchQueue& mainQueue)
    : pinPanel_(pinPanel),
      tutorialPanel_(tutorialPanel),
      readers_(std::move(readers)),
      settings_(defaults),
      mainQueue_(mainQueue),
      alive_(std::make_shared<EasyPanelOrchestration*>(this)) {}

EasyPanelOrchestration::~EasyPanelOrchestration() = default;

bool EasyPanelOrchestration::hiddenByUser() const { return settings_.easyAirPlayConnectionTutorialHidden(); }

// An unchanged stage schedules nothing, which is why callers that need a sync either way ask for
// their own. After a real change both syncs run, each with its own reason.
void EasyPanelOrchestration::setStage(std::optional<EasyConnectionTutorialStage> stage) {
  if (stage == stage_) return;
  stage_ = stage;
  scheduleConnectionTutorialPanelSync("stage changed");
}

void EasyPanelOrchestration::presentAirPlayPINPanelIfNeeded(const std::string& source) {
  const std::optional<std::string> pin = readers_.currentPairingPIN();
  const Logger& log = VelmoraLogger::easyMode();
  // Without a PIN nothing is shown, but a panel already up is left alone.
  if (!pin) {
    log.debug("[EasyAirPlayPINPanelWindow] present skipped source=%{public}s branch=no-current-pin", source);
    return;
  }
  // Logs the PIN's length, never its digits.
  log.error("[EasyAirPlayPINPanelWindow] present requested source=%{public}s pinDigits=%ld", source, long(pin->size()));
  pinPanel_.show(*pin, source, readers_.lightScheme());
}

// The checks go in order of weight: the user's hidden preference, then a stream that already has
// video, then the stage. The first one that applies ends the call.
void EasyPanelOrchestration::presentAirPlayConnectionTutorialIfNeeded(const std::string& source) {
  const Logger& log = VelmoraLogger::easyMode();
  const AirPlayStreamHealth health = readers_.airPlayHealth();
  if (hiddenByUser()) {
    log.info("[EasyConnectionTutorial] AirPlay present skipped source=%{public}s branch=user-hidden health=%{public}s",
             source, health.diagnosticDescription());
    tutorialPanel_.hide("AirPlay tutorial hidden preference");
    return;
  }
  if (isReceivingVideo(health)) {
    log.info("[EasyConnectionTutorial] AirPlay present skipped source=%{public}s branch=already-receiving-video "
             "health=%{public}s",
             source, health.diagnosticDescription());
    // Clears the stage as well as hiding, so that a later sync doesn't bring the tutorial back.
    dismissConnectionTutorialIfNeeded("AirPlay already receiving video");
    return;
  }
  const bool pinVisible = readers_.currentPairingPIN().has_value();
  // Only an empty stage or mouse setup moves to the start step. Someone already on troubleshooting
  // stays there when another PIN request arrives.
  if (!stage_ || *stage_ == EasyConnectionTutorialStage::mouseSetup) {
    setStage(EasyConnectionTutorialStage::airPlayStart);
    log.info("[EasyConnectionTutorial] AirPlay presented source=%{public}s stage=airPlayStart health=%{public}s "
             "pinVisible=%{bool}d",
             source, health.diagnosticDescription(), pinVisible);
  } else {
    log.info(
        "[EasyConnectionTutorial] AirPlay present kept existing source=%{public}s stage=%{public}s health=%{public}s "
        "pinVisible=%{bool}d",
        source, toString(*stage_), health.diagnosticDescription(), pinVisible);
  }
  scheduleConnectionTutorialPanelSync(source);
}

// Replaces whatever AirPlay stage is active and doesn't consult the hidden preference, which
// covers the AirPlay tutorial. With a live frame the stage is still set, but the sync keeps the
// panel hidden.
void EasyPanelOrchestration::presentMouseSetupTutorial(const std::string& source) {
  const Logger& log = VelmoraLogger::easyMode();
  const bool frame = readers_.activeFramePresent();
  if (stage_ == EasyConnectionTutorialStage::mouseSetup) {
    log.info("[EasyConnectionTutorial] Mouse setup kept existing source=%{public}s activeFrame=%{bool}d", source,
             frame);
  } else {
    setStage(EasyConnectionTutorialStage::mouseSetup);
    log.info(
        "[EasyConnectionTutorial] Mouse setup presented source=%{public}s activeFrame=%{bool}d videoAsset=%{public}s",
        source, frame, std::string("none"));
  }
  scheduleConnectionTutorialPanelSync(source);
}

void EasyPanelOrchestration::showAirPlayTroubleshootingTutorial(const std::string& source) {
  setStage(EasyConnectionTutorialStage::airPlayTroubleshooting);
  scheduleConnectionTutorialPanelSync(source);
  VelmoraLogger::easyMode().info(
      "[EasyConnectionTutorial] AirPlay troubleshooting selected source=%{public}s health=%{public}s "
      "advertising=%{bool}d",
      source, readers_.airPlayHealth().diagnosticDescription(), readers_.isAdvertising());
}

// Hides at once instead of waiting for the deferred sync. That sync still runs after a stage is
// cleared and merely hides again. With no stage the hide is sent anyway, in case the panel is
// still up.
void EasyPanelOrchestration::dismissConnectionTutorialIfNeeded(const std::string& reason) {
  const Logger& log = VelmoraLogger::easyMode();
  if (!stage_) {
    tutorialPanel_.hide(reason + " while state already hidden");
    log.debug("[EasyConnectionTutorial] dismiss skipped reason=%{public}s branch=already-hidden", reason);
    return;
  }
  // Copied before the stage is cleared, for the log below.
  const EasyConnectionTutorialStage previous = *stage_;
  setStage(std::nullopt);
  tutorialPanel_.hide(reason);
  log.info("[EasyConnectionTutorial] dismissed reason=%{public}s previousStage=%{public}s health=%{public}s", reason,
           toString(previous), readers_.airPlayHealth().diagnosticDescription());
}

// Remembers the stage at the time of the request and syncs only if it is the same 50 ms later. If
// airPlayStart is scheduled at 0 ms and troubleshooting at 20 ms, the run at 50 ms is skipped and
// the one at 70 ms shows troubleshooting.
void EasyPanelOrchestration::scheduleConnectionTutorialPanelSync(const std::string& reason) {
  const std::optional<EasyConnectionTutorialStage> scheduled = stage_;
  std::weak_ptr<EasyPanelOrchestration*> weak = alive_;
  mainQueue_.asyncAfter(syncDelay, [weak, scheduled, reason] {
    // The pointer inside may be followed only after the lock succeeds, since a failed lock means
    // the object is gone.
    const auto alive = weak.lock();
    if (!alive) return;
    EasyPanelOrchestration& self = **alive;
    if (self.stage_ == scheduled) {
      self.syncConnectionTutorialPanel(reason + "-deferred");
      return;
    }
    VelmoraLogger::easyMode().debug(
        "[EasyConnectionTutorial] deferred sync skipped reason=%{public}s branch=stage-changed scheduled=%{public}s "
        "current=%{public}s",
        reason, toString(scheduled), toString(self.stage_));
  });
}

// No stage hides the panel, and so does a live frame. The frame leaves the stage in place, so a
// sync after the picture ends can show the same step again.
void EasyPanelOrchestration::syncConnectionTutorialPanel(const std::string& reason) {
  if (!stage_) {
    tutorialPanel_.hide(reason + " no active stage");
    return;
  }
  const EasyConnectionTutorialStage shown = *stage_;
  if (readers_.activeFramePresent()) {
    tutorialPanel_.hide(reason + " active frame present");
    // Only activeSourceName may be left unset; the other readers are called without a check.
    VelmoraLogger::easyMode().info(
        "[EasyConnectionTutorial] external panel hidden reason=%{public}s branch=active-frame stage=%{public}s "
        "activeSource=%{public}s",
        reason, toString(shown), readers_.activeSourceName ? readers_.activeSourceName() : std::string("none"));
    return;
  }
  std::weak_ptr<EasyPanelOrchestration*> weak = alive_;
  // Wraps a button's body so that a panel still holding the action after this object is gone does
  // nothing with it.
  auto withSelf = [weak](auto body) {
    return [weak, body] {
      if (const auto alive = weak.lock()) body(**alive);
    };
  };
  EasyConnectionTutorialPanelPort::Actions actions;
  actions.cannotFind = withSelf([](EasyPanelOrchestration& self) {
    self.showAirPlayTroubleshootingTutorial("AirPlay tutorial cannot find button");
  });
  // Syncs at once, so the start step doesn't wait for the delay. The sync that setStage scheduled
  // follows and shows the same stage.
  actions.back = withSelf([](EasyPanelOrchestration& self) {
    self.setStage(EasyConnectionTutorialStage::airPlayStart);
    self.syncConnectionTutorialPanel("AirPlay troubleshooting returned to start");
    VelmoraLogger::easyMode().info("[EasyConnectionTutorial] AirPlay troubleshooting returned to start");
  });
  // Stores the preference, so later AirPlay requests stop at the first check. `shown` is the stage
  // this panel was opened with, kept for the log.
  actions.hide = withSelf([shown](EasyPanelOrchestration& self) {
    self.settings_.setEasyAirPlayConnectionTutorialHidden(true);
    VelmoraLogger::easyMode().info(
        "[EasyConnectionTutorial] AirPlay hide preference set source=panel-link stage=%{public}s", toString(shown));
    self.dismissConnectionTutorialIfNeeded("AirPlay tutorial hidden by user");
  });
  // The panel is already closed by the user here, so only the stage is cleared. No preference is
  // stored, and the next PIN request can show the tutorial again.
  actions.close = withSelf([shown](EasyPanelOrchestration& self) {
    self.setStage(std::nullopt);
    VelmoraLogger::easyMode().info(
        "[EasyConnectionTutorial] external panel close button cleared stage previousStage=%{public}s", toString(shown));
  });
  tutorialPanel_.show(shown, std::nullopt, reason, readers_.lightScheme(), std::move(actions));
}

// Both panels get the window before either is asked to show. The tutorial sync is direct, with no
// delay.
void EasyPanelOrchestration::hostWindowReported(QWindow* window, const std::string& reason) {
  tutorialPanel_.attachHostWindow(window, reason);
  pinPanel_.attachHostWindow(window, reason);
  presentAirPlayPINPanelIfNeeded("host-window-" + reason);
  syncConnectionTutorialPanel("host-window-" + reason);
}

// `pin` only tells whether there is one. The digits shown are read again through
// currentPairingPIN, so that reader must already return the new value when this is called. A
// cleared PIN doesn't hide its panel, which is told to stay until video connects.
void EasyPanelOrchestration::pairingPINChanged(const std::optional<std::string>& pin) {
  if (pin) {
    presentAirPlayConnectionTutorialIfNeeded("AirPlay PIN requested");
    presentAirPlayPINPanelIfNeeded("AirPlay PIN requested");
  } else {
    pinPanel_.keepVisibleUntilVideoConnection("AirPlay PIN state cleared before video");
  }
}

void EasyPanelOrchestration::airPlayHealthChanged(const AirPlayStreamHealth& health) {
  using Kind = AirPlayStreamHealth::Kind;
  // Video is the only health that takes both panels away. A failure or a disconnect keeps the PIN
  // panel up, and other kinds change nothing.
  if (health.kind == Kind::receivingVideo) {
    dismissConnectionTutorialIfNeeded("AirPlay receiving video");
    pinPanel_.hide("AirPlay receiving video");
  } else if (health.kind == Kind::failed) {
    pinPanel_.keepVisibleUntilVideoConnection("AirPlay failed: " + health.reason);
  } else if (health.kind == Kind::disconnected) {
    pinPanel_.keepVisibleUntilVideoConnection("AirPlay disconnected: " + health.reason);
  }
}

// Only the PIN panel is hidden; the tutorial's stage stays as it was.
void EasyPanelOrchestration::disappeared() { pinPanel_.hide("EasyModeView disappeared"); }

}  // namespace velmora
