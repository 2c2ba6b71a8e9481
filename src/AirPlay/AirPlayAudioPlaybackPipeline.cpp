/*
 * Plays one encrypted AAC-ELD stream: start() opens the output and picks a decoder, then
 * handlePacket() parses, decrypts, splits and decodes each datagram. The PCM reaches schedule() at
 * once, or later through handleGStreamerPCM() when the decoder answers by callback. schedule()
 * raises the buffered level and played-back notices lower it; that level decides when playback
 * starts, what is dropped at the cap and what is trimmed. No lock guards this state, and the
 * notices are moved to the callback queue before they change it. The callbacks use
 * weak_from_this(), so they need an object owned by a shared_ptr.
 */
#include "AirPlay/AirPlayAudioPlaybackPipeline.h"
#include "AirPlay/AirPlayLog.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "AirPlay/AirPlayAACELDDecoder.h"
#include "AirPlay/AirPlayAACEldPayload.h"
#include "AirPlay/AirPlayAudioCryptor.h"
#include "AirPlay/AirPlayAudioDecoderLimits.h"
#include "AirPlay/AirPlayAudioPCMLayout.h"
#include "AirPlay/AirPlayAudioRTPPacket.h"
#include "AirPlay/AirPlayGStreamerAACELDDecoder.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The queue is kept as a plain pointer, and buffer notices carry a copy of it, so it must outlive
// both the pipeline and those notices. An empty output factory is replaced by the default one.
AirPlayAudioPlaybackPipeline::AirPlayAudioPlaybackPipeline(AirPlayAudioPlaybackConfiguration configuration,
                                                           DispatchQueue& callbackQueue, OnSnapshot onSnapshot,
                                                           AudioOutput::Factory outputFactory)
    : configuration_(std::move(configuration)),
      callbackQueue_(&callbackQueue),
      onSnapshot_(std::move(onSnapshot)),
      outputFactory_(outputFactory ? std::move(outputFactory) : AudioOutput::defaultFactory()) {
  // markSeen() inserts before it compares with the limit, so the set briefly holds one entry more
  // than the limit.
  seenSequenceNumbers_.reserve(sequenceCacheLimit + 1);
}

AirPlayAudioPlaybackPipeline::~AirPlayAudioPlaybackPipeline() = default;

