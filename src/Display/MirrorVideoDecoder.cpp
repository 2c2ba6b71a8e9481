/*
 * Turns H.264 or HEVC access units into frames ready for display through a platform decoder
 * session. Parameter sets arrive through apply() or inside an access unit; they make a format
 * description, and from that a session. decode() then splits each packet, drops what the session
 * could not use and submits the rest, and the session hands pictures to handleDecodedFrame(),
 * which crops, converts and passes the result to the packet's completion. The keyframe wait and
 * the session generation tie these steps together: each rebuild starts a new wait and turns frames
 * of the old session into stale ones.
 */
#include "Display/MirrorVideoDecoder.h"

#include <algorithm>
#include <cmath>

#include "Platform/Video/VideoDecoderSession.h"
#include "Platform/Video/VideoFormatDescription.h"
#include "Platform/Video/VideoImageBuffer.h"
#include "Platform/Video/VideoParameterSets.h"
#include "Utilities/MediaLibraryLog.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& mirrorVideoDecoderLog() {
  static const Logger& logger = VelmoraLogger::broadcast();
  return logger;
}

// Used both when a frame is found stale in the session callback and when it turns stale before its
// answer runs.
constexpr const char* kStaleSessionText = "stale decoder session";

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Reads the first byte, so the unit must not be empty. HEVC keeps the type in six bits above the
// lowest one: 0x40 >> 1 is 32, a VPS. H.264 keeps it in the low five bits: 0x67 & 0x1F is 7, an
// SPS.
int nalType(ByteSpan unit, MirrorVideoDecoderCodec codec) {
  return codec == MirrorVideoDecoderCodec::hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

// HEVC numbers VPS, SPS and PPS 32 to 34; H.264 has SPS 7 and PPS 8 and no VPS.
bool isParameterSet(int type, MirrorVideoDecoderCodec codec) {
  return codec == MirrorVideoDecoderCodec::hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// IDR for H.264, any IRAP for HEVC; works on the units already split out.
bool containsRandomAccessUnit(const std::vector<ByteSpan>& units, MirrorVideoDecoderCodec codec) {
  for (ByteSpan unit : units) {
    int type = nalType(unit, codec);
    // HEVC types 16 to 21 are the BLA, IDR and CRA pictures; the reserved types 22 and 23 do not
    // count. For H.264 only type 5, an IDR slice, does.
    if (codec == MirrorVideoDecoderCodec::hevc ? (type >= 16 && type <= 21) : type == 5) return true;
  }
  return false;
}

QRectF integral(const QRectF& r) {
  double x0 = std::floor(r.left()), y0 = std::floor(r.top());
  double x1 = std::ceil(r.right()), y1 = std::ceil(r.bottom());
  return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// A null result is not fatal for the frame: handleDecodedFrame() then has to make an image instead
// of skipping it.
std::shared_ptr<VideoSampleBuffer> makeDisplaySampleBuffer(const std::shared_ptr<VideoImageBuffer>& imageBuffer,
                                                           const std::string& cropSource,
                                                           std::uint64_t presentationTimestampMilliseconds) {
  // A sample buffer would show the whole buffer, not the header-sized part.
  if (cropSource == "protocol-header") return nullptr;
  auto format = VideoFormatDescription::createForImageBuffer(*imageBuffer);
  if (!format) {
    mirrorVideoDecoderLog().error("[ReceiverVideo] display sample format create failed status=%d", format.error());
    return nullptr;
  }
  // Milliseconds over a timescale of 1000: a timestamp of 2500 stands for 2.5 seconds.
  auto sample = VideoSampleBuffer::createForImageBuffer(
      imageBuffer, *format, {static_cast<std::int64_t>(presentationTimestampMilliseconds), 1000});
  if (!sample) {
    mirrorVideoDecoderLog().error("[ReceiverVideo] display sample create failed status=%d", sample.error());
    return nullptr;
  }
  return *sample;
}

}  // namespace

std::string toString(MirrorVideoDecoder::KeyframeRecoveryPolicy policy) {
  return policy == MirrorVideoDecoder::KeyframeRecoveryPolicy::requireKeyframeAfterDecodeFailure
             ? "requireKeyframeAfterDecodeFailure"
             : "allowDeltaFramesAfterDecodedFrame";
}

// The decoder has to be owned by a shared_ptr. Answers hold it through weak_from_this(), and
// without such an owner lock() would give null and each decoded frame would be answered as stale.
std::shared_ptr<MirrorVideoDecoder> MirrorVideoDecoder::create(DispatchQueue& callbackQueue,
                                                               MirrorVideoDecoderCodec codec,
                                                               KeyframeRecoveryPolicy policy,
                                                               DisplayImagePolicy displayImagePolicy) {
  routeMediaLibraryLog();
  return std::shared_ptr<MirrorVideoDecoder>(new MirrorVideoDecoder(callbackQueue, codec, policy, displayImagePolicy));
}

// statusLabel() reads codec_, so the class must declare codec_ before statusDescription_: members
// are initialised in declaration order, not in the order of this list.
MirrorVideoDecoder::MirrorVideoDecoder(DispatchQueue& callbackQueue, MirrorVideoDecoderCodec codec,
                                       KeyframeRecoveryPolicy policy, DisplayImagePolicy displayImagePolicy)
    : callbackQueue_(callbackQueue),
      keyframeRecoveryPolicy_(policy),
      codec_(codec),
      displayImagePolicy_(displayImagePolicy),
      statusDescription_("waiting for " + statusLabel() + " config") {}

MirrorVideoDecoder::~MirrorVideoDecoder() {
  // Owners reset first; a session still here answers its frames as stale.
  tearingDown_ = true;
  // weak_from_this() has already expired at this point, so answers queued from here find no
  // decoder; they still call their completions and log under the general prefix.
  destroyDecompressionSession("decoder released");
}

std::string MirrorVideoDecoder::statusLabel() const {
  return codec_ == MirrorVideoDecoderCodec::hevc ? "HEVC" : "H.264";
}

std::string MirrorVideoDecoder::logPrefix() const {
  return codec_ == MirrorVideoDecoderCodec::hevc ? "[ReceiverHEVC]" : "[ReceiverH264]";
}

// Tests presence, not content: an empty set passes here and is refused with -1 when the format
// description is made.
bool MirrorVideoDecoder::hasRequiredParameterSets() const {
  return spsData_ && ppsData_ && (codec_ != MirrorVideoDecoderCodec::hevc || vpsData_);
}

// Seconds on the callback queue's clock. The receivedAt given to decode() must come from the same
// clock, since it is subtracted from these values.
double MirrorVideoDecoder::hostTime() const {
  return std::chrono::duration<double>(callbackQueue_.now().time_since_epoch()).count();
}

// Goes back to the state before the first config. The picture size limit and the log counters stay
// as they are.
void MirrorVideoDecoder::reset(const std::string& reason) {
  mirrorVideoDecoderLog().info("%{public}s reset reason=%{public}s", logPrefix(), reason);
  destroyDecompressionSession(reason);
  imageConverter_.releaseImages();
  formatDescription_.reset();
  vpsData_.reset();
  spsData_.reset();
  ppsData_.reset();
  waitingForKeyframe_ = true;
  hasDecodedFrame_ = false;
  // Zero means no image has been made yet, so the next frame gets one whatever the throttle
  // interval.
  lastDisplayImageCreatedAt_ = 0;
  statusDescription_ = "waiting for " + statusLabel() + " config";
}

// An unchanged configuration keeps a session that already decodes, when
// the policy lets delta frames continue.
bool MirrorVideoDecoder::keepsSessionOnRefresh(bool unchanged, std::int64_t sequence, const char* codecLabel) {
  bool previousSessionActive = decompressionSession_ != nullptr;
  // All four conditions must hold. A session that has not delivered a picture yet is rebuilt even
  // for identical sets, and so is each session under the policy that requires a keyframe. When the
  // session is kept, the keyframe wait is left untouched.
  if (!unchanged || !previousSessionActive ||
      keyframeRecoveryPolicy_ != KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame || !hasDecodedFrame_)
    return false;
  statusDescription_ = std::string(codecLabel) + " config refresh kept decoder session";
  mirrorVideoDecoderLog().info(
      "%{public}s config refresh branch=UNCHANGED_KEEP_SESSION sequence=%ld policy=%{public}s hasDecodedFrame=%{bool}d "
      "waitingForKeyframe=%{bool}d sessionActive=%{bool}d",
      logPrefix(), sequence, toString(keyframeRecoveryPolicy_), hasDecodedFrame_, waitingForKeyframe_,
      previousSessionActive);
  return true;
}

// Returns true when a session is ready afterwards, kept or new. A rejected config changes the
// status text and nothing else, so a running session goes on with its old sets.
bool MirrorVideoDecoder::apply(const MirrorH264ConfigPayload& config) {
  if (codec_ != MirrorVideoDecoderCodec::h264) {
    statusDescription_ = "rejected H.264 config on " + statusLabel() + " decoder";
    mirrorVideoDecoderLog().error("%{public}s config rejected sequence=%ld reason=wrong decoder codec", logPrefix(),
                                  config.sequence);
    return false;
  }
  mirrorVideoDecoderLog().info("[ReceiverVideo] packet h264Config sequence=%ld width=%ld height=%ld targetFPS=%ld",
                               config.sequence, config.width, config.height, config.targetFPS);
  auto sps = base64Decode(config.spsBase64);
  auto pps = base64Decode(config.ppsBase64);
  if (!config.isUsableForDecoding() || !sps || !pps) {
    statusDescription_ = "invalid H.264 config";
    mirrorVideoDecoderLog().error("%{public}s config rejected sequence=%ld reason=invalid sps/pps", logPrefix(),
                                  config.sequence);
    return false;
  }
  // Compares the decoded bytes, not the Base64 text. Must run before the members are overwritten
  // below, or each config would look unchanged.
  bool unchanged = spsData_ && *spsData_ == *sps && ppsData_ && *ppsData_ == *pps;
  bool previousSessionActive = decompressionSession_ != nullptr;
  if (keepsSessionOnRefresh(unchanged, config.sequence, "H.264")) return true;
  vpsData_.reset();
  spsData_ = *sps;
  ppsData_ = *pps;
  // A new session has no reference pictures, so delta frames must wait for a keyframe again. The
  // sets are stored first because the format description is built from the members.
  waitingForKeyframe_ = true;
  hasDecodedFrame_ = false;
  lastDisplayImageCreatedAt_ = 0;
  mirrorVideoDecoderLog().info(
      "%{public}s sps/pps accepted source=config branch=REBUILD_SESSION sequence=%ld policy=%{public}s "
      "parameterSetsChanged=%{bool}d previousSessionActive=%{bool}d spsBytes=%ld ppsBytes=%ld",
      logPrefix(), config.sequence, toString(keyframeRecoveryPolicy_), !unchanged, previousSessionActive,
      spsData_->size(), ppsData_->size());
  return createFormatDescriptionAndSession("config sequence " + decimal(config.sequence));
}

// Follows the same steps as the H.264 overload, but the sets arrive as raw bytes and a VPS is
// required too. The config's NAL length size is only logged here; samples get four-byte prefixes
// whatever it says.
bool MirrorVideoDecoder::apply(const AirPlayHEVCConfigPayload& config) {
  if (codec_ != MirrorVideoDecoderCodec::hevc) {
    statusDescription_ = "rejected HEVC config on " + statusLabel() + " decoder";
    mirrorVideoDecoderLog().error("%{public}s config rejected sequence=%ld reason=wrong decoder codec", logPrefix(),
                                  config.sequence);
    return false;
  }
  mirrorVideoDecoderLog().info(
      "[ReceiverVideo] packet hevcConfig sequence=%ld width=%ld height=%ld targetFPS=%ld nalLengthBytes=%ld",
      config.sequence, config.width, config.height, config.targetFPS, config.nalLengthByteCount);
  if (!config.isUsableForDecoding()) {
    statusDescription_ = "invalid HEVC config";
    mirrorVideoDecoderLog().error("%{public}s config rejected sequence=%ld reason=invalid vps/sps/pps", logPrefix(),
                                  config.sequence);
    return false;
  }
  bool unchanged =
      vpsData_ && *vpsData_ == config.vps && spsData_ && *spsData_ == config.sps && ppsData_ && *ppsData_ == config.pps;
  bool previousSessionActive = decompressionSession_ != nullptr;
  if (keepsSessionOnRefresh(unchanged, config.sequence, "HEVC")) return true;
  vpsData_ = config.vps;
  spsData_ = config.sps;
  ppsData_ = config.pps;
  waitingForKeyframe_ = true;
  hasDecodedFrame_ = false;
  lastDisplayImageCreatedAt_ = 0;
  mirrorVideoDecoderLog().info(
      "%{public}s vps/sps/pps accepted source=config branch=REBUILD_SESSION sequence=%ld policy=%{public}s "
      "parameterSetsChanged=%{bool}d previousSessionActive=%{bool}d vpsBytes=%ld spsBytes=%ld ppsBytes=%ld",
      logPrefix(), config.sequence, toString(keyframeRecoveryPolicy_), !unchanged, previousSessionActive,
      vpsData_->size(), spsData_->size(), ppsData_->size());
  return createFormatDescriptionAndSession("config sequence " + decimal(config.sequence));
}

// Negative values become 0, and a 0 on either side turns the check off. The limit is read when a
// format description is built, so a session that already runs is not measured against a new one.
void MirrorVideoDecoder::limitPictureSize(int width, int height) {
  pictureWidthLimit_ = std::max(width, 0);
  pictureHeightLimit_ = std::max(height, 0);
}

// Judged on the SPS alone, before anything is allocated for it.
std::optional<std::string> MirrorVideoDecoder::oversizedPictureReason() const {
  // No answer means no objection: no limit is set, no SPS is there, the SPS cannot be parsed, or
  // the picture fits. An SPS that cannot be parsed is left for the format description to accept or
  // refuse.
  if (pictureWidthLimit_ <= 0 || pictureHeightLimit_ <= 0 || !spsData_) return std::nullopt;
  auto geometry = codec_ == MirrorVideoDecoderCodec::hevc ? VideoParameterSets::parseHEVCSPS(*spsData_)
                                                          : VideoParameterSets::parseH264SPS(*spsData_);
  if (!geometry || VideoParameterSets::fitsDisplay(*geometry, pictureWidthLimit_, pictureHeightLimit_))
    return std::nullopt;
  // Gives the coded size as text for the log, such as "3840x2160".
  return std::to_string(geometry->codedWidth) + "x" + std::to_string(geometry->codedHeight);
}

// Rebuilds from the stored parameter sets, whether they came from a config or from an access unit.
// With a set missing it returns before touching the current session.
bool MirrorVideoDecoder::createFormatDescriptionAndSession(const std::string& reason) {
  if (!hasRequiredParameterSets()) {
    statusDescription_ = "waiting for " + statusLabel() + " config";
    mirrorVideoDecoderLog().info("%{public}s format create skipped reason=%{public}s branch=missing parameter sets",
                                 logPrefix(), reason);
    return false;
  }
  // The old session goes before the size check, so a refused picture size leaves neither a session
  // nor a format description behind. submit() looks for both and so comes back here with the next
  // access unit.
  destroyDecompressionSession("format rebuild " + reason);
  formatDescription_.reset();
  if (auto coded = oversizedPictureReason()) {
    statusDescription_ = statusLabel() + " picture larger than the advertised display";
    // Each access unit asks again while the sets stay: the line keeps to the per-packet limit.
    oversizedLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                        "%{public}s decoder refused reason=%{public}s coded=%{public}s limit=%dx%d", logPrefix(),
                        "picture larger than the advertised display", *coded, pictureWidthLimit_, pictureHeightLimit_);
    return false;
  }
  std::int32_t status =
      codec_ == MirrorVideoDecoderCodec::hevc ? createHEVCFormatDescription() : createH264FormatDescription();
  if (status == 0 && formatDescription_) return createDecompressionSession(reason);
  statusDescription_ = "format description failed " + decimal(status);
  mirrorVideoDecoderLog().error("%{public}s decoder failed reason=format description status=%d", logPrefix(), status);
  return false;
}

std::int32_t MirrorVideoDecoder::createH264FormatDescription() {
  // The -1 is this class's own status for a missing or empty set; other non-zero values come from
  // the platform call.
  if (!spsData_ || !ppsData_ || spsData_->empty() || ppsData_->empty()) return -1;
  // The 4 has to match the four-byte length prefixes written by lengthPrefixedSampleData(); the
  // two must change together.
  auto made = VideoFormatDescription::createFromH264ParameterSets({*spsData_, *ppsData_}, 4);
  if (!made) return made.error();
  formatDescription_ = *made;
  return 0;
}

std::int32_t MirrorVideoDecoder::createHEVCFormatDescription() {
  if (!vpsData_ || !spsData_ || !ppsData_ || vpsData_->empty() || spsData_->empty() || ppsData_->empty()) return -1;
  // Same prefix length as for H.264. The sets are passed in the order VPS, SPS, PPS.
  auto made = VideoFormatDescription::createFromHEVCParameterSets({*vpsData_, *spsData_, *ppsData_}, 4);
  if (!made) return made.error();
  formatDescription_ = *made;
  return 0;
}

bool MirrorVideoDecoder::createDecompressionSession(const std::string& reason) {
  // The callback reaches this decoder without owning it: the session only
  // calls it inside decodeFrame and invalidate, which this decoder makes.
  auto session = VideoDecoderSession::create(
      formatDescription_, [this](const std::shared_ptr<void>& reference, std::int32_t status, std::uint32_t,
                                 std::shared_ptr<VideoImageBuffer> imageBuffer, VideoSampleTime) {
        // The cast holds because submit() hands decodeFrame() a FrameMetadata and nothing else.
        // The session's flags and time are ignored; the timestamp is taken from the packet header
        // kept in the metadata.
        handleDecodedFrame(status, std::move(imageBuffer), std::static_pointer_cast<FrameMetadata>(reference));
      });
  // On failure the format description stays but the session is null. submit() tests both, so the
  // next access unit tries again.
  if (!session) {
    statusDescription_ = "decoder create failed " + decimal(session.error());
    mirrorVideoDecoderLog().error("%{public}s decoder failed reason=session create status=%d", logPrefix(),
                                  session.error());
    return false;
  }
  decompressionSession_ = std::move(*session);
  statusDescription_ = "waiting for " + statusLabel() + " keyframe";
  mirrorVideoDecoderLog().info("%{public}s decoder created reason=%{public}s", logPrefix(), reason);
  return true;
}

// Drains and drops the current session; without one, neither the generation nor anything else
// changes.
void MirrorVideoDecoder::destroyDecompressionSession(const std::string& reason) {
  if (!decompressionSession_) {
    mirrorVideoDecoderLog().debug("%{public}s decoder destroy skipped reason=%{public}s sessionPresent=false",
                                  logPrefix(), reason);
    return;
  }
  mirrorVideoDecoderLog().info("%{public}s decoder destroy reason=%{public}s", logPrefix(), reason);
  // Frames that come out while the session goes belong to it, not to the next.
  ++sessionGeneration_;
  // The generation has to move before this wait. Say it was 3: frames in flight carry 3, the
  // decoder is now at 4, and pictures drained here are answered as stale. The pointer is cleared
  // last, because the session may still call back during the wait and in invalidate().
  decompressionSession_->waitForAsynchronousFrames();
  decompressionSession_->invalidate();
  decompressionSession_.reset();
}

// On the callback queue, answers that come up during submit() are held and run before this method
// returns, so a completion can run before the caller sees the submission. Off that queue they are
// posted to it. A nested call made while answers are held adds its own to the outer call's list.
MirrorVideoDecoder::DecodeSubmission MirrorVideoDecoder::decode(const MirrorH264AccessUnitPacket& packet,
                                                                double receivedAt, Completion completion) {
  if (holdingAnswers_ || !callbackQueue_.isCurrent()) return submit(packet, receivedAt, std::move(completion));
  holdingAnswers_ = true;
  DecodeSubmission submission = submit(packet, receivedAt, std::move(completion));
  // Must be cleared before the answers run. A completion that calls decode() again then opens its
  // own hold; with the flag still set, its answers would land in the list and wait for a later
  // decode().
  holdingAnswers_ = false;
  deliverHeldAnswers();
  return submission;
}

// The one way out for results, so completions run on the callback queue and held ones keep the
// order in which they came up.
void MirrorVideoDecoder::deliver(std::function<void()> answer) {
  if (holdingAnswers_) heldAnswers_.push_back(std::move(answer));
  else callbackQueue_.async(std::move(answer));
}

void MirrorVideoDecoder::deliverHeldAnswers() {
  // Taken out first, because an answer may decode again and refill heldAnswers_ while the loop
  // runs. From here on the loop reads the local list, even if an answer lets go of the decoder's
  // last owner.
  std::vector<std::function<void()>> answers;
  answers.swap(heldAnswers_);
  for (auto& answer : answers) answer();
}

// Takes one packet from raw bytes to the session. A unit it gives up on is reported through the
// return value with the current status text, and this method does not call the completion itself;
// for a submitted unit the answer comes through handleDecodedFrame().
MirrorVideoDecoder::DecodeSubmission MirrorVideoDecoder::submit(const MirrorH264AccessUnitPacket& packet,
                                                                double receivedAt, Completion completion) {
  const std::string label = statusLabel();
  const auto& header = packet.header;
  const std::uint64_t seq = header.sequenceNumber;
  // Counted before the log check, so the first unit is number 1 there.
  ++accessUnitLogCount_;
  bool flaggedKeyframe = header.flags.contains(MirrorH264AccessUnitFlags::keyframe);
  if (shouldLogAccessUnit(flaggedKeyframe))
    mirrorVideoDecoderLog().info(
        "[ReceiverVideo] packet codec=%{public}s accessUnit seq=%llu bytes=%ld flags=%hu width=%hu height=%hu", label,
        seq, packet.nalUnits.size(), header.flags.rawValue, header.width, header.height);

  // The spans point into the packet's bytes. What has to outlive this call is copied: parameter
  // sets into the members, coded units into the sample data.
  std::vector<ByteSpan> units = MirrorLengthPrefixedNALUnits::spans(packet.nalUnits);
  if (units.empty()) {
    statusDescription_ = "malformed access unit";
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s access unit dropped seq=%llu reason=no length-prefixed NAL units", logPrefix(), seq);
    return DecodeSubmission::dropped(statusDescription_);
  }
  // Comes before the session check, because changed sets replace the session. A packet with new
  // sets and a keyframe is then decoded by the session built from those sets. A failed rebuild
  // shows up as a missing session just below.
  acceptParameterSetsIfPresent(units, seq);

  if (!formatDescription_ || !decompressionSession_) {
    if (!hasRequiredParameterSets()) {
      statusDescription_ = "waiting for " + label + " config";
      failureLines_.log(mirrorVideoDecoderLog(), LogLevel::info,
                        "%{public}s waitingForKeyframe seq=%llu reason=missing parameter sets", logPrefix(), seq);
      return DecodeSubmission::dropped(statusDescription_);
    }
    // On failure the rebuild has already put its cause into statusDescription_, which the dropped
    // result passes on.
    if (!createFormatDescriptionAndSession("access unit " + std::to_string(seq))) {
      failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                        "%{public}s access unit dropped seq=%llu reason=session create failed", logPrefix(), seq);
      return DecodeSubmission::dropped(statusDescription_);
    }
  }

  bool isKeyframe = flaggedKeyframe;
  // The header flag is enough by itself. Units are scanned when it is absent, so a random access
  // picture sent without the flag can still end the wait.
  if (!isKeyframe) isKeyframe = containsRandomAccessUnit(units, codec_);
  if (waitingForKeyframe_ && !isKeyframe) {
    statusDescription_ = "waiting for " + label + " keyframe";
    failureLines_.log(
        mirrorVideoDecoderLog(), LogLevel::info,
        "%{public}s waitingForKeyframe seq=%llu reason=non-keyframe before decoder recovery policy=%{public}s "
        "hasDecodedFrame=%{bool}d",
        logPrefix(), seq, toString(keyframeRecoveryPolicy_), hasDecodedFrame_);
    return DecodeSubmission::dropped(statusDescription_);
  }

  // The keyframe wait ends only when a keyframe's sample reaches the
  // session: a unit of parameter sets alone leaves it set.
  auto sampleData = lengthPrefixedSampleData(units, codec_);
  // Also the path for a packet of parameter sets alone: with just an SPS and a PPS, the sets have
  // been taken in above and a session may be ready, but there is nothing to decode and the unit is
  // reported as dropped.
  if (!sampleData) {
    statusDescription_ = "malformed " + label + " access unit";
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s access unit dropped seq=%llu reason=empty coded NAL payload", logPrefix(), seq);
    return DecodeSubmission::dropped(statusDescription_);
  }
  auto sample = makeSampleBuffer(*sampleData, header);
  if (!sample || !decompressionSession_) {
    std::string text = "failed to build " + label + " sample";
    updateKeyframeWaitAfterDecodeFailure(seq, text);
    statusDescription_ = text;
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s decoder failed seq=%llu reason=sample buffer create failed", logPrefix(), seq);
    return DecodeSubmission::dropped(statusDescription_);
  }

  // Shared, because it travels through the session as the frame's reference and then into the
  // answer. The completion moves in here and is no longer available to the rest of this method.
  auto metadata = std::make_shared<FrameMetadata>();
  metadata->header = header;
  metadata->decodeStartedAt = hostTime();
  metadata->receivedAt = receivedAt;
  metadata->completion = std::move(completion);
  // Has to be read after the rebuilds above, which advance the generation; an earlier value would
  // make the new session's own frames look stale.
  metadata->sessionGeneration = sessionGeneration_;
  std::uint32_t infoFlags = 0;
  // The session may call handleDecodedFrame() before this returns, so the metadata must be
  // complete by now.
  std::int32_t status = decompressionSession_->decodeFrame(*sample, VideoDecoderSession::decodeFlag1xRealTimePlayback,
                                                           metadata, &infoFlags);
  if (status != 0) {
    std::string text = "decoder failed " + decimal(status);
    updateKeyframeWaitAfterDecodeFailure(seq, text);
    statusDescription_ = text;
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s decoder failed seq=%llu status=%d infoFlags=%u", logPrefix(), seq, status, infoFlags);
    return DecodeSubmission::dropped(statusDescription_);
  }
  if (isKeyframe) {
    // The first after a wait always; the rest under the per-peer limit.
    if (waitingForKeyframe_ || PeerLogLimit::allows(keyframeLogCount_))
      mirrorVideoDecoderLog().info("%{public}s keyframe accepted seq=%llu", logPrefix(), seq);
    // On the callback queue, a failure reported inside decodeFrame() is held until submit() is
    // done. It therefore runs after this line and can set the wait again instead of being
    // overwritten by it.
    waitingForKeyframe_ = false;
  }
  statusDescription_ = "decoding " + label;
  return DecodeSubmission::submitted();
}

