/*
 * Carries a connect request through a chain of asynchronous steps, from the USB bring-up to the
 * picture sources. handleConnect makes one shared Run, which the callbacks keep alive and pass on
 * while it gathers the client, socket and streams. From the bring-up's reply on, each step checks
 * that the flow still exists and that the run's generation still equals generation_, which the
 * state signals advance. While the flow lives, each path must finish in end() exactly once, or
 * activeRuns_ goes wrong.
 */
#include "App/Classic/ClassicConnectFlow.h"

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Classic/ClassicSourcePolicy.h"
#include "App/Classic/ClassicStreams.h"
#include "App/ConnectionMonitor.h"
#include "App/PasscodeManager.h"
#include "Device/CustomerFacingConnectionError.h"
#include "Device/DeviceManager.h"
#include "Device/PortTunnelRegistry.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

// The socket and streams are kept here as soon as they are made, even before AppState holds them,
// so that end() can find them when the run goes stale.
struct ClassicConnectFlow::Run {
  std::uint64_t generation = 0;
  ConnectionState connection;
  std::shared_ptr<WDAClient> client;
  std::shared_ptr<WDAInputSocket> socket;
  std::shared_ptr<ScreenshotStreamManager> screenshots;
  std::shared_ptr<MJPEGStreamManager> mjpeg;
  std::shared_ptr<H264StreamManager> h264;
  bool captureStarted = false;
};

ClassicConnectFlow::Settings ClassicConnectFlow::applicationSettings(std::shared_ptr<TimeSource> time) {
  Settings s;
  // The preferences are read at each call, not captured here, so a later run sees a changed value
  // without a new flow.
  s.mjpegQuality = [] { return AppSettings().mjpegQuality(); };
  s.mjpegScalingFactor = [] { return AppSettings().mjpegScalingFactor(); };
  s.h264ResolutionScale = [] { return AppSettings().h264ResolutionScale(); };
  s.autoUnlock.autoUnlockEnabled = [] { return AppSettings().autoUnlock(); };
  s.autoUnlock.readPasscode = PasscodeManager::readOrNone;
  s.autoUnlock.isOwnTunnelPort = [](std::uint16_t port) {
    return PortTunnelRegistry::shared().isOwnListeningPort(port);
  };
  s.autoUnlock.time = std::move(time);
  return s;
}

// appState, sources and the queue are held by reference and must outlive the flow. The device
// manager is held by QPointer and checked before use, as it may go first.
ClassicConnectFlow::ClassicConnectFlow(AppState& appState, DeviceManager& deviceManager, ClassicSourcePolicy& sources,
                                       Settings settings, DispatchQueue* mainQueue, QObject* parent)
    : QObject(parent),
      appState_(appState),
      deviceManager_(&deviceManager),
      sources_(sources),
      settings_(std::move(settings)),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()) {
  // A Disconnect of either side ends every run begun before it.
  connect(&appState_, &AppState::connectionStateChanged, this, [this] {
    if (!appState_.connectionState().isConnected()) ++generation_;
  });
  connect(&deviceManager, &DeviceManager::connectionStateChanged, this, [this] {
    // Only the disconnected state counts on this side, so the manager's other states during a
    // bring-up do not end the run.
    if (deviceManager_ && deviceManager_->connectionState() == ConnectionState::disconnected()) ++generation_;
  });
}

ClassicConnectFlow::~ClassicConnectFlow() = default;

bool ClassicConnectFlow::isCurrent(const Run& run) const { return run.generation == generation_; }