// Each failure publishes one snapshot with its reason and returns. The output is opened before the
// decoder is chosen, so decoder_ is set only when there is an output to play into.
void AirPlayAudioPlaybackPipeline::start() {
  const auto& config = configuration_;
  airPlayLog().info("[AirPlayAudioPlayback] start requested %{public}s", config.diagnosticDescription());
  if (config.compressionType != 8) {
    std::string reason = "unsupported compression type " + std::to_string(config.compressionType);
    airPlayLog().error("[AirPlayAudioPlayback] start branch=UNSUPPORTED_COMPRESSION reason=%{public}s", reason);
    publishSnapshot("unsupported", reason);
    return;
  }
  // Tested here as well as in decryptCBCPayload(), so that wrong lengths end the start once
  // instead of failing on packet after packet.
  if (config.key.size() != 16 || config.iv.size() != 16) {
    std::string reason = "invalid AES material keyBytes=" + std::to_string(config.key.size()) +
                         " ivBytes=" + std::to_string(config.iv.size());
    airPlayLog().error("[AirPlayAudioPlayback] start branch=INVALID_KEY_MATERIAL %{public}s", reason);
    publishSnapshot("error", reason);
    return;
  }
  // This has to come before the format is made: it limits the channel count to 1 through 8, so the
  // cast to 32 bits below keeps its value.
  if (auto reason = AirPlayAudioDecoderLimits::invalidFormatReason(config.sampleRate, config.channelCount)) {
    airPlayLog().error("[AirPlayAudioPlayback] start branch=INVALID_FORMAT %{public}s", *reason);
    publishSnapshot("error", *reason);
    return;
  }
  auto format = AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, config.sampleRate,
                                  static_cast<std::uint32_t>(config.channelCount), false);
  if (!format) {
    std::string reason = "AudioFormat creation failed";
    airPlayLog().error("[AirPlayAudioPlayback] engine branch=FORMAT_FAILED reason=%{public}s", reason);
    publishSnapshot("error", reason);
    return;
  }
  airPlayLog().info("[AirPlayAudioPlayback] engine branch=FORMAT_READY common=%{public}lu sampleRate=%f channels=%u "
                    "interleaved=%{bool}d",
                    static_cast<unsigned long>(format->commonFormat), format->sampleRate, format->channelCount,
                    format->interleaved);

  // The output stays in a local variable until it has started, so output_ does not hold one that
  // failed to start.
  std::unique_ptr<AudioOutput> output = outputFactory_();
  if (!output) {
    std::string reason = "no audio output";
    airPlayLog().error("[AirPlayAudioPlayback] engine branch=START_FAILED error=%{public}s", reason);
    publishSnapshot("error", reason);
    return;
  }
  AudioFormat mixer = output->outputFormat();
  airPlayLog().info("[AirPlayAudioPlayback] engine branch=CONNECT playerFormatRate=%f playerChannels=%u "
                    "playerInterleaved=%{bool}d mixerRate=%f mixerChannels=%u mixerInterleaved=%{bool}d",
                    format->sampleRate, format->channelCount, format->interleaved, mixer.sampleRate, mixer.channelCount,
                    mixer.interleaved);
  if (auto started = output->start(*format); !started) {
    airPlayLog().error("[AirPlayAudioPlayback] engine branch=START_FAILED error=%{public}s", started.error());
    publishSnapshot("error", started.error());
    return;
  }
  output_ = std::move(output);
  // The sound server may go and come back: the stream stays meanwhile.
  output_->setAvailabilityHandler([weak = weak_from_this()](bool available) {
    // The pipeline owns the output, so a strong reference in this handler would make a cycle that
    // keeps both alive.
    if (auto self = weak.lock()) self->outputAvailabilityChanged(available);
  });
  playbackFormat_ = format;
  // A new output has nothing queued. A level left from an earlier run would count audio that this
  // output never received and could start, drop or trim too early.
  jitterBuffer_.bufferedMilliseconds = 0;
  isPlayerStarted_ = false;
  windowAudioMilliseconds_ = 0;
  trimMilliseconds_ = 0;
  airPlayLog().info("[AirPlayAudioPlayback] engine branch=STARTED sampleRate=%f channels=%u interleaved=%{bool}d",
                    format->sampleRate, format->channelCount, format->interleaved);

  // The output is already running at this point, so a failure here must stop and release it.
  if (auto error = startDecoderEngine()) {
    releaseOutput();
    airPlayLog().error("[AirPlayAudioPlayback] decoder branch=NO_DECODER error=%{public}s", *error);
    publishSnapshot("error", *error);
    return;
  }
  // Playback has not begun, so this reports "waiting", or "no-output" if the device is already
  // away.
  publishIdle();
}

