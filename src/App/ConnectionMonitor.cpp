/*
 * Turns stream failures into main-queue work and, over USB, brings the classic connection back. An
 * H.264 failure is answered at once with MJPEG and, if needed, screenshots. An MJPEG failure
 * starts a recovery that retries the USB bring-up until it yields a client or the deadline passes;
 * rebuild then replaces the client, input socket and streams, and a delayed frame check chooses
 * the picture. The token in reconnectTask_ marks the current recovery, and callbacks hold the
 * monitor weakly because they can outlive it.
 */
#include "App/ConnectionMonitor.h"

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "Device/DeviceManager.h"
#include "Display/H264StreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/CancellationToken.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::network(); }

constexpr const char* kWaitingBanner = "USB disconnected — waiting for the cable…";
constexpr const char* kReconnectedBanner = "USB reconnected";

template <typename Error>
std::string describe(const std::optional<Error>& error) {
  return error ? error->localizedDescription : std::string("unknown");
}

}  // namespace

ConnectionMonitor::ConnectionMonitor(AppState& appState, DeviceManager& deviceManager, DispatchQueue* mainQueue,
                                     UserDefaults* defaults)
    : appState_(&appState),
      deviceManager_(&deviceManager),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      defaults_(defaults ? *defaults : UserDefaults::standard()) {}

ConnectionMonitor::~ConnectionMonitor() {
  if (reconnectTask_) reconnectTask_->cancel();
}

void ConnectionMonitor::watchStream(MJPEGStreamManager& stream) {
  // The monitor must be owned by a shared_ptr: otherwise this weak pointer is empty and the queued
  // handler does nothing.
  std::weak_ptr<ConnectionMonitor> weak = weak_from_this();
  DispatchQueue* queue = &mainQueue_;
  stream.onStreamFailed = [weak, queue](std::optional<MJPEGStreamManager::StreamError> error) {
    log().error("MJPEG stream failed: %s", describe(error));
    queue->async([weak] {
      if (auto self = weak.lock()) self->handleStreamFailure();
    });
  };
}

void ConnectionMonitor::watchH264Stream(H264StreamManager& stream) {
  std::weak_ptr<ConnectionMonitor> weak = weak_from_this();
  DispatchQueue* queue = &mainQueue_;
  stream.onStreamFailed = [weak, queue](std::optional<H264StreamManager::StreamError> error) {
    log().error("H264 stream failed: %s", describe(error));
    queue->async([weak] {
      if (auto self = weak.lock()) self->handleH264StreamFailure();
    });
  };
}

void ConnectionMonitor::watchIOSScreenCapture(IOSScreenCaptureManager& capture,
                                              std::function<void(const std::string&)> onFailure) {
  // No reference to the monitor is captured, so onFailure can run after the monitor has gone; the
  // caller guards whatever the handler uses.
  DispatchQueue* queue = &mainQueue_;
  capture.setOnStreamFailed([queue, onFailure = std::move(onFailure)](const std::string& text) {
    log().error("iOS screen capture failed: %s", text);
    queue->async([onFailure, text] {
      if (onFailure) onFailure(text);
    });
  });
}

void ConnectionMonitor::cancel() {
  if (reconnectTask_) reconnectTask_->cancel();
  // Makes isRecovering false at once. Pending callbacks keep their own copy of the token, and
  // since they compare it with reconnectTask_ before clearing, they cannot clear a later recovery.
  reconnectTask_.reset();
}

