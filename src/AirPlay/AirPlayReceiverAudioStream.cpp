/*
 * Runs the audio side of a receiver session around one sink server. playbackConfiguration() joins
 * the values of a SETUP stream with the session's keys, and start() creates a sink from the
 * result, or a silent one when there is none. The sink's events come back through handle(), which
 * records the ports, answers the waiting completions and passes playback snapshots on at a limited
 * rate. A sink that started without keys can be upgraded in place by retryPendingPlayback() or by
 * a repeated start().
 */
#include "AirPlay/AirPlayReceiverAudioStream.h"

#include <QHostAddress>
#include <algorithm>
#include <chrono>

#include "AirPlay/AirPlayLog.h"

namespace velmora {

namespace {

std::string remoteControlPortText(const std::optional<AirPlayAudioPlaybackConfiguration>& configuration) {
  return configuration && configuration->remoteControlPort ? std::to_string(*configuration->remoteControlPort)
                                                           : std::string("nil");
}

}  // namespace

// The object has to live in a shared_ptr, because start() calls weak_from_this(). Without an
// owning shared_ptr that pointer would be empty and every sink event would be dropped.
std::shared_ptr<AirPlayReceiverAudioStream> AirPlayReceiverAudioStream::create(Parts parts) {
  return std::shared_ptr<AirPlayReceiverAudioStream>(new AirPlayReceiverAudioStream(std::move(parts)));
}

AirPlayReceiverAudioStream::AirPlayReceiverAudioStream(Parts parts)
    : queue_(parts.queue),
      outputFactory_(parts.outputFactory ? std::move(parts.outputFactory) : AudioOutput::defaultFactory()),
      session_(parts.session),
      keys_(parts.keys),
      time_(std::move(parts.time)) {}

// Seconds since the clock's epoch. handleSnapshot() uses only differences between two readings, so
// the epoch itself does not matter.
double AirPlayReceiverAudioStream::mediaTimeSeconds() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

std::string AirPlayReceiverAudioStream::mode() const {
  if (!sink_) return "unknown";
  return sink_->hasPlaybackConfiguration() ? "playback" : "no-output";
}

// Gives nothing when the keys are not available, and start() accepts that as a request for a sink
// without output.
std::optional<AirPlayAudioPlaybackConfiguration> AirPlayReceiverAudioStream::playbackConfiguration(
    const AirPlaySetupStream& stream, const std::string& trigger) {
  AirPlayStreamKeySource& keySource = keys_;
  if (auto reason = keySource.audioKeyUnavailableReason(trigger)) {
    airPlayLog().error("[AirPlayAudio] config branch=PLAYBACK_KEY_UNAVAILABLE trigger=%{public}s reason=%{public}s",
                       trigger, *reason);
    return std::nullopt;
  }
  // The check above and this fetch are separate calls, so a positive check does not replace
  // testing the result.
  auto keys = keySource.audioKey();
  if (!keys) {
    airPlayLog().error("[AirPlayAudio] config branch=PLAYBACK_KEY_MISSING_AFTER_READY_CHECK trigger=%{public}s",
                       trigger);
    return std::nullopt;
  }
  AirPlayAudioPlaybackConfiguration configuration;
  configuration.key = std::move(keys->key);
  configuration.iv = std::move(keys->iv);
  configuration.compressionType = stream.compressionType.value_or(8);
  configuration.audioFormat = stream.audioFormat;
  // Absent, zero and negative values become 480, and large ones are capped: 352 stays 352, and
  // 10000 becomes 4096.
  configuration.samplesPerFrame = !stream.samplesPerFrame || *stream.samplesPerFrame <= 0
                                      ? 480
                                      : std::min<std::int64_t>(*stream.samplesPerFrame, 4096);
  // A rate outside the range is replaced and not clamped: 48000 is kept, while 4000 becomes 44100
  // and not 8000.
  configuration.sampleRate = stream.sampleRate && *stream.sampleRate >= 8000 && *stream.sampleRate <= 384000
                                 ? double(*stream.sampleRate)
                                 : 44100;
  configuration.channelCount = 2;
  configuration.remoteControlPort = stream.controlPort;
  airPlayLog().info("[AirPlayAudio] config branch=PLAYBACK_CONFIG_READY trigger=%{public}s %{public}s", trigger,
                    configuration.diagnosticDescription());
  return configuration;
}

// The completion runs at once when the ports are already known; otherwise it waits for the new
// sink's Ready or Failed event.
void AirPlayReceiverAudioStream::start(const std::optional<AirPlayAudioPlaybackConfiguration>& configuration,
                                       const std::optional<NetworkHost>& clientHost, Completion completion) {
  // Both ports are set only by a Ready event, so a repeated SETUP gets the same ports again and
  // the running sink is not disturbed.
  if (dataPort_ && controlPort_) {
    airPlayLog().info("[AirPlayAudio] start skipped reason=already-ready mode=%{public}s dataPort=%hu controlPort=%hu "
                      "remoteControlPort=%{public}s",
                      mode(), *dataPort_, *controlPort_, remoteControlPortText(configuration));
    // A sink that runs without output takes the keys this SETUP brought, so
    // that the stream plays instead of staying silent.
    if (configuration && sink_ && !sink_->hasPlaybackConfiguration() && !sink_->playbackPipeline()) {
      if (sink_->installPlaybackConfiguration(*configuration, "second audio SETUP with stream keys"))
        session_.mediaStatusChanged("audio playback pipeline ready");
    }
    completion(Ports{*dataPort_, *controlPort_});
    return;
  }
  airPlayLog().info("[AirPlayAudio] start requested mode=%{public}s remoteControlPort=%{public}s",
                    configuration ? "playback" : "no-output", remoteControlPortText(configuration));
  // Reached when an earlier sink has not reported its ports. Its completions stay in waiters_ and
  // wait for the new sink along with this one.
  if (sink_) sink_->stop("replacing audio sink for setup");
  // Stays empty for a host given by name, since QHostAddress parses address literals and does not
  // resolve names.
  std::optional<QHostAddress> expectedHost;
  if (clientHost && clientHost->kind() != NetworkHost::Kind::name)
    expectedHost = QHostAddress(QString::fromStdString(clientHost->text()));
  // This object owns the sink and the sink is given the callback, so a strong pointer here would
  // keep both alive in a cycle.
  std::weak_ptr<AirPlayReceiverAudioStream> weak = weak_from_this();
  auto onEvent = [weak](const AirPlayAudioSinkServer::Event& event) {
    if (auto self = weak.lock()) self->handle(event);
  };
  sink_ = std::make_shared<AirPlayAudioSinkServer>(queue_, configuration, expectedHost, onEvent, outputFactory_);
  // Added before the sink starts, so that an early Ready or Failed event already finds it.
  waiters_.add(std::move(completion));
  // The copy holds the sink through start() even if an event resets sink_ meanwhile.
  auto sink = sink_;
  sink->start();
}

void AirPlayReceiverAudioStream::handle(const AirPlayAudioSinkServer::Event& event) {
  using Sink = AirPlayAudioSinkServer;
  if (auto* ready = std::get_if<Sink::Ready>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink ready mode=%{public}s dataPort=%hu controlPort=%hu", mode(), ready->dataPort,
                      ready->controlPort);
    // The ports are stored before the waiters are answered, so a completion that calls start()
    // again takes the already-ready path and does not replace the sink.
    dataPort_ = ready->dataPort;
    controlPort_ = ready->controlPort;
    Ports ports{ready->dataPort, ready->controlPort};
    session_.audioListening(ports);
    waiters_.answer(ports);
  } else if (auto* failed = std::get_if<Sink::Failed>(&event)) {
    airPlayLog().error("[AirPlayAudio] sink failed reason=%{public}s", failed->message);
    // The failed sink stays in sink_. If it never became ready, the next start() stops it and
    // makes a new one.
    waiters_.answer(std::unexpected(failed->message));
    session_.reportError(failed->message, "audio sink failed");
  } else if (auto* packet = std::get_if<Sink::Packet>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink packet channel=%{public}s count=%ld bytes=%ld", toString(packet->channel),
                      packet->count, packet->bytes);
  } else if (auto* state = std::get_if<Sink::ClientState>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink client channel=%{public}s state=%{public}s", toString(state->channel),
                      state->state);
  } else if (auto* playback = std::get_if<Sink::Playback>(&event)) {
    handleSnapshot(playback->snapshot);
  } else if (std::holds_alternative<Sink::Stopped>(event)) {
    airPlayLog().info("[AirPlayAudio] sink stopped");
    clearSnapshots();
    session_.audioSinkStopped();
  }
}

