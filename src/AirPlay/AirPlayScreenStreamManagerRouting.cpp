// The manager's side of the control session: what it asks of the session,
// the PIN display's effects and the control trace.
#include <chrono>

#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

// ---- What the control session asks of the receiver (session queue)

bool AirPlayScreenStreamManager::mediaActive() const {
  // One of the three is enough. An open timing port counts by itself, since a SETUP with key
  // material starts the timing channel before any stream.
  return video_->hasServer() || audio_->hasSink() || timing_->port();
}

bool AirPlayScreenStreamManager::mirroring() const { return video_->mirroring(); }

std::optional<NetworkHost> AirPlayScreenStreamManager::mediaClientHost() const { return activeMediaClientHost_; }

AirPlayReceiverControlSession::ReceiverDescription AirPlayScreenStreamManager::describeReceiver() const {
  auto configuration = advertiser_.publishedConfiguration();
  // The published control port is not part of the reply, so a
  // configuration built here carries none.
  return {configuration ? std::move(*configuration) : makeReceiverConfiguration(0), currentAdvertisedMaximumFPS(),
          currentAdvertisedDisplayConfiguration()};
}

void AirPlayScreenStreamManager::receiverInfoAnswered(const AirPlayReceiverDisplayConfiguration& display,
                                                      int maximumFPS) {
  // The three values go in one task, so the main thread applies them in the same turn.
  onMain([display, maximumFPS](AirPlayScreenStreamManager& self) {
    self.assign(self.state_.advertisedMaximumFPS, maximumFPS);
    self.assign(self.state_.advertisedDisplaySize, QSizeF(display.width, display.height));
    self.assign(self.state_.advertisedAirPlayQuality, display.quality);
  });
}

void AirPlayScreenStreamManager::showMediaPlaybackStatus(const std::string& text) { publishMediaPlaybackStatus(text); }

void AirPlayScreenStreamManager::answerSetup(const AirPlayControlRequest& request, bool fromVerifiedConnection,
                                             Respond respond) {
  handleSetupRequest(request, fromVerifiedConnection, std::move(respond));
}

void AirPlayScreenStreamManager::noteAudioMode(const AirPlayControlRequest& request) {
  logAudioModeRequestBody(request);
}

void AirPlayScreenStreamManager::markClientVerified(std::uint64_t connection) {
  // Runs before the server check, so it happens even when there is no control server to tell.
  holdStreamMemory();
  if (controlServer_) controlServer_->markClientVerified(connection);
}

void AirPlayScreenStreamManager::markClientAwaitingPIN(std::uint64_t connection) {
  // Without a control server the mark is simply dropped.
  if (controlServer_) controlServer_->markClientAwaitingPIN(connection);
}

bool AirPlayScreenStreamManager::claimControlSlot(std::uint64_t connection) {
  // With no control server there is no slot to claim, so the answer is false.
  return controlServer_ && controlServer_->claimSlot(connection);
}

void AirPlayScreenStreamManager::showPairingStep(const AirPlayPairingSession::Result& result,
                                                 const std::string& trigger) {
  // pinDisplay_ is used on the main thread, so the result is copied and handed over instead of
  // being shown from the session queue.
  onMain([result, trigger](Self& self) { self.pinDisplay_.showPairingStep(result, trigger); });
}

// ---- What the PIN display shows through the receiver (main thread)

void AirPlayScreenStreamManager::pinChanged() { assign(state_.currentPairingPIN, pinDisplay_.pin()); }

// Hands the display's timed clear to the manager's scheduler. The generation and trigger come back
// to applyDeferredClear unchanged after the delay, and the returned handle lets the clear be
// cancelled before that.
WorkItemHandle AirPlayScreenStreamManager::clearPINAfter(Duration delay, std::int64_t generation,
                                                         const std::string& trigger) {
  // The display is the manager's, so it is there whenever the manager is.
  return scheduleOnMain(
      delay, [generation, trigger](Self& self) { self.pinDisplay_.applyDeferredClear(generation, trigger); });
}

void AirPlayScreenStreamManager::recordControlTrace(const std::string& message) {
  // The time is taken here rather than in the task, so a line tells when the event was recorded
  // and not when the main thread got to it. It is wall-clock seconds since the epoch with three
  // decimals: 1.5 becomes "1.500 ".
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = formatLogMessage("%.3f ", seconds) + message;
  airPlayLog().info("[AirPlayTrace] %{public}s", line);
  onMain([line](AirPlayScreenStreamManager& self) {
    self.state_.recentControlTrace.push_back(line);
    // Trimming removes the oldest lines from the front. With a maximum of 200 and 201 lines, end
    // minus 200 is index 1, so one line goes.
    if (self.state_.recentControlTrace.size() > maximumControlTraceEntries)
      self.state_.recentControlTrace.erase(
          self.state_.recentControlTrace.begin(),
          self.state_.recentControlTrace.end() - static_cast<std::ptrdiff_t>(maximumControlTraceEntries));
    // The list is changed in place without assign(), so the signal is sent by hand, after the
    // trim, and listeners see the shortened list.
    emit self.stateChanged();
  });
}

}  // namespace velmora
