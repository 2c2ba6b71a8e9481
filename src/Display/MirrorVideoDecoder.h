#pragma once

#include <QImage>
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Video/VideoImageConverter.h"
#include "Platform/Video/VideoSampleBuffer.h"
#include "Shared/AirPlayHEVCConfigPayload.h"
#include "Shared/MirrorMediaProtocol.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

class VideoDecoderSession;
class VideoFormatDescription;
class VideoImageBuffer;

enum class MirrorVideoDecoderCodec { h264, hevc };

// Decodes one codec's configurations and access units (NAL units behind
// 4-byte lengths) into frames.
// Every call is made on the owner's serial queue, which is also the queue the
// results come back on.
class MirrorVideoDecoder final : public std::enable_shared_from_this<MirrorVideoDecoder> {
 public:
  enum class KeyframeRecoveryPolicy { requireKeyframeAfterDecodeFailure, allowDeltaFramesAfterDecodedFrame };
  enum class DisplayImagePolicy { everyFrame, throttledWhenSampleBufferAvailable };

  struct DecodedFrame {
    std::optional<QImage> image;
    std::shared_ptr<VideoSampleBuffer> sampleBuffer;
    MirrorH264AccessUnitHeader header;
    QSizeF bufferSize;
    QSizeF displaySize;
    std::string displayCropSource;  // "clean-aperture", "protocol-header" or "full-extent"
    double decodeMilliseconds = 0;
    double receiveToDecodeMilliseconds = 0;
    double prepareMilliseconds = 0;
    double decodedAt = 0;
  };

  struct DecodeSubmission {
    enum class Kind { submitted, dropped };
    Kind kind = Kind::submitted;
    std::string reason;  // the status text of a drop
    static DecodeSubmission submitted() { return {Kind::submitted, {}}; }
    static DecodeSubmission dropped(std::string reason) { return {Kind::dropped, std::move(reason)}; }
    bool isSubmitted() const { return kind == Kind::submitted; }
    bool operator==(const DecodeSubmission&) const = default;
  };

  struct DecodeResult {
    enum class Kind { decoded, failed };
    Kind kind = Kind::failed;
    std::optional<DecodedFrame> frame;  // decoded
    std::string failure;                // failed
    static DecodeResult decoded(DecodedFrame frame) { return {Kind::decoded, std::move(frame), {}}; }
    static DecodeResult failed(std::string text) { return {Kind::failed, std::nullopt, std::move(text)}; }
  };

  using Completion = std::function<void(DecodeResult)>;

  struct DisplayGeometry {
    QRectF cropRect;
    QRectF cleanRect;
    QSizeF bufferSize;
    std::string cropSource;
  };

  static std::shared_ptr<MirrorVideoDecoder> create(DispatchQueue& callbackQueue, MirrorVideoDecoderCodec codec,
                                                    KeyframeRecoveryPolicy keyframeRecoveryPolicy,
                                                    DisplayImagePolicy displayImagePolicy);
  ~MirrorVideoDecoder();

  void reset(const std::string& reason);
  // Parameter sets whose coded picture does not fit this display (turned
  // either way, with a small margin) build no session; 0 x 0 lifts the bound.
  void limitPictureSize(int width, int height);
  bool apply(const MirrorH264ConfigPayload& config);
  bool apply(const AirPlayHEVCConfigPayload& config);
  // The completion of a submitted access unit runs once, later, on the
  // callback queue; a dropped one's never runs.
  DecodeSubmission decode(const MirrorH264AccessUnitPacket& packet, double receivedAt, Completion completion);

  const std::string& statusDescription() const { return statusDescription_; }
  MirrorVideoDecoderCodec codec() const { return codec_; }

  // Read-outs of the decoding state, for diagnostics and tests.
  bool waitingForKeyframe() const { return waitingForKeyframe_; }
  bool hasDecodedFrame() const { return hasDecodedFrame_; }
  bool hasSession() const { return decompressionSession_ != nullptr; }
  std::uint64_t sessionGeneration() const { return sessionGeneration_; }

  static DisplayGeometry displayGeometry(const VideoImageBuffer& buffer, QRectF bufferExtent,
                                         const MirrorH264AccessUnitHeader& header);
  static bool isValidCropRect(QRectF rect, QRectF bounds);
  static std::optional<Bytes> lengthPrefixedSampleData(const std::vector<ByteSpan>& nalUnits,
                                                       MirrorVideoDecoderCodec codec);