void AirPlayReceiverAudioStream::handleSnapshot(const AirPlayAudioPlaybackSnapshot& snapshot) {
  double now = mediaTimeSeconds();
  const auto& previous = lastSnapshot_;
  // Received and decoded counts and the buffer level move all the time and do not count as a
  // change. The first snapshot after a clear always does.
  bool change = !previous || previous->state != snapshot.state || previous->droppedPackets != snapshot.droppedPackets ||
                previous->lastDropReason != snapshot.lastDropReason;
  // With the last publication at 10.0 s, an unchanged snapshot at 10.3 s is held back and one at
  // 10.5 s goes out; a change goes out at once.
  bool publish = change || now - lastSnapshotPublishedAt_ >= 0.5;
  // Each dropped packet is a change: past the per-packet limit, the line
  // comes once a second.
  const bool due = now - lastSnapshotLoggedAt_ >= 1.0;
  // The counter advances on changes alone, so the number logged below is that of changes and not
  // of snapshots.
  const auto count = change ? changeLines_.next() : std::nullopt;
  if (count || due) {
    airPlayLog().info(
        "[AirPlayAudio] playback state=%{public}s received=%ld decoded=%ld dropped=%ld bufferedMs=%f sampleRate=%f "
        "channels=%ld lastDrop=%{public}s changes=%ld",
        snapshot.state, snapshot.receivedPackets, snapshot.decodedPackets, snapshot.droppedPackets,
        snapshot.bufferedMilliseconds, snapshot.sampleRate, snapshot.channelCount,
        snapshot.lastDropReason.value_or("nil"), changeLines_.count());
    lastSnapshotLoggedAt_ = now;
  }
  // Kept even when the snapshot is not published, so that the next one is compared with its direct
  // predecessor. From here on, previous refers to the new snapshot.
  lastSnapshot_ = snapshot;
  if (!publish) return;
  lastSnapshotPublishedAt_ = now;
  session_.audioPlaybackChanged(snapshot);
}

