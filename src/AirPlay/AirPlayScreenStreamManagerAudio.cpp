// The audio stream of a session: the sink, its events and snapshots.
#include <QHostAddress>

#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

using namespace AirPlayPlistReading;

namespace {

std::string remoteControlPortText(const std::optional<AirPlayAudioPlaybackConfiguration>& configuration) {
  return configuration && configuration->remoteControlPort ? std::to_string(*configuration->remoteControlPort)
                                                           : std::string("nil");
}

}  // namespace

std::string AirPlayScreenStreamManager::audioSinkMode() const {
  if (!audioSinkServer_) return "unknown";
  return audioSinkServer_->hasPlaybackConfiguration() ? "playback" : "no-output";
}

std::optional<AirPlayAudioPlaybackConfiguration> AirPlayScreenStreamManager::makeAudioPlaybackConfiguration(
    const ParsedSetupStream& stream, const std::string& trigger) {
  if (auto reason = streamKeySource_->audioKeyUnavailableReason(trigger)) {
    airPlayLog().error("[AirPlayAudio] config branch=PLAYBACK_KEY_UNAVAILABLE trigger=%{public}s reason=%{public}s",
                       trigger, *reason);
    return std::nullopt;
  }
  auto keys = streamKeySource_->audioKey();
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
  configuration.samplesPerFrame = !stream.samplesPerFrame || *stream.samplesPerFrame <= 0
                                      ? 480
                                      : std::min<std::int64_t>(*stream.samplesPerFrame, 4096);
  configuration.sampleRate =
      stream.sampleRate && *stream.sampleRate >= 8000 && *stream.sampleRate <= 384000 ? double(*stream.sampleRate) : 44100;
  configuration.channelCount = 2;
  configuration.remoteControlPort = stream.controlPort;
  airPlayLog().info("[AirPlayAudio] config branch=PLAYBACK_CONFIG_READY trigger=%{public}s %{public}s", trigger,
                    configuration.diagnosticDescription());
  return configuration;
}

void AirPlayScreenStreamManager::prepareAudioSetupResponse(const ParsedSetupStream& stream, StreamCompletion completion) {
  auto configuration = makeAudioPlaybackConfiguration(stream, "SETUP stream type " + std::to_string(96));
  if (!configuration) {
    pendingAudioPlaybackStream_ = stream;
    publishMediaPlaybackStatus("audio waiting for its stream key");
    airPlayLog().error("[AirPlayAudio] setup branch=PENDING_PLAYBACK_CONFIG stream=%{public}s",
                       stream.diagnosticDescription());
  } else {
    pendingAudioPlaybackStream_.reset();
  }
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  bool playback = configuration.has_value();
  startAudioSinkServer(configuration, [weak, playback, completion](std::expected<AudioPorts, std::string> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      self->publishError(result.error(), "audio sink listener failed");
      completion(std::unexpected(SetupStreamFailure{
          {400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}},
           bytesFromString("AirPlay audio sink listener failed: " + result.error())},
          result.error()}));
      return;
    }
    airPlayLog().info("[AirPlayAudio] setup branch=SINK_READY mode=%{public}s dataPort=%hu controlPort=%hu",
                      playback ? "playback" : "no-output", result->first, result->second);
    completion(PlistValue::Dictionary{{"controlPort", static_cast<int>(result->second)},
                                      {"dataPort", static_cast<int>(result->first)},
                                      {"type", 96}});
  });
}

void AirPlayScreenStreamManager::startAudioSinkServer(
    const std::optional<AirPlayAudioPlaybackConfiguration>& configuration,
    std::function<void(std::expected<AudioPorts, std::string>)> completion) {
  if (audioDataPortOnQueue_ && audioControlPortOnQueue_) {
    airPlayLog().info(
        "[AirPlayAudio] start skipped reason=already-ready mode=%{public}s dataPort=%hu controlPort=%hu "
        "remoteControlPort=%{public}s",
        audioSinkMode(), *audioDataPortOnQueue_, *audioControlPortOnQueue_, remoteControlPortText(configuration));
    // A sink that runs without output takes the keys this SETUP brought, so
    // that the stream plays instead of staying silent.
    if (configuration && audioSinkServer_ && !audioSinkServer_->hasPlaybackConfiguration() &&
        !audioSinkServer_->playbackPipeline()) {
      if (audioSinkServer_->installPlaybackConfiguration(*configuration, "second audio SETUP with stream keys"))
        publishMediaPlaybackStatus("audio playback pipeline ready");
    }
    completion(AudioPorts{*audioDataPortOnQueue_, *audioControlPortOnQueue_});
    return;
  }
  airPlayLog().info("[AirPlayAudio] start requested mode=%{public}s remoteControlPort=%{public}s",
                    configuration ? "playback" : "no-output", remoteControlPortText(configuration));
  if (audioSinkServer_) audioSinkServer_->stop("replacing audio sink for setup");
  std::optional<QHostAddress> expectedHost;
  if (controlClientHost_ && controlClientHost_->kind() != NetworkHost::Kind::name)
    expectedHost = QHostAddress(QString::fromStdString(controlClientHost_->text()));
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  audioSinkServer_ = std::make_shared<AirPlayAudioSinkServer>(
      *queue_, configuration, expectedHost,
      [weak](const AirPlayAudioSinkServer::Event& event) {
        if (auto self = weak.lock()) self->handleAudioSinkEvent(event);
      },
      options_.audioOutputFactory ? options_.audioOutputFactory : AudioOutput::defaultFactory());
  auto once = std::make_shared<bool>(false);
  audioReadyCompletions_.push_back([once, completion](std::uint16_t dataPort, std::uint16_t controlPort) {
    if (std::exchange(*once, true)) return;
    completion(AudioPorts{dataPort, controlPort});
  });
  audioFailureCompletions_.push_back([once, completion](const std::string& reason) {
    if (std::exchange(*once, true)) return;
    completion(std::unexpected(reason));
  });
  auto sink = audioSinkServer_;
  sink->start();
}

