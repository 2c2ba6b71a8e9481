/*
 * Holds the state of the phone-broadcast video receiver, resets it and reports it to diagnostics
 * and to users of the video source. stop() first passes the request to the audio manager it owns,
 * then releases the connection, decoder and listener in a block on queue(), and from there posts a
 * second block that resets the published fields. Changes of health go through transitionHealth(),
 * which logs, records and signals a real change. The methods at the end present the same object as
 * a video source, with frames and changes delivered by its signals.
 */
#include "Display/BroadcastScreenStreamManager.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cmath>

#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
const Logger& screenLog() {
  static const Logger& logger = VelmoraLogger::broadcast();
  return logger;
}
}  // namespace

// Each caller gets a copy of one shared pointer, which also lets the weak pointers in stop() lock.
// The first call creates the manager on port 9500, and the language makes that creation happen
// once even with several threads.
std::shared_ptr<BroadcastScreenStreamManager> BroadcastScreenStreamManager::shared() {
  // Kept until the process ends: destroyed at exit, it would stop a
  // decoder after the application is gone.
  static auto* instance =
      new std::shared_ptr<BroadcastScreenStreamManager>(std::make_shared<BroadcastScreenStreamManager>(9500));
  return *instance;
}

// The audio manager gets the same queue argument, so both resets run on the same queue; null
// selects the shared main queue for both. Its port is 9501 whatever port is given here. The queue
// is kept by reference and must outlive the manager.
BroadcastScreenStreamManager::BroadcastScreenStreamManager(std::uint16_t port, DispatchQueue* mainQueue)
    : audioStream_(std::make_shared<BroadcastAudioStreamManager>(9501, mainQueue)),
      port_(port),
      mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      receiverVideoMetricsWindowStartedAt_(std::chrono::system_clock::now()) {
  screenLog().info("[BroadcastPolicy] initialized fixed H.264 target FPS value=%f", h264TargetFramesPerSecond_);
}

BroadcastScreenStreamManager::~BroadcastScreenStreamManager() = default;

DispatchQueue& BroadcastScreenStreamManager::queue() { return mainQueue_; }

// Creates the decoder on first use and returns the same one after that. It is given queue(), which
// is also where stop() resets it.
MirrorVideoDecoder& BroadcastScreenStreamManager::h264Decoder() {
  if (!h264Decoder_)
    h264Decoder_ =
        MirrorVideoDecoder::create(queue(), MirrorVideoDecoderCodec::h264,
                                   MirrorVideoDecoder::KeyframeRecoveryPolicy::requireKeyframeAfterDecodeFailure,
                                   MirrorVideoDecoder::DisplayImagePolicy::throttledWhenSampleBufferAvailable);
  return *h264Decoder_;
}

// Returns before the video side is released, as that work is only posted. Calling it again is
// allowed: the pointers are null by then and the fields take the same values.
void BroadcastScreenStreamManager::stop() {
  screenLog().info("[Receiver] stop requested");
  screenLog().info("[ReceiverAudio] grouped lifecycle stop requested with video receiver");
  // Recorded before any block is posted, so the details describe the receiver as it was when the
  // stop was asked for.
  FrameDropDiagnostics::shared().recordLifecycle("replayKit", "stopRequested", "receiver requested",
                                                 broadcastDiagnosticDetails({{"port", std::to_string(port_)}}), "info");
  audioStream_->stop();
  std::weak_ptr<BroadcastScreenStreamManager> weak = weak_from_this();
  queue().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    screenLog().info("%s", self->connection_ ? "[Receiver] stop: cancelling active client connection"
                                             : "[Receiver] stop: no active client connection");
    // The socket is dropped at once, without sending what is still queued, and the pointer is
    // cleared so that a later stop() finds no connection.
    if (self->connection_) {
      self->connection_->abort();
      delete self->connection_;
      self->connection_ = nullptr;
    }
    self->detectedReceiverTransport_ = self->reportedSenderTransport_ = BroadcastTransport::unknown;
    self->lastH264AccessUnitSequence_.reset();
    // Goes through the accessor, so a stop before any video creates a decoder just to reset it.
    self->h264Decoder().reset("receiver stop");
    screenLog().info("%s",
                     self->listener_ ? "[Receiver] stop: cancelling listener" : "[Receiver] stop: no active listener");
    if (self->listener_) {
      self->listener_->close();
      delete self->listener_;
      self->listener_ = nullptr;
    }
    screenLog().info("%s", self->bonjourService_ ? "[Receiver] stop: stopping Bonjour service"
                                                 : "[Receiver] stop: no Bonjour service to stop");
    self->bonjourService_.reset();
    // Posted from inside the first block, after the connection, decoder and listener are gone, so
    // listeners never see "Stopped" while these still exist.
    self->mainQueue_.async([weak] {
      auto s = weak.lock();
      if (!s) return;
      // Deleting a QTimer also stops it, and deleting a null pointer does nothing, so neither
      // timer needs a check.
      delete s->fpsTimer_;
      s->fpsTimer_ = nullptr;
      s->resetFPSCounterState("receiver stop");
      delete s->staleTimer_;
      s->staleTimer_ = nullptr;
      s->isListening_ = false;
      s->isClientConnected_ = false;
      s->clientConnectedAt_.reset();
      s->currentFPS_ = 0;
      s->statusMessage_ = "Stopped";
      s->receiverTransport_ = s->senderTransport_ = s->resolvedTransport_ = BroadcastTransport::unknown;
      s->lastVideoOrientation_.reset();
      s->activeVideoCodec_ = BroadcastActiveVideoCodec::unknown;
      s->receivedH264AccessUnitCount_ = s->receivedH264KeyframeCount_ = 0;
      s->h264DecoderStatus_ = "waiting for H.264 config";
      s->lastVideoCodecConfigAt_.reset();
      s->lastVideoPacketReceivedAt_.reset();
      s->resetReceiverVideoMetrics("receiver stop");
      // The time of the last frame is not cleared by a stop, so the age still counts from that
      // frame. Without one it becomes empty.
      s->updateFrameAge(std::chrono::system_clock::now());
      // Comes after the other fields are reset, so its log line and diagnostic record already show
      // a receiver that is neither listening nor connected.
      s->transitionHealth(BroadcastStreamHealth::idle(), "stop requested");
      // Needed when the health was idle already, since transitionHealth() then returns without a
      // signal. When the health did change, listeners are called twice.
      emit s->publishedStateChanged();
    });
  });
}