// A stale run stops only what the state does not hold; an adopted object is left to the state. A
// current run skips this, because its streams were either adopted or already stopped by the step
// that turned them down.
void ClassicConnectFlow::end(const std::shared_ptr<Run>& run) {
  if (!isCurrent(*run)) {
    // Whatever this run made and the state no longer holds stops here.
    const ClassicStreams& streams = ClassicStreams::of(appState_);
    if (run->mjpeg && streams.mjpeg() != run->mjpeg) run->mjpeg->stop();
    if (run->h264 && streams.h264() != run->h264) run->h264->stop();
    if (run->screenshots && streams.screenshots() != run->screenshots) run->screenshots->stop();
    if (run->socket && appState_.inputSocket() != run->socket) run->socket->disconnect();
  }
  --activeRuns_;
  emit runFinished();
}

void ClassicConnectFlow::handleConnect(const ConnectionState& state) {
  const auto& log = VelmoraLogger::autoLaunch();
  log.info("handleConnect called with: %s", toString(state));
  auto run = std::make_shared<Run>();
  // Taken at the call, not in the queued block, so a Disconnect that comes between the two already
  // makes the run stale.
  run->generation = generation_;
  run->connection = state;
  ++activeRuns_;
  QPointer<ClassicConnectFlow> self(this);
  mainQueue_.async([self, run] {
    if (!self) return;
    const auto& log = VelmoraLogger::autoLaunch();
    if (std::holds_alternative<ConnectionState::Wifi>(run->connection.value)) {
      log.error("handleConnect: direct WiFi control rejected; use AirPlay for wireless display");
      self->appState_.setErrorMessage(wifiRejectedMessage);
      return self->end(run);
    }
    if (!std::holds_alternative<ConnectionState::Usb>(run->connection.value)) return self->end(run);
    log.info("handleConnect: taking the secure USB control path");
    self->connectUSB(run);
  });
}

void ClassicConnectFlow::connectUSB(std::shared_ptr<Run> run) {
  if (!deviceManager_) return end(run);
  QPointer<ClassicConnectFlow> self(this);
  deviceManager_->connectUSBAutoLaunch([self, run](DeviceManager::ClientResult result) {
    if (!self) return;
    // A reply that arrives after a Disconnect is dropped whether it succeeded or failed, so a late
    // error cannot overwrite the newer state.
    if (!self->isCurrent(*run)) return self->end(run);
    if (!result) {
      const std::string raw = result.error().description();
      VelmoraLogger::autoLaunch().error("handleConnect FAILED: %s", raw);
      const std::string sentence = CustomerFacingConnectionError::message(raw);
      self->appState_.setErrorMessage(sentence);
      self->appState_.setConnectionState(ConnectionState::failed(sentence));
      return self->end(run);
    }
    self->afterBringUp(run, *result);
  });
}

void ClassicConnectFlow::afterBringUp(std::shared_ptr<Run> run, std::shared_ptr<WDAClient> client) {
  run->client = client;
  run->connection = ConnectionState::usb("localhost", 8100, std::nullopt);
  // The client is stored before the state changes, so a listener to that change already finds it.
  appState_.wdaClient = client;
  appState_.setConnectionState(run->connection);
  QPointer<ClassicConnectFlow> self(this);
  client->windowSize([self, run](WDAClient::Result<QSizeF> size) {
    if (!self) return;
    if (!self->isCurrent(*run)) return self->end(run);
    if (size) {
      self->appState_.setPhoneScreenSize(*size);
    } else {
      VelmoraLogger::autoLaunch().error("windowSize unavailable (%s), using default iPhone size",
                                        size.error().localizedDescription());
      self->appState_.setPhoneScreenSize(QSizeF(390, 844));
    }
    self->afterMeasuring(run);
  });
}

