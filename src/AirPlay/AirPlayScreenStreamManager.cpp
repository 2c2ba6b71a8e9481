// The session manager's core: construction, start and stop, the session
// reset, the control server's events and the split between the session
// queue and the main thread.
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayLog.h"

#include <thread>

#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayPairVerifiedStreamKeySource.h"
#include "Platform/Core/DetachedThread.h"
#include "Platform/Core/PopulatedMemory.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Video/VideoDecoderSession.h"
#include "Platform/Video/VideoFormatDescription.h"
#include "Platform/Video/VideoFramePool.h"
#include "Platform/Video/VideoImageConverter.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::shared_ptr<AirPlayScreenStreamManager> AirPlayScreenStreamManager::create() { return create(Options{}); }

std::shared_ptr<AirPlayScreenStreamManager> AirPlayScreenStreamManager::create(Options options) {
  std::shared_ptr<AirPlayScreenStreamManager> manager(new AirPlayScreenStreamManager(std::move(options)));
  manager->initialize();
  return manager;
}

AirPlayScreenStreamManager::AirPlayScreenStreamManager(Options options)
    : options_(std::move(options)),
      mainQueue_(options_.mainQueue ? *options_.mainQueue : MainQueue::shared()),
      time_(options_.timeSource ? options_.timeSource : TimeSource::system()),
      defaults_(options_.defaults ? *options_.defaults : UserDefaults::standard()),
      controlSession_(options_.pinGenerator ? options_.pinGenerator : AirPlayPairingSession::defaultPinGenerator, time_,
                      static_cast<AirPlayReceiverControlSession::Receiver&>(*this)) {}

void AirPlayScreenStreamManager::initialize() {
  queue_ = std::make_shared<SerialQueue>(sessionQueueLabel, time_);
  streamKeySource_ = options_.streamKeySourceFactory ? options_.streamKeySourceFactory()
                                                     : std::make_unique<AirPlayPairVerifiedStreamKeySource>();
  timing_ = AirPlayReceiverTimingChannel::create(*queue_, *this);
  audio_ = AirPlayReceiverAudioStream::create({.queue = *queue_,
                                               .outputFactory = options_.audioOutputFactory,
                                               .session = *this,
                                               .keys = *streamKeySource_,
                                               .time = time_});
  if (!options_.bonjourPublisherFactory) options_.bonjourPublisherFactory = AirPlayBonjourPublishing::avahi(mainQueue_);

  auto environment =
      options_.environment ? *options_.environment : AirPlayH264DumpWriter::Configuration::processEnvironment();
  std::unique_ptr<AirPlayH264DumpWriter> dumpWriter;
  if (auto configuration = AirPlayH264DumpWriter::Configuration::make(environment, std::chrono::system_clock::now())) {
    dumpWriter = std::make_unique<AirPlayH264DumpWriter>(*configuration);
    state_.h264DumpPath = configuration->fileURL.string();
  }
  // The sink is a private side of the manager: an alias of the manager's own ownership.
  std::weak_ptr<FrameSink> frames = std::shared_ptr<FrameSink>(shared_from_this(), static_cast<FrameSink*>(this));
  video_ = AirPlayReceiverVideoStream::create({.queue = *queue_,
                                               .mainQueue = mainQueue_,
                                               .frames = std::move(frames),
                                               .session = *this,
                                               .keys = *streamKeySource_,
                                               .time = time_,
                                               .dumpWriter = std::move(dumpWriter)});
  state_.advertisedMaximumFPS = currentAdvertisedMaximumFPS();
  auto display = currentAdvertisedDisplayConfiguration();
  state_.advertisedDisplaySize = QSizeF(display.width, display.height);
  state_.advertisedAirPlayQuality = display.quality;
  airPlayLog().info("[AirPlayScreenStreamManager] init");
}

AirPlayScreenStreamManager::~AirPlayScreenStreamManager() {
  airPlayLog().info("[AirPlayScreenStreamManager] deinit");
  // What was made on the session queue goes away there, before the queue.
  auto release = [this] {
    controlServer_.reset();
    timing_.reset();
    video_.reset();
    audio_.reset();
  };
  if (queue_->isCurrent()) {
    // The last owner let go inside work on the session queue: a thread
    // cannot end itself, so another thread waits for it and ends it. Not the
    // main queue: when the application is already going, work posted there
    // is dropped at once, on this thread.
    release();
    // Without a thread for it, the queue ends here, and leaves its own
    // thread to the process's end.
    startDetachedThread([queue = std::move(queue_)]() mutable { queue.reset(); });
  } else {
    queue_->sync(release);
    queue_.reset();
  }
}