// Picks up parameter sets sent along with the pictures. Sets are often repeated with keyframes, so
// only a change in their bytes leads to a rebuild.
void MirrorVideoDecoder::acceptParameterSetsIfPresent(const std::vector<ByteSpan>& units,
                                                      std::uint64_t sequenceNumber) {
  bool changed[3] = {false, false, false};  // VPS, SPS, PPS
  for (ByteSpan unit : units) {
    if (unit.empty()) continue;
    int type = nalType(unit, codec_);
    std::optional<Bytes>* slot = nullptr;
    int kind = -1;
    if (codec_ == MirrorVideoDecoderCodec::hevc) {
      // Maps the type to an index into changed: 32, 33 and 34 become 0, 1 and 2 for VPS, SPS and
      // PPS.
      if (type >= 32 && type <= 34) kind = type - 32;
    } else if (type == 7 || type == 8) {
      // H.264 types 7 and 8 become 1 and 2, so the VPS slot stays untouched.
      kind = type - 6;
    }
    if (kind < 0) continue;
    slot = kind == 0 ? &vpsData_ : kind == 1 ? &spsData_ : &ppsData_;
    if (!*slot || !std::equal((*slot)->begin(), (*slot)->end(), unit.begin(), unit.end())) {
      *slot = Bytes(unit.begin(), unit.end());
      changed[kind] = true;
    }
  }
  // Repeated identical sets end here, leaving the session and the keyframe wait alone.
  if (!changed[0] && !changed[1] && !changed[2]) return;
  waitingForKeyframe_ = true;
  hasDecodedFrame_ = false;
  lastDisplayImageCreatedAt_ = 0;
  mirrorVideoDecoderLog().info(
      "%{public}s parameter sets accepted source=accessUnit seq=%llu vpsChanged=%{bool}d spsChanged=%{bool}d "
      "ppsChanged=%{bool}d",
      logPrefix(), sequenceNumber, changed[0], changed[1], changed[2]);
  // The result is not needed, since submit() checks for a session next. While a required set is
  // still missing this builds nothing; the unit that brings the last one does.
  createFormatDescriptionAndSession("parameter set update seq " + std::to_string(sequenceNumber));
}

