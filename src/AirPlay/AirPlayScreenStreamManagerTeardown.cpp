// The order of a session's teardown and of one stream's, after a TEARDOWN or
// the loss of the control connection; each part stops what it owns.
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayTimingServer.h"
#include "Platform/Core/PopulatedMemory.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

// Ends an AirPlay session, or only its audio or mirror stream, in two stages. The servers, keys
// and video pipeline go first, on the caller's side. The published state is then cleared through
// onMain, with the reason and flags the UI step needs captured by value. A stream teardown first
// asks its own server to stop and branches on whether anything was running. A lost control
// connection becomes a session teardown only when no media is active. Here the advertisement is
// refreshed after the teardown calls have been made.
void AirPlayScreenStreamManager::tearDownSession(const std::string& reason) {
  handleAirPlaySessionTeardown(reason);
  refreshBonjourAdvertisement(reason);
}

// When stopStream reports nothing to stop, only the playback status is published and the audio
// ports stay as they were. Otherwise the ports and playback state are cleared, while the mirror
// stream and the session itself are left running.
void AirPlayScreenStreamManager::tearDownAudioStream(const std::string& reason) {
  if (!audio_->stopStream(reason)) {
    publishMediaPlaybackStatus("audio teardown ignored; no active audio stream");
    return;
  }
  onMain([](AirPlayScreenStreamManager& self) {
    self.assign(self.state_.audioDataPort, std::optional<std::uint16_t>());
    self.assign(self.state_.audioControlPort, std::optional<std::uint16_t>());
    self.resetPublishedAudioPlayback();
    self.assign(self.state_.mediaPlaybackStatus, "audio stream stopped");
  });
}

void AirPlayScreenStreamManager::tearDownMirrorStream(const std::string& reason) {
  if (!video_->stopStream(reason)) {
    publishMediaPlaybackStatus("mirror teardown ignored; no active mirror stream");
    // Still handed over although no stream was stopped: an old frame may remain on screen, and
    // clearMirrorStreamStateOnMain clears it. With no frame held, that call returns without
    // changing anything.
    onMain([reason](AirPlayScreenStreamManager& self) { self.clearMirrorStreamStateOnMain(reason, false, false); });
    return;
  }
  audio_->clearSnapshots();
  // Read before the hand-over and passed by value, so the main step does not have to query the
  // audio server. It only feeds a log line there.
  bool audioActive = audio_->hasSink();
  onMain([reason, audioActive](AirPlayScreenStreamManager& self) {
    self.clearMirrorStreamStateOnMain(reason, true, audioActive);
  });
}

// Decides by mediaActive alone whether losing the control connection ends the session. With media
// active the loss is just logged and traced, so the streams survive it and nothing is reset.
void AirPlayScreenStreamManager::handleControlClientDisconnectState(const std::string& state) {
  if (!mediaActive()) {
    airPlayLog().info(
        "[AirPlayScreenStreamManager] control client disconnect branch=TEARDOWN_NO_MEDIA state=%{public}s", state);
    handleAirPlaySessionTeardown("control client " + state);
    return;
  }
  airPlayLog().info(
      "[AirPlayScreenStreamManager] control client disconnect branch=IGNORE_MEDIA_ACTIVE state=%{public}s mirrorActive=%{bool}d "
      "audioActive=%{bool}d timingActive=%{bool}d",
      state, video_->hasServer(), audio_->hasSink(), timing_->port().has_value());
  recordControlTrace("ignored transient control " + state + " while media sockets are active");
}

// Stops the timing, mirror and audio servers and drops every SETUP still
// waiting for one of them, mirror waiters included, so that none of them can
// answer or start servers for a later session.
void AirPlayScreenStreamManager::stopMediaServers(const std::string& reason) {
  timing_->stop(reason);
  video_->stopServer(reason);
  audio_->stopSink(reason);
}

