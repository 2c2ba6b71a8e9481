/*
 * Takes the phone's mirrored video from packets to decoded frames and hands the newest frame to a
 * sink on the main thread. Server events enter through handle(), which passes packets to
 * handlePacket(). There a video payload is decrypted, has to prove the key while its connection is
 * unproven, and lets a held codec configuration take effect before an adapter and decoder see it.
 * Decoder completions return through decoded() to publishDecodedFrame(). The main thread shares
 * only the locked Handover slots and an atomic reset generation. Without a configuration first,
 * access units are dropped.
 */
#include "AirPlay/AirPlayReceiverVideoStream.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "AirPlay/AirPlayLog.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// The casts cut the fraction off, where dimensionText() rounds: a width of 1170.6 reads 1170 here
// and 1171 there.
std::string truncatedDimensions(const std::optional<AirPlayMirrorPacket::Size>& size) {
  if (!size) return "nil";
  return std::to_string(static_cast<long>(size->width)) + "x" + std::to_string(static_cast<long>(size->height));
}

long rounded(double value) { return std::lround(value); }  // halves away from zero

long bytesOf(const std::optional<Bytes>& data) { return data ? static_cast<long>(data->size()) : 0; }

}  // namespace

// The constructor is private, so std::make_shared cannot reach it. The shared_ptr has to exist
// before startServer() or decode() runs, because both take weak_from_this().
std::shared_ptr<AirPlayReceiverVideoStream> AirPlayReceiverVideoStream::create(Parts parts) {
  return std::shared_ptr<AirPlayReceiverVideoStream>(new AirPlayReceiverVideoStream(std::move(parts)));
}

// Nothing that calls back is made here: weak_from_this() yields an empty pointer during
// construction, so the server and the decoders are created later, on demand.
AirPlayReceiverVideoStream::AirPlayReceiverVideoStream(Parts parts)
    : queue_(parts.queue),
      mainQueue_(parts.mainQueue),
      frames_(std::move(parts.frames)),
      session_(parts.session),
      keys_(parts.keys),
      time_(std::move(parts.time)),
      dumpWriter_(std::move(parts.dumpWriter)) {}

// Seconds since the time source's own epoch. The quality window and the replaced-frame log use
// only differences of it; decode() also passes it to the decoder with each unit.
double AirPlayReceiverVideoStream::mediaTimeSeconds() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

// Both sides are compared with both advertised sides, so a rotated picture still matches. With
// 1920x1080 advertised, a source of 886x1920 matches because its height equals the advertised
// width; 886x1900 matches nothing.
bool AirPlayReceiverVideoStream::matchesAdvertisedEdge(const std::optional<AirPlayMirrorPacket::Size>& source,
                                                       int advertisedWidth, int advertisedHeight) {
  if (!source) return false;
  long width = rounded(source->width), height = rounded(source->height);
  return width == advertisedWidth || width == advertisedHeight || height == advertisedWidth ||
         height == advertisedHeight;
}

std::string AirPlayReceiverVideoStream::dimensionText(const std::optional<AirPlayMirrorPacket::Size>& size) {
  if (!size) return "nil";
  return std::to_string(rounded(size->width)) + "x" + std::to_string(rounded(size->height));
}

// Created on first use and kept from then on; a reset empties the same object. Asking for the
// decoder only to reset or limit it therefore creates it too.
AirPlayReceiverVideoStream::Decoder& AirPlayReceiverVideoStream::h264Decoder() {
  if (!h264Decoder_)
    h264Decoder_ = Decoder::create(queue_, MirrorVideoDecoderCodec::h264,
                                   Decoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
                                   Decoder::DisplayImagePolicy::everyFrame);
  return *h264Decoder_;
}

AirPlayReceiverVideoStream::Decoder& AirPlayReceiverVideoStream::hevcDecoder() {
  if (!hevcDecoder_)
    hevcDecoder_ = Decoder::create(queue_, MirrorVideoDecoderCodec::hevc,
                                   Decoder::KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame,
                                   Decoder::DisplayImagePolicy::everyFrame);
  return *hevcDecoder_;
}

// ---- The mirror data server