// Writes the coded units back to back, each after a four-byte big-endian length. Parameter sets
// are left out because the format description already holds them. With an SPS of 10 bytes, a PPS
// of 5 and a slice of 100, the result is 104 bytes and starts 00 00 00 64.
std::optional<Bytes> MirrorVideoDecoder::lengthPrefixedSampleData(const std::vector<ByteSpan>& units,
                                                                  MirrorVideoDecoderCodec codec) {
  std::size_t size = 0;
  for (ByteSpan unit : units)
    if (!unit.empty() && !isParameterSet(nalType(unit, codec), codec)) {
      // A longer unit would not fit the 32-bit length prefix, and the cast below would cut its
      // size short.
      if (unit.size() > 0xFFFFFFFFull) return std::nullopt;
      size += 4 + unit.size();
    }
  // The first pass adds up the sizes, so zero means no coded unit was found and nothing has been
  // allocated yet.
  if (size == 0) return std::nullopt;
  Bytes out;
  out.reserve(size);
  for (ByteSpan unit : units) {
    if (unit.empty() || isParameterSet(nalType(unit, codec), codec)) continue;
    appendUInt32BE(out, static_cast<std::uint32_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::shared_ptr<VideoSampleBuffer> MirrorVideoDecoder::makeSampleBuffer(const Bytes& avccData,
                                                                        const MirrorH264AccessUnitHeader& header) {
  if (avccData.empty() || !formatDescription_) {
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s sample buffer block create failed seq=%llu status=%d", logPrefix(),
                      header.sequenceNumber, avccData.empty() ? -1 : 0);
    return nullptr;
  }
  // Same timescale as the display sample, so both carry the same time for one frame.
  auto sample = VideoSampleBuffer::createReady(
      avccData, formatDescription_, {static_cast<std::int64_t>(header.presentationTimestampMilliseconds), 1000});
  if (!sample) {
    failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                      "%{public}s sample buffer create failed seq=%llu status=%d", logPrefix(), header.sequenceNumber,
                      sample.error());
    return nullptr;
  }
  return *sample;
}

// Decides whether delta frames may go on after a failure. With the policy that allows them and a
// frame already delivered, the wait is lifted; in the other cases it is set and submit() drops
// units until a keyframe comes.
void MirrorVideoDecoder::updateKeyframeWaitAfterDecodeFailure(std::uint64_t sequenceNumber,
                                                              const std::string& failureDescription) {
  bool continueDeltas =
      keyframeRecoveryPolicy_ == KeyframeRecoveryPolicy::allowDeltaFramesAfterDecodedFrame && hasDecodedFrame_;
  // Assigned both ways, so a call can end a wait as well as start one.
  waitingForKeyframe_ = !continueDeltas;
  failureLines_.log(
      mirrorVideoDecoderLog(), LogLevel::error,
      "%{public}s recovery decision seq=%llu branch=%{public}s policy=%{public}s hasDecodedFrame=%{bool}d "
      "reason=%{public}s",
      logPrefix(), sequenceNumber, continueDeltas ? "CONTINUE_DELTA_RECOVERY" : "WAIT_FOR_KEYFRAME",
      toString(keyframeRecoveryPolicy_), hasDecodedFrame_, failureDescription);
}

namespace {
// Past a stream's first frames (and its key frames, under the per-peer
// limit) a frame's lines are written at most once this often.
constexpr double streamLogIntervalSeconds = 60;
}  // namespace

// Has side effects: it counts flagged keyframes and, when it returns true, restarts the interval.
// Call it once per access unit.
bool MirrorVideoDecoder::shouldLogAccessUnit(bool isKeyframe) {
  double now = hostTime();
  // Key frames come once a second from some phones: counted apart, so that
  // each kind keeps its own first lines.
  const bool keyframeLine = isKeyframe && PeerLogLimit::allows(++keyframeLogCount_);
  // Below 4 lets the first three units through. After that a line is due 60 seconds after the last
  // one written, whatever its reason: a line at 100 s allows the next delta frame line from 160 s
  // on.
  if (accessUnitLogCount_ < 4 || keyframeLine || !lastAccessUnitLogTime_ ||
      now - *lastAccessUnitLogTime_ >= streamLogIntervalSeconds) {
    lastAccessUnitLogTime_ = now;
    return true;
  }
  return false;
}

// Counts delivered frames by the same rule, without a separate count for keyframes. Neither
// reset() nor a new session clears the counter, so a rebuild does not bring a fresh run of first
// lines.
bool MirrorVideoDecoder::shouldLogDecodedFrame(std::uint64_t sequenceNumber) {
  ++decodedFrameLogCount_;
  double now = hostTime();
  static_cast<void>(sequenceNumber);
  if (decodedFrameLogCount_ < 4 || !lastDecodedFrameLogTime_ ||
      now - *lastDecodedFrameLogTime_ >= streamLogIntervalSeconds) {
    lastDecodedFrameLogTime_ = now;
    return true;
  }
  return false;
}

bool MirrorVideoDecoder::isValidCropRect(QRectF rect, QRectF bounds) {
  if (!std::isfinite(rect.x()) || !std::isfinite(rect.y()) || !std::isfinite(rect.width()) ||
      !std::isfinite(rect.height()))
    return false;
  if (rect.width() <= 0 || rect.height() <= 0) return false;
  // Half a pixel of slack takes in rounding at the edges: for a width of 1920, a right edge at
  // 1920.4 passes and one at 1920.6 does not.
  QRectF grown = bounds.adjusted(-0.5, -0.5, 0.5, 0.5);
  return grown.left() <= rect.left() && grown.top() <= rect.top() && rect.right() <= grown.right() &&
         rect.bottom() <= grown.bottom();
}

// Picks the visible part of the buffer in a fixed order: a clean aperture that really crops, then
// the size in the packet header, then the whole buffer.
MirrorVideoDecoder::DisplayGeometry MirrorVideoDecoder::displayGeometry(const VideoImageBuffer& buffer, QRectF extent,
                                                                        const MirrorH264AccessUnitHeader& header) {
  DisplayGeometry g;
  g.bufferSize = QSizeF(buffer.width(), buffer.height());
  auto clean = buffer.cleanRect();
  g.cleanRect = QRectF(clean.x, clean.y, clean.width, clean.height);
  // A clean rect as large as the buffer says nothing about cropping, so the header is asked
  // instead. In a 1920x1088 buffer, a clean rect of 1920x1080 differs by 8 rows and wins.
  if (isValidCropRect(g.cleanRect, extent) && (std::abs(g.cleanRect.width() - extent.width()) > 0.5 ||
                                               std::abs(g.cleanRect.height() - extent.height()) > 0.5)) {
    g.cropRect = integral(g.cleanRect);
    g.cropSource = "clean-aperture";
    return g;
  }
  double w = header.width, h = header.height;
  // Used when both sides are set and fit the buffer. In a 1920x1088 buffer, a header of 1280x720
  // gives the top left 1280x720, while 1920x1088 counts as the full extent.
  if (header.width != 0 && header.height != 0 && w <= extent.width() + 0.5 && h <= extent.height() + 0.5) {
    if (std::abs(w - extent.width()) <= 0.5 && std::abs(h - extent.height()) <= 0.5) {
      g.cropRect = integral(extent);
      g.cropSource = "full-extent";
    } else {
      g.cropRect = integral(QRectF(extent.x(), extent.y(), w, h));
      // makeDisplaySampleBuffer() compares against this exact text, so the two must stay the same.
      g.cropSource = "protocol-header";
    }
    return g;
  }
  // Reached when the header has a zero side or is larger than the buffer.
  g.cropRect = integral(extent);
  g.cropSource = "full-extent";
  return g;
}

// Called from within the session. Cropping and conversion happen right here; changes to the
// recovery state and the status text wait for the answer passed to deliver().
void MirrorVideoDecoder::handleDecodedFrame(std::int32_t status, std::shared_ptr<VideoImageBuffer> imageBuffer,
                                            std::shared_ptr<FrameMetadata> metadata) {
  // Without metadata there is no completion to answer.
  if (!metadata) return;
  // Covers a missing picture with status 0 too. Whether the frame is stale is checked later, in
  // the queued answer.
  if (status != 0 || !imageBuffer) {
    queueFailure(std::move(metadata), status);
    return;
  }
  std::weak_ptr<MirrorVideoDecoder> weak = weak_from_this();
  // A frame of a session that is going away is answered, never shown.
  if (tearingDown_ || !isCurrent(*metadata) || !decompressionSession_) {
    deliver([weak, metadata] {
      auto self = weak.lock();
      mirrorVideoDecoderLog().info("%{public}s frame of a replaced decoder session discarded seq=%llu",
                                   self ? self->logPrefix() : std::string("[ReceiverVideo]"),
                                   metadata->header.sequenceNumber);
      metadata->completion(DecodeResult::failed(kStaleSessionText));
    });
    return;
  }

  // Ends the decode time and starts the preparation time; t2 below ends the latter.
  const double t1 = hostTime();
  DisplayGeometry geometry =
      displayGeometry(*imageBuffer, QRectF(0, 0, imageBuffer->width(), imageBuffer->height()), metadata->header);
  bool throttled = displayImagePolicy_ == DisplayImagePolicy::throttledWhenSampleBufferAvailable;
  // Only the throttled policy shows sample buffers; made otherwise, one
  // would pin the decoder's picture for as long as the frame lives.
  auto displaySample = throttled ? makeDisplaySampleBuffer(imageBuffer, geometry.cropSource,
                                                           metadata->header.presentationTimestampMilliseconds)
                                 : nullptr;
  // An image may be left out only when a sample buffer can show the frame and an earlier image
  // exists. With an interval of, say, 0.5 s and an image made at 10.0, a frame at 10.3 goes out
  // with its sample buffer alone.
  bool skipImage = throttled && displaySample && lastDisplayImageCreatedAt_ != 0 &&
                   t1 - lastDisplayImageCreatedAt_ < displayImageMinimumIntervalSeconds_;
  std::optional<QImage> image;
  if (!skipImage) {
    // The crop already has whole-pixel edges from integral(), so toRect() rounds nothing away.
    QImage rendered = imageConverter_.makeImage(*imageBuffer, geometry.cropRect.toRect());
    // If conversion fails but a sample buffer exists, the frame still goes out without an image.
    // The time of the last image is then not moved, so the next frame tries again.
    if (!rendered.isNull()) {
      image = std::move(rendered);
      lastDisplayImageCreatedAt_ = t1;
    } else if (!(throttled && displaySample)) {
      queueImageFailure(std::move(metadata));
      return;
    }
  }
  const double t2 = hostTime();
  DecodedFrame frame;
  // Read before the image is moved away on the next line. Without an image, the crop gives the
  // size.
  frame.displaySize = image ? QSizeF(image->width(), image->height()) : geometry.cropRect.size();
  frame.image = std::move(image);
  frame.sampleBuffer = std::move(displaySample);
  frame.header = metadata->header;
  frame.bufferSize = geometry.bufferSize;
  frame.displayCropSource = geometry.cropSource;
  // Seconds to milliseconds: started at 5.000 and finished at 5.012 gives 12.
  frame.decodeMilliseconds = (t1 - metadata->decodeStartedAt) * 1000;
  frame.receiveToDecodeMilliseconds = (t1 - metadata->receivedAt) * 1000;
  frame.prepareMilliseconds = (t2 - t1) * 1000;
  frame.decodedAt = t2;
  QRectF clean = geometry.cleanRect;

  // The session may be replaced between queueing and running, so the generation is checked again
  // inside. deliver() takes a std::function, which needs a copyable closure, so DecodedFrame must
  // stay copyable; mutable lets the frame be moved out at the end.
  deliver([weak, metadata, frame = std::move(frame), clean]() mutable {
    auto self = weak.lock();
    if (!self || !self->isCurrent(*metadata)) {
      mirrorVideoDecoderLog().info("%{public}s frame of a replaced decoder session discarded seq=%llu",
                                   self ? self->logPrefix() : std::string("[ReceiverVideo]"),
                                   metadata->header.sequenceNumber);
      metadata->completion(DecodeResult::failed(kStaleSessionText));
      return;
    }
    // Set on delivery, not when the picture leaves the session. From here on, the policy that
    // allows delta frames can continue after a failure.
    self->hasDecodedFrame_ = true;
    self->statusDescription_ = "decoded " + self->statusLabel() + " frame";
    const auto& h = frame.header;
    if (self->shouldLogDecodedFrame(h.sequenceNumber))
      mirrorVideoDecoderLog().info(
          "%{public}s frame decoded seq=%llu headerWidth=%hu headerHeight=%hu bufferWidth=%f bufferHeight=%f cleanX=%f "
          "cleanY=%f cleanWidth=%f cleanHeight=%f displayWidth=%f displayHeight=%f cropSource=%{public}s "
          "decodeMs=%{public}s prepareMs=%{public}s cgImage=%{bool}d",
          self->logPrefix(), h.sequenceNumber, h.width, h.height, frame.bufferSize.width(), frame.bufferSize.height(),
          clean.x(), clean.y(), clean.width(), clean.height(), frame.displaySize.width(), frame.displaySize.height(),
          frame.displayCropSource, formatLogMessage("%.1f", frame.decodeMilliseconds),
          formatLogMessage("%.1f", frame.prepareMilliseconds), frame.image.has_value());
    // Last, because the frame is moved away and the completion may call back into the decoder;
    // self keeps it alive until then.
    metadata->completion(DecodeResult::decoded(std::move(frame)));
  });
}

// Answers a frame the session could not decode. For a missing picture with status 0 the text reads
// "decoder failed 0".
void MirrorVideoDecoder::queueFailure(std::shared_ptr<FrameMetadata> metadata, std::int32_t status) {
  std::weak_ptr<MirrorVideoDecoder> weak = weak_from_this();
  deliver([weak, metadata, status] {
    auto self = weak.lock();
    std::string text = "decoder failed " + decimal(status);
    // A late failure from a replaced session is still logged and answered, but must not change the
    // keyframe wait or status of the current one.
    if (self && self->isCurrent(*metadata)) {
      self->updateKeyframeWaitAfterDecodeFailure(metadata->header.sequenceNumber,
                                                 "decoder callback failed " + decimal(status));
      self->statusDescription_ = text;
    }
    if (self)
      self->failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error, "%{public}s decoder failed seq=%llu status=%d",
                              self->logPrefix(), metadata->header.sequenceNumber, status);
    metadata->completion(DecodeResult::failed(text));
  });
}

// For a picture that was decoded but could be shown neither as an image nor as a sample buffer. It
// goes through the same recovery decision as a decode failure and does not count as a delivered
// frame.
void MirrorVideoDecoder::queueImageFailure(std::shared_ptr<FrameMetadata> metadata) {
  std::weak_ptr<MirrorVideoDecoder> weak = weak_from_this();
  deliver([weak, metadata] {
    auto self = weak.lock();
    if (self && self->isCurrent(*metadata)) {
      self->updateKeyframeWaitAfterDecodeFailure(metadata->header.sequenceNumber, "QImage conversion failed");
      self->statusDescription_ = "QImage conversion failed";
    }
    if (self)
      self->failureLines_.log(mirrorVideoDecoderLog(), LogLevel::error,
                              "%{public}s decoder failed seq=%llu reason=QImage conversion", self->logPrefix(),
                              metadata->header.sequenceNumber);
    metadata->completion(DecodeResult::failed("QImage conversion failed"));
  });
}

}  // namespace velmora