// Sets decoder_ and returns nothing on success. If both back-ends fail, the text returned is the
// in-process decoder's error; the fallback's failure is only logged.
std::optional<std::string> AirPlayAudioPlaybackPipeline::startDecoderEngine() {
  const auto& config = configuration_;
  // The in-process decoder comes first: the child cannot frame access units
  // that reach it back to back through its pipe.
  auto made = AirPlayAACELDDecoder::make(config.sampleRate, config.channelCount, config.samplesPerFrame);
  if (made) {
    decoder_ = std::move(*made);
    airPlayLog().info("[AirPlayAudioPlayback] decoder branch=LIBAVCODEC_READY sampleRate=%f channels=%ld spf=%ld",
                      config.sampleRate, config.channelCount, config.samplesPerFrame);
    return std::nullopt;
  }
  std::string error = made.error().description();
  airPlayLog().error("[AirPlayAudioPlayback] decoder branch=LIBAVCODEC_CREATE_FAILED error=%{public}s", error);

  std::weak_ptr<AirPlayAudioPlaybackPipeline> weak = weak_from_this();
  auto gstreamer = AirPlayGStreamerAACELDDecoder::makeIfAvailable(
      config.sampleRate, config.channelCount, *callbackQueue_,
      [weak](const AirPlayDecodedAudioFrame& frame, std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
             long submittedAccessUnits) {
        // PCM may still arrive after the pipeline is gone; the lock then fails and the frame is
        // discarded.
        if (auto self = weak.lock())
          self->handleGStreamerPCM(frame, sequenceNumber, rtpTimestamp, submittedAccessUnits);
      });
  // The decoder is stored only once it has started, so handlePacket() does not submit to one that
  // failed.
  if (gstreamer && gstreamer->start()) {
    decoder_ = std::move(gstreamer);
    airPlayLog().info("[AirPlayAudioPlayback] decoder branch=GSTREAMER_READY sampleRate=%f channels=%ld spf=%ld",
                      config.sampleRate, config.channelCount, config.samplesPerFrame);
    return std::nullopt;
  }
  if (gstreamer) airPlayLog().error("[AirPlayAudioPlayback] decoder branch=GSTREAMER_START_FAILED action=no-decoder");
  else airPlayLog().error("[AirPlayAudioPlayback] decoder branch=GSTREAMER_UNAVAILABLE action=no-decoder");
  return error;
}