void ConnectionMonitor::handleH264StreamFailure() {
  AppState* state = appState_.data();
  if (!state) return;
  log().info("H264 stream failed — falling back to MJPEG");
  ClassicStreams& streams = ClassicStreams::of(*state);
  if (auto h264 = streams.h264()) h264->stop();
  streams.setH264(nullptr);
  // Stays empty when the connection is neither USB nor Wi-Fi; no MJPEG stream is then made, though
  // screenshots may still start.
  std::optional<std::string> address;
  const auto& connection = state->connectionState().value;
  if (std::holds_alternative<ConnectionState::Usb>(connection)) {
    address = deviceManager_ ? deviceManager_->endpoints().mjpegURL() : ClassicEndpoints{}.mjpegURL();
  } else if (auto* wifi = std::get_if<ConnectionState::Wifi>(&connection)) {
    address = "http://" + wifi->host + ":9100";
  }
  if (address) {
    auto mjpeg = std::make_shared<MJPEGStreamManager>(QUrl(QString::fromStdString(*address)), &mainQueue_);
    mjpeg->start();
    streams.setMJPEG(mjpeg);
    watchStream(*mjpeg);
  }
  // Screenshots already held are left as they are, and new ones need the client for its base URL.
  if (!streams.screenshots() && state->wdaClient) {
    auto screenshots = std::make_shared<ScreenshotStreamManager>(state->wdaClient->baseURL(), &mainQueue_);
    streams.setScreenshots(screenshots);
    screenshots->start(screenshotFPS);
  }
}

void ConnectionMonitor::handleStreamFailure() {
  AppState* state = appState_.data();
  if (!state) return;
  if (!std::holds_alternative<ConnectionState::Usb>(state->connectionState().value)) {
    log().info("Stream failed but not on USB — ignoring");
    return;
  }
  if (!AppSettings::autoReconnectEnabled(defaults_)) {
    log().info("Automatic reconnection is disabled");
    state->setErrorMessage("USB disconnected. Automatic reconnection is turned off in Settings.");
    return;
  }
  // One recovery at a time: the token covers this monitor's own, the AppState flag one that is
  // marked there.
  if (reconnectTask_ || state->isReconnecting()) return;
  log().info("USB stream ended; starting secure USB recovery");
  // The streams are stopped but stay held, so ClassicStreams can still offer their last frames
  // during the recovery.
  if (auto h264 = ClassicStreams::of(*state).h264()) h264->stop();
  if (auto mjpeg = ClassicStreams::of(*state).mjpeg()) mjpeg->stop();
  state->setIsReconnecting(true);
  state->setReconnectBanner(kWaitingBanner);
  state->setErrorMessage(std::nullopt);
  auto token = std::make_shared<CancellationToken>();
  reconnectTask_ = token;
  std::weak_ptr<ConnectionMonitor> weak = weak_from_this();
  mainQueue_.async([weak, token] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->appState_ || !self->deviceManager_) {
      if (self->reconnectTask_ == token) self->reconnectTask_.reset();
      return;
    }
    // The deadline is fixed once, when the queued step runs, and is passed unchanged through the
    // retries, so pauses and slow attempts count against the same window.
    self->attemptSecureUSBReconnect(token, self->mainQueue_.now() + recoveryWindow);
  });
}

void ConnectionMonitor::attemptSecureUSBReconnect(std::shared_ptr<CancellationToken> token, TimePoint deadline) {
  if (!appState_ || !deviceManager_) {
    if (reconnectTask_ == token) reconnectTask_.reset();
    return;
  }
  // Checked only before an attempt, so one begun in time may finish after the deadline and still
  // be used. If attempts failed instantly, they would start at 0, 3, 6 and so on up to 57 seconds;
  // at 60 the recovery gives up.
  if (!(mainQueue_.now() < deadline) || token->isCancelled()) {
    appState_->setIsReconnecting(false);
    appState_->setReconnectBanner(std::nullopt);
    // A cancelled recovery clears the flag and banner without reporting an error.
    if (!token->isCancelled())
      appState_->setErrorMessage(
          "USB could not reconnect within one minute. Reconnect the cable and choose Connect iPhone.");
    if (reconnectTask_ == token) reconnectTask_.reset();
    return;
  }
  std::weak_ptr<ConnectionMonitor> weak = weak_from_this();
  deviceManager_->connectUSBAutoLaunch([weak, token, deadline](DeviceManager::ClientResult client) {
    auto self = weak.lock();
    if (!self) return;
    // A client ends the retry loop; an empty result schedules the next attempt after the pause.
    if (client) return self->rebuild(token, *client);
    log().info("Secure USB recovery attempt is still waiting for the device");
    token->sleep(self->mainQueue_, retryPause, [weak, token, deadline] {
      if (auto s = weak.lock()) s->attemptSecureUSBReconnect(token, deadline);
    });
  });
}

