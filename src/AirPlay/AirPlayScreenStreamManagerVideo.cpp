// The publication of decoded frames on the main thread.
#include <chrono>
#include <cmath>

#include "AirPlay/AirPlayFramePixelDiagnostics.h"
#include "AirPlay/AirPlayLog.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Publishes each decoded mirror frame: it stores the image, signals the viewers, then updates
// health and the published state, and logs details for a first frame only. A frame without an
// image is dropped before any of that. This helper formats sizes for the log by cutting fractions,
// so 1179.5 by 2556 reads 1179x2556.
std::string truncatedSize(QSizeF size) {
  return std::to_string(static_cast<long>(size.width())) + "x" + std::to_string(static_cast<long>(size.height()));
}

}  // namespace

// ---- Publication

// The one place a decoded frame is published to every viewer.
void AirPlayScreenStreamManager::mirrorFrameDecoded(AirPlayReceiverVideoStream::PendingFrame pending) {
  // Added before the image check, so frames replaced while waiting are counted even when this one
  // is skipped.
  replacedFrameCount_ += pending.replaced;
  const MirrorVideoDecoder::DecodedFrame& frame = pending.frame;
  const TimePoint now = pending.decodedAt;
  const AirPlayMirrorVideoCodec codec = pending.codec;
  std::string codecName = toString(codec);
  if (!frame.image || frame.image->isNull()) {
    airPlayLog().error("[AirPlayVideo] decoded frame skipped codec=%{public}s reason=missing QImage displaySize=%fx%f",
                       codecName, frame.displaySize.width(), frame.displaySize.height());
    return;
  }
  // Must be read before currentFrame_ is set on the next line, or no frame would count as the
  // first.
  bool first = !currentFrame_;
  currentFrame_ = *frame.image;
  currentFrameSequenceNumber_ = frame.header.sequenceNumber;
  ++receivedFrameCount_;
  // Emitted after the stored frame and its sequence number are updated, so a directly connected
  // viewer that reads them back sees this frame.
  emit framePublished(*frame.image);
  // Uses the decoding time, so a wait before publication does not make the frame look newer.
  health_.frameShown(now);
  assign(state_.lastFrameSize, std::optional<QSizeF>(frame.displaySize));
  assign(state_.activeAirPlayVideoCodec, codecName);
  assign(state_.h264DecoderStatus, "decoded wireless video frame");
  assign(state_.statusMessage, "AirPlay receiving video");
  assign(state_.streamHealth, AirPlayStreamHealth::receivingVideo());
  // The rest is diagnostics, including a description of the pixels, and is kept off the path of
  // later frames.
  if (!first) return;
  int advertisedWidth = static_cast<int>(state_.advertisedDisplaySize.width());
  int advertisedHeight = static_cast<int>(state_.advertisedDisplaySize.height());
  AirPlayMirrorPacket::Size display{frame.displaySize.width(), frame.displaySize.height()};
  airPlayLog().info("[AirPlayQuality] first decoded frame codec=%{public}s quality=%{public}s advertised=%{public}s "
                    "decoded=%{public}s matchedAdvertisedEdge=%{bool}d",
                    codecName, state_.advertisedAirPlayQuality, truncatedSize(state_.advertisedDisplaySize),
                    truncatedSize(frame.displaySize),
                    AirPlayReceiverVideoStream::matchesAdvertisedEdge(display, advertisedWidth, advertisedHeight));
  airPlayLog().info(
      "[AirPlayFramePixels] first published frame codec=%{public}s %{public}s", codecName,
      AirPlayFramePixelDiagnostics::describe(*frame.image, frame.header, frame.bufferSize, frame.displayCropSource));
}

}  // namespace velmora