void AirPlayReceiverAudioStream::retryPendingPlayback(const std::string& trigger) {
  if (!pendingStream_) {
    airPlayLog().debug("[AirPlayAudio] pending upgrade branch=NO_PENDING_STREAM trigger=%{public}s", trigger);
    return;
  }
  if (!sink_) {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=NO_AUDIO_SINK trigger=%{public}s", trigger);
    return;
  }
  // Keys can be installed only in a sink that has neither a configuration nor a pipeline yet.
  if (sink_->hasPlaybackConfiguration() || sink_->playbackPipeline()) {
    airPlayLog().info("[AirPlayAudio] pending upgrade branch=SINK_NOT_UPGRADABLE trigger=%{public}s mode=%{public}s",
                      trigger, mode());
    return;
  }
  std::string reason = "pending audio upgrade after " + trigger;
  auto configuration = playbackConfiguration(*pendingStream_, reason);
  // The pending stream is kept here and after a failed install, so that a later call can try again
  // with the same SETUP values.
  if (!configuration) {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=KEYS_STILL_UNAVAILABLE trigger=%{public}s", trigger);
    session_.mediaStatusChanged("audio still waiting for its stream key");
    return;
  }
  if (sink_->installPlaybackConfiguration(*configuration, reason)) {
    pendingStream_.reset();
    session_.mediaStatusChanged("audio playback pipeline ready");
    airPlayLog().info("[AirPlayAudio] pending upgrade branch=INSTALLED trigger=%{public}s", trigger);
  } else {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=INSTALL_SKIPPED trigger=%{public}s mode=%{public}s",
                       trigger, mode());
  }
}

// Clears the ports along with the sink, or the next start() would report the ports of a sink that
// is gone. The waiters go too, so that a later sink does not answer an old request. The pending
// stream and the snapshots are left to stopStream().
void AirPlayReceiverAudioStream::stopSink(const std::string& reason) {
  if (sink_) sink_->stop(reason);
  sink_.reset();
  dataPort_.reset();
  controlPort_.reset();
  waiters_.clear();
}

void AirPlayReceiverAudioStream::clearSnapshots() {
  changeLines_.reset();
  // With no previous snapshot the next one counts as a change, so a new stream's first state is
  // published without waiting for the half second.
  lastSnapshot_.reset();
  lastSnapshotPublishedAt_ = 0;
  lastSnapshotLoggedAt_ = 0;
}

bool AirPlayReceiverAudioStream::stopStream(const std::string& reason) {
  // Any one of the four is enough to go on: a stream that only waits for its keys is still dropped
  // and gives true.
  if (!hasSink() && !dataPort_ && !controlPort_ && !hasPendingStream()) {
    airPlayLog().info("[AirPlayTeardown] audio branch=NO_ACTIVE_AUDIO reason=%{public}s", reason);
    return false;
  }
  // Logged before stopSink(), which clears the ports shown here.
  airPlayLog().info(
      "[AirPlayTeardown] audio branch=STOP_STREAM reason=%{public}s dataPort=%{public}s controlPort=%{public}s "
      "pendingPlayback=%{bool}d",
      reason, airPlayPortText(dataPort_), airPlayPortText(controlPort_), hasPendingStream());
  stopSink(reason);
  dropPendingStream();
  clearSnapshots();
  return true;
}

}  // namespace velmora