void ClassicConnectFlow::afterMeasuring(std::shared_ptr<Run> run) {
  // The answer is kept for startPictures, which must not replace a running cable capture with
  // screenshots as the active source.
  run->captureStarted = sources_.startNativeCaptureForUSBIfAvailable(run->connection, "handleConnect");
  QPointer<ClassicConnectFlow> self(this);
  // Calling an empty std::function throws, so each setting is tested first and has a fallback: 100
  // for the H264 scale, 80 for the MJPEG quality and 100 for its scale.
  const int h264Scale = settings_.h264ResolutionScale ? settings_.h264ResolutionScale() : 100;
  run->client->configureMJPEG(
      60, settings_.mjpegQuality ? settings_.mjpegQuality() : 80,
      settings_.mjpegScalingFactor ? settings_.mjpegScalingFactor() : 100,
      [self, run, h264Scale](WDAClient::Result<void>) {
        if (!self) return;
        if (!self->isCurrent(*run)) return self->end(run);
        // Sent only after the MJPEG reply. Both results are ignored, so a refused setting does not
        // keep the run from its input socket and pictures.
        run->client->configureH264(h264Scale, [self, run](WDAClient::Result<void>) {
          if (!self) return;
          if (!self->isCurrent(*run)) return self->end(run);
          const int inputPort = self->deviceManager_ ? self->deviceManager_->endpoints().inputPort : 9300;
          auto socket = std::make_shared<WDAInputSocket>("localhost", static_cast<std::uint16_t>(inputPort),
                                                         self->mainQueue_.timeSourcePtr());
          QPointer<AppState> weakState(&self->appState_);
          DispatchQueue* queue = &self->mainQueue_;
          // Captures AppState weakly and neither the flow nor the socket, so it can fire after the
          // flow is gone and makes no ownership cycle. It posts to the main queue because AppState
          // is written there; that queue must outlive the socket.
          socket->setOnStateChange([weakState, queue](bool connected) {
            queue->async([weakState, connected] {
              if (weakState) weakState->setInputWSConnected(connected);
            });
          });
          // Recorded in the run and published before connect(), with the callback already set, so
          // the first state change is not missed.
          run->socket = socket;
          self->appState_.setInputSocket(socket);
          socket->connect();

          const auto& unlock = self->settings_.autoUnlock;
          const bool enabled = unlock.autoUnlockEnabled && unlock.autoUnlockEnabled();
          // Runs when the passcode read answers, perhaps much later, so it checks the flow and the
          // run again and fetches the settings anew instead of using the outer reference.
          auto proceed = [self, run, enabled, socket](std::optional<std::string> passcode) {
            if (!self) return;
            if (!self->isCurrent(*run)) return self->end(run);
            const auto& unlock = self->settings_.autoUnlock;
            const auto& log = VelmoraLogger::autoLaunch();
            log.info("[AutoUnlock] connect: enabled=%{bool}d hasPasscode=%{bool}d socketConnected=%{bool}d", enabled,
                     passcode.has_value(), socket->isConnected());
            if (!enabled || !passcode) return self->startPictures(run);
            log.info("[AutoUnlock] connect: invoking performAutoUnlock");
            // The completion carries no result, so the pictures start the same way however the
            // unlock went.
            ClassicAutoUnlock::performAutoUnlock(run->client, socket, std::move(*passcode), unlock.isOwnTunnelPort,
                                                 unlock.time, [self, run] {
                                                   if (!self) return;
                                                   if (!self->isCurrent(*run)) return self->end(run);
                                                   self->startPictures(run);
                                                 });
          };
          // Read without waiting: a keyring that is slow to answer holds no window.
          if (!unlock.readPasscode) return proceed(std::nullopt);
          unlock.readPasscode(std::move(proceed));
        });
      });
}

void ClassicConnectFlow::startPictures(std::shared_ptr<Run> run) {
  // Screenshots serve as the first picture and as the fallback: they keep running until a better
  // stream has delivered a frame.
  auto screenshots = std::make_shared<ScreenshotStreamManager>(run->client->baseURL(), &mainQueue_);
  run->screenshots = screenshots;
  ClassicStreams::of(appState_).setScreenshots(screenshots);
  screenshots->start(screenshotFPS);
  if (!run->captureStarted) appState_.setActiveVideoSource(VelmoraVideoSourceKind::screenshot);
  upgrade(run, std::nullopt);
}