// Returns a short text naming the branch the packet took. Every datagram counts as received, even
// a malformed or repeated one; the "ignored" branches do not count as drops, the "dropped" ones
// do.
std::string AirPlayAudioPlaybackPipeline::handlePacket(ByteSpan datagram, long transportPacketCount) {
  receivedPackets_ += 1;
  auto packet = AirPlayAudioRTPPacket::fromData(datagram);
  if (!packet) {
    recordDrop("malformed RTP", transportPacketCount);
    return "dropped-malformed-rtp";
  }
  if (packet->version != 2) {
    recordDrop("unsupported RTP version " + std::to_string(packet->version), transportPacketCount);
    return "dropped-rtp-version";
  }
  const std::uint16_t seq = packet->sequenceNumber;
  const std::uint32_t timestamp = packet->timestamp;
  // Tested before decryption, so a repeat costs little and its audio is not queued twice. A packet
  // that failed to decrypt or decode is not in the set, so a second copy of it is still tried.
  if (seenSequenceNumbers_.contains(seq)) {
    airPlayLog().debug("[AirPlayAudioPlayback] packet branch=DUPLICATE seq=%hu transportCount=%ld action=ignored", seq,
                       transportPacketCount);
    return "ignored-duplicate";
  }
  // The number is not marked as seen, so a later packet with the same number and real audio is
  // still accepted.
  if (packet->payload.empty()) {
    airPlayLog().debug("[AirPlayAudioPlayback] packet branch=HEADER_ONLY seq=%hu timestamp=%u action=ignored", seq,
                       timestamp);
    publishIdle();
    return "ignored-header-only";
  }
  // The marker is compared with the payload as received. It has to be caught before decryption, or
  // it would go to the decoder as if it were audio.
  if (packet->payload == AirPlayAudioRTPPacket::noDataMarker()) {
    airPlayLog().debug("[AirPlayAudioPlayback] packet branch=NO_DATA_MARKER seq=%hu timestamp=%u action=ignored", seq,
                       timestamp);
    publishIdle();
    return "ignored-no-data";
  }
  if (configuration_.compressionType == 2 && datagram.size() == 44) {
    airPlayLog().info("[AirPlayAudioPlayback] packet branch=ALAC_FORMAT_ONLY seq=%hu bytes=%ld action=ignored", seq,
                      datagram.size());
    publishIdle();
    return "ignored-alac-format";
  }
  // While the device is away, packets stop here, without the cost of decoding and without taking
  // their sequence number. A null output_ passes this test and ends at the decoder check below.
  if (output_ && !output_->isAvailable()) {
    // Counted, not logged: the loss of the output was, once.
    droppedPackets_ += 1;
    lastDropReason_ = outputUnavailableReason;
    publishSnapshot("no-output", lastDropReason_);
    return "dropped-no-output";
  }
  auto decrypted = AirPlayAudioCryptor::decryptCBCPayload(packet->payload, configuration_.key, configuration_.iv);
  if (!decrypted) {
    recordDrop("decrypt failed: " + decrypted.error().description(), transportPacketCount);
    return "dropped-decrypt";
  }
  if (decrypted->empty()) {
    recordDrop("empty decrypted payload", transportPacketCount);
    return "dropped-empty-decrypted-payload";
  }
  // One payload may hold several access units. They go to the decoder in a single call under the
  // packet's one sequence number and timestamp.
  auto frames = AirPlayAACEldPayload::normalizedFrames(*decrypted, configuration_.compressionType);
  if (frames.empty()) {
    recordDrop("AAC-ELD payload normalization produced no frames", transportPacketCount);
    return "dropped-no-aac-frames";
  }
  // Reached when start() failed or was not called, and after stop().
  if (!decoder_) {
    recordDrop("decoder unavailable", transportPacketCount);
    return "dropped-no-decoder";
  }
  auto submitted = decoder_->submitPacket(frames, seq, timestamp, transportPacketCount);
  if (!submitted) {
    recordDrop(submitted.error().reason, transportPacketCount);
    return submitted.error().action;
  }
  // Only a payload that decrypted and decoded takes its sequence number:
  // a forged header with the next number must not turn the real packet away.
  markSeen(seq);
  ++acceptedPackets_;
  // An empty result means the PCM comes later by callback. The packet counts as accepted now, and
  // handleGStreamerPCM() raises the decoded count once the audio is queued.
  if (!*submitted) {
    publishSnapshot(isPlayerStarted_ ? "live" : "decoding");
    return std::string(decoder_->pendingAction());
  }
  const long count = static_cast<long>(frames.size());
  const long pcmBytes = static_cast<long>((*submitted)->pcmBytes.size());
  const std::int64_t totalFrames = (*submitted)->frameCount;
  // False also covers buffers left out by the cap or by trimming, not just failures; they count as
  // drops too, and their sequence number stays taken.
  if (!schedule(**submitted, seq, timestamp)) {
    recordDrop("PCM scheduling failed", transportPacketCount);
    return "dropped-schedule";
  }
  // Counts packets whose audio was queued, so a packet that was decoded but not scheduled is
  // missing from it.
  decodedPackets_ += 1;
  if (PeerLogLimit::allows(decodedPackets_)) {
    airPlayLog().info("[AirPlayAudioPlayback] packet branch=SCHEDULED seq=%hu timestamp=%u payloadBytes=%ld "
                      "decryptedBytes=%ld frames=%ld pcmBytes=%ld pcmFrames=%ld decoded=%ld bufferedMs=%f",
                      seq, timestamp, packet->payload.size(), decrypted->size(), count, pcmBytes, totalFrames,
                      decodedPackets_, jitterBuffer_.bufferedMilliseconds);
  }
  publishIdle();
  return "scheduled";
}

// Sequence numbers have 16 bits and wrap after 65535, so entries kept for good would make later
// packets look like duplicates. Beyond the limit the whole set is emptied and only the newest
// number put back; after that a late repeat of an older number is taken as new.
void AirPlayAudioPlaybackPipeline::markSeen(std::uint16_t sequenceNumber) {
  seenSequenceNumbers_.insert(sequenceNumber);
  if (seenSequenceNumbers_.size() > sequenceCacheLimit) {
    airPlayLog().info("[AirPlayAudioPlayback] sequence cache branch=RESET size=%ld", seenSequenceNumbers_.size());
    seenSequenceNumbers_.clear();
    seenSequenceNumbers_.insert(sequenceNumber);
  }
}