void ConnectionMonitor::rebuild(std::shared_ptr<CancellationToken> token, std::shared_ptr<WDAClient> client) {
  AppState* state = appState_.data();
  if (!state) {
    if (reconnectTask_ == token) reconnectTask_.reset();
    return;
  }
  const ClassicEndpoints endpoints = deviceManager_ ? deviceManager_->endpoints() : ClassicEndpoints{};
  std::weak_ptr<ConnectionMonitor> weak = weak_from_this();
  // The result is not read: the rebuild goes on either way, and the later frame check decides
  // whether MJPEG is usable. Capturing the client keeps it alive until the callback.
  client->configureMJPEG(60, 80, 100, [weak, token, client, endpoints](WDAClient::Result<void>) {
    auto self = weak.lock();
    if (!self) return;
    AppState* state = self->appState_.data();
    if (!state) {
      if (self->reconnectTask_ == token) self->reconnectTask_.reset();
      return;
    }
    state->wdaClient = client;
    state->setConnectionState(ConnectionState::usb("localhost", 8100, std::nullopt));
    if (state->inputSocket()) state->inputSocket()->disconnect();
    auto input = std::make_shared<WDAInputSocket>("localhost", static_cast<std::uint16_t>(endpoints.inputPort),
                                                  self->mainQueue_.timeSourcePtr());
    QPointer<AppState> weakState(state);
    DispatchQueue* queue = &self->mainQueue_;
    // Installed before connect, so the first state change is not missed. The hop puts the AppState
    // update on the main queue, and the weak pointer covers a state destroyed meanwhile.
    input->setOnStateChange([weakState, queue](bool connected) {
      queue->async([weakState, connected] {
        if (weakState) weakState->setInputWSConnected(connected);
      });
    });
    input->connect();
    state->setInputSocket(input);
    ClassicStreams& streams = ClassicStreams::of(*state);
    if (auto old = streams.screenshots()) old->stop();
    auto screenshots = std::make_shared<ScreenshotStreamManager>(client->baseURL(), &self->mainQueue_);
    // Screenshots run from the start, so they are ready to be the picture if MJPEG delivers no
    // frame.
    screenshots->start(screenshotFPS);
    streams.setScreenshots(screenshots);
    auto mjpeg =
        std::make_shared<MJPEGStreamManager>(QUrl(QString::fromStdString(endpoints.mjpegURL())), &self->mainQueue_);
    mjpeg->start();
    // Until this check the new MJPEG stream is not in ClassicStreams; the callback's copy keeps it
    // alive while it is on trial.
    token->sleep(self->mainQueue_, frameCheckDelay, [weak, token, mjpeg, screenshots] {
      auto self = weak.lock();
      if (!self) return;
      AppState* state = self->appState_.data();
      if (!state) {
        mjpeg->stop();
        if (self->reconnectTask_ == token) self->reconnectTask_.reset();
        return;
      }
      ClassicStreams& streams = ClassicStreams::of(*state);
      // A frame, not merely a started stream, is the proof that MJPEG works.
      if (!mjpeg->currentFrame().isNull()) {
        streams.setMJPEG(mjpeg);
        state->setActiveVideoSource(VelmoraVideoSourceKind::mjpeg);
        screenshots->stop();
        streams.setScreenshots(nullptr);
        // Watched only once accepted, so a failure during the trial leads to the screenshot branch
        // and not to another recovery.
        self->watchStream(*mjpeg);
      } else {
        mjpeg->stop();
        streams.setMJPEG(nullptr);
        state->setActiveVideoSource(VelmoraVideoSourceKind::screenshot);
      }
      state->setIsReconnecting(false);
      state->setReconnectBanner(kReconnectedBanner);
      state->setErrorMessage(std::nullopt);
      if (self->reconnectTask_ == token) self->reconnectTask_.reset();
      QPointer<AppState> weakState(state);
      self->mainQueue_.asyncAfter(bannerLifetime, [weakState] {
        // The text is compared so that a newer banner survives: if the stream fails again one
        // second after reconnecting, the waiting banner is up when this timer fires and stays.
        if (weakState && weakState->reconnectBanner() == std::optional<std::string>(kReconnectedBanner))
          weakState->setReconnectBanner(std::nullopt);
      });
    });
  });
}

}  // namespace velmora