void AirPlayScreenStreamManager::handleAudioSinkEvent(const AirPlayAudioSinkServer::Event& event) {
  using Sink = AirPlayAudioSinkServer;
  if (auto* ready = std::get_if<Sink::Ready>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink ready mode=%{public}s dataPort=%hu controlPort=%hu", audioSinkMode(),
                      ready->dataPort, ready->controlPort);
    audioDataPortOnQueue_ = ready->dataPort;
    audioControlPortOnQueue_ = ready->controlPort;
    auto ports = *ready;
    onMain([ports](AirPlayScreenStreamManager& self) {
      self.assign(self.audioDataPort_, std::optional<std::uint16_t>(ports.dataPort),
                  &AirPlayScreenStreamManager::audioDataPortChanged);
      self.assign(self.audioControlPort_, std::optional<std::uint16_t>(ports.controlPort),
                  &AirPlayScreenStreamManager::audioControlPortChanged);
    });
    auto waiters = std::exchange(audioReadyCompletions_, {});
    audioFailureCompletions_.clear();
    for (auto& waiter : waiters) waiter(ports.dataPort, ports.controlPort);
  } else if (auto* failed = std::get_if<Sink::Failed>(&event)) {
    airPlayLog().error("[AirPlayAudio] sink failed reason=%{public}s", failed->message);
    auto waiters = std::exchange(audioFailureCompletions_, {});
    audioReadyCompletions_.clear();
    for (auto& waiter : waiters) waiter(failed->message);
    publishError(failed->message, "audio sink failed");
  } else if (auto* packet = std::get_if<Sink::Packet>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink packet channel=%{public}s count=%ld bytes=%ld", toString(packet->channel),
                      packet->count, packet->bytes);
  } else if (auto* state = std::get_if<Sink::ClientState>(&event)) {
    airPlayLog().info("[AirPlayAudio] sink client channel=%{public}s state=%{public}s", toString(state->channel),
                      state->state);
  } else if (auto* playback = std::get_if<Sink::Playback>(&event)) {
    handleAudioPlaybackSnapshot(playback->snapshot);
  } else if (std::holds_alternative<Sink::Stopped>(event)) {
    airPlayLog().info("[AirPlayAudio] sink stopped");
    clearAudioSnapshotState();
    onMain([](AirPlayScreenStreamManager& self) { self.resetPublishedAudioPlayback(); });
  }
}

void AirPlayScreenStreamManager::resetPublishedAudioPlayback() {
  assign(audioPlaybackStatus_, "off", &AirPlayScreenStreamManager::audioPlaybackStatusChanged);
  audioPlaybackPacketCount_ = 0;
  audioPlaybackDecodedPacketCount_ = 0;
  audioPlaybackDroppedPacketCount_ = 0;
  audioPlaybackBufferedMilliseconds_ = 0;
  audioPlaybackLastDropReason_.reset();
}

