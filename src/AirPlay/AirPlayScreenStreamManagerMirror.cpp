// The mirror stream of a session: its listener, its events and the
// dispatch of each packet by payload type.
#include <utility>

#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Platform/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

void AirPlayScreenStreamManager::prepareMirrorSetupResponse(const ParsedSetupStream& stream,
                                                            const ParsedSetupBody& setup, StreamCompletion completion) {
  std::optional<std::string> connectionID = stream.streamConnectionID ? stream.streamConnectionID
                                                                      : setup.streamConnectionID;
  const char* source = stream.streamConnectionID ? "stream" : setup.streamConnectionID ? "setup" : "missing";
  airPlayLog().info("[AirPlaySetup] branch=MIRROR_STREAM_CONNECTION source=%{public}s streamConnectionIDBytes=%ld",
                    source, connectionID ? connectionID->size() : 0);
  streamKeySource_->receiveStreamConnectionID(connectionID, verifiedSharedSecret());
  audio_->retryPendingPlayback("SETUP stream connection");
  const std::string trigger = "SETUP stream type " + std::to_string(110);
  if (auto reason = streamKeySource_->videoKeyUnavailableReason(trigger)) {
    airPlayLog().error("[AirPlaySetup] branch=MIRROR_STREAM_KEY_UNAVAILABLE reason=%{public}s", *reason);
    publishError(*reason, trigger);
    completion(std::unexpected(SetupStreamFailure{
        {501, "Not Implemented", {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString(*reason)}, *reason}));
    return;
  }
  publishHealth(AirPlayStreamHealth::settingUp(), trigger);
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  startMirrorDataServer([weak, completion](std::expected<std::uint16_t, std::string> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result) {
      self->publishError(result.error(), "mirror data listener failed");
      completion(std::unexpected(SetupStreamFailure{
          {400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}},
           bytesFromString("Mirror data listener failed: " + result.error())},
          result.error()}));
      return;
    }
    airPlayLog().info("[AirPlaySetup] branch=MIRROR_STREAM_READY dataPort=%hu", *result);
    completion(PlistValue::Dictionary{{"dataPort", static_cast<int>(*result)}, {"type", 110}});
  });
}

void AirPlayScreenStreamManager::startMirrorDataServer(std::function<void(std::expected<std::uint16_t, std::string>)> completion) {
  if (mirrorDataServer_) mirrorDataServer_->stop("replacing mirror data listener for new setup");
  activeMediaClientHost_ = controlClientHost_;
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  mirrorDataServer_ = AirPlayMirrorDataServer::create(*queue_, controlClientHost_, [weak](AirPlayMirrorDataServer::Event event) {
    if (auto self = weak.lock()) self->handleMirrorDataEvent(std::move(event));
  });
  auto once = std::make_shared<bool>(false);
  mirrorReadyCompletions_.push_back([once, completion](std::uint16_t port) {
    if (std::exchange(*once, true)) return;
    completion(port);
  });
  mirrorFailureCompletions_.push_back([once, completion](const std::string& reason) {
    if (std::exchange(*once, true)) return;
    completion(std::unexpected(reason));
  });
  auto server = mirrorDataServer_;
  server->start();
}