void AirPlayAudioPlaybackPipeline::handleGStreamerPCM(const AirPlayDecodedAudioFrame& frame,
                                                      std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
                                                      long submittedAccessUnits) {
  // Both are tested because schedule() needs a positive frame count and bytes to match it; empty
  // PCM is recorded as a drop.
  if (frame.frameCount > 0 && !frame.pcmBytes.empty()) {
    if (!schedule(frame, sequenceNumber, rtpTimestamp)) {
      recordDrop("GStreamer PCM scheduling failed", submittedAccessUnits);
      return;
    }
    // One callback counts as one, however many access units had been submitted for it.
    decodedPackets_ += 1;
    if (PeerLogLimit::allows(decodedPackets_)) {
      airPlayLog().info("[AirPlayAudioPlayback] packet branch=GSTREAMER_SCHEDULED seq=%hu timestamp=%u pcmBytes=%ld "
                        "pcmFrames=%ld decoded=%ld submittedAUs=%ld bufferedMs=%f",
                        sequenceNumber, rtpTimestamp, frame.pcmBytes.size(), frame.frameCount, decodedPackets_,
                        submittedAccessUnits, jitterBuffer_.bufferedMilliseconds);
    }
    publishSnapshot(isPlayerStarted_ ? "live" : "decoding");
    return;
  }
  recordDrop("GStreamer AAC-ELD produced empty PCM", submittedAccessUnits);
}