void AirPlayScreenStreamManager::handleAirPlaySessionTeardown(const std::string& reason) {
  // Taken before sessionEnded() and the resets below, so that the log, the choice of reset and the
  // UI step all follow the pairing state found on entry.
  bool preserve = controlSession_.pinPairingInProgress();
  airPlayLog().info(
      "[AirPlayScreenStreamManager] session teardown reason=%{public}s pairingPhase=%{public}s preservePINPairing=%{bool}d",
      reason, controlSession_.pairing().phase().diagnosticDescription(), preserve);
  // Only a session that warmed or streamed has memory to give back, at its
  // teardown and at the next one, by when its last pictures are let go: a
  // stranger's close costs no walk through the heaps.
  const bool live = streamMemoryHold_ || mediaActive();
  // Must be computed before heapsTrimOwed_ is overwritten. For example, a teardown after streaming
  // has live true, so it trims and leaves a trim owed. The next one without media has live false
  // but still trims on the debt and clears it. A third one without media does not trim.
  const bool trim = live || heapsTrimOwed_;
  heapsTrimOwed_ = live;
  stopMediaServers(reason);
  controlClientHost_.reset();
  activeMediaClientHost_.reset();
  controlSession_.sessionEnded();
  if (preserve) {
    airPlayLog().info("[AirPlayScreenStreamManager] session teardown branch=PRESERVE_PIN_PAIRING reason=%{public}s",
                      reason);
    resetMediaStatePreservingPairing(reason);
  } else {
    airPlayLog().info("[AirPlayScreenStreamManager] session teardown branch=RESET_FULL_SESSION reason=%{public}s",
                      reason);
    resetSessionState(reason);
  }
  // After the decoders' resets, so that their tables go back too.
  releaseStreamMemory();
  // A close that changes none of this, after a full reset that owes no
  // trim, may skip it.
  sessionUntouched_ = !preserve && !heapsTrimOwed_;
  unannouncedClient_.reset();
  // Published state changes only here, after the servers are stopped and the session side is
  // reset. The trim decision travels along, because the last pictures are let go in the UI step.
  onMain([reason, preserve, trim](AirPlayScreenStreamManager& self) {
    self.teardownUserInterfaceOnMain(reason, preserve, trim);
  });
}

// Clears what the session published, then picks status and health from the first case that holds:
// pairing in progress, a recorded error, not advertising, or waiting for a phone. The order
// matters, since an error is shown even while advertising. The PIN is kept only in the pairing
// case; the other three clear it.
void AirPlayScreenStreamManager::teardownUserInterfaceOnMain(const std::string& reason, bool preservedPINPairing,
                                                             bool trim) {
  assign(state_.isClientConnected, false);
  assign(state_.currentClientDescription, std::optional<std::string>());
  assign(state_.timingPort, std::optional<std::uint16_t>());
  assign(state_.mirrorDataPort, std::optional<std::uint16_t>());
  assign(state_.audioDataPort, std::optional<std::uint16_t>());
  assign(state_.audioControlPort, std::optional<std::uint16_t>());
  resetPublishedAudioPlayback();
  assign(state_.mediaPlaybackStatus, "idle");
  clearDecodedVideoStateOnMain("session teardown: " + reason);
  // The session queue trimmed before these last pictures were let go here;
  // untrimmed, what they freed stays resident into the next session.
  if (trim) trimHeaps();

  std::string status;
  AirPlayStreamHealth health;
  if (preservedPINPairing) {
    airPlayLog().info(
        "[AirPlayScreenStreamManager] teardown UI branch=PRESERVE_PIN_PAIRING reason=%{public}s pinVisible=%{bool}d",
        reason, pinDisplay_.pin().has_value());
    status = "AirPlay PIN required";
    health = AirPlayStreamHealth::pairing();
  } else if (state_.lastError) {
    // Copied first, so that the status and health below use this text whatever clearing the PIN
    // does to the state.
    std::string error = *state_.lastError;
    airPlayLog().info(
        "[AirPlayScreenStreamManager] teardown UI branch=PRESERVE_ERROR reason=%{public}s error=%{public}s", reason,
        error);
    pinDisplay_.clear("session teardown preserve error: " + reason, true);
    status = error;
    health = AirPlayStreamHealth::failed(error);
  } else if (!state_.isAdvertising) {
    airPlayLog().info("[AirPlayScreenStreamManager] teardown UI branch=CLEAR_PIN reason=%{public}s", reason);
    pinDisplay_.clear("session teardown disconnected: " + reason, true);
    status = "AirPlay waiting for iPhone";
    health = AirPlayStreamHealth::disconnected(reason);
  } else {
    airPlayLog().info("[AirPlayScreenStreamManager] teardown UI branch=RETURN_TO_WAITING reason=%{public}s", reason);
    pinDisplay_.clear("session teardown return to waiting: " + reason, true);
    status = "AirPlay waiting for iPhone";
    health = AirPlayStreamHealth::waitingForPhone();
  }
  // Set after the branches, so one pair of status and health replaces whatever the clearing steps
  // above may have left.
  assign(state_.statusMessage, status);
  assign(state_.streamHealth, health);
}

