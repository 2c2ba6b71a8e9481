// The video half of the mirror stream: codec configurations, access units,
// the decoders and the publication of decoded frames.
#include <chrono>
#include <cmath>

#include "AirPlay/AirPlayFramePixelDiagnostics.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

std::string truncatedDimensions(const std::optional<AirPlayMirrorPacket::Size>& size) {
  if (!size) return "nil";
  return std::to_string(static_cast<long>(size->width)) + "x" + std::to_string(static_cast<long>(size->height));
}

std::string truncatedSize(QSizeF size) {
  return std::to_string(static_cast<long>(size.width())) + "x" + std::to_string(static_cast<long>(size.height()));
}

long rounded(double value) { return std::lround(value); }  // halves away from zero

long bytesOf(const std::optional<Bytes>& data) { return data ? static_cast<long>(data->size()) : 0; }

}  // namespace

bool AirPlayScreenStreamManager::matchesAdvertisedEdge(const std::optional<AirPlayMirrorPacket::Size>& source,
                                                       int advertisedWidth, int advertisedHeight) {
  if (!source) return false;
  long width = rounded(source->width), height = rounded(source->height);
  return width == advertisedWidth || width == advertisedHeight || height == advertisedWidth ||
         height == advertisedHeight;
}

std::string AirPlayScreenStreamManager::dimensionText(const std::optional<AirPlayMirrorPacket::Size>& size) {
  if (!size) return "nil";
  return std::to_string(rounded(size->width)) + "x" + std::to_string(rounded(size->height));
}

// ---- Codec configurations

// Applies a codec configuration and publishes what it changed.
template <typename Config>
void AirPlayScreenStreamManager::publishConfiguration(const char* codec, ReplayKitH264VideoDecoder& decoder,
                                                      const Config& config, const AirPlayMirrorPacket& packet) {
  // The sender was offered this display: a picture much larger gets no decoder.
  auto display = currentAdvertisedDisplayConfiguration();
  decoder.limitPictureSize(display.width, display.height);
  bool accepted = decoder.apply(config);
  std::string status = decoder.statusDescription();
  std::optional<QSizeF> size;
  if (packet.sourceDimensions) size = QSizeF(packet.sourceDimensions->width, packet.sourceDimensions->height);
  onMain([accepted, status, size, codec = std::string(codec)](AirPlayScreenStreamManager& self) {
    self.assign(self.activeAirPlayVideoCodec_, codec, &AirPlayScreenStreamManager::activeAirPlayVideoCodecChanged);
    self.assign(self.h264DecoderStatus_, status, &AirPlayScreenStreamManager::h264DecoderStatusChanged);
    self.assign(self.statusMessage_,
                std::string(accepted ? "Wireless video ready" : "Wireless video configuration rejected"),
                &AirPlayScreenStreamManager::statusMessageChanged);
    self.assign(self.lastFrameSize_, size, &AirPlayScreenStreamManager::lastFrameSizeChanged);
  });
}

AirPlayScreenStreamManager::ConfigurationResult AirPlayScreenStreamManager::handleH264ConfigurationPayload(
    const Bytes& payload, const AirPlayMirrorPacket& packet) {
  if (negotiatedMirrorVideoCodec_ != AirPlayMirrorVideoCodec::h264) {
    airPlayLog().info("[AirPlayVideo] codec switch branch=H264 previous=%{public}s", toString(negotiatedMirrorVideoCodec_));
    hevcAdapter_ = AirPlayHEVCFrameAdapter();
    hevcDecoder().reset("AirPlay codec switched to H.264");
  }
  negotiatedMirrorVideoCodec_ = AirPlayMirrorVideoCodec::h264;
  auto config = h264Adapter_.applyConfigurationPayload(payload, packet.sourceDimensions);
  if (!config) return std::unexpected(config.error());
  airPlayLog().info("[AirPlayH264] config payloadBytes=%ld spsBytes=%ld ppsBytes=%ld dimensions=%{public}s",
                    payload.size(), bytesOf(h264Adapter_.spsData), bytesOf(h264Adapter_.ppsData),
                    truncatedDimensions(packet.sourceDimensions));
  if (h264DumpWriter_) h264DumpWriter_->writeParameterSets(h264Adapter_.spsData, h264Adapter_.ppsData);
  publishH264DumpStatus("config payload");
  publishConfiguration("h264", h264Decoder(), *config, packet);
  return {};
}