// Handlers from connectFrames() receive a null image here and must be ready for it; latestFrame()
// gives nullopt from then on.
void BroadcastScreenStreamManager::clearCurrentFrame() {
  currentFrame_.reset();
  emit framePublished(QImage());
}

std::string BroadcastScreenStreamManager::frameAgeText() const {
  if (!frameAgeSeconds_) return "nil";
  if (!std::isfinite(*frameAgeSeconds_)) return "infinity";
  return formatLogMessage("%.1fs", *frameAgeSeconds_);
}

// Refreshes the frame age even when the health is unchanged, but then returns without a log line,
// record or signal. The trigger is only reported and has no part in the decision.
void BroadcastScreenStreamManager::transitionHealth(const BroadcastStreamHealth& health, const std::string& trigger) {
  // A copy, because the log line and the record below need the old value after streamHealth_ is
  // overwritten.
  BroadcastStreamHealth previous = streamHealth_;
  updateFrameAge(std::chrono::system_clock::now());
  if (health == previous) return;
  // Set before the record is built: broadcastDiagnosticDetails() reads streamHealth_ for its
  // "health" entry, which must agree with "newHealth".
  streamHealth_ = health;
  std::string age = frameAgeText();
  std::string lastControl = lastBroadcastEvent_ ? lastBroadcastEvent_->event : "nil";
  std::string lastDisconnect = lastDisconnectReason_.value_or("nil");
  screenLog().info(
      "[ReceiverHealth] transition previous=%s new=%s trigger=%s lastFrameAge=%s isListening=%{bool}d "
      "isClientConnected=%{bool}d lastControl=%s lastDisconnect=%s envelopeFrames=%ld legacyFrames=%ld controls=%ld "
      "heartbeats=%ld",
      previous.diagnosticDescription(), health.diagnosticDescription(), trigger, age, isListening_, isClientConnected_,
      lastControl, lastDisconnect, envelopeFrameCount_, legacyFrameCount_, controlEventCount_, heartbeatCount_);
  FrameDropDiagnostics::shared().recordLifecycle(
      "replayKit", "healthTransition", trigger,
      broadcastDiagnosticDetails({{"previousHealth", previous.diagnosticDescription()},
                                  {"newHealth", health.diagnosticDescription()},
                                  {"lastFrameAge", age},
                                  {"lastControl", lastControl},
                                  {"lastDisconnect", lastDisconnect},
                                  {"envelopeFrames", std::to_string(envelopeFrameCount_)},
                                  {"legacyFrames", std::to_string(legacyFrameCount_)},
                                  {"controls", std::to_string(controlEventCount_)},
                                  {"heartbeats", std::to_string(heartbeatCount_)}}),
      "info");
  // Sent last, so a handler that reads the health gets the new value and the change has already
  // been recorded.
  emit publishedStateChanged();
}