// Drops the stream keys and resets the video pipeline, but touches neither the PIN nor the
// pairing, so that a user still typing the PIN can finish after the connection closes.
void AirPlayScreenStreamManager::resetMediaStatePreservingPairing(const std::string& reason) {
  airPlayLog().info("[AirPlayScreenStreamManager] reset media state preserving pairing reason=%{public}s", reason);
  resetStreamKeys();
  video_->resetPipeline(reason);
  onMain([reason](AirPlayScreenStreamManager& self) {
    self.clearVideoPlaybackOnMain("media reset preserving pairing: " + reason);
  });
}

void AirPlayScreenStreamManager::clearVideoPlaybackOnMain(const std::string& reason) {
  clearDecodedVideoStateOnMain(reason);
  assign(state_.activeAirPlayVideoCodec, "unknown");
  assign(state_.mediaPlaybackStatus, "idle");
}

// Handles three cases. With no stream and no frame it returns at once, so an unneeded teardown
// does not overwrite the current status. With no stream but a leftover frame it clears the picture
// and the status texts. With a stream that was running it also drops the mirror port and the
// recorded mirror activity.
void AirPlayScreenStreamManager::clearMirrorStreamStateOnMain(const std::string& reason, bool streamWasActive,
                                                              bool audioActive) {
  if (!streamWasActive && !currentFrame_) {
    airPlayLog().info("[AirPlayTeardown] mirror UI branch=NO_ACTIVE_MIRROR_NO_FRAME reason=%{public}s", reason);
    return;
  }
  // Advertising decides both values: while the receiver is advertised a phone can return, so the
  // state is waiting; otherwise it is disconnected with the reason.
  auto nextHealth =
      state_.isAdvertising ? AirPlayStreamHealth::waitingForPhone() : AirPlayStreamHealth::disconnected(reason);
  std::string nextStatus = state_.isAdvertising ? "AirPlay waiting for iPhone" : "AirPlay mirror stopped";
  if (streamWasActive) {
    assign(state_.mirrorDataPort, std::optional<std::uint16_t>());
    health_.forgetMirrorActivity();
    clearDecodedVideoStateOnMain("mirror teardown: " + reason);
  } else {
    airPlayLog().info("[AirPlayTeardown] mirror UI branch=NO_ACTIVE_MIRROR_CLEAR_STALE_FRAME reason=%{public}s",
                      reason);
    clearDecodedVideoStateOnMain("no active mirror teardown: " + reason);
  }
  assign(state_.h264DecoderStatus, "mirror stream stopped");
  assign(state_.activeAirPlayVideoCodec, "unknown");
  assign(state_.mediaPlaybackStatus, "mirror stream stopped");
  if (streamWasActive)
    airPlayLog().info("[AirPlayTeardown] mirror UI branch=CLEAR_VIDEO_STATE reason=%{public}s audioActive=%{bool}d "
                      "nextHealth=%{public}s",
                      reason, audioActive, nextHealth.diagnosticDescription());
  // Written last, so that the health and status chosen at the top stand after the picture has been
  // cleared.
  assign(state_.streamHealth, nextHealth);
  assign(state_.statusMessage, nextStatus);
}

}  // namespace velmora