AirPlayScreenStreamManager::ConfigurationResult AirPlayScreenStreamManager::handleHEVCConfigurationPayload(
    const Bytes& payload, const AirPlayMirrorPacket& packet) {
  if (negotiatedMirrorVideoCodec_ != AirPlayMirrorVideoCodec::hevc) {
    airPlayLog().info("[AirPlayVideo] codec switch branch=HEVC previous=%{public}s", toString(negotiatedMirrorVideoCodec_));
    h264Adapter_ = AirPlayH264FrameAdapter();
    h264Decoder().reset("AirPlay codec switched to HEVC");
  }
  negotiatedMirrorVideoCodec_ = AirPlayMirrorVideoCodec::hevc;
  auto config = hevcAdapter_.applyConfigurationPayload(payload, packet.sourceDimensions);
  if (!config) return std::unexpected(config.error());
  airPlayLog().info(
      "[AirPlayHEVC] config branch=%{public}s payloadBytes=%ld vpsBytes=%ld spsBytes=%ld ppsBytes=%ld "
      "nalLengthBytes=%ld dimensions=%{public}s",
      hevcAdapter_.lastConfigurationBranch, payload.size(), bytesOf(hevcAdapter_.vpsData), bytesOf(hevcAdapter_.spsData),
      bytesOf(hevcAdapter_.ppsData), hevcAdapter_.nalLengthByteCount, truncatedDimensions(packet.sourceDimensions));
  publishConfiguration("hevc", hevcDecoder(), *config, packet);
  return {};
}

// ---- Access units

void AirPlayScreenStreamManager::handleDecryptedVideoPayload(const Bytes& payload, const AirPlayMirrorPacket& packet) {
  if (negotiatedMirrorVideoCodec_ == AirPlayMirrorVideoCodec::unknown) {
    airPlayLog().error("[AirPlayVideo] access unit dropped codec=unknown reason=no codec config payloadBytes=%ld",
                       payload.size());
    onMain([](AirPlayScreenStreamManager& self) {
      self.assign(self.h264DecoderStatus_, "waiting for AirPlay video config",
                  &AirPlayScreenStreamManager::h264DecoderStatusChanged);
    });
    return;
  }
  if (negotiatedMirrorVideoCodec_ == AirPlayMirrorVideoCodec::hevc)
    handleDecryptedHEVCPayload(payload, packet);
  else
    handleDecryptedH264Payload(payload, packet);
}

void AirPlayScreenStreamManager::handleDecryptedH264Payload(const Bytes& payload, const AirPlayMirrorPacket& packet) {
  handleDecryptedPayload(payload, packet, AirPlayMirrorVideoCodec::h264);
}

void AirPlayScreenStreamManager::handleDecryptedHEVCPayload(const Bytes& payload, const AirPlayMirrorPacket& packet) {
  handleDecryptedPayload(payload, packet, AirPlayMirrorVideoCodec::hevc);
}