void AirPlayScreenStreamManager::handleMirrorDataEvent(AirPlayMirrorDataServer::Event event) {
  using Kind = AirPlayMirrorDataServer::Event::Kind;
  switch (event.kind) {
    case Kind::ready: {
      std::uint16_t port = event.port;
      airPlayLog().info("[AirPlayManager] mirror data listener ready port=%hu", port);
      mirrorDataPortOnQueue_ = port;
      onMain([port](AirPlayScreenStreamManager& self) {
        self.assign(self.mirrorDataPort_, std::optional<std::uint16_t>(port),
                    &AirPlayScreenStreamManager::mirrorDataPortChanged);
      });
      auto waiters = std::exchange(mirrorReadyCompletions_, {});
      mirrorFailureCompletions_.clear();
      for (auto& waiter : waiters) waiter(port);
      break;
    }
    case Kind::failed: {
      airPlayLog().error("[AirPlayManager] mirror data listener failed reason=%{public}s", event.text);
      auto waiters = std::exchange(mirrorFailureCompletions_, {});
      mirrorReadyCompletions_.clear();
      for (auto& waiter : waiters) waiter(event.text);
      publishError(event.text, "mirror data failed");
      break;
    }
    case Kind::clientState: {
      airPlayLog().info("[AirPlayManager] mirror data client state=%{public}s", event.text);
      // Each mirror connection decrypts with a keystream of its own.
      if (event.text == "ready") {
        streamKeySource_->beginMirrorConnection();
        // A new connection starts its stream afresh: nothing it did not send is applied.
        pendingConfiguration_.reset();
        appliedConfiguration_.reset();
        coalescedConfigurationCount_ = 0;
        // Parameter sets inside access units are held to the offered display too.
        auto display = currentAdvertisedDisplayConfiguration();
        h264Decoder().limitPictureSize(display.width, display.height);
        hevcDecoder().limitPictureSize(display.width, display.height);
      }
      std::string description = "mirror " + event.text;
      onMain([description](AirPlayScreenStreamManager& self) {
        self.assign(self.currentClientDescription_, std::optional<std::string>(description),
                    &AirPlayScreenStreamManager::currentClientDescriptionChanged);
      });
      break;
    }
    case Kind::packet:
      handleMirrorPacket(*event.packet, event.payload);
      break;
    case Kind::stopped:
      airPlayLog().info("[AirPlayManager] mirror data server stopped");
      break;
    case Kind::probeSent:
    case Kind::probeResponse:
      break;  // the timing server's alone
  }
}

// Packets are counted on the main thread in batches: a packet whose
// predecessor is still uncounted wakes the main thread no second time.
void AirPlayScreenStreamManager::countPendingPacketsOnMain() {
  PendingPackets packets;
  {
    std::lock_guard lock(pendingPacketsMutex_);
    packets = std::exchange(pendingPackets_, PendingPackets{});
  }
  if (packets.count == 0) return;
  mirrorPacketCount_ += packets.count;
  health_.mirrorPacketsArrived(packets.lastReceivedAt);
}

void AirPlayScreenStreamManager::handleMirrorPacket(const AirPlayMirrorPacket& packet, Bytes& payload) {
  TimePoint now = time_->now();
  ++mirrorPacketCountOnQueue_;
  bool posted = false;
  {
    std::lock_guard lock(pendingPacketsMutex_);
    posted = pendingPackets_.count > 0;
    ++pendingPackets_.count;
    pendingPackets_.lastReceivedAt = now;
  }
  if (!posted) onMain([](AirPlayScreenStreamManager& self) { self.countPendingPacketsOnMain(); });
  const auto bytes = static_cast<long>(payload.size());
  switch (packet.payloadType) {
    case 0: {
      applyPendingConfiguration();
      recordVideoQualitySample(packet, bytes);
      airPlayLog().debug("[AirPlayMirrorData] handling video rawType=0x%04X payloadBytes=%ld idr=%{bool}d",
                         packet.rawPayloadType, bytes, packet.rawPayloadType == 0x1000);
      if (auto reason = streamKeySource_->decryptVideoPayload(payload)) {
        airPlayLog().error("[AirPlayCrypto] decrypt skipped reason=%{public}s payloadBytes=%ld", *reason, bytes);
        std::string text = *reason;
        onMain([text](AirPlayScreenStreamManager& self) {
          self.assign(self.lastError_, std::optional<std::string>(text), &AirPlayScreenStreamManager::lastErrorChanged);
          self.assign(self.h264DecoderStatus_, "waiting for AirPlay decryption",
                      &AirPlayScreenStreamManager::h264DecoderStatusChanged);
        });
        return;
      }
      handleDecryptedVideoPayload(payload, packet);
      return;
    }
    case 1:
      handleConfigurationPacket(packet, payload);
      return;
    case 2:
      airPlayLog().debug("[AirPlayMirrorData] old-protocol keepalive heartbeat bytes=%ld option=0x%04X", bytes,
                         packet.payloadOption);
      return;
    case 5:
      airPlayLog().debug("[AirPlayMirrorData] streaming report heartbeat bytes=%ld option=0x%04X", bytes,
                         packet.payloadOption);
      return;
    default:
      airPlayLog().info("[AirPlayMirrorData] unsupported payload type=%ld rawType=0x%04X bytes=%ld",
                        packet.payloadType, packet.rawPayloadType, bytes);
      return;
  }
}