// Copies the frame into a playback buffer, brings the level up to date, then trims, applies the
// cap, queues the buffer and starts the player if it is time. Returns true only when the buffer
// went to the output; otherwise its duration is not added to the level.
bool AirPlayAudioPlaybackPipeline::schedule(const AirPlayDecodedAudioFrame& frame, std::uint16_t sequenceNumber,
                                            std::uint32_t rtpTimestamp) {
  // PCM that a callback delivers after stop() ends here, since both members have been reset.
  if (!output_ || !playbackFormat_) {
    airPlayLog().error(
        "[AirPlayAudioPlayback] schedule branch=NO_PLAYER seq=%hu playerPresent=%{bool}d formatPresent=%{bool}d",
        sequenceNumber, output_ != nullptr, playbackFormat_.has_value());
    return false;
  }
  std::shared_ptr<AudioPCMBuffer> buffer;
  // The range test protects the cast to 32 bits. A count of 0 or one too large leaves the buffer
  // null and takes the same branch as a failed allocation.
  if (frame.frameCount > 0 && frame.frameCount <= std::numeric_limits<std::uint32_t>::max())
    buffer = AudioPCMBuffer::make(*playbackFormat_, static_cast<std::uint32_t>(frame.frameCount));
  if (!buffer) {
    airPlayLog().error("[AirPlayAudioPlayback] schedule branch=BUFFER_ALLOC_FAILED seq=%hu frames=%ld", sequenceNumber,
                       frame.frameCount);
    return false;
  }
  // The channel count comes from the configuration, so a decoder that delivers another number of
  // channels fails the byte count check instead of playing scrambled audio.
  if (auto copied = AirPlayAudioPCMLayout::copyInterleavedFloat32(frame.pcmBytes, frame.frameCount,
                                                                  configuration_.channelCount, *buffer);
      !copied) {
    airPlayLog().error(
        "[AirPlayAudioPlayback] schedule branch=PCM_LAYOUT_COPY_FAILED seq=%hu error=%{public}s pcmBytes=%ld "
        "frames=%ld channels=%ld playbackInterleaved=%{bool}d",
        sequenceNumber, copied.error().errorDescription(), frame.pcmBytes.size(), frame.frameCount,
        configuration_.channelCount, playbackFormat_->interleaved);
    return false;
  }
  const TimePoint now = callbackQueue_->now();
  // -1 marks the first buffer, which has no predecessor. The gap is used for the log lines only.
  const double arrivalGap =
      lastPacketArrivedAt_ ? std::chrono::duration<double, std::milli>(now - *lastPacketArrivedAt_).count() : -1.0;
  lastPacketArrivedAt_ = now;

  // 480 frames at 44100 Hz last about 10.88 ms. The lower bound of 1 keeps a zero rate from
  // dividing by zero.
  const double duration = static_cast<double>(frame.frameCount) / std::max(1.0, configuration_.sampleRate) * 1000.0;
  // What has been played out by now, counted before this buffer is weighed.
  collectingPlayedBack_ = true;
  // Notices delivered on this queue during the call are subtracted at once because the flag is
  // set. Sent through the queue they would arrive after the checks below, which would then see a
  // level that is too high.
  output_->collectPlayedBack();
  collectingPlayedBack_ = false;
  // Trimming comes before the cap, so a buffer let go as excess is not also reported as
  // overbuffered.
  if (trimsSettledExcess(duration, sequenceNumber)) return false;
  const double queued = jitterBuffer_.bufferedMilliseconds + std::max(duration, 0.0);
  // Landing exactly on the cap is allowed. With a cap of 200 ms and 195 ms buffered, a 10 ms
  // buffer would make 205 and is dropped.
  if (queued > jitterBuffer_.capMilliseconds) {
    airPlayLog().error(
        "[AirPlayAudioPlayback] schedule branch=OVERBUFFER_DROP seq=%hu durationMs=%f bufferedMs=%f capMs=%f "
        "arrivalGapMs=%f",
        sequenceNumber, duration, jitterBuffer_.bufferedMilliseconds, jitterBuffer_.capMilliseconds, arrivalGap);
    return false;
  }
  // Raised before the buffer is handed over, so that a quick notice finds its duration already
  // counted. The other way round, the subtraction would stop at 0 and the later addition would
  // stay in the level.
  jitterBuffer_.bufferedMilliseconds = queued;

  std::weak_ptr<AirPlayAudioPlaybackPipeline> weak = weak_from_this();
  DispatchQueue* queue = callbackQueue_;
  output_->scheduleBuffer(std::move(buffer), [weak, queue, duration] {
    // Runs on the output's thread: only hand the duration over, at once
    // when asked for from schedule() itself.
    if (queue->isCurrent())
      if (auto self = weak.lock(); self && self->collectingPlayedBack_) {
        // No snapshot is published here, unlike in handleScheduledBufferFinished(), because
        // schedule() is still at work and its callers publish when it returns.
        self->jitterBuffer_.bufferedMilliseconds = std::max(0.0, self->jitterBuffer_.bufferedMilliseconds - duration);
        return;
      }
    queue->async([weak, duration] {
      if (auto self = weak.lock()) self->handleScheduledBufferFinished(duration);
    });
  });

  constexpr const char* playingLine =
      "[AirPlayAudioPlayback] schedule branch=%{public}s seq=%hu durationMs=%f bufferedMs=%f arrivalGapMs=%f "
      "rtpTimestamp=%u";
  // Once started, the player does not go back to gathering the target level; if the output has
  // paused, the next buffer resumes it at once. The flag is reset by start() and stop().
  if (isPlayerStarted_) {
    if (output_->isPlaying()) {
      airPlayLog().debug(playingLine, "ALREADY_PLAYING", sequenceNumber, duration, jitterBuffer_.bufferedMilliseconds,
                         arrivalGap, rtpTimestamp);
    } else {
      output_->play();
      airPlayLog().info("[AirPlayAudioPlayback] schedule branch=RESUME_PLAYER seq=%hu bufferedMs=%f", sequenceNumber,
                        jitterBuffer_.bufferedMilliseconds);
    }
  } else if (jitterBuffer_.bufferedMilliseconds < jitterBuffer_.targetMilliseconds) {
    // Held buffers are already queued in the output; only the call to play() waits.
    airPlayLog().debug(playingLine, "HOLDING_FOR_JITTER", sequenceNumber, duration, jitterBuffer_.bufferedMilliseconds,
                       arrivalGap, rtpTimestamp);
  } else {
    // With a target of 100 ms and buffers of 10.88 ms, nine buffers make about 98 ms and the tenth
    // starts playback.
    output_->play();
    isPlayerStarted_ = true;
    airPlayLog().info("[AirPlayAudioPlayback] schedule branch=START_PLAYER seq=%hu bufferedMs=%f targetMs=%f",
                      sequenceNumber, jitterBuffer_.bufferedMilliseconds, jitterBuffer_.targetMilliseconds);
  }
  return true;
}