// One path for both codecs: the tag of each line and the dump (H.264 only)
// are what differ.
void AirPlayScreenStreamManager::handleDecryptedPayload(const Bytes& payload, const AirPlayMirrorPacket& packet,
                                                        AirPlayMirrorVideoCodec codec) {
  const bool hevc = codec == AirPlayMirrorVideoCodec::hevc;
  auto unit = hevc ? hevcAdapter_.adaptAccessUnitPayload(payload, packet)
                   : h264Adapter_.adaptAccessUnitPayload(payload, packet);
  if (!unit) {
    airPlayLog().error(hevc ? "[AirPlayHEVC] access unit adaptation failed error=%{public}s payloadBytes=%ld"
                            : "[AirPlayH264] access unit adaptation failed error=%{public}s payloadBytes=%ld",
                       unit.error().description(), payload.size());
    onMain([](AirPlayScreenStreamManager& self) {
      self.assign(self.h264DecoderStatus_, "wireless video adaptation failed",
                  &AirPlayScreenStreamManager::h264DecoderStatusChanged);
    });
    return;
  }
  airPlayLog().debug(hevc ? "[AirPlayHEVC] access unit seq=%llu bytes=%ld nalCount=%ld keyframe=%{bool}d "
                            "includesParameterSets=%{bool}d formatChanged=%{bool}d"
                          : "[AirPlayH264] access unit seq=%llu bytes=%ld nalCount=%ld keyframe=%{bool}d "
                            "includesParameterSets=%{bool}d formatChanged=%{bool}d",
                     unit->packet.header.sequenceNumber, unit->packet.annexBBytes.size(), unit->nalCount,
                     unit->isKeyframe, unit->includesParameterSets, unit->formatChanged);
  if (!hevc && h264DumpWriter_) {
    h264DumpWriter_->writeAccessUnit(unit->packet.annexBBytes, unit->packet.header.sequenceNumber, unit->isKeyframe);
    publishH264DumpStatus("access unit");
  }
  std::weak_ptr<AirPlayScreenStreamManager> weak = weak_from_this();
  ReplayKitH264VideoDecoder& decoder = hevc ? hevcDecoder() : h264Decoder();
  auto submission = decoder.decode(unit->packet, mediaTimeSeconds(), [weak, codec](ReplayKitH264VideoDecoder::DecodeResult result) {
    if (auto self = weak.lock()) self->decodeCompleted(std::move(result), codec);
  });
  if (!submission.isSubmitted()) {
    airPlayLog().error(hevc ? "[AirPlayHEVC] decode dropped reason=%{public}s" : "[AirPlayH264] decode dropped reason=%{public}s",
                       submission.reason);
    std::string reason = submission.reason;
    onMain([reason](AirPlayScreenStreamManager& self) {
      self.assign(self.h264DecoderStatus_, reason, &AirPlayScreenStreamManager::h264DecoderStatusChanged);
    });
  }
}

void AirPlayScreenStreamManager::decodeCompleted(ReplayKitH264VideoDecoder::DecodeResult result,
                                                 AirPlayMirrorVideoCodec codec) {
  if (result.kind == ReplayKitH264VideoDecoder::DecodeResult::Kind::decoded && result.frame) {
    publishDecodedFrame(std::move(*result.frame), codec);
    return;
  }
  airPlayLog().error(codec == AirPlayMirrorVideoCodec::hevc ? "[AirPlayHEVC] decode failed reason=%{public}s"
                                                            : "[AirPlayH264] decode failed reason=%{public}s",
                     result.failure);
  std::string reason = result.failure;
  onMain([reason](AirPlayScreenStreamManager& self) {
    self.assign(self.h264DecoderStatus_, reason, &AirPlayScreenStreamManager::h264DecoderStatusChanged);
  });
}

// ---- Publication

void AirPlayScreenStreamManager::publishDecodedFrame(ReplayKitH264VideoDecoder::DecodedFrame frame,
                                                     AirPlayMirrorVideoCodec codec) {
  TimePoint now = time_->now();
  const std::uint64_t sequence = frame.header.sequenceNumber;
  bool waiting = false;
  std::optional<std::uint64_t> replacedSequence;
  {
    std::lock_guard lock(pendingFrameMutex_);
    waiting = pendingFrame_.has_value();
    std::int64_t replaced = 0;
    if (waiting) {
      replacedSequence = pendingFrame_->frame.header.sequenceNumber;
      replaced = pendingFrame_->replaced + 1;
    }
    pendingFrame_ = PendingFrame{std::move(frame), codec, now, replaced};
  }
  if (!waiting) {
    onMain([](AirPlayScreenStreamManager& self) { self.publishPendingFrameOnMain(); });
    return;
  }
  ++replacedFrameCountOnQueue_;
  if (shouldLogReplacedFrame(replacedFrameCountOnQueue_))
    airPlayLog().info("[AirPlayVideo] decoded frame replaced codec=%{public}s seq=%llu by=%llu replacedFrames=%ld",
                      toString(codec), *replacedSequence, sequence, replacedFrameCountOnQueue_);
}