void AirPlayScreenStreamManager::handleAudioPlaybackSnapshot(const AirPlayAudioPlaybackSnapshot& snapshot) {
  double now = mediaTimeSeconds();
  const auto& previous = lastAudioPlaybackSnapshot_;
  bool change = !previous || previous->state != snapshot.state || previous->droppedPackets != snapshot.droppedPackets ||
                previous->lastDropReason != snapshot.lastDropReason;
  bool publish = change || now - lastAudioPlaybackSnapshotPublishedAt_ >= 0.5;
  // Each dropped packet is a change: past the per-packet limit, the line
  // comes once a second.
  const bool due = now - lastAudioPlaybackSnapshotLoggedAt_ >= 1.0;
  const auto count = change ? audioPlaybackChangeLines_.next() : std::nullopt;
  if (count || due) {
    airPlayLog().info(
        "[AirPlayAudio] playback state=%{public}s received=%ld decoded=%ld dropped=%ld bufferedMs=%f sampleRate=%f "
        "channels=%ld lastDrop=%{public}s changes=%ld",
        snapshot.state, snapshot.receivedPackets, snapshot.decodedPackets, snapshot.droppedPackets,
        snapshot.bufferedMilliseconds, snapshot.sampleRate, snapshot.channelCount,
        snapshot.lastDropReason.value_or("nil"), audioPlaybackChangeLines_.count());
    lastAudioPlaybackSnapshotLoggedAt_ = now;
  }
  lastAudioPlaybackSnapshot_ = snapshot;
  if (!publish) return;
  lastAudioPlaybackSnapshotPublishedAt_ = now;
  onMain([snapshot](AirPlayScreenStreamManager& self) {
    self.audioPlaybackPacketCount_ = snapshot.receivedPackets;
    self.audioPlaybackDecodedPacketCount_ = snapshot.decodedPackets;
    self.audioPlaybackDroppedPacketCount_ = snapshot.droppedPackets;
    self.audioPlaybackBufferedMilliseconds_ = snapshot.bufferedMilliseconds;
    self.audioPlaybackLastDropReason_ = snapshot.lastDropReason;
    self.assign(self.audioPlaybackStatus_, snapshot.state, &AirPlayScreenStreamManager::audioPlaybackStatusChanged);
  });
}

void AirPlayScreenStreamManager::retryPendingAudioPlaybackIfPossible(const std::string& trigger) {
  if (!pendingAudioPlaybackStream_) {
    airPlayLog().debug("[AirPlayAudio] pending upgrade branch=NO_PENDING_STREAM trigger=%{public}s", trigger);
    return;
  }
  if (!audioSinkServer_) {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=NO_AUDIO_SINK trigger=%{public}s", trigger);
    return;
  }
  if (audioSinkServer_->hasPlaybackConfiguration() || audioSinkServer_->playbackPipeline()) {
    airPlayLog().info("[AirPlayAudio] pending upgrade branch=SINK_NOT_UPGRADABLE trigger=%{public}s mode=%{public}s",
                      trigger, audioSinkMode());
    return;
  }
  std::string reason = "pending audio upgrade after " + trigger;
  auto configuration = makeAudioPlaybackConfiguration(*pendingAudioPlaybackStream_, reason);
  if (!configuration) {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=KEYS_STILL_UNAVAILABLE trigger=%{public}s", trigger);
    publishMediaPlaybackStatus("audio still waiting for its stream key");
    return;
  }
  if (audioSinkServer_->installPlaybackConfiguration(*configuration, reason)) {
    pendingAudioPlaybackStream_.reset();
    publishMediaPlaybackStatus("audio playback pipeline ready");
    airPlayLog().info("[AirPlayAudio] pending upgrade branch=INSTALLED trigger=%{public}s", trigger);
  } else {
    airPlayLog().error("[AirPlayAudio] pending upgrade branch=INSTALL_SKIPPED trigger=%{public}s mode=%{public}s",
                       trigger, audioSinkMode());
  }
}

void AirPlayScreenStreamManager::clearAudioSnapshotState() {
  audioPlaybackChangeLines_.reset();
  lastAudioPlaybackSnapshot_.reset();
  lastAudioPlaybackSnapshotPublishedAt_ = 0;
  lastAudioPlaybackSnapshotLoggedAt_ = 0;
}

void AirPlayScreenStreamManager::logAudioModeRequestBody(const AirPlayControlRequest& request) const {
  const Bytes& body = request.body;
  if (body.empty()) {
    airPlayLog().info("[AirPlayAudio] audioMode body branch=empty");
    return;
  }
  const auto& parsed = request.bodyPlist();
  if (!parsed) {
    airPlayLog().error("[AirPlayAudio] audioMode plist parse failed bytes=%ld error=%{public}s", body.size(),
                       parsed.error());
    return;
  }
  const auto* root = parsed->asDictionary();
  if (!root) {
    airPlayLog().error("[AirPlayAudio] audioMode body branch=non-dictionary-plist bytes=%ld", body.size());
    return;
  }
  const PlistValue* mode = parsed->find("audioMode");
  const std::string* modeText = mode ? mode->asString() : nullptr;
  airPlayLog().info("[AirPlayAudio] audioMode plistKeys=%{public}s mode=%{public}s", joined(sortedKeys(*root), ","),
                    modeText ? *modeText : std::string("nil"));
}

}  // namespace velmora