namespace {

// A decrypted access unit as the phone sends it, NAL units behind 4-byte
// lengths that end exactly at its end, each with its forbidden bit clear.
// Noise under the wrong key passes about once in 2^32 packets; the 1-byte
// lengths a configuration in the clear may choose would pass far too often.
bool mirrorPayloadProvesKey(ByteSpan payload) {
  // Walks from one length prefix to the next. For 00 00 00 02 65 88 00 00 00 01 41, the first
  // length is 2 and moves the position to 6, the second is 1 and moves it to 11, the exact end, so
  // the payload passes.
  std::size_t at = 0;
  while (at < payload.size()) {
    // Four length bytes and at least one byte of NAL unit have to remain; this check also keeps
    // the reads below inside the payload.
    if (payload.size() - at < 5) return false;
    const std::uint64_t length = std::uint64_t(payload[at]) << 24 | std::uint64_t(payload[at + 1]) << 16 |
                                 std::uint64_t(payload[at + 2]) << 8 | payload[at + 3];
    at += 4;
    // The length is compared with what remains after the prefix, before it is added, so a huge
    // value can neither run past the end nor wrap the position. The top bit of the first NAL byte
    // is the forbidden bit.
    if (length == 0 || length > payload.size() - at || (payload[at] & 0x80) != 0) return false;
    at += static_cast<std::size_t>(length);
  }
  // An empty payload never enters the loop and proves nothing.
  return at > 0;
}

}  // namespace

void AirPlayReceiverVideoStream::startServer(const std::optional<NetworkHost>& clientHost, Completion completion) {
  // The old listener is stopped before its successor is created, and the assignment below then
  // drops this stream's reference to it.
  if (server_) server_->stop("replacing mirror data listener for new setup");
  std::weak_ptr<AirPlayReceiverVideoStream> weak = weak_from_this();
  // The server's callback holds the stream weakly: a strong pointer would form a cycle, since the
  // stream owns the server. Events that arrive after the stream has gone are ignored.
  server_ = AirPlayMirrorDataServer::create(queue_, clientHost, [weak](AirPlayMirrorDataServer::Event event) {
    if (auto self = weak.lock()) self->handle(std::move(event));
  });
  // The waiter is in place before start(), so a ready or failed event finds it however early it
  // comes.
  waiters_.add(std::move(completion));
  // The local reference keeps the server alive until start() returns, even if something run from
  // inside it replaces or resets server_.
  auto server = server_;
  server->start();
}

// Ends listening only: adapters, decoders, the negotiated codec and the packet count stay as they
// are. stopStream() adds the pipeline reset.
void AirPlayReceiverVideoStream::stopServer(const std::string& reason) {
  if (server_) server_->stop(reason);
  server_.reset();
  port_.reset();
  waiters_.clear();
}

bool AirPlayReceiverVideoStream::stopStream(const std::string& reason) {
  // Either a server or a recorded port is enough to count as a stream, so a repeated teardown ends
  // here and leaves the pipeline alone.
  if (!hasServer() && !port_) {
    airPlayLog().info("[AirPlayTeardown] mirror branch=NO_ACTIVE_MIRROR reason=%{public}s", reason);
    return false;
  }
  // Logged before stopServer(), which clears the port this line shows.
  airPlayLog().info("[AirPlayTeardown] mirror branch=STOP_STREAM reason=%{public}s dataPort=%{public}s packets=%ld",
                    reason, airPlayPortText(port_), packetCount_);
  stopServer(reason);
  resetPipeline(reason);
  return true;
}