// Like the decoder's frame lines: the first few, every 300th, and otherwise
// one per five seconds.
bool AirPlayScreenStreamManager::shouldLogReplacedFrame(std::int64_t replacedCount) {
  double now = mediaTimeSeconds();
  if (replacedCount < 4 || replacedCount % 300 == 0 || !lastReplacedFrameLogTime_ ||
      now - *lastReplacedFrameLogTime_ >= 5) {
    lastReplacedFrameLogTime_ = now;
    return true;
  }
  return false;
}

void AirPlayScreenStreamManager::publishPendingFrameOnMain() {
  std::optional<PendingFrame> pending;
  {
    std::lock_guard lock(pendingFrameMutex_);
    pending.swap(pendingFrame_);
  }
  if (!pending) return;
  replacedFrameCount_ += pending->replaced;
  publishDecodedFrameOnMain(pending->frame, pending->codec, pending->decodedAt);
}

void AirPlayScreenStreamManager::publishDecodedFrameOnMain(const ReplayKitH264VideoDecoder::DecodedFrame& frame,
                                                           AirPlayMirrorVideoCodec codec, TimePoint now) {
  std::string codecName = toString(codec);
  if (!frame.image || frame.image->isNull()) {
    airPlayLog().error("[AirPlayVideo] decoded frame skipped codec=%{public}s reason=missing CGImage displaySize=%fx%f",
                       codecName, frame.displaySize.width(), frame.displaySize.height());
    return;
  }
  bool first = !currentFrame_;
  currentFrame_ = *frame.image;
  currentFrameSequenceNumber_ = frame.header.sequenceNumber;
  ++receivedFrameCount_;
  emit framePublished(*frame.image);
  health_.frameShown(now);
  assign(lastFrameSize_, std::optional<QSizeF>(frame.displaySize), &AirPlayScreenStreamManager::lastFrameSizeChanged);
  assign(activeAirPlayVideoCodec_, codecName, &AirPlayScreenStreamManager::activeAirPlayVideoCodecChanged);
  assign(h264DecoderStatus_, "decoded wireless video frame",
         &AirPlayScreenStreamManager::h264DecoderStatusChanged);
  assign(statusMessage_, "AirPlay receiving video", &AirPlayScreenStreamManager::statusMessageChanged);
  assign(streamHealth_, AirPlayStreamHealth::receivingVideo(), &AirPlayScreenStreamManager::streamHealthChanged);
  if (!first) return;
  int advertisedWidth = static_cast<int>(advertisedDisplaySize_.width());
  int advertisedHeight = static_cast<int>(advertisedDisplaySize_.height());
  AirPlayMirrorPacket::Size display{frame.displaySize.width(), frame.displaySize.height()};
  airPlayLog().info(
      "[AirPlayQuality] first decoded frame codec=%{public}s quality=%{public}s advertised=%{public}s "
      "decoded=%{public}s matchedAdvertisedEdge=%{bool}d",
      codecName, advertisedAirPlayQuality_, truncatedSize(advertisedDisplaySize_), truncatedSize(frame.displaySize),
      matchesAdvertisedEdge(display, advertisedWidth, advertisedHeight));
  airPlayLog().info("[AirPlayFramePixels] first published frame codec=%{public}s %{public}s", codecName,
                    AirPlayFramePixelDiagnostics::describe(*frame.image, frame.header, frame.bufferSize,
                                                           frame.displayCropSource));
}

// ---- Diagnostics of the stream