// A configuration waits for the frame that needs it; the phone may send
// any number of them first, so their lines keep to the per-packet limit.
void AirPlayScreenStreamManager::handleConfigurationPacket(const AirPlayMirrorPacket& packet, Bytes& payload) {
  const auto bytes = static_cast<long>(payload.size());
  auto decision =
      packet.codecConfigurationVideoCodecDecision(payload.empty() ? std::nullopt : std::optional<ByteSpan>(payload));
  std::string codec = toString(decision.codec);
  const auto count = configurationLines_.next();
  if (count) {
    airPlayLog().info(
        "[AirPlayVideo] config codec decision branch=%{public}s codec=%{public}s option=0x%04X payloadBytes=%ld "
        "count=%ld",
        decision.branch, codec, packet.payloadOption, bytes, *count);
    logAirPlayQualityNegotiation(packet, decision.codec, currentAdvertisedDisplayConfiguration(), bytes);
  }
  if (payload.empty()) {
    if (!count) return;
    airPlayLog().error("[AirPlayVideo] config rejected codec=%{public}s option=0x%04X reason=empty-payload", codec,
                       packet.payloadOption);
    publishError("AirPlay " + codec + " config payload was empty", "video config");
    return;
  }
  if (pendingConfiguration_) ++coalescedConfigurationCount_;
  pendingConfiguration_ = MirrorConfiguration{decision.codec, decision.branch, std::move(payload), packet};
}

void AirPlayScreenStreamManager::applyPendingConfiguration() {
  if (!pendingConfiguration_) return;
  MirrorConfiguration configuration = std::move(*pendingConfiguration_);
  pendingConfiguration_.reset();
  const std::int64_t coalesced = std::exchange(coalescedConfigurationCount_, 0);
  const bool hevc = configuration.codec == AirPlayMirrorVideoCodec::hevc;
  const std::string codec = toString(configuration.codec);
  ReplayKitH264VideoDecoder& decoder = hevc ? hevcDecoder() : h264Decoder();
  const auto negotiated = hevc ? AirPlayMirrorVideoCodec::hevc : AirPlayMirrorVideoCodec::h264;
  if (appliedConfiguration_ && appliedConfiguration_->sameAs(configuration) &&
      negotiatedMirrorVideoCodec_ == negotiated && decoder.hasSession()) {
    airPlayLog().info("[AirPlayVideo] config unchanged codec=%{public}s skipped=%ld action=keep-decoder", codec,
                      coalesced + 1);
    return;
  }
  if (coalesced > 0)
    airPlayLog().info("[AirPlayVideo] config coalesced codec=%{public}s skipped=%ld", codec, coalesced);
  appliedConfiguration_.reset();
  const auto& payload = configuration.payload;
  auto parsed = hevc ? handleHEVCConfigurationPayload(payload, configuration.packet)
                     : handleH264ConfigurationPayload(payload, configuration.packet);
  if (!parsed) {
    std::string error = parsed.error().description();
    airPlayLog().error(
        "[AirPlayVideo] config parse failed codec=%{public}s decisionBranch=%{public}s payloadBytes=%ld "
        "option=0x%04X error=%{public}s",
        codec, configuration.branch, payload.size(), configuration.packet.payloadOption, error);
    publishError("AirPlay video config parse failed: " + error, "video config");
    return;
  }
  appliedConfiguration_ = std::move(configuration);
}

}  // namespace velmora