void AirPlayReceiverVideoStream::handle(AirPlayMirrorDataServer::Event event) {
  using Kind = AirPlayMirrorDataServer::Event::Kind;
  switch (event.kind) {
    case Kind::ready: {
      std::uint16_t port = event.port;
      airPlayLog().info("[AirPlayReceiverVideoStream] mirror data listener ready port=%hu", port);
      // The port is recorded before the session and the waiters are told, so either may already
      // read port() from its callback.
      port_ = port;
      session_.mirrorListening(port);
      waiters_.answer(port);
      break;
    }
    case Kind::failed: {
      airPlayLog().error("[AirPlayReceiverVideoStream] mirror data listener failed reason=%{public}s", event.text);
      // Waiters get the same text as the session, as the error side of the expected value.
      waiters_.answer(std::unexpected(event.text));
      session_.reportError(event.text, "mirror data failed");
      break;
    }
    case Kind::clientState: {
      airPlayLog().info("[AirPlayReceiverVideoStream] mirror data client state=%{public}s", event.text);
      // Each mirror connection decrypts with a keystream of its own.
      if (event.text == "ready") {
        keys_.beginMirrorConnection();
        // A new connection starts its stream afresh: nothing it did not send is applied.
        pendingConfiguration_.reset();
        appliedConfiguration_.reset();
        coalescedConfigurationCount_ = 0;
        // Parameter sets inside access units are held to the offered display too.
        auto display = session_.offeredDisplay();
        h264Decoder().limitPictureSize(display.width, display.height);
        hevcDecoder().limitPictureSize(display.width, display.height);
      }
      // Every state is passed on, not just "ready"; for that one, the keystream and configuration
      // state are already fresh when the session hears of it.
      session_.mirrorClientChanged("mirror " + event.text);
      break;
    }
    // The payload is handed on by reference, so it can be decrypted in place and, for a
    // configuration, moved out of the event.
    case Kind::packet: handlePacket(*event.packet, event.payload); break;
    case Kind::stopped: airPlayLog().info("[AirPlayReceiverVideoStream] mirror data server stopped"); break;
    case Kind::probeSent:
    case Kind::probeResponse: break;  // the timing server's alone
  }
}

// ---- Packets

AirPlayReceiverVideoStream::PendingPackets AirPlayReceiverVideoStream::Handover::takePackets() {
  std::lock_guard lock(packetsMutex);
  // Leaves a count of zero behind, which makes the next packet post to the main thread again.
  return std::exchange(packets, PendingPackets{});
}

// Packets are counted on the main thread in batches: a packet whose
// predecessor is still uncounted wakes the main thread no second time.
void AirPlayReceiverVideoStream::handlePacket(const AirPlayMirrorPacket& packet, Bytes& payload) {
  TimePoint now = time_->now();
  // Counts packets of every type, including those that are later dropped or fail to decrypt.
  ++packetCount_;
  bool posted = false;
  {
    std::lock_guard lock(handover_->packetsMutex);
    // Read before the increment. If three packets arrive before the main thread runs, the first
    // sees 0 and posts, the other two see 1 and 2 and do not, and the single delivery reports a
    // count of 3.
    posted = handover_->packets.count > 0;
    ++handover_->packets.count;
    handover_->packets.lastReceivedAt = now;
  }
  // Posting happens after the lock is released, so the main thread's takePackets() does not
  // contend with it.
  if (!posted)
    postToSink([](FrameSink& sink, Handover& handover) {
      auto packets = handover.takePackets();
      if (packets.count > 0) sink.mirrorPacketsArrived(packets);
    });
  const auto bytes = static_cast<long>(payload.size());
  switch (packet.payloadType) {
    case 0: {
      airPlayLog().debug("[AirPlayMirrorData] handling video rawType=0x%04X payloadBytes=%ld idr=%{bool}d",
                         packet.rawPayloadType, bytes, packet.rawPayloadType == 0x1000);
      // Decrypts in place; a returned value is the reason for failure. It runs for every video
      // packet, before the key check, because that check needs the decrypted bytes.
      if (auto reason = keys_.decryptVideoPayload(payload)) {
        airPlayLog().error("[AirPlayCrypto] decrypt skipped reason=%{public}s payloadBytes=%ld", *reason, bytes);
        session_.videoDecryptionFailed(*reason);
        return;
      }
      // Until a connection's video decrypts under the key, nothing it sends
      // reaches the adapters, the decoders or the user: a stranger on the
      // phone's host leaves nothing behind for the phone's next connection.
      if (server_ && !server_->connectionProven()) {
        if (!mirrorPayloadProvesKey(payload)) {
          unprovenLines_.log(airPlayLog(), LogLevel::error,
                             "[AirPlayMirrorData] video dropped reason=key-not-proven payloadBytes=%ld", bytes);
          return;
        }
        // The payload that proves the key is not used up by the check: it continues below and is
        // decoded like any later one.
        server_->confirmConnection();
      }
      // The order matters: the configuration sets the codec that the quality sample logs and that
      // picks the adapter and decoder for this payload.
      applyPendingConfiguration();
      recordQualitySample(packet, bytes);
      handleDecryptedPayload(payload, packet);
      return;
    }
    case 1: handleConfigurationPacket(packet, payload); return;
    case 2:
      airPlayLog().debug("[AirPlayMirrorData] old-protocol keepalive heartbeat bytes=%ld option=0x%04X", bytes,
                         packet.payloadOption);
      return;
    case 5:
      airPlayLog().debug("[AirPlayMirrorData] streaming report heartbeat bytes=%ld option=0x%04X", bytes,
                         packet.payloadOption);
      return;
    default:
      airPlayLog().info("[AirPlayMirrorData] unsupported payload type=%ld rawType=0x%04X bytes=%ld", packet.payloadType,
                        packet.rawPayloadType, bytes);
      return;
  }
}