void AirPlayScreenStreamManager::recordVideoQualitySample(const AirPlayMirrorPacket& packet, long payloadBytes) {
  double now = mediaTimeSeconds();
  // The main thread cleared the decoded video state: a new window begins.
  std::uint64_t generation = videoQualitySampleResetGeneration_.load();
  if (generation != videoQualitySampleGenerationSeen_) {
    videoQualitySampleGenerationSeen_ = generation;
    videoQualitySampleStartedAt_.reset();
    videoQualitySamplePayloadBytes_ = videoQualitySamplePacketCount_ = videoQualitySampleIDRPacketCount_ = 0;
  }
  if (!videoQualitySampleStartedAt_) videoQualitySampleStartedAt_ = now;
  videoQualitySamplePayloadBytes_ += payloadBytes;
  ++videoQualitySamplePacketCount_;
  if (packet.payloadType == 0 && packet.rawPayloadType == 0x1000) ++videoQualitySampleIDRPacketCount_;
  double elapsed = now - *videoQualitySampleStartedAt_;
  if (elapsed < videoQualitySampleIntervalSeconds) return;
  double bytes = static_cast<double>(videoQualitySamplePayloadBytes_);
  airPlayLog().info(
      "[AirPlayQuality] video sample codec=%{public}s intervalMs=%{public}s packets=%ld bytes=%ld "
      "bitrateMbps=%{public}s avgPacketKB=%{public}s idrPackets=%ld",
      toString(negotiatedMirrorVideoCodec_), formatLogMessage("%.0f", {elapsed * 1000}), videoQualitySamplePacketCount_,
      videoQualitySamplePayloadBytes_, formatLogMessage("%.2f", {8 * bytes / std::max(elapsed, 0.001) / 1000000}),
      formatLogMessage("%.1f", {bytes / std::max<double>(static_cast<double>(videoQualitySamplePacketCount_), 1) / 1024}),
      videoQualitySampleIDRPacketCount_);
  videoQualitySampleStartedAt_ = now;
  videoQualitySamplePayloadBytes_ = videoQualitySamplePacketCount_ = videoQualitySampleIDRPacketCount_ = 0;
}

void AirPlayScreenStreamManager::logAirPlayQualityNegotiation(
    const AirPlayMirrorPacket& packet, AirPlayMirrorVideoCodec codec,
    const AirPlayReceiverDisplayConfiguration& displayConfiguration, long payloadBytes) const {
  airPlayLog().info(
      "[AirPlayQuality] config negotiated codec=%{public}s advertised=%{public}s screenMultiCodec=%{bool}d "
      "source=%{public}s render=%{public}s option=0x%04X payloadBytes=%ld matchedAdvertisedEdge=%{bool}d",
      toString(codec), displayConfiguration.diagnosticDescription(), displayConfiguration.quality == "high",
      dimensionText(packet.sourceDimensions), dimensionText(packet.renderDimensions), packet.payloadOption,
      payloadBytes,
      matchesAdvertisedEdge(packet.sourceDimensions, displayConfiguration.width, displayConfiguration.height));
}

void AirPlayScreenStreamManager::publishH264DumpStatus(const std::string& trigger) {
  if (!h264DumpWriter_) {
    airPlayLog().debug("[AirPlayH264Dump] status skipped trigger=%{public}s reason=disabled", trigger);
    return;
  }
  std::string path = h264DumpWriter_->configuration().fileURL.string();
  std::int64_t bytes = h264DumpWriter_->writtenBytes();
  airPlayLog().info("[AirPlayH264Dump] status trigger=%{public}s path=%{public}s bytes=%ld", trigger, path, bytes);
  onMain([path, bytes](AirPlayScreenStreamManager& self) {
    self.assign(self.h264DumpPath_, std::optional<std::string>(path), &AirPlayScreenStreamManager::h264DumpPathChanged);
    self.assign(self.h264DumpBytes_, bytes, &AirPlayScreenStreamManager::h264DumpBytesChanged);
  });
}

}  // namespace velmora