// Adds the receiver's general state to the caller's own details. try_emplace() leaves an existing
// key alone, so the caller's entry wins: the "port" that stop() passes is kept and the one here is
// not added.
DiagnosticDetails BroadcastScreenStreamManager::broadcastDiagnosticDetails(DiagnosticDetails d) const {
  auto put = [&](const char* key, std::string value) { d.try_emplace(key, std::move(value)); };
  put("port", std::to_string(port_));
  put("isListening", isListening_ ? "true" : "false");
  put("isClientConnected", isClientConnected_ ? "true" : "false");
  put("activeVideoCodec", toString(activeVideoCodec_));
  put("currentFPS", FrameDropDiagnostics::format(currentFPS_, 2));
  put("health", streamHealth_.diagnosticDescription());
  put("receiverTransport", toString(receiverTransport_));
  put("senderTransport", toString(senderTransport_));
  put("resolvedTransport", toString(resolvedTransport_));
  // Both entries are constants here and do not depend on the transports above.
  put("receiverAllowsStream", "true");
  put("receiverPolicyReason", "Every broadcast transport (USB, Wi-Fi, cellular and other) is allowed.");
  put("h264DecoderStatus", h264DecoderStatus_);
  return d;
}

// The age is in seconds with fractions: a frame received 2500 ms before the given time gives 2.5.
// Without a time or a frame the age is empty rather than zero, so "no frame yet" cannot be taken
// for "just arrived".
void BroadcastScreenStreamManager::updateFrameAge(std::optional<Date> now) {
  if (!now || !lastFrameReceivedAt_) {
    frameAgeSeconds_.reset();
    return;
  }
  frameAgeSeconds_ = std::chrono::duration<double>(*now - *lastFrameReceivedAt_).count();
}

// Drops the old frame times, so a later rate cannot count frames from before the reset. It sends
// no signal; the caller must emit publishedStateChanged itself.
void BroadcastScreenStreamManager::resetFPSCounterState(const std::string& reason) {
  fpsFrameTimestamps_.clear();
  lastFPSLogAt_.reset();
  currentFPS_ = 0;
  screenLog().info("[ReceiverFPS] reset reason=%{public}s", reason);
}

// The start of the window and its counters are reset together, so the counts belong to the time
// measured from that start.
void BroadcastScreenStreamManager::resetReceiverVideoMetrics(const std::string& reason) {
  receiverVideoMetricsWindowStartedAt_ = std::chrono::system_clock::now();
  for (auto& counter : receiverMetrics_) counter = 0;
  screenLog().info("[ReceiverVideoMetrics] reset reason=%{public}s", reason);
}

void BroadcastScreenStreamManager::netServiceDidPublish(const std::string& name, const std::string& type,
                                                        const std::string& domain, std::int64_t port) {
  screenLog().info("[Receiver] Bonjour NetService did publish name=%s type=%s domain=%s port=%ld", name, type, domain,
                   port);
}

// Only logs, as do the other two service reports. Unlike the audio manager's version, a failure
// here leaves the health and status text unchanged.
void BroadcastScreenStreamManager::netServiceDidNotPublish(const std::string& name, const std::string& error) {
  screenLog().error("[Receiver] Bonjour NetService did not publish name=%s error=%s", name, error);
}

void BroadcastScreenStreamManager::netServiceDidStop(const std::string& name) {
  screenLog().info("[Receiver] Bonjour NetService stopped name=%s", name);
}

// ---- As a video source ------------------------------------------------------
// It never listens here, so it is unavailable whatever it holds; stop still
// resets it.

void BroadcastScreenStreamManager::startVideo(const std::string&) {}
// The argument is ignored: a stop asked for by one user of the source ends the receiver and its
// audio for the others too.
void BroadcastScreenStreamManager::stopVideo(const std::string&) { stop(); }
// Still returns the last frame after a stop, as only clearCurrentFrame() empties it in this code.
// Copying a QImage shares its pixels, so the call is cheap.
std::optional<QImage> BroadcastScreenStreamManager::latestFrame() const { return currentFrame_; }
// The connection ends when the context object is destroyed, so a handler may use that object
// without disconnecting first.
QMetaObject::Connection BroadcastScreenStreamManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &BroadcastScreenStreamManager::framePublished, context, std::move(handler));
}
// The signal carries no data, so the handler has to read again whatever it shows, and it may run
// more than once for a single change.
QMetaObject::Connection BroadcastScreenStreamManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &BroadcastScreenStreamManager::publishedStateChanged, context, std::move(handler));
}
VideoSourceHealth BroadcastScreenStreamManager::videoHealth() const {
  // It does not listen on Linux, whatever its own health says.
  return {VideoSourceHealth::Kind::unavailable, streamHealth_.diagnosticDescription()};
}
// Gives no time even when a frame's arrival was noted, in keeping with the fixed unavailable
// health above.
std::optional<TimePoint> BroadcastScreenStreamManager::lastFrameAt() const { return std::nullopt; }
// stop() clears the stored orientation, so after a stop the conversion is given an empty value.
std::optional<VideoSourceOrientation> BroadcastScreenStreamManager::videoOrientation() const {
  return VideoSourceOrientation::ofSnapshot(lastVideoOrientation_);
}

}  // namespace velmora