// ---- Codec configurations

// A configuration waits for the frame that needs it; the phone may send
// any number of them first, so their lines keep to the per-packet limit.
void AirPlayReceiverVideoStream::handleConfigurationPacket(const AirPlayMirrorPacket& packet, Bytes& payload) {
  // Taken now because the payload is moved away at the end.
  const auto bytes = static_cast<long>(payload.size());
  auto decision =
      packet.codecConfigurationVideoCodecDecision(payload.empty() ? std::nullopt : std::optional<ByteSpan>(payload));
  std::string codec = toString(decision.codec);
  // Empty when the line limit holds this packet's lines back; otherwise the number to log.
  const auto count = configurationLines_.next();
  if (count) {
    airPlayLog().info(
        "[AirPlayVideo] config codec decision branch=%{public}s codec=%{public}s option=0x%04X payloadBytes=%ld "
        "count=%ld",
        decision.branch, codec, packet.payloadOption, bytes, *count);
    logQualityNegotiation(packet, decision.codec, session_.offeredDisplay(), bytes);
  }
  // An empty configuration never replaces one already waiting. When its line is held back by the
  // limit, the session is not told either.
  if (payload.empty()) {
    if (!count) return;
    airPlayLog().error("[AirPlayVideo] config rejected codec=%{public}s option=0x%04X reason=empty-payload", codec,
                       packet.payloadOption);
    // Configurations travel in the clear: only a connection that proved the key is heard.
    if (!server_ || server_->connectionProven())
      session_.reportError("AirPlay " + codec + " config payload was empty", "video config");
    return;
  }
  // Counts the configurations overwritten before use. If A, B and C arrive with no frame between
  // them, C waits and the count is 2.
  if (pendingConfiguration_) ++coalescedConfigurationCount_;
  pendingConfiguration_ = Configuration{decision.codec, decision.branch, std::move(payload), packet};
}

void AirPlayReceiverVideoStream::applyPendingConfiguration() {
  if (!pendingConfiguration_) return;
  // The slot and its count are emptied up front, so each configuration is tried once, whatever its
  // outcome.
  Configuration configuration = std::move(*pendingConfiguration_);
  pendingConfiguration_.reset();
  const std::int64_t coalesced = std::exchange(coalescedConfigurationCount_, 0);
  const bool hevc = configuration.codec == AirPlayMirrorVideoCodec::hevc;
  const std::string codec = toString(configuration.codec);
  Decoder& decoder = hevc ? hevcDecoder() : h264Decoder();
  // Anything that is not HEVC is treated as H.264, in the choice of decoder above as well as here.
  const auto negotiated = hevc ? AirPlayMirrorVideoCodec::hevc : AirPlayMirrorVideoCodec::h264;
  // Equal content alone is not enough. After a pipeline reset the negotiated codec is unknown, and
  // a decoder may have lost its session; in both cases the same configuration has to be applied
  // again.
  if (appliedConfiguration_ && appliedConfiguration_->sameAs(configuration) && negotiatedCodec_ == negotiated &&
      decoder.hasSession()) {
    // The count covers this configuration as well as those it overwrote: two overwritten gives
    // skipped=3.
    airPlayLog().info("[AirPlayVideo] config unchanged codec=%{public}s skipped=%ld action=keep-decoder", codec,
                      coalesced + 1);
    return;
  }
  if (coalesced > 0)
    airPlayLog().info("[AirPlayVideo] config coalesced codec=%{public}s skipped=%ld", codec, coalesced);
  // Cleared before parsing, so after a failure an identical configuration is parsed again instead
  // of being taken as unchanged.
  appliedConfiguration_.reset();
  const auto& payload = configuration.payload;
  auto parsed = hevc ? applyHEVCConfiguration(payload, configuration.packet)
                     : applyH264Configuration(payload, configuration.packet);
  if (!parsed) {
    std::string error = parsed.error().description();
    airPlayLog().error("[AirPlayVideo] config parse failed codec=%{public}s decisionBranch=%{public}s payloadBytes=%ld "
                       "option=0x%04X error=%{public}s",
                       codec, configuration.branch, payload.size(), configuration.packet.payloadOption, error);
    session_.reportError("AirPlay video config parse failed: " + error, "video config");
    return;
  }
  // Kept once it has parsed, even if the decoder did not accept it; the hasSession() test above
  // covers a decoder left without a session.
  appliedConfiguration_ = std::move(configuration);
}