 private:
  struct FrameMetadata {
    MirrorH264AccessUnitHeader header;
    double decodeStartedAt = 0;
    double receivedAt = 0;
    Completion completion;
    std::uint64_t sessionGeneration = 0;
  };

  MirrorVideoDecoder(DispatchQueue& callbackQueue, MirrorVideoDecoderCodec codec, KeyframeRecoveryPolicy policy,
                     DisplayImagePolicy displayImagePolicy);

  std::string statusLabel() const;
  std::string logPrefix() const;
  bool hasRequiredParameterSets() const;
  double hostTime() const;
  template <typename Config>
  bool applyConfig(const Config& config, bool hevcPayload);
  bool createFormatDescriptionAndSession(const std::string& reason);
  std::optional<std::string> oversizedPictureReason() const;
  std::int32_t createH264FormatDescription();
  std::int32_t createHEVCFormatDescription();
  bool createDecompressionSession(const std::string& reason);
  void destroyDecompressionSession(const std::string& reason);
  bool keepsSessionOnRefresh(bool unchanged, std::int64_t sequence, const char* codecLabel);
  void acceptParameterSetsIfPresent(const std::vector<ByteSpan>& nalUnits, std::uint64_t sequenceNumber);
  void updateKeyframeWaitAfterDecodeFailure(std::uint64_t sequenceNumber, const std::string& failureDescription);
  std::shared_ptr<VideoSampleBuffer> makeSampleBuffer(const Bytes& avccData, const MirrorH264AccessUnitHeader& header);
  bool shouldLogAccessUnit(bool isKeyframe);
  bool shouldLogDecodedFrame(std::uint64_t sequenceNumber);
  void handleDecodedFrame(std::int32_t status, std::shared_ptr<VideoImageBuffer> imageBuffer,
                          std::shared_ptr<FrameMetadata> metadata);
  void queueFailure(std::shared_ptr<FrameMetadata> metadata, std::int32_t status);
  void queueImageFailure(std::shared_ptr<FrameMetadata> metadata);
  // Answers a frame on the callback queue. Decoding runs on that queue and
  // is synchronous, so answers made inside decode() run as soon as it has
  // done its own bookkeeping, in the same turn, in order: the next packet
  // never comes between a picture and its publication.
  void deliver(std::function<void()> answer);
  DecodeSubmission submit(const MirrorH264AccessUnitPacket& packet, double receivedAt, Completion completion);
  void deliverHeldAnswers();
  bool isCurrent(const FrameMetadata& metadata) const { return metadata.sessionGeneration == sessionGeneration_; }

  DispatchQueue& callbackQueue_;
  KeyframeRecoveryPolicy keyframeRecoveryPolicy_;
  MirrorVideoDecoderCodec codec_;
  DisplayImagePolicy displayImagePolicy_;
  double displayImageMinimumIntervalSeconds_ = 0.5;
  VideoImageConverter imageConverter_;
  std::unique_ptr<VideoDecoderSession> decompressionSession_;
  std::shared_ptr<const VideoFormatDescription> formatDescription_;
  std::optional<Bytes> vpsData_;
  std::optional<Bytes> spsData_;
  std::optional<Bytes> ppsData_;
  int pictureWidthLimit_ = 0;
  int pictureHeightLimit_ = 0;
  PeerLogLimit oversizedLines_;
  // A peer can make every access unit fail: its failure lines share one limit.
  PeerLogLimit failureLines_;
  bool waitingForKeyframe_ = true;
  bool hasDecodedFrame_ = false;
  std::int64_t accessUnitLogCount_ = 0;
  std::int64_t decodedFrameLogCount_ = 0;
  std::int64_t keyframeLogCount_ = 0;
  std::optional<double> lastAccessUnitLogTime_;
  std::optional<double> lastDecodedFrameLogTime_;
  double lastDisplayImageCreatedAt_ = 0;
  std::string statusDescription_;
  // Raised whenever a session is destroyed: results of an older session
  // change nothing of the current one.
  std::uint64_t sessionGeneration_ = 0;
  bool tearingDown_ = false;
  // Inside decode() on the callback queue: answers wait for its end.
  bool holdingAnswers_ = false;
  std::vector<std::function<void()>> heldAnswers_;
};

std::string toString(MirrorVideoDecoder::KeyframeRecoveryPolicy policy);

}  // namespace velmora
