/*
 * Holds the application's shared connection and picture state and tears a session down. Most
 * setters go through one helper that stores a differing value and then emits the property's signal
 * synchronously. disconnect() uses the same setters, so slots run in the middle of the teardown
 * and see whatever has been cleared up to that point. Its order therefore matters: sources and
 * sockets go first, the published connection state follows, and the notification comes last.
 */
#include "App/AppState.h"

#include "App/RunningSources.h"
#include "Display/VideoSource.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Shared/VelmoraNotifications.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// The field is written before the signal, so a slot that reads the getter sees the new value. An
// equal value returns early, which stops a slot that sets the same value again from looping.
// Shared pointers compare by address, not by content.
template <typename T, typename Signal>
void assign(AppState* self, T& field, T value, Signal signal) {
  if (field == value) return;
  field = std::move(value);
  emit(self->*signal)();
}

}  // namespace

AppState::AppState(QObject* parent) : AppState(NotificationCenter::defaultCenter(), parent) {}

// Creating the object also records a lifecycle event that names the path of the latest frame
// diagnostics file.
AppState::AppState(NotificationCenter& center, QObject* parent) : QObject(parent), center_(center) {
  const auto path = FrameDropDiagnostics::diagnosticsDirectoryURL() / "frame-diagnostics-latest.jsonl";
  FrameDropDiagnostics::shared().recordLifecycle("app", "appStateInitialized", "Desktop app diagnostics ready",
                                                 {{"diagnosticsPath", path.string()}}, "info");
}

void AppState::setConnectionState(ConnectionState v) {
  assign(this, connectionState_, std::move(v), &AppState::connectionStateChanged);
}
void AppState::setDisplayMode(DisplayMode v) { assign(this, displayMode_, v, &AppState::displayModeChanged); }
// QSizeF compares approximately, so a size that differs only by rounding noise is neither stored
// nor announced.
void AppState::setPhoneScreenSize(QSizeF v) { assign(this, phoneScreenSize_, v, &AppState::phoneScreenSizeChanged); }
// Emits even when nothing replaces nothing, as happens in disconnect() when no screenshot was
// held.
void AppState::setLastScreenshot(std::optional<QImage> v) {
  // Images are not compared: every assignment is a new picture.
  lastScreenshot_ = std::move(v);
  emit lastScreenshotChanged();
}
void AppState::setAccessibilityTree(std::optional<AccessibilityElement> v) {
  assign(this, accessibilityTree_, std::move(v), &AppState::accessibilityTreeChanged);
}
void AppState::setErrorMessage(std::optional<std::string> v) {
  assign(this, errorMessage_, std::move(v), &AppState::errorMessageChanged);
}
void AppState::setIsReconnecting(bool v) { assign(this, isReconnecting_, v, &AppState::isReconnectingChanged); }
void AppState::setReconnectBanner(std::optional<std::string> v) {
  assign(this, reconnectBanner_, std::move(v), &AppState::reconnectBannerChanged);
}
void AppState::setInputWSConnected(bool v) { assign(this, inputWSConnected_, v, &AppState::inputWSConnectedChanged); }
void AppState::setKeyboardExtConnected(bool v) {
  assign(this, keyboardExtConnected_, v, &AppState::keyboardExtConnectedChanged);
}
void AppState::setMacWiFiIP(std::optional<std::string> v) {
  assign(this, macWiFiIP_, std::move(v), &AppState::macWiFiIPChanged);
}
void AppState::setActiveVideoSource(VelmoraVideoSourceKind v) {
  assign(this, activeVideoSource_, v, &AppState::activeVideoSourceChanged);
}
void AppState::setLastVideoFallbackReason(std::optional<std::string> v) {
  assign(this, lastVideoFallbackReason_, std::move(v), &AppState::lastVideoFallbackReasonChanged);
}