// Lowers a delay that has settled too high by leaving out whole buffers; true tells schedule() not
// to queue this one. It watches the lowest level over a window of audio, so a short burst alone
// does not count as excess. Before playback starts the level is meant to grow, so nothing is
// trimmed.
bool AirPlayAudioPlaybackPipeline::trimsSettledExcess(double duration, std::uint16_t sequenceNumber) {
  if (!isPlayerStarted_ || duration <= 0) return false;
  // An amount still owed is paid off one whole buffer at a time, and no measuring takes place
  // meanwhile.
  if (trimMilliseconds_ >= duration) {
    trimMilliseconds_ -= duration;
    ++trimmedBuffers_;
    if (PeerLogLimit::allows(trimmedBuffers_))
      airPlayLog().info("[AirPlayAudioPlayback] schedule branch=SETTLED_EXCESS_TRIM seq=%hu durationMs=%f "
                        "bufferedMs=%f lowestMs=%f outputLatencyMs=%f trimmed=%ld",
                        sequenceNumber, duration, jitterBuffer_.bufferedMilliseconds, windowLowestMilliseconds_,
                        output_->latencyMilliseconds(), trimmedBuffers_);
    return true;
  }
  // What is left is shorter than a buffer and is given up; measuring begins again with this
  // buffer.
  trimMilliseconds_ = 0;
  const double level = jitterBuffer_.bufferedMilliseconds;
  // A window total of 0 marks the first buffer of a window, whose level replaces the lowest value
  // of the previous one.
  windowLowestMilliseconds_ = windowAudioMilliseconds_ > 0 ? std::min(windowLowestMilliseconds_, level) : level;
  windowAudioMilliseconds_ += duration;
  // The window is counted in milliseconds of audio that passed through here, not in clock time, so
  // a pause in the stream does not complete it.
  if (windowAudioMilliseconds_ < settleWindowMilliseconds) return false;
  windowAudioMilliseconds_ = 0;
  // The start gathers the target and up to a buffer more, and the device
  // holds its own latency on top; without that latency nothing is known.
  const double latency = output_->latencyMilliseconds();
  if (latency <= 0) return false;
  // This is the level expected in normal running; what the device holds is part of it because a
  // buffer counts until it has been played out.
  const double settled = jitterBuffer_.targetMilliseconds + latency + duration;
  // A buffer's notice comes when its last frame is out, and bursts come a
  // buffer or two apart: only a surplus beyond those is let go.
  if (windowLowestMilliseconds_ <= settled + 3 * duration) return false;
  // One more buffer is left as a margin. With a target of 100, a latency of 50 and 10 ms buffers,
  // settled is 160 and the threshold 190; a lowest level of 230 gives 60 ms to trim, which is six
  // buffers, and leaves about 170.
  trimMilliseconds_ = windowLowestMilliseconds_ - settled - duration;
  // The excess was more than three buffers, so over two remain to be trimmed. The second call
  // therefore takes the first branch, leaves out the current buffer and goes no deeper.
  return trimsSettledExcess(duration, sequenceNumber);
}

void AirPlayAudioPlaybackPipeline::handleScheduledBufferFinished(double durationMilliseconds) {
  if (durationMilliseconds >= 0) jitterBuffer_.bufferedMilliseconds -= durationMilliseconds;
  // A notice can arrive after start() or stop() has set the level to 0, so the subtraction must
  // not leave it negative.
  if (jitterBuffer_.bufferedMilliseconds < 0) jitterBuffer_.bufferedMilliseconds = 0;
  airPlayLog().debug("[AirPlayAudioPlayback] playback finished durationMs=%f remainingBufferedMs=%f",
                     durationMilliseconds, jitterBuffer_.bufferedMilliseconds);
  publishIdle();
}