void ClassicConnectFlow::upgrade(std::shared_ptr<Run> run, std::optional<std::string> h264Host) {
  QPointer<ClassicConnectFlow> self(this);
  mainQueue_.asyncAfter(upgradeDelay, [self, run, h264Host] {
    if (!self) return;
    if (!self->isCurrent(*run)) return self->end(run);
    if (!h264Host) return self->tryMJPEG(run);
    const int port = self->deviceManager_ ? self->deviceManager_->endpoints().auxiliaryPort : 9200;
    run->h264 = std::make_shared<H264StreamManager>(*h264Host, static_cast<std::uint16_t>(port), &self->mainQueue_);
    run->h264->start();
    self->mainQueue_.asyncAfter(frameCheckDelay, [self, run] {
      if (!self) return;
      if (!self->isCurrent(*run)) return self->end(run);
      if (run->h264->currentFrame().isNull()) {
        run->h264->stop();
        return self->tryMJPEG(run);
      }
      auto& state = self->appState_;
      ClassicStreams& streams = ClassicStreams::of(state);
      streams.setH264(run->h264);
      if (auto shots = streams.screenshots()) shots->stop();
      // A native cable capture stays the active source; the H264 stream is adopted and watched all
      // the same.
      if (state.activeVideoSource() != VelmoraVideoSourceKind::iosScreenCaptureUSB)
        state.setActiveVideoSource(VelmoraVideoSourceKind::h264);
      if (self->connectionMonitor_) self->connectionMonitor_->watchH264Stream(*run->h264);
      self->end(run);
    });
  });
}

void ClassicConnectFlow::tryMJPEG(std::shared_ptr<Run> run) {
  const std::string url = deviceManager_ ? deviceManager_->endpoints().mjpegURL() : ClassicEndpoints{}.mjpegURL();
  run->mjpeg = std::make_shared<MJPEGStreamManager>(QUrl(QString::fromStdString(url)), &mainQueue_);
  run->mjpeg->start();
  QPointer<ClassicConnectFlow> self(this);
  mainQueue_.asyncAfter(frameCheckDelay, [self, run] {
    if (!self) return;
    if (!self->isCurrent(*run)) return self->end(run);
    auto& state = self->appState_;
    // Asked now instead of taken from captureStarted, because the active source may have changed
    // since the capture was started.
    const bool keepCapture = state.activeVideoSource() == VelmoraVideoSourceKind::iosScreenCaptureUSB;
    if (run->mjpeg->currentFrame().isNull()) {
      run->mjpeg->stop();
      if (!keepCapture) state.setActiveVideoSource(VelmoraVideoSourceKind::screenshot);
      return self->end(run);
    }
    ClassicStreams& streams = ClassicStreams::of(state);
    streams.setMJPEG(run->mjpeg);
    // Screenshots stop only once MJPEG has a frame and is adopted. On the failure path above they
    // are left running.
    if (auto shots = streams.screenshots()) shots->stop();
    if (!keepCapture) state.setActiveVideoSource(VelmoraVideoSourceKind::mjpeg);
    if (self->connectionMonitor_) self->connectionMonitor_->watchStream(*run->mjpeg);
    self->end(run);
  });
}

// Works outside any run, on the client currently published, and does nothing when there is none.
// The first argument is 60 over USB, as in afterMeasuring, and 30 otherwise.
void ClassicConnectFlow::applyMJPEGSettings(int quality, int scalingFactor) {
  auto client = appState_.wdaClient;
  if (!client) return;
  const bool usb = std::holds_alternative<ConnectionState::Usb>(appState_.connectionState().value);
  client->configureMJPEG(usb ? 60 : 30, quality, scalingFactor, [quality, scalingFactor](WDAClient::Result<void>) {
    VelmoraLogger::autoLaunch().info("MJPEG settings applied: quality=%ld scale=%ld", quality, scalingFactor);
  });
}

}  // namespace velmora
