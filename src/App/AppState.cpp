#include "App/AppState.h"

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/ReplayKitScreenStreamManager.h"
#include "Platform/NotificationCenter.h"
#include "Shared/VelmoraNotifications.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

template <typename T, typename Signal>
void assign(AppState* self, T& field, T value, Signal signal) {
  if (field == value) return;
  field = std::move(value);
  emit(self->*signal)();
}

}  // namespace

AppState::AppState(QObject* parent) : AppState(NotificationCenter::defaultCenter(), parent) {}

AppState::AppState(NotificationCenter& center, QObject* parent) : QObject(parent), center_(center) {
  const auto path = FrameDropDiagnostics::diagnosticsDirectoryURL() / "frame-diagnostics-latest.jsonl";
  FrameDropDiagnostics::shared().recordLifecycle("app", "appStateInitialized", "Desktop app diagnostics ready",
                                                 {{"diagnosticsPath", path.string()}}, "info");
}

void AppState::setConnectionState(ConnectionState v) { assign(this, connectionState_, std::move(v), &AppState::connectionStateChanged); }
void AppState::setDisplayMode(DisplayMode v) { assign(this, displayMode_, v, &AppState::displayModeChanged); }
void AppState::setPhoneScreenSize(QSizeF v) { assign(this, phoneScreenSize_, v, &AppState::phoneScreenSizeChanged); }
void AppState::setLastScreenshot(std::optional<QImage> v) {
  // Images are not compared: every assignment is a new picture.
  lastScreenshot_ = std::move(v);
  emit lastScreenshotChanged();
}
void AppState::setAccessibilityTree(std::optional<AccessibilityElement> v) {
  assign(this, accessibilityTree_, std::move(v), &AppState::accessibilityTreeChanged);
}
void AppState::setErrorMessage(std::optional<std::string> v) { assign(this, errorMessage_, std::move(v), &AppState::errorMessageChanged); }
void AppState::setIsReconnecting(bool v) { assign(this, isReconnecting_, v, &AppState::isReconnectingChanged); }
void AppState::setReconnectBanner(std::optional<std::string> v) { assign(this, reconnectBanner_, std::move(v), &AppState::reconnectBannerChanged); }
void AppState::setInputWSConnected(bool v) { assign(this, inputWSConnected_, v, &AppState::inputWSConnectedChanged); }
void AppState::setKeyboardExtConnected(bool v) { assign(this, keyboardExtConnected_, v, &AppState::keyboardExtConnectedChanged); }
void AppState::setMacWiFiIP(std::optional<std::string> v) { assign(this, macWiFiIP_, std::move(v), &AppState::macWiFiIPChanged); }
void AppState::setActiveVideoSource(VelmoraVideoSourceKind v) { assign(this, activeVideoSource_, v, &AppState::activeVideoSourceChanged); }
void AppState::setLastVideoFallbackReason(std::optional<std::string> v) {
  assign(this, lastVideoFallbackReason_, std::move(v), &AppState::lastVideoFallbackReasonChanged);
}

void AppState::setAirPlayStream(std::shared_ptr<AirPlayScreenStreamManager> v) {
  assign(this, airPlayStream_, std::move(v), &AppState::airPlayStreamChanged);
}
void AppState::setReplayKitStream(std::shared_ptr<ReplayKitScreenStreamManager> v) {
  assign(this, replayKitStream_, std::move(v), &AppState::replayKitStreamChanged);
}
void AppState::setReplayKitPrivacyBlurEnabled(bool v) {
  assign(this, replayKitPrivacyBlurEnabled_, v, &AppState::replayKitPrivacyBlurEnabledChanged);
}

void AppState::setIosScreenCaptureStream(std::shared_ptr<IOSScreenCaptureManager> v) {
  assign(this, iosScreenCaptureStream_, std::move(v), &AppState::iosScreenCaptureStreamChanged);
}

void AppState::disconnect() {
  // Stream managers and sockets are held here once they exist; each is
  // stopped at its place in this sequence and then released.
  const bool hasUSB = iosScreenCaptureStream_ != nullptr;
  const bool hasReplayKit = replayKitStream_ != nullptr;
  const bool hasInputSocket = inputSocket_ != nullptr, hasKeyboardExt = keyboardExtSocket_ != nullptr;
  const bool hasAirPlay = airPlayStream_ != nullptr;
  VelmoraLogger::easyMode().info(
      "[AppStateDisconnect] requested activeSource=%{public}s connectionState=%{public}s hasUSB=%{bool}d "
      "hasAirPlay=%{bool}d hasReplayKit=%{bool}d hasInputSocket=%{bool}d hasKeyboardExt=%{bool}d",
      toString(activeVideoSource_), toString(connectionState_), hasUSB, hasAirPlay, hasReplayKit, hasInputSocket,
      hasKeyboardExt);

  // Cable capture: stopped with its frame cleared, then released.
  if (iosScreenCaptureStream_) {
    iosScreenCaptureStream_->stopCapture("AppState.disconnect", true);
    setIosScreenCaptureStream(nullptr);
  }

  setActiveVideoSource(VelmoraVideoSourceKind::none);
  setLastVideoFallbackReason(std::nullopt);

  // Raw H.264, MJPEG and screenshot sources: stopped, then released.
  if (classicSteps_) classicSteps_->stopSources(*this);
  // The older broadcast receiver: released without a stop call.
  setReplayKitStream(nullptr);
  if (airPlayStream_) {
    airPlayStream_->stop();
    setAirPlayStream(nullptr);
  }

  // The input socket: disconnected and released.
  if (classicSteps_) classicSteps_->closeInputSocket(*this);
  setInputWSConnected(false);
  // The keyboard-extension socket: stops listening and is released.
  if (classicSteps_) classicSteps_->closeKeyboardExtSocket(*this);
  setKeyboardExtConnected(false);
  // The automation-server client: released.
  wdaClient.reset();

  setConnectionState(ConnectionState::disconnected());
  setLastScreenshot(std::nullopt);
  setErrorMessage(std::nullopt);
  setIsReconnecting(false);
  setReconnectBanner(std::nullopt);

  VelmoraLogger::easyMode().info("[AppStateDisconnect] completed activeSource=%{public}s connectionState=%{public}s",
                                 toString(activeVideoSource_), toString(connectionState_));
  center_.post(NotificationName::velmoraMirroringDidDisconnect);
}

}  // namespace velmora