// Reports the resting state after a packet or a notice. A device that is away takes precedence, so
// "live" is not shown while nothing can be heard.
void AirPlayAudioPlaybackPipeline::publishIdle() {
  if (output_ && !output_->isAvailable()) return publishSnapshot("no-output", std::string(outputUnavailableReason));
  publishSnapshot(isPlayerStarted_ ? "live" : "waiting");
}

void AirPlayAudioPlaybackPipeline::outputAvailabilityChanged(bool available) {
  // A late notice may come after the output has been released.
  if (!output_) return;
  if (!available) {
    airPlayLog().error("[AirPlayAudioPlayback] output branch=UNAVAILABLE action=keep-stream-and-reopen received=%ld",
                       receivedPackets_);
    lastDropReason_ = outputUnavailableReason;
    publishSnapshot("no-output", lastDropReason_);
    return;
  }
  // The decoder, the level and the started flag were kept while the device was away, so the stream
  // goes on without another start().
  airPlayLog().info("[AirPlayAudioPlayback] output branch=REOPENED bufferedMs=%f", jitterBuffer_.bufferedMilliseconds);
  publishIdle();
}

// The count is only logged: it is a number of transport packets or, from the GStreamer path, of
// access units. The drop total rises by one either way.
void AirPlayAudioPlaybackPipeline::recordDrop(const std::string& reason, long count) {
  droppedPackets_ += 1;
  lastDropReason_ = reason;
  if (PeerLogLimit::allows(droppedPackets_)) {
    airPlayLog().error("[AirPlayAudioPlayback] packet branch=DROP count=%ld dropped=%ld reason=%{public}s received=%ld "
                       "decoded=%ld",
                       count, droppedPackets_, reason, receivedPackets_, decodedPackets_);
  } else {
    airPlayLog().debug("[AirPlayAudioPlayback] packet branch=DROP count=%ld dropped=%ld reason=%{public}s", count,
                       droppedPackets_, reason);
  }
  publishSnapshot("dropping", reason);
}

// Without a reason of its own, a snapshot carries the last recorded one, so a "live" state can
// still show an earlier drop.
void AirPlayAudioPlaybackPipeline::publishSnapshot(const std::string& state, std::optional<std::string> dropReason) {
  // The values are matched by position, so their order must follow the fields of the snapshot
  // type.
  AirPlayAudioPlaybackSnapshot snapshot{state,
                                        receivedPackets_,
                                        decodedPackets_,
                                        droppedPackets_,
                                        jitterBuffer_.bufferedMilliseconds,
                                        configuration_.sampleRate,
                                        configuration_.channelCount,
                                        dropReason ? std::move(dropReason) : lastDropReason_};
  // The callback runs inside this call, so during handlePacket() it is invoked before the packet's
  // action text is returned.
  if (onSnapshot_) onSnapshot_(snapshot);
}

// Resetting both members makes schedule() refuse any PCM that still arrives. Calling this without
// an output does no harm.
void AirPlayAudioPlaybackPipeline::releaseOutput() {
  if (output_) output_->stop();
  output_.reset();
  playbackFormat_.reset();
}

// The decoder is stopped first, so that it does not feed an output that is being taken down. The
// packet counters are kept, and the final "stopped" snapshot still shows the totals.
void AirPlayAudioPlaybackPipeline::stop(std::string_view reason) {
  airPlayLog().info(
      "[AirPlayAudioPlayback] stop requested reason=%{public}s received=%ld decoded=%ld dropped=%ld bufferedMs=%f",
      reason, receivedPackets_, decodedPackets_, droppedPackets_, jitterBuffer_.bufferedMilliseconds);
  if (decoder_) decoder_->stop(reason);
  releaseOutput();
  decoder_.reset();
  // Forgotten so that a stream started again may reuse the same sequence numbers.
  seenSequenceNumbers_.clear();
  jitterBuffer_.bufferedMilliseconds = 0;
  isPlayerStarted_ = false;
  windowAudioMilliseconds_ = 0;
  trimMilliseconds_ = 0;
  publishSnapshot("stopped");
}

}  // namespace velmora