// Applies a codec configuration and publishes what it changed.
template <typename Config>
void AirPlayReceiverVideoStream::publishConfiguration(const char* codec, Decoder& decoder, const Config& config,
                                                      const AirPlayMirrorPacket& packet) {
  // The sender was offered this display: a picture much larger gets no decoder.
  auto display = session_.offeredDisplay();
  // The limit is set before apply(), so that it already holds when the decoder takes this
  // configuration.
  decoder.limitPictureSize(display.width, display.height);
  Configured configured;
  configured.codec = codec;
  configured.accepted = decoder.apply(config);
  // Read after apply(), so the status shown is the one this configuration led to.
  configured.decoderStatus = decoder.statusDescription();
  if (packet.sourceDimensions)
    configured.sourceSize = QSizeF(packet.sourceDimensions->width, packet.sourceDimensions->height);
  session_.videoConfigured(configured);
}

AirPlayReceiverVideoStream::ConfigurationResult AirPlayReceiverVideoStream::applyH264Configuration(
    const Bytes& payload, const AirPlayMirrorPacket& packet) {
  // Also true for the first configuration after a pipeline reset, when the previous codec is
  // unknown. The other codec's adapter and decoder are reset so that no parameter sets or session
  // of theirs carry over if the phone switches back.
  if (negotiatedCodec_ != AirPlayMirrorVideoCodec::h264) {
    airPlayLog().info("[AirPlayVideo] codec switch branch=H264 previous=%{public}s", toString(negotiatedCodec_));
    hevcAdapter_ = AirPlayHEVCFrameAdapter();
    hevcDecoder().reset("AirPlay codec switched to H.264");
  }
  // Set before parsing, so the codec counts as negotiated even when the payload is rejected; later
  // access units then go to this adapter and not to the previous codec's.
  negotiatedCodec_ = AirPlayMirrorVideoCodec::h264;
  auto config = h264Adapter_.applyConfigurationPayload(payload, packet.sourceDimensions);
  if (!config) return std::unexpected(config.error());
  airPlayLog().info("[AirPlayH264] config payloadBytes=%ld spsBytes=%ld ppsBytes=%ld dimensions=%{public}s",
                    payload.size(), bytesOf(h264Adapter_.spsData), bytesOf(h264Adapter_.ppsData),
                    truncatedDimensions(packet.sourceDimensions));
  // The adapter has just taken the parameter sets from the payload; they go into the dump ahead of
  // the access units that depend on them.
  if (dumpWriter_) dumpWriter_->writeParameterSets(h264Adapter_.spsData, h264Adapter_.ppsData);
  publishDumpStatus("config payload");
  publishConfiguration("h264", h264Decoder(), *config, packet);
  return {};
}

// Mirrors the H.264 path, with VPS data besides SPS and PPS and without a dump.
AirPlayReceiverVideoStream::ConfigurationResult AirPlayReceiverVideoStream::applyHEVCConfiguration(
    const Bytes& payload, const AirPlayMirrorPacket& packet) {
  if (negotiatedCodec_ != AirPlayMirrorVideoCodec::hevc) {
    airPlayLog().info("[AirPlayVideo] codec switch branch=HEVC previous=%{public}s", toString(negotiatedCodec_));
    h264Adapter_ = AirPlayH264FrameAdapter();
    h264Decoder().reset("AirPlay codec switched to HEVC");
  }
  negotiatedCodec_ = AirPlayMirrorVideoCodec::hevc;
  auto config = hevcAdapter_.applyConfigurationPayload(payload, packet.sourceDimensions);
  if (!config) return std::unexpected(config.error());
  airPlayLog().info("[AirPlayHEVC] config branch=%{public}s payloadBytes=%ld vpsBytes=%ld spsBytes=%ld ppsBytes=%ld "
                    "nalLengthBytes=%ld dimensions=%{public}s",
                    hevcAdapter_.lastConfigurationBranch, payload.size(), bytesOf(hevcAdapter_.vpsData),
                    bytesOf(hevcAdapter_.spsData), bytesOf(hevcAdapter_.ppsData), hevcAdapter_.nalLengthByteCount,
                    truncatedDimensions(packet.sourceDimensions));
  publishConfiguration("hevc", hevcDecoder(), *config, packet);
  return {};
}

