/*
 * Runs one unlock request from the passcode read to the message that reports its outcome. A
 * request shows the reading message, waits for the store's answer in a callback, checks passcode
 * and setting, calls the unlock function and shows the result with a timer that removes it. The
 * reading flag spans the gap between request and answer, so a second request in that time is
 * ignored. The feedback binding is used without a check, while the other environment functions may
 * be left empty.
 */
#include "App/Easy/EasyModeAutoUnlock.h"

#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// An empty function reads as false, so an environment without settingEnabled ends in the disabled
// feedback.
template <typename F>
bool ask(const F& f) {
  return f && f();
}

EasyAutoUnlockFeedback feedbackFor(const EasyAutoUnlockHIDResult& result) {
  using K = EasyAutoUnlockHIDResult::Kind;
  switch (result.kind) {
    case K::bluetoothDisconnected: return EasyAutoUnlockFeedback::bluetoothDisconnected();
    case K::unsupportedCharacters: return EasyAutoUnlockFeedback::unsupportedCharacters(result.count);
    case K::started:
    case K::alreadyRunning:  // a sequence is being typed already
      return EasyAutoUnlockFeedback::started();
  }
  return EasyAutoUnlockFeedback::started();
}

}  // namespace

EasyModeAutoUnlock::EasyModeAutoUnlock(Environment environment, DispatchQueue& mainQueue)
    : environment_(std::move(environment)), mainQueue_(mainQueue) {}

EasyModeAutoUnlock::~EasyModeAutoUnlock() {
  // The timer's closure holds a plain this pointer, so it must not run after the object is gone.
  if (dismissTask_) dismissTask_->cancel();
}

namespace {

EasyAutoUnlockFeedback feedbackForFailure(PasscodeManager::ReadFailure failure) {
  using F = PasscodeManager::ReadFailure;
  using K = EasyAutoUnlockFeedback::Kind;
  switch (failure) {
    case F::noItem: return EasyAutoUnlockFeedback::missingPasscode();
    case F::locked: return EasyAutoUnlockFeedback::keyring(K::keyringLocked);
    case F::noSecretService: return EasyAutoUnlockFeedback::keyring(K::keyringMissing);
    case F::timedOut: return EasyAutoUnlockFeedback::keyring(K::keyringTimedOut);
    case F::failed: return EasyAutoUnlockFeedback::keyring(K::keyringFailed);
  }
  return EasyAutoUnlockFeedback::missingPasscode();
}

// Names for the log only; they differ from the feedback ids, as in "no-passcode" here and
// "missing-passcode" there.
const char* failureName(PasscodeManager::ReadFailure failure) {
  using F = PasscodeManager::ReadFailure;
  switch (failure) {
    case F::noItem: return "no-passcode";
    case F::locked: return "keyring-locked";
    case F::noSecretService: return "no-secret-service";
    case F::timedOut: return "keyring-timed-out";
    case F::failed: return "keyring-failed";
  }
  return "no-passcode";
}

}  // namespace

void EasyModeAutoUnlock::performEasyAutoUnlock(const std::string& source) {
  const Logger& log = VelmoraLogger::easyMode();
  if (reading_) {
    log.info("[EasyAutoUnlock] ignored source=%{public}s reason=reading-passcode", source);
    return;
  }
  // Without a store the request goes on as if no passcode were saved, and the flag stays unset
  // because no answer would come to clear it.
  if (!environment_.readPasscode) return continueWith(std::unexpected(PasscodeManager::ReadFailure::noItem), source);
  // Set before the read starts, since the answer is what clears it.
  reading_ = true;
  // Shown while the keyring answers; the answer's own feedback replaces it.
  if (dismissTask_) dismissTask_->cancel();
  dismissTask_.reset();
  dismissing_.reset();
  // Written to the binding directly, not through showEasyAutoUnlockFeedback, so no timer is
  // started and the message stays until the answer arrives.
  environment_.feedback(EasyAutoUnlockFeedback::readingPasscode());
  environment_.readPasscode(readContext_.get(), [this, source](PasscodeManager::ReadResult passcode) {
    reading_ = false;
    continueWith(std::move(passcode), source);
  });
}

void EasyModeAutoUnlock::continueWith(PasscodeManager::ReadResult passcode, const std::string& source) {
  // A stored but empty passcode counts as none. This check comes before the setting, so with no
  // passcode and the setting off the user is told about the passcode.
  const bool hasPasscode = passcode && !passcode->empty();
  const bool enabled = ask(environment_.settingEnabled);
  const Logger& log = VelmoraLogger::easyMode();
  log.info("[EasyAutoUnlock] requested source=%{public}s settingEnabled=%{bool}d hasPasscode=%{bool}d "
           "bluetoothConnected=%{bool}d activeVideoSource=%{public}s hasActiveFrame=%{bool}d",
           source, enabled, hasPasscode, ask(environment_.bluetoothConnected),
           environment_.activeVideoSource ? environment_.activeVideoSource() : std::string("none"),
           ask(environment_.hasActiveFrame));
  if (!hasPasscode) {
    // error() may be read only when the result holds no value; a value that got here is an empty
    // passcode.
    const auto failure = passcode ? PasscodeManager::ReadFailure::noItem : passcode.error();
    log.info("[EasyAutoUnlock] blocked source=%{public}s reason=%{public}s", source, failureName(failure));
    showEasyAutoUnlockFeedback(feedbackForFailure(failure));
    return;
  }
  if (!enabled) {
    log.info("[EasyAutoUnlock] blocked source=%{public}s reason=setting-disabled", source);
    showEasyAutoUnlockFeedback(EasyAutoUnlockFeedback::disabled());
    return;
  }
  const EasyAutoUnlockHIDResult result =
      environment_.unlock ? environment_.unlock(*passcode, source) : EasyAutoUnlockHIDResult::bluetoothDisconnected();
  // Has to follow the unlock call, which reads this same string.
  passcode->assign(passcode->size(), '\0');
  log.info("[EasyAutoUnlock] controller result source=%{public}s result=%{public}s", source, result.logName());
  showEasyAutoUnlockFeedback(feedbackFor(result));
}

// Each call replaces the previous timer, so a message shown 2 seconds after another gets its own
// full 3 seconds.
void EasyModeAutoUnlock::showEasyAutoUnlockFeedback(const EasyAutoUnlockFeedback& feedback) {
  const Logger& log = VelmoraLogger::easyMode();
  if (dismissTask_) {
    dismissTask_->cancel();
    if (dismissing_)
      log.debug("[EasyAutoUnlock] feedback dismiss skipped reason=cancelled id=%{public}s", dismissing_->id());
  }
  environment_.feedback(feedback);
  log.info("[EasyAutoUnlock] feedback shown id=%{public}s message=%{public}s", feedback.id(), feedback.message());
  dismissing_ = feedback;
  dismissTask_ = mainQueue_.asyncAfter(dismissDelay, [this, feedback] {
    dismissTask_.reset();
    dismissing_.reset();
    // The binding may have been changed meanwhile; a different message, or none, is left as it is.
    if (environment_.feedback.value() != std::optional<EasyAutoUnlockFeedback>(feedback)) return;
    VelmoraLogger::easyMode().info("[EasyAutoUnlock] feedback dismissed id=%{public}s", feedback.id());
    environment_.feedback(std::nullopt);
  });
}

}  // namespace velmora