// The previous source's reference is dropped before the signal goes out. If this was its last
// owner, the source is already destroyed when slots run, so they must not use an old raw pointer
// from activeSource().
void AppState::setActiveSource(std::shared_ptr<VideoSource> v) {
  assign(this, activeSource_, std::move(v), &AppState::activeSourceChanged);
}
// Changing the contents of the object already held announces nothing; a new object has to be set
// for runningSourcesChanged to be emitted.
void AppState::setRunningSources(std::shared_ptr<const RunningSources> v) {
  assign(this, runningSources_, std::move(v), &AppState::runningSourcesChanged);
}
void AppState::setMirrorPrivacyBlurEnabled(bool v) {
  assign(this, mirrorPrivacyBlurEnabled_, v, &AppState::mirrorPrivacyBlurEnabledChanged);
}

// Needs no active session: steps whose object is absent are skipped, while lastScreenshotChanged
// and the final notification still go out. Display mode and phone size keep their values.
void AppState::disconnect() {
  // Stream managers and sockets are held here once they exist; each is
  // stopped at its place in this sequence and then released.
  const std::shared_ptr<const RunningSources> running = runningSources_;
  // These flags are read before anything stops, so the log shows what was running when the request
  // came in.
  const bool hasUSB = running && running->hasCapture();
  const bool hasBroadcast = running && running->hasBroadcast();
  const bool hasInputSocket = inputSocket_ != nullptr, hasKeyboardExt = keyboardExtSocket_ != nullptr;
  const bool hasAirPlay = running && running->hasAirPlay();
  VelmoraLogger::easyMode().info(
      "[AppStateDisconnect] requested activeSource=%{public}s connectionState=%{public}s hasUSB=%{bool}d "
      "hasAirPlay=%{bool}d hasBroadcast=%{bool}d hasInputSocket=%{bool}d hasKeyboardExt=%{bool}d",
      toString(activeVideoSource_), toString(connectionState_), hasUSB, hasAirPlay, hasBroadcast, hasInputSocket,
      hasKeyboardExt);

  // Cable capture: stopped with its frame cleared; released with the receiver.
  if (running) running->stopCapture("AppState.disconnect");

  // Slots of this signal run while activeSource() and runningSources() may still be set, with the
  // cable capture already stopped but AirPlay not yet.
  setActiveVideoSource(VelmoraVideoSourceKind::none);
  setLastVideoFallbackReason(std::nullopt);

  // Raw H.264, MJPEG and screenshot sources: stopped, then released.
  if (classicStreams_) classicStreams_->stopAndRelease();
  // The AirPlay receiver: stopped; then the running managers are released,
  // the older broadcast receiver without a stop call.
  if (running) {
    running->stopAirPlay();
    // Only the shared field is cleared here. The local reference keeps the managers alive until
    // disconnect() returns, so if it is the last one they are destroyed after the notification has
    // been posted.
    setRunningSources(nullptr);
  }
  // Whoever showed the picture has stopped it by now.
  setActiveSource(nullptr);

  // The input socket: disconnected and released.
  if (classicSteps_) classicSteps_->closeInputSocket(*this);
  // Outside the condition on purpose: without classic steps the flag must still fall to false.
  // With them, slots hear of it after the socket step has run.
  setInputWSConnected(false);
  // The keyboard-extension socket: stops listening and is released.
  if (classicSteps_) classicSteps_->closeKeyboardExtSocket(*this);
  setKeyboardExtConnected(false);
  // The automation-server client: released.
  wdaClient.reset();

  // Comes after the sources, sockets and client are dropped, so a slot that reacts to the
  // disconnected state can start from an empty one. The error message and reconnect banner are
  // still the old ones at this moment.
  setConnectionState(ConnectionState::disconnected());
  setLastScreenshot(std::nullopt);
  setErrorMessage(std::nullopt);
  setIsReconnecting(false);
  setReconnectBanner(std::nullopt);

  // Reads the fields again instead of logging constants, so a slot that changed them during the
  // teardown shows up here.
  VelmoraLogger::easyMode().info("[AppStateDisconnect] completed activeSource=%{public}s connectionState=%{public}s",
                                 toString(activeVideoSource_), toString(connectionState_));
  // Posted last, so that observers find the state already reset.
  center_.post(NotificationName::velmoraMirroringDidDisconnect);
}

}  // namespace velmora