// ---- Access units

void AirPlayReceiverVideoStream::handleDecryptedPayload(const Bytes& payload, const AirPlayMirrorPacket& packet) {
  // The codec stays unknown from a pipeline reset until a configuration is applied, and without it
  // there is no telling which adapter fits.
  if (negotiatedCodec_ == AirPlayMirrorVideoCodec::unknown) {
    airPlayLog().error("[AirPlayVideo] access unit dropped codec=unknown reason=no codec config payloadBytes=%ld",
                       payload.size());
    session_.videoDecoderStatusChanged("waiting for AirPlay video config");
    return;
  }
  decode(payload, packet, negotiatedCodec_);
}

// One path for both codecs: the tag of each line and the dump (H.264 only)
// are what differ.
void AirPlayReceiverVideoStream::decode(const Bytes& payload, const AirPlayMirrorPacket& packet,
                                        AirPlayMirrorVideoCodec codec) {
  const bool hevc = codec == AirPlayMirrorVideoCodec::hevc;
  const char* tag = hevc ? "AirPlayHEVC" : "AirPlayH264";
  // The adapter turns the payload into the unit the decoder takes, or returns an error; in that
  // case nothing reaches the dump or the decoder.
  auto unit = hevc ? hevcAdapter_.adaptAccessUnitPayload(payload, packet)
                   : h264Adapter_.adaptAccessUnitPayload(payload, packet);
  if (!unit) {
    decodeFailureLines_.log(airPlayLog(), LogLevel::error,
                            "[%{public}s] access unit adaptation failed error=%{public}s payloadBytes=%ld", tag,
                            unit.error().description(), payload.size());
    session_.videoDecoderStatusChanged("wireless video adaptation failed");
    return;
  }
  airPlayLog().debug("[%{public}s] access unit seq=%llu bytes=%ld nalCount=%ld keyframe=%{bool}d "
                     "includesParameterSets=%{bool}d formatChanged=%{bool}d",
                     tag, unit->packet.header.sequenceNumber, unit->packet.nalUnits.size(), unit->nalCount,
                     unit->isKeyframe, unit->includesParameterSets, unit->formatChanged);
  if (!hevc && dumpWriter_) {
    // The dump file is an H.264 stream that any player reads: start codes in place of the lengths.
    dumpWriter_->writeAccessUnit(MirrorLengthPrefixedNALUnits::annexB(unit->packet.nalUnits),
                                 unit->packet.header.sequenceNumber, unit->isKeyframe);
    publishDumpStatus("access unit");
  }
  Decoder& decoder = hevc ? hevcDecoder() : h264Decoder();
  std::weak_ptr<AirPlayReceiverVideoStream> weak = weak_from_this();
  // The codec travels with the request because negotiatedCodec_ may have changed by the time the
  // result arrives. The weak pointer lets a late result find the stream gone.
  auto submission = decoder.decode(unit->packet, mediaTimeSeconds(), [weak, codec](Decoder::DecodeResult result) {
    if (auto self = weak.lock()) self->decoded(std::move(result), codec);
  });
  // Covers units refused at submission; a failure after that arrives through decoded().
  if (!submission.isSubmitted()) {
    decodeFailureLines_.log(airPlayLog(), LogLevel::error, "[%{public}s] decode dropped reason=%{public}s", tag,
                            submission.reason);
    session_.videoDecoderStatusChanged(submission.reason);
  }
}

void AirPlayReceiverVideoStream::decoded(Decoder::DecodeResult result, AirPlayMirrorVideoCodec codec) {
  // Both are required: a result marked decoded but carrying no frame is reported as a failure.
  if (result.kind == Decoder::DecodeResult::Kind::decoded && result.frame) {
    publishDecodedFrame(std::move(*result.frame), codec);
    return;
  }
  decodeFailureLines_.log(airPlayLog(), LogLevel::error, "[%{public}s] decode failed reason=%{public}s",
                          codec == AirPlayMirrorVideoCodec::hevc ? "AirPlayHEVC" : "AirPlayH264", result.failure);
  session_.videoDecoderStatusChanged(result.failure);
}