DispatchQueue& AirPlayScreenStreamManager::sessionQueue() { return *queue_; }

// ---- Threads

// Work handed on for a peer over its share of the log stays as quiet.
void AirPlayScreenStreamManager::onMain(std::function<void(AirPlayScreenStreamManager&)> work) {
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  mainQueue_.async([weak, work = std::move(work), muted = Logger::threadMuted()] {
    PeerLogMuteScope mute(muted);
    if (auto self = weak.lock()) work(*self);
  });
}

void AirPlayScreenStreamManager::onQueue(std::function<void(AirPlayScreenStreamManager&)> work) {
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  queue_->async([weak, work = std::move(work), muted = Logger::threadMuted()] {
    PeerLogMuteScope mute(muted);
    if (auto self = weak.lock()) work(*self);
  });
}

WorkItemHandle AirPlayScreenStreamManager::scheduleOnMain(Duration delay,
                                                          std::function<void(AirPlayScreenStreamManager&)> work) {
  auto item = std::make_shared<WorkItem>();
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  time_->schedule(mainQueue_, delay, item, [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
  return item;
}

double AirPlayScreenStreamManager::mediaTimeSeconds() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

// ---- Start and stop

void AirPlayScreenStreamManager::start() {
  airPlayLog().info("[AirPlayScreenStreamManager] start requested");
  if (!queue_->started()) {
    // Nothing would ever run on the session queue: say so instead of waiting.
    publishError(noSessionThreadMessage, "session queue without a thread");
    return;
  }
  startTimers();
  onQueue([](AirPlayScreenStreamManager& self) { self.startOnQueue(); });
}

void AirPlayScreenStreamManager::startOnQueue() {
  onMain([](AirPlayScreenStreamManager& self) { self.advertiser_.setShouldAdvertise(); });
  if (controlServer_) {
    airPlayLog().info("[AirPlayScreenStreamManager] start skipped reason=already-started");
    publishStatus("AirPlay already listening");
    publishHealth(AirPlayStreamHealth::waitingForPhone(), "start already active");
    return;
  }
  resetSessionState("start");
  unannouncedClient_.reset();
  sessionUntouched_ = true;
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  auto server = AirPlayControlServer::create(
      *queue_,
      [weak](const AirPlayControlServer::Event& event) {
        if (auto self = weak.lock()) self->handleControlServerEvent(event);
      },
      [weak](const AirPlayControlRequest& request, const Endpoint& endpoint, Respond respond) {
        if (auto self = weak.lock()) self->handleControlRequest(request, endpoint, std::move(respond));
      });
  setControlServer(server);
  publishStatus("Starting AirPlay receiver");
  publishHealth(AirPlayStreamHealth::advertising(), "control listener starting");
  server->start();
}

void AirPlayScreenStreamManager::setControlServer(std::shared_ptr<AirPlayControlServer> server) {
  controlServer_ = std::move(server);
  bool present = controlServer_ != nullptr;
  onMain([present](AirPlayScreenStreamManager& self) { self.advertiser_.setControlServerPresent(present); });
}

void AirPlayScreenStreamManager::startTimers() {
  onMain([](AirPlayScreenStreamManager& self) {
    TimePoint first = self.time_->now() + std::chrono::seconds(1);
    if (!self.fpsTimer_) {
      self.fpsTimer_ = std::make_shared<WorkItem>();
      self.scheduleTimerTick(self.fpsTimer_, first, &AirPlayScreenStreamManager::updateFPS);
    }
    if (!self.staleTimer_) {
      self.staleTimer_ = std::make_shared<WorkItem>();
      self.scheduleTimerTick(self.staleTimer_, first, &AirPlayScreenStreamManager::updateStaleState);
    }
  });
}

// A repeating 1 s timer on the main queue: each tick schedules the next
// deadline, so the rate does not drift; a late tick does not bunch up.
void AirPlayScreenStreamManager::scheduleTimerTick(const WorkItemHandle& item, TimePoint deadline,
                                                   void (AirPlayScreenStreamManager::*tick)()) {
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  TimePoint now = time_->now();
  if (deadline < now) deadline = now;
  time_->schedule(mainQueue_, deadline - now, item, [weak, item, deadline, tick] {
    auto self = weak.lock();
    if (!self) return;
    (self.get()->*tick)();
    if (!item->isCancelled()) self->scheduleTimerTick(item, deadline + std::chrono::seconds(1), tick);
  });
}

void AirPlayScreenStreamManager::stop() {
  airPlayLog().info("[AirPlayScreenStreamManager] stop requested");
  onMain([](AirPlayScreenStreamManager& self) {
    if (self.fpsTimer_) self.fpsTimer_->cancel();
    self.fpsTimer_.reset();
    if (self.staleTimer_) self.staleTimer_->cancel();
    self.staleTimer_.reset();
  });
  onQueue([](AirPlayScreenStreamManager& self) { self.stopOnQueue(); });
}

void AirPlayScreenStreamManager::stopOnQueue() {
  // Bonjour lives on the main thread; its part of the stop runs there, in
  // this place of the sequence.
  onMain([](AirPlayScreenStreamManager& self) { self.advertiser_.stopForShutdown(); });

  const std::string reason = "AirPlay manager stop";
  stopMediaServers(reason);
  if (controlServer_) controlServer_->stop(reason);
  setControlServer(nullptr);
  resetSessionState("stop");
  video_->resetDecoders(reason);
  releaseStreamMemory();
  audio_->clearSnapshots();
  std::int64_t dumpBytes = video_->dumpBytes();
  onMain([dumpBytes](AirPlayScreenStreamManager& self) { self.clearStoppedStateOnMain(dumpBytes); });
  airPlayLog().info("[AirPlayScreenStreamManager] stop completed");
}

void AirPlayScreenStreamManager::clearCurrentFrame() {
  currentFrame_.reset();
  emit framePublished(QImage());
}

void AirPlayScreenStreamManager::clearStoppedStateOnMain(std::int64_t dumpBytes) {
  currentFrame_.reset();
  emit framePublished(QImage());
  assign(state_.isAdvertising, false);
  assign(state_.isClientConnected, false);
  assign(state_.currentFPS, 0.0);
  assign(state_.statusMessage, "AirPlay stopped");
  assign(state_.streamHealth, AirPlayStreamHealth::idle());
  assign(state_.lastError, std::optional<std::string>());
  assign(state_.lastFrameSize, std::optional<QSizeF>());
  health_.reset();
  assign(state_.controlPort, std::optional<std::uint16_t>());
  assign(state_.timingPort, std::optional<std::uint16_t>());
  assign(state_.mirrorDataPort, std::optional<std::uint16_t>());
  assign(state_.audioDataPort, std::optional<std::uint16_t>());
  assign(state_.audioControlPort, std::optional<std::uint16_t>());
  resetPublishedAudioPlayback();
  assign(state_.currentClientDescription, std::optional<std::string>());
  mirrorPacketCount_ = 0;
  assign(state_.activeAirPlayVideoCodec, "unknown");
  assign(state_.h264DecoderStatus, "waiting for AirPlay video config");
  assign(state_.advertisedMaximumFPS, currentAdvertisedMaximumFPS());
  auto display = currentAdvertisedDisplayConfiguration();
  assign(state_.advertisedDisplaySize, QSizeF(display.width, display.height));
  assign(state_.advertisedAirPlayQuality, display.quality);
  assign(state_.h264DumpBytes, dumpBytes);
  assign(state_.lastSetupStreamType, std::optional<std::int64_t>());
  pinDisplay_.clear("AirPlay stop", true);
  assign(state_.recentControlTrace, std::vector<std::string>());
}

void AirPlayScreenStreamManager::resetSessionState(const std::string& reason) {
  airPlayLog().info("[AirPlayScreenStreamManager] reset session state reason=%{public}s", reason);
  controlSession_.resetPairing(reason);
  resetStreamKeys();
  audio_->dropPendingStream();
  video_->resetPipeline(reason);
  onMain([reason](AirPlayScreenStreamManager& self) {
    airPlayLog().info("[AirPlayScreenStreamManager] reset UI pairing PIN reason=%{public}s", reason);
    self.pinDisplay_.clear("reset session: " + reason, true);
    self.health_.forgetMirrorActivity();
    self.clearVideoPlaybackOnMain("session reset: " + reason);
  });
}

// ---- Publication from the session queue

void AirPlayScreenStreamManager::publishStatus(const std::string& text) {
  onMain([text](AirPlayScreenStreamManager& self) { self.assign(self.state_.statusMessage, text); });
}

void AirPlayScreenStreamManager::publishMediaPlaybackStatus(const std::string& text) {
  airPlayLog().info("[AirPlayMedia] status=%{public}s", text);
  onMain([text](AirPlayScreenStreamManager& self) { self.assign(self.state_.mediaPlaybackStatus, text); });
}

// ---- Control server events

void AirPlayScreenStreamManager::handleControlServerEvent(const AirPlayControlServer::Event& event) {
  using Event = AirPlayControlServer::Event;
  if (auto* ready = std::get_if<Event::Ready>(&event.value)) {
    std::uint16_t port = ready->port;
    airPlayLog().info("[AirPlayScreenStreamManager] control listener ready port=%hu", port);
    onMain([port](AirPlayScreenStreamManager& self) {
      self.assign(self.state_.controlPort, std::optional<std::uint16_t>(port));
    });
    startBonjourPublisher(port);
    publishHealth(AirPlayStreamHealth::waitingForPhone(), "control listener ready");
  } else if (auto* failed = std::get_if<Event::Failed>(&event.value)) {
    airPlayLog().error("[AirPlayScreenStreamManager] control listener failed reason=%{public}s", failed->message);
    publishError(failed->message, "control listener failed");
    // A failed listener counts as none: the next start or ensureAdvertising
    // builds a new one instead of reporting a listener that cannot accept.
    if (auto server = controlServer_) {
      setControlServer(nullptr);
      // Stopped on a later turn: this event is still being delivered by it.
      queue_->async([server] { server->stop("control listener failed"); });
      onMain([](AirPlayScreenStreamManager& self) {
        self.assign(self.state_.controlPort, std::optional<std::uint16_t>());
      });
    }
  } else if (auto* clientReady = std::get_if<Event::ClientReady>(&event.value)) {
    handleControlClientReady(clientReady->endpoint);
  } else if (auto* clientState = std::get_if<Event::ClientState>(&event.value)) {
    const std::string state = clientState->state;
    airPlayLog().info("[AirPlayScreenStreamManager] control client state=%{public}s", state);
    const bool closing =
        state != "ready" && (state.find("closed") != std::string::npos ||
                             state.find("cancelled") != std::string::npos || state.find("failed") != std::string::npos);
    if (unannouncedClient_) {
      if (state == "ready" && !unannouncedClient_->ready) {
        unannouncedClient_->ready = true;
        return;
      }
      const bool quiet = closing && sessionUntouched_ && !video_->hasServer() && !audio_->hasSink() && !timing_->port();
      unannouncedClient_.reset();
      if (quiet) {
        // It only ever asked what the receiver is, of a session already torn down.
        controlClientHost_.reset();
        controlSession_.sessionEnded();
        return;
      }
    }
    publishControlClientState(state);
    if (closing) handleControlClientDisconnectState(state);
  } else if (auto* trace = std::get_if<Event::Trace>(&event.value)) {
    recordControlTrace(trace->line);
  } else if (std::holds_alternative<Event::Stopped>(event.value)) {
    airPlayLog().info("[AirPlayScreenStreamManager] control server stopped");
  }
}

void AirPlayScreenStreamManager::publishControlClientState(const std::string& state) {
  onMain([state](AirPlayScreenStreamManager& self) {
    bool ready = state == "ready";
    self.assign(self.state_.isClientConnected, ready);
    self.assign(self.state_.currentClientDescription, std::optional<std::string>(state));
    if (ready) {
      airPlayLog().info("[AirPlayScreenStreamManager] clearing previous AirPlay error reason=control client ready");
      self.assign(self.state_.lastError, std::optional<std::string>());
    }
  });
  if (state == "ready") {
    if (!video_->hasServer() && !audio_->hasSink()) {
      publishHealth(AirPlayStreamHealth::pairing(), "control client ready");
    } else {
      airPlayLog().info(
          "[AirPlayScreenStreamManager] control client ready branch=MEDIA_ACTIVE_KEEP_HEALTH mirrorActive=%{bool}d "
          "audioActive=%{bool}d",
          video_->hasServer(), audio_->hasSink());
    }
  }
}

void AirPlayScreenStreamManager::handleControlRequest(const AirPlayControlRequest& request, const Endpoint& endpoint,
                                                      Respond respond) {
  const bool question =
      request.method == "OPTIONS" || (request.method == "GET" && (request.routePathWithoutQuery() == "/info" ||
                                                                  request.routePathWithoutQuery() == "/server-info"));
  auto touch = [&] {
    if (question) return;
    sessionUntouched_ = false;
    if (unannouncedClient_ && unannouncedClient_->connection == endpoint.connection) announceControlClient();
  };
  touch();
  controlSession_.handle(request, endpoint, std::move(respond));
  // A PIN step may have claimed the slot, and torn down the session of the
  // connection it took it from, while it was handled.
  touch();
}

void AirPlayScreenStreamManager::announceControlClient() {
  const UnannouncedControlClient client = *unannouncedClient_;
  unannouncedClient_.reset();
  if (client.description) {
    onMain([description = *client.description](AirPlayScreenStreamManager& self) {
      self.assign(self.state_.currentClientDescription, std::optional<std::string>(description));
    });
  }
  if (client.ready) publishControlClientState("ready");
}

void AirPlayScreenStreamManager::handleControlClientReady(const Endpoint& endpoint) {
  controlSession_.clientReady(endpoint.connection);
  UnannouncedControlClient client{endpoint.connection, std::nullopt, false};
  if (!endpoint.host.empty()) {
    controlClientHost_ = NetworkHost::fromText(endpoint.host);
    std::string description = endpoint.host + ":" + std::to_string(endpoint.port);
    airPlayLog().info("[AirPlayScreenStreamManager] control client endpoint branch=HOST_PORT endpoint=%{public}s",
                      description);
    client.description = std::move(description);
  } else {
    controlClientHost_.reset();
    airPlayLog().error("[AirPlayScreenStreamManager] control client endpoint branch=UNSUPPORTED endpoint=%{public}s",
                       endpoint.description());
  }
  unannouncedClient_ = std::move(client);
  // Only an idle receiver waits to see what a newcomer asks.
  if (!sessionUntouched_) announceControlClient();
}

// A stream's first pictures must wait neither for fresh memory nor for a
// decoder to open: once a phone has pair-verified, what pictures of the
// advertised size need is warmed, and a decoder of each codec opened, while
// it sets up. An idle receiver, and one that strangers only knock on, holds
// none of it.
void AirPlayScreenStreamManager::holdStreamMemory() {
  if (streamMemoryHold_) return;
  streamMemoryHold_ = holdPopulatedMemoryReserve();
  // The phone picks the codec in its stream's first packet.
  preparedDecodersHold_ = VideoDecoderSession::holdPreparedDecoders({VideoCodecType::h264, VideoCodecType::hevc});
  const AirPlayReceiverDisplayConfiguration display = currentAdvertisedDisplayConfiguration();
  // In the order a stream takes them: its first picture and image first.
  VideoFramePool::warm(display.width, display.height, 1);
  VideoImageConverter::warm(display.width, display.height, 1);
  VideoFramePool::warm(display.width, display.height, 2);
  VideoImageConverter::warm(display.width, display.height, int(VideoImageConverter::poolCapacity) - 1);
  // The decoders' own tables come from this queue's heap: about four bytes
  // per pixel for a stream and its first pictures.
  warmHeapOfThisThread(std::size_t(std::max(display.width, 0)) * std::size_t(std::max(display.height, 0)) * 4);
}

void AirPlayScreenStreamManager::releaseStreamMemory() {
  if (!streamMemoryHold_) return;
  streamMemoryHold_.reset();
  preparedDecodersHold_.reset();
  trimHeaps();
}

bool AirPlayScreenStreamManager::endpoint(const NetworkEndpoint& endpoint, const std::optional<NetworkHost>& matches) {
  return AirPlayMirrorDataServer::endpoint(endpoint, matches);
}

}  // namespace velmora
