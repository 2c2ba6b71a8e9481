/*
 * Runs the life of the pairing PIN on screen, from the pairing step that brings it to its removal.
 * show starts the minimum time and a new generation; clear removes the PIN at once when forced or
 * when that time is over, and otherwise has the session call applyDeferredClear after the rest of
 * it. The generation handed along tells whether a newer PIN has come up in between. Changes to the
 * PIN go through setPIN, which notifies the session.
 */
#include "AirPlay/AirPlayReceiverPINDisplay.h"

#include <chrono>

#include "AirPlay/AirPlayLog.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

AirPlayReceiverPINDisplay::AirPlayReceiverPINDisplay(std::shared_ptr<TimeSource> time, Session& session)
    : time_(std::move(time)), session_(session) {}

void AirPlayReceiverPINDisplay::setPIN(std::optional<std::string> pin) {
  // Showing the same PIN again renews its time in show but sends no change notice.
  if (pin_ == pin) return;
  pin_ = std::move(pin);
  // Called after the assignment, so a session that reads pin() from here sees the new value.
  session_.pinChanged();
}

void AirPlayReceiverPINDisplay::cancelScheduledClear() {
  if (clearWorkItem_) clearWorkItem_->cancel();
  clearWorkItem_.reset();
}

void AirPlayReceiverPINDisplay::showPairingStep(const AirPlayPairingSession::Result& result,
                                                const std::string& trigger) {
  using Kind = AirPlayPairingSession::Phase::Kind;
  if (result.visiblePIN) {
    airPlayLog().info("[AirPlayPairing] UI branch=SHOW_PIN trigger=%{public}s pinDigits=%ld", trigger,
                      result.visiblePIN->size());
    show(*result.visiblePIN, trigger);
  } else {
    airPlayLog().info("[AirPlayPairing] UI branch=NO_NEW_PIN trigger=%{public}s", trigger);
  }
  // This comes after the PIN is shown. A result with both a PIN and a clear still leaves the PIN
  // up for its minimum time, because clear finds time remaining and waits.
  if (result.shouldClearVisiblePIN) {
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN trigger=%{public}s", trigger);
    clear(trigger + " result clear", false);
  } else {
    airPlayLog().info("[AirPlayPairing] UI branch=KEEP_PIN_STATE trigger=%{public}s pinVisible=%{bool}d", trigger,
                      pin_.has_value());
  }
  switch (result.phase.kind) {
    case Kind::pinSetupComplete:
      airPlayLog().info("[AirPlayPairing] UI branch=PIN_SETUP_COMPLETE trigger=%{public}s", trigger);
      // The result may already have asked for a clear above. This second one then replaces the
      // pending clear, or finds no PIN and skips.
      clear(trigger + " pin setup complete", false);
      // The status text changes now, even if the PIN itself stays up for the rest of its time.
      session_.showStatus("AirPlay PIN accepted; verifying session");
      break;
    case Kind::verified:
      airPlayLog().info("[AirPlayPairing] UI branch=VERIFIED trigger=%{public}s", trigger);
      clear(trigger + " verified", false);
      session_.showStatus("AirPlay paired; waiting for video setup");
      break;
    case Kind::rejected: airPlayLog().info("[AirPlayPairing] UI branch=REJECTED trigger=%{public}s", trigger); break;
    default:
      airPlayLog().info("[AirPlayPairing] UI branch=PHASE_NO_STATUS_OVERRIDE trigger=%{public}s phase=%{public}s",
                        trigger, result.phase.diagnosticDescription());
      break;
  }
}

void AirPlayReceiverPINDisplay::show(const std::string& pin, const std::string& trigger) {
  // A pending clear belongs to the earlier PIN. Besides cancelling it, the raised generation turns
  // away a deferred call that arrives in spite of the cancel.
  cancelScheduledClear();
  ++generation_;
  visibleUntil_ =
      time_->now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(minimumVisibleSeconds));
  setPIN(pin);
  session_.showStatus("AirPlay PIN: " + pin);
  // This line logs the number of digits, not the PIN.
  airPlayLog().error(
      "[AirPlayPairing] UI branch=SHOW_PIN_MINIMUM trigger=%{public}s pinDigits=%ld generation=%ld minimumSeconds=%f",
      trigger, pin.size(), generation_, minimumVisibleSeconds);
}

void AirPlayReceiverPINDisplay::clear(const std::string& trigger, bool force) {
  if (!pin_) {
    cancelScheduledClear();
    visibleUntil_.reset();
    airPlayLog().info(
        "[AirPlayPairing] UI branch=CLEAR_PIN_SKIPPED trigger=%{public}s reason=no-visible-pin force=%{bool}d", trigger,
        force);
    return;
  }
  if (force) {
    cancelScheduledClear();
    visibleUntil_.reset();
    setPIN(std::nullopt);
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_FORCED trigger=%{public}s", trigger);
    return;
  }
  if (!visibleUntil_) {
    setPIN(std::nullopt);
    airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_IMMEDIATE trigger=%{public}s reason=no-visible-until",
                      trigger);
    return;
  }
  Duration remaining = *visibleUntil_ - time_->now();
  if (remaining > Duration::zero()) {
    // Only one clear is kept pending, and a repeated request does not move the end time. A PIN
    // shown at 0 seconds and cleared at 2 goes at 5; another clear at 4 schedules just the last
    // second.
    cancelScheduledClear();
    std::int64_t generation = generation_;
    clearWorkItem_ = session_.clearPINAfter(remaining, generation, trigger);
    airPlayLog().info(
        "[AirPlayPairing] UI branch=DEFERRED_CLEAR_SCHEDULED trigger=%{public}s generation=%ld remainingSeconds=%f",
        trigger, generation, std::chrono::duration<double>(remaining).count());
    return;
  }
  visibleUntil_.reset();
  setPIN(std::nullopt);
  airPlayLog().info("[AirPlayPairing] UI branch=CLEAR_PIN_AFTER_MINIMUM trigger=%{public}s", trigger);
}

void AirPlayReceiverPINDisplay::applyDeferredClear(std::int64_t generation, const std::string& trigger) {
  // Equal generations mean that no PIN was shown since the clear was scheduled. If it was
  // scheduled with 1 and show has since raised the counter to 2, the call is only logged.
  if (generation == generation_) {
    visibleUntil_.reset();
    setPIN(std::nullopt);
    clearWorkItem_.reset();
    airPlayLog().info("[AirPlayPairing] UI branch=DEFERRED_CLEAR_APPLIED trigger=%{public}s generation=%ld", trigger,
                      generation);
  } else {
    airPlayLog().info("[AirPlayPairing] UI branch=DEFERRED_CLEAR_SKIPPED trigger=%{public}s reason=generation-changed "
                      "expected=%ld actual=%ld",
                      trigger, generation, generation_);
  }
}

}  // namespace velmora