// The applied configuration is not cleared here. It no longer matches the unknown codec, so
// applyPendingConfiguration() applies an equal one in full again.
void AirPlayReceiverVideoStream::resetPipeline(const std::string& reason) {
  h264Adapter_ = AirPlayH264FrameAdapter();
  hevcAdapter_ = AirPlayHEVCFrameAdapter();
  negotiatedCodec_ = AirPlayMirrorVideoCodec::unknown;
  resetDecoders("AirPlay " + reason);
}

// Leaves the adapters and the negotiated codec in place, so access units are still adapted as
// before.
void AirPlayReceiverVideoStream::resetDecoders(const std::string& reason) {
  h264Decoder().reset(reason);
  hevcDecoder().reset(reason);
}

// ---- Hand-over to the main thread

// The sink is the stream's owner: work that finds it gone does nothing, and
// none of it holds the stream, which goes on the session queue alone.
template <typename Deliver>
void AirPlayReceiverVideoStream::postToSink(Deliver deliver) {
  // The mute state belongs to the posting thread, so it is captured here and restored around the
  // delivery on the main thread. The shared slots stay valid even if the stream goes before the
  // work runs.
  mainQueue_.async([sink = frames_, handover = handover_, deliver = std::move(deliver), muted = Logger::threadMuted()] {
    PeerLogMuteScope mute(muted);
    if (auto receiver = sink.lock()) deliver(*receiver, *handover);
  });
}

void AirPlayReceiverVideoStream::publishDecodedFrame(Decoder::DecodedFrame frame, AirPlayMirrorVideoCodec codec) {
  TimePoint now = time_->now();
  // Read before the frame is moved into the slot, for the log line at the end.
  const std::uint64_t sequence = frame.header.sequenceNumber;
  bool waiting = false;
  std::optional<std::uint64_t> replacedSequence;
  {
    std::lock_guard lock(handover_->frameMutex);
    auto& pending = handover_->frame;
    waiting = pending.has_value();
    std::int64_t replaced = 0;
    if (waiting) {
      replacedSequence = pending->frame.header.sequenceNumber;
      // Carries the tally forward. If frames 10, 11 and 12 are decoded before the main thread
      // runs, 11 is stored with 1 and 12 with 2, and the sink gets only 12, with replaced at 2.
      replaced = pending->replaced + 1;
    }
    pending = PendingFrame{std::move(frame), codec, now, replaced};
  }
  // A waiting frame means a delivery is already posted, and it will take whatever the slot holds
  // when it runs. A second post would find the slot empty.
  if (!waiting) {
    postToSink([](FrameSink& sink, Handover& handover) {
      if (auto pending = handover.takeFrame()) sink.mirrorFrameDecoded(std::move(*pending));
    });
    return;
  }
  // A running total for the stream, unlike the per-frame tally, which starts again once the sink
  // has taken a frame.
  ++replacedFrameCount_;
  if (shouldLogReplacedFrame(replacedFrameCount_))
    airPlayLog().info("[AirPlayVideo] decoded frame replaced codec=%{public}s seq=%llu by=%llu replacedFrames=%ld",
                      toString(codec), *replacedSequence, sequence, replacedFrameCount_);
}

std::optional<AirPlayReceiverVideoStream::PendingFrame> AirPlayReceiverVideoStream::Handover::takeFrame() {
  std::optional<PendingFrame> pending;
  std::lock_guard lock(frameMutex);
  // Empties the slot under the lock; the sink is called only after the lock is released, so a slow
  // sink does not hold up publishDecodedFrame().
  pending.swap(frame);
  return pending;
}

// Like the decoder's frame lines: the first few, every 300th, and otherwise
// one per five seconds.
bool AirPlayReceiverVideoStream::shouldLogReplacedFrame(std::int64_t replacedCount) {
  double now = mediaTimeSeconds();
  // Replacements 1 to 3 are logged, then 300, 600 and so on. Number 4 is logged only if at least
  // five seconds have passed since the last line.
  if (replacedCount < 4 || replacedCount % 300 == 0 || !lastReplacedFrameLogTime_ ||
      now - *lastReplacedFrameLogTime_ >= 5) {
    // Every logged line restarts the five seconds, whichever condition let it through.
    lastReplacedFrameLogTime_ = now;
    return true;
  }
  return false;
}

// ---- Diagnostics of the stream

void AirPlayReceiverVideoStream::recordQualitySample(const AirPlayMirrorPacket& packet, long payloadBytes) {
  double now = mediaTimeSeconds();
  // The main thread cleared the decoded video state: a new window begins.
  std::uint64_t generation = qualityResetGeneration_.load();
  if (generation != qualityGenerationSeen_) {
    qualityGenerationSeen_ = generation;
    qualitySampleStartedAt_.reset();
    qualitySamplePayloadBytes_ = qualitySamplePacketCount_ = qualitySampleIDRPacketCount_ = 0;
  }
  // A window starts at its first packet, not at a timer tick.
  if (!qualitySampleStartedAt_) qualitySampleStartedAt_ = now;
  qualitySamplePayloadBytes_ += payloadBytes;
  ++qualitySamplePacketCount_;
  if (packet.payloadType == 0 && packet.rawPayloadType == 0x1000) ++qualitySampleIDRPacketCount_;
  double elapsed = now - *qualitySampleStartedAt_;
  // The window closes only when a packet arrives, so after a pause it can last well over two
  // seconds; the rates below use the real elapsed time.
  if (elapsed < qualitySampleIntervalSeconds) return;
  double bytes = static_cast<double>(qualitySamplePayloadBytes_);
  // For 1,000,000 bytes in 100 packets over 2 seconds, the bitrate is 8 * 1,000,000 / 2 /
  // 1,000,000 = 4.00 Mbps and the average packet is 1,000,000 / 100 / 1024 = 9.8 KB.
  airPlayLog().info(
      "[AirPlayQuality] video sample codec=%{public}s intervalMs=%{public}s packets=%ld bytes=%ld "
      "bitrateMbps=%{public}s avgPacketKB=%{public}s idrPackets=%ld",
      toString(negotiatedCodec_), formatLogMessage("%.0f", elapsed * 1000), qualitySamplePacketCount_,
      qualitySamplePayloadBytes_, formatLogMessage("%.2f", 8 * bytes / std::max(elapsed, 0.001) / 1000000),
      formatLogMessage("%.1f", bytes / std::max<double>(static_cast<double>(qualitySamplePacketCount_), 1) / 1024),
      qualitySampleIDRPacketCount_);
  // The next window begins at the packet that closed this one, whose bytes are already counted, so
  // windows follow each other without a gap.
  qualitySampleStartedAt_ = now;
  qualitySamplePayloadBytes_ = qualitySamplePacketCount_ = qualitySampleIDRPacketCount_ = 0;
}

// Logged when a configuration arrives, before it is known whether it will be applied or
// overwritten by a later one.
void AirPlayReceiverVideoStream::logQualityNegotiation(const AirPlayMirrorPacket& packet, AirPlayMirrorVideoCodec codec,
                                                       const AirPlayReceiverDisplayConfiguration& display,
                                                       long payloadBytes) const {
  airPlayLog().info(
      "[AirPlayQuality] config negotiated codec=%{public}s advertised=%{public}s screenMultiCodec=%{bool}d "
      "source=%{public}s render=%{public}s option=0x%04X payloadBytes=%ld matchedAdvertisedEdge=%{bool}d",
      toString(codec), display.diagnosticDescription(), display.quality == "high",
      dimensionText(packet.sourceDimensions), dimensionText(packet.renderDimensions), packet.payloadOption,
      payloadBytes, matchesAdvertisedEdge(packet.sourceDimensions, display.width, display.height));
}

// Without a dump writer the session hears nothing. With one, it gets the path and the byte count
// after each parameter-set write and each access unit.
void AirPlayReceiverVideoStream::publishDumpStatus(const std::string& trigger) {
  if (!dumpWriter_) {
    airPlayLog().debug("[AirPlayH264Dump] status skipped trigger=%{public}s reason=disabled", trigger);
    return;
  }
  std::string path = dumpWriter_->configuration().fileURL.string();
  std::int64_t bytes = dumpWriter_->writtenBytes();
  airPlayLog().info("[AirPlayH264Dump] status trigger=%{public}s path=%{public}s bytes=%ld", trigger, path, bytes);
  session_.videoDumpChanged(path, bytes);
}

}  // namespace velmora
