// The cable capture's audio: the deferred audio connection, conversion of
// the capture's PCM, playback with a short backlog, and its counters.
#include <QObject>
#include <algorithm>
#include <cstring>

#include "Display/IOSScreenCaptureManager.h"
#include "Platform/CaptureSession.h"
#include "Platform/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::iosScreenCapture(); }

const char* const audioSource = "nativeAVCaptureAudio";

std::string flag(bool value) { return value ? "true" : "false"; }
std::string decimals(double value, int digits) { return FrameDropDiagnostics::format(value, digits); }
// The result is signed: 20 when `to` is 20 ms after `from`, negative when it is earlier.
double milliseconds(TimePoint from, TimePoint to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

}  // namespace

// State of the playback pipeline and its statistics. It is worked on from the audio queue, which
// is why its plain fields carry no lock; whatever the main queue needs is copied out through
// onMain.
struct IOSScreenCaptureManager::NativeAudio {
  // The pipeline.
  std::unique_ptr<AudioOutput> output;  // the engine with its player
  // Set once an output has started and cleared by a stop, so it is present together with `output`.
  std::optional<AudioFormat> playbackFormat;
  // Doubles as the key of the running pipeline: a buffer whose source description differs from
  // this text leads to a rebuild.
  std::string formatDescription = "none";
  bool playerStarted = false;
  // Playing time that was scheduled and has not yet been reported as played. It grows with each
  // scheduled buffer, shrinks in handleNativeAudioPlayedBack, and is measured against the start
  // target and the cap.
  double bufferedMilliseconds = 0;
  // Completions of an earlier pipeline change nothing.
  std::uint64_t pipelineGeneration = 0;
  // Empty means no failed start is pending, so a needed rebuild happens at once. A failed start
  // sets it, a successful one clears it.
  std::optional<TimePoint> lastStartFailureAt;
  // Atomic because the device watcher's callback sets it directly, without going through the audio
  // queue.
  std::atomic<bool> outputDevicesChanged{false};
  // Made at the first rebuild and kept through stops, so a device change is still noticed while no
  // output exists.
  std::unique_ptr<QObject> deviceWatcher;

  // The counters.
  TimePoint windowStartedAt;
  // The window counters start again after every logged window, while the totals below run until
  // resetCounters.
  std::int64_t windowSampleBuffers = 0, windowScheduledBuffers = 0, windowDroppedBuffers = 0, windowFrames = 0,
               windowBytes = 0;
  std::int64_t totalSampleBuffers = 0, totalScheduledBuffers = 0, totalDroppedBuffers = 0, totalFrames = 0;
  std::optional<TimePoint> lastSampleAt;
  double maxArrivalGapMilliseconds = 0;

  // Clearing lastSampleAt keeps the pause between two captures from showing up as an arrival gap.
  void resetCounters(TimePoint now) {
    windowStartedAt = now;
    windowSampleBuffers = windowScheduledBuffers = windowDroppedBuffers = windowFrames = windowBytes = 0;
    totalSampleBuffers = totalScheduledBuffers = totalDroppedBuffers = totalFrames = 0;
    lastSampleAt.reset();
    maxArrivalGapMilliseconds = 0;
  }
};

std::shared_ptr<IOSScreenCaptureManager::NativeAudio> IOSScreenCaptureManager::makeNativeAudio(TimePoint now) {
  auto audio = std::make_shared<NativeAudio>();
  // Without a real start time the first window would be measured from the clock's epoch and its
  // rates would come out far too low.
  audio->windowStartedAt = now;
  return audio;
}

// Both objects are dropped on the audio queue, where the rest of the pipeline is handled, so no
// buffer is halfway through using the output when it goes.
void IOSScreenCaptureManager::releaseNativeAudio() {
  runOnAudioQueue([this] {
    nativeAudio_->output.reset();
    nativeAudio_->deviceWatcher.reset();
  });
}

// Copies the audio state under the lock before telling listeners, so that audioDiagnosticDetails
// can read it from the audio queue. The lock is released before the signal: a directly connected
// slot that asks for the details would otherwise block on it. The format description is not copied
// here, because setNativeAudioFormatDescription writes it.
void IOSScreenCaptureManager::changed() {
  {
    std::lock_guard lock(audioDetailsLock_);
    audioDetails_.state = audioState_;
    audioDetails_.sampleRate = audioSampleRate_;
    audioDetails_.channelCount = audioChannelCount_;
  }
  emit publishedStateChanged();
}

void IOSScreenCaptureManager::onMain(std::function<void(IOSScreenCaptureManager&)> work, bool onlyWhileCapturing) {
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // The epoch is read now, on the calling thread, and compared when the work runs. If it has moved
  // on in between, the work is discarded.
  mainQueue_.async([weak, epoch = audioPublicationEpoch_.load(), work = std::move(work), onlyWhileCapturing] {
    // What the audio queue queued before a teardown would undo its idle state,
    // and so would a buffer still being handled while the capture stopped.
    auto self = weak.lock();
    if (!self || epoch != self->audioPublicationEpoch_.load()) return;
    if (onlyWhileCapturing && !self->captureSession_) return;
    work(*self);
  });
}

// Keeps two copies: the pipeline's own, compared with each buffer on the audio queue, and the
// locked one that diagnostic records read. The first assignment has to copy, since the second
// moves the string away.
void IOSScreenCaptureManager::setNativeAudioFormatDescription(std::string description) {
  nativeAudio_->formatDescription = description;
  std::lock_guard lock(audioDetailsLock_);
  audioDetails_.formatDescription = std::move(description);
}

// Adds the audio fields with try_emplace, so a key that is already in the details keeps its value.
// The shared state is copied out first, which keeps the formatting outside the lock.
DiagnosticDetails IOSScreenCaptureManager::audioDiagnosticDetails(DiagnosticDetails details) const {
  details = nativeDiagnosticDetails(std::move(details));
  AudioDetails audio;
  {
    std::lock_guard lock(audioDetailsLock_);
    audio = audioDetails_;
  }
  details.try_emplace("audioState", toString(audio.state));
  details.try_emplace("audioSampleRate", decimals(audio.sampleRate, 1));
  details.try_emplace("audioChannelCount", std::to_string(audio.channelCount));
  details.try_emplace("audioFormat", audio.formatDescription);
  return details;
}

// ---- Connection, reset and stop ---------------------------------------------

void IOSScreenCaptureManager::resetNativeAudioState(const std::string& reason,
                                                    const std::optional<Descriptor>& descriptor) {
  const TimePoint now = mainQueue_.now();
  // The lambda refers to locals of this call, so runOnAudioQueue must have finished it before
  // returning.
  runOnAudioQueue([&] {
    nativeAudio_->resetCounters(now);
    nativeAudio_->bufferedMilliseconds = 0;
    nativeAudio_->playerStarted = false;
    // The output itself stays, but its description no longer matches a real source format, so the
    // next usable buffer rebuilds the pipeline.
    setNativeAudioFormatDescription("none");
  });
  // Taken here and compared again on the main queue, because another capture may start before the
  // queued reset runs.
  const std::uint64_t generation = generation_.load();
  onMain([generation](IOSScreenCaptureManager& self) {
    // A capture that was stopped or replaced since keeps its own audio state.
    if (generation != self.generation_.load() || !self.captureSession_) return;
    self.audioState_ = IOSScreenCaptureAudioState::waiting;
    self.audioStatusMessage_ = "USB Audio Waiting";
    self.isAudioPlaying_ = false;
    self.audioSampleRate_ = 0;
    self.audioChannelCount_ = 0;
    self.receivedAudioSampleBufferCount_ = 0;
    self.droppedAudioSampleBufferCount_ = 0;
    self.audioBufferedMilliseconds_ = 0;
    self.capturePolicyMessage_ = nativePolicyReason;
    self.changed();
  });
  // With a descriptor at hand the record describes that device; otherwise it falls back to the
  // manager's own details.
  auto details = descriptor ? descriptorDiagnosticDetails(*descriptor) : nativeDiagnosticDetails({});
  details["policyReason"] = nativePolicyReason;
  record("audioStateReset", reason, std::move(details), "info", audioSource);
}

// Switches the capture's audio connection on once the first video frame has been seen. It touches
// the session and the published state directly, so it belongs on the main queue. The deferred flag
// is cleared on success alone: a call that comes too early or finds no audio connection leaves it
// set, and a later call can try again.
void IOSScreenCaptureManager::enableDeferredNativeAudioConnectionIfNeeded(const std::string& reason) {
  if (!nativeAudioConnectionDeferredUntilFirstFrame_) {
    log().info("[NativeAudio] deferred audio enable skipped reason=%{public}s branch=not-deferred", reason);
    return;
  }
  if (!firstFrameLogged_) {
    log().info("[NativeAudio] deferred audio enable skipped reason=%{public}s branch=waiting-for-first-video-frame",
               reason);
    return;
  }
  if (captureSession_ && hasAudioOutput_ && captureSession_->hasAudioConnection()) {
    captureSession_->setAudioConnectionEnabled(true);
    nativeAudioConnectionDeferredUntilFirstFrame_ = false;
    audioState_ = IOSScreenCaptureAudioState::waiting;
    audioStatusMessage_ = "USB Audio Waiting";
    // Asks the session for the resulting state instead of assuming true, so the record and the
    // drop details show what really took effect.
    bool enabled = captureSession_->isAudioConnectionEnabled();
    audioConnectionEnabled_ = enabled;
    log().info("[NativeAudio] deferred audio connection enabled reason=%{public}s enabled=%{bool}d", reason, enabled);
    changed();
    record("audioConnectionEnabledAfterFirstFrame", reason,
           {{"connectionEnabled", flag(enabled)}, {"deferredUntilFirstFrame", "false"}, {"firstFrameLogged", "true"}},
           "info", audioSource);
    return;
  }
  log().error("[NativeAudio] deferred audio enable failed reason=%{public}s branch=no-audio-connection", reason);
  record("audioConnectionEnableFailed", reason, {{"deferredUntilFirstFrame", "true"}, {"firstFrameLogged", "true"}},
         "warning", audioSource);
}

// Entry point for callers outside the audio queue. The reference captures again require
// runOnAudioQueue to finish before it returns.
void IOSScreenCaptureManager::stopNativeAudioPlayback(const std::string& reason, bool publishAsyncState) {
  runOnAudioQueue([&] { stopNativeAudioPlaybackLocked(reason, publishAsyncState); });
}

// Takes no lock despite its name: it expects to be on the audio queue already, as
// rebuildNativeAudioPlaybackLocked is when it calls this. Calling it with no output is fine and
// still resets the state.
void IOSScreenCaptureManager::stopNativeAudioPlaybackLocked(const std::string& reason, bool publishAsyncState) {
  auto& a = *nativeAudio_;
  log().info("[NativeAudio] playback stop reason=%{public}s enginePresent=%{bool}d playerPresent=%{bool}d bufferedMs=%f",
             reason, a.output != nullptr, a.output != nullptr, a.bufferedMilliseconds);
  if (a.output) a.output->stop();
  a.output.reset();
  a.playbackFormat.reset();
  a.playerStarted = false;
  a.bufferedMilliseconds = 0;
  // Buffers scheduled on the old output may still report completion. With the old number they are
  // ignored; otherwise a late 21 ms completion would be subtracted from the next pipeline's
  // backlog.
  ++a.pipelineGeneration;
  setNativeAudioFormatDescription("none");
  record("playbackStopped", reason, {}, "info", audioSource);
  if (!publishAsyncState) {
    log().info("[NativeAudio] playback stop skipped async state publish reason=%{public}s branch=deinit-safe", reason);
    return;
  }
  // A stop's own publication runs after the session is gone.
  onMain(
      [](IOSScreenCaptureManager& self) {
        self.isAudioPlaying_ = false;
        self.audioBufferedMilliseconds_ = 0;
        // Off stays off, while any other state, an error included, goes back to waiting.
        if (self.audioState_ != IOSScreenCaptureAudioState::off) {
          self.audioState_ = IOSScreenCaptureAudioState::waiting;
          self.audioStatusMessage_ = "USB Audio Waiting";
        }
        self.changed();
      },
      false);
}

// Just raises the flag. The retry itself happens when the next buffer arrives and finds no working
// pipeline.
void IOSScreenCaptureManager::audioOutputDevicesChanged() { nativeAudio_->outputDevicesChanged = true; }

// ---- One buffer ----------------------------------------------------------------

void IOSScreenCaptureManager::deliverNativeAudioSampleBuffer(const SampleBuffer& buffer, std::uint64_t generation) {
  // A buffer of a replaced capture belongs to a session that is gone.
  if (generation != generation_.load()) {
    recordNativeAudioDrop("sample-buffer", "audio sample ignored because capture session is gone",
                          {{"connectionEnabled", flag(audioConnectionEnabled_)}});
    return;
  }
  handleNativeAudioSampleBuffer(buffer);
}

// Takes one buffer from format checks through rebuild, copy and backlog cap to scheduling. Each
// early return counts the buffer as dropped, so nothing disappears from the statistics. Runs on
// the audio queue.
void IOSScreenCaptureManager::handleNativeAudioSampleBuffer(const SampleBuffer& buffer) {
  auto& a = *nativeAudio_;
  const TimePoint now = mainQueue_.now();
  const std::string connectionEnabled = flag(audioConnectionEnabled_);
  if (!captureSessionExists_)
    return recordNativeAudioDrop("sample-buffer", "audio sample ignored because capture session is gone",
                                 {{"connectionEnabled", connectionEnabled}});
  // A null buffer yields no description and is dropped with the same reason, so the code below can
  // use `buffer` without testing it.
  const auto description = buffer ? buffer->audioStreamDescription() : std::nullopt;
  if (!description)
    return recordNativeAudioDrop("format", "audio sample missing format description",
                                 {{"connectionEnabled", connectionEnabled}});
  const auto source = NativeAVCaptureAudioSourceFormat::make(description);
  if (!source)
    return recordNativeAudioDrop("format", "unsupported or invalid audio format description",
                                 {{"mediaType", std::to_string(fourCharacterCode(buffer->mediaType()))},
                                  {"mediaSubType", std::to_string(description->formatID)}});
  const std::string sourceText = source->diagnosticDescription();
  if (!source->isPlayerSampleFormat())
    return recordNativeAudioDrop("format", "unsupported audio PCM sample format", {{"sourceFormat", sourceText}});
  // Same rate and channel count as the source, but not interleaved, which fits the copy below: it
  // writes one float array per channel.
  const auto playback = AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, source->sampleRate,
                                          static_cast<std::uint32_t>(source->channelCount), false);
  if (!playback)
    return recordNativeAudioDrop("format", "failed to create AVAudioFormat for native audio",
                                 {{"sourceFormat", sourceText}});

  // After a failure at 10.0 s, a buffer at 10.4 s does not try again, but one at 11.0 s does. A
  // device change lifts the wait, and exchange uses the flag up, so one change gives one early
  // attempt. A working pipeline whose format changes has no failure time and is rebuilt
  // immediately.
  if (!a.playbackFormat || !a.output || a.formatDescription != sourceText) {
    // Without an audio server every start fails: try again once a second,
    // or at once when the output devices change.
    const bool retryDue = !a.lastStartFailureAt || a.outputDevicesChanged.exchange(false) ||
                          std::chrono::duration<double>(now - *a.lastStartFailureAt).count() >=
                              nativeAudioStartRetryIntervalSeconds;
    if (retryDue) {
      log().info("[NativeAudio] rebuilding playback pipeline sourceFormat=%{public}s", sourceText);
      rebuildNativeAudioPlaybackLocked(*playback, *source, "first sample or format changed");
    }
  }
  // Also reached while a retry is not yet due: the failed rebuild had already stopped the old
  // output, so there is nothing to play on.
  if (!a.output || !a.playbackFormat)
    return recordNativeAudioDrop("playback", "audio playback pipeline unavailable after rebuild",
                                 {{"sourceFormat", sourceText}});
  if (!a.output->isAvailable()) {
    // Counted, not logged: the loss of the output was, once.
    ++a.windowDroppedBuffers, ++a.totalDroppedBuffers;
    // Nothing was scheduled, so the backlog is unchanged; passing no format makes the playback
    // format supply rate and channels.
    publishNativeAudioCounters(std::nullopt);
    return;
  }
  std::shared_ptr<AudioPCMBuffer> pcm = makeNativeAudioPCMBuffer(*buffer, *source, *a.playbackFormat);
  if (!pcm)
    return recordNativeAudioDrop("buffer-copy", "failed to copy audio CMSampleBuffer into AVAudioPCMBuffer",
                                 {{"sourceFormat", sourceText}});

  // 1024 frames at 48000 Hz last 1024 / 48000 * 1000 = 21.33 ms. The lower bound of 1 keeps a zero
  // rate from dividing by zero.
  const double durationMs = double(pcm->frameLength()) / std::max(1.0, a.playbackFormat->sampleRate) * 1000;
  // Limits how far the sound can fall behind the picture. The new buffer is given up, not the
  // queued ones, and reaching the cap exactly is allowed: with a cap of 200 and 180 queued, 21.33
  // more makes 201.33 and is dropped.
  if (a.bufferedMilliseconds + durationMs > nativeAudioMaximumBufferedMilliseconds) {
    log().error("[NativeAudio] overbuffer drop action=drop-incoming bufferedMs=%f incomingDurationMs=%f capMs=%f",
                a.bufferedMilliseconds, durationMs, nativeAudioMaximumBufferedMilliseconds);
    return recordNativeAudioDrop("playback", "audio overbuffer cap",
                                 {{"durationMs", decimals(durationMs, 2)},
                                  {"bufferedMs", decimals(a.bufferedMilliseconds, 2)},
                                  {"capMs", decimals(nativeAudioMaximumBufferedMilliseconds, 2)}});
  }
  // Added before the sample is recorded, so the counters published there already include this
  // buffer.
  a.bufferedMilliseconds += durationMs;
  // The byte count is that of the source samples: 1024 frames of two channels at 4 bytes are 8192
  // bytes.
  recordNativeAudioSample(now, *source, pcm->frameLength(),
                          buffer->numSamples() * source->channelCount * source->bytesPerSample, durationMs);

  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // The completion carries the generation and duration of this moment. It hops to the audio queue
  // because the backlog is a plain double that must not change from the output's thread. The weak
  // pointers keep a pending completion from holding the manager alive.
  a.output->scheduleBuffer(pcm, [weak, generation = a.pipelineGeneration, durationMs] {
    // On the output's thread: the played duration goes to the audio queue.
    if (auto self = weak.lock())
      self->audioQueue().async([weak, generation, durationMs] {
        if (auto alive = weak.lock()) alive->handleNativeAudioPlayedBack(generation, durationMs);
      });
  });

  // Once started, a player found stopped resumes with this buffer and does not wait for the target
  // again. The target applies to the first start: with a target of 60 and buffers of 21.33 ms, the
  // backlog goes 21.33, 42.67, 64, and the third buffer starts playback.
  if (a.playerStarted) {
    if (a.output->isPlaying()) {
      log().debug("[NativeAudio] sample scheduled frames=%u bufferedMs=%f started=%{bool}d", pcm->frameLength(),
                  a.bufferedMilliseconds, true);
    } else {
      a.output->play();
      log().info("[NativeAudio] player resumed bufferedMs=%f", a.bufferedMilliseconds);
    }
  } else if (a.bufferedMilliseconds >= nativeAudioTargetBufferedMilliseconds) {
    a.output->play();
    // Stays set until a stop, rebuild or reset, and decides whether the published state is live or
    // waiting.
    a.playerStarted = true;
    log().info("[NativeAudio] player started bufferedMs=%f targetMs=%f", a.bufferedMilliseconds,
               nativeAudioTargetBufferedMilliseconds);
  } else {
    log().debug("[NativeAudio] sample scheduled frames=%u bufferedMs=%f started=%{bool}d", pcm->frameLength(),
                a.bufferedMilliseconds, false);
  }
  // The values are copied now, since the audio queue may have moved on by the time the main queue
  // runs this.
  onMain([started = a.playerStarted, backlog = a.bufferedMilliseconds](IOSScreenCaptureManager& self) {
    self.audioState_ = started ? IOSScreenCaptureAudioState::live : IOSScreenCaptureAudioState::waiting;
    self.audioStatusMessage_ = started ? "USB Audio Live" : "USB Audio Waiting";
    self.isAudioPlaying_ = started;
    self.audioBufferedMilliseconds_ = backlog;
    self.changed();
  });
}

// Takes a played buffer's duration off the backlog, which makes room under the cap for new ones.
// Runs on the audio queue.
void IOSScreenCaptureManager::handleNativeAudioPlayedBack(std::uint64_t pipelineGeneration,
                                                          double durationMilliseconds) {
  auto& a = *nativeAudio_;
  if (pipelineGeneration != a.pipelineGeneration) return;
  // The floor matters after resetNativeAudioState, which zeroes the backlog without a new
  // generation: a buffer scheduled before it may still report its 21.33 ms, and the backlog then
  // stays at 0.
  a.bufferedMilliseconds = std::max(0.0, a.bufferedMilliseconds - durationMilliseconds);
  onMain([backlog = a.bufferedMilliseconds](IOSScreenCaptureManager& self) {
    self.audioBufferedMilliseconds_ = backlog;
    self.changed();
  });
}

// Replaces the pipeline with one for the given format. The old output is stopped first, so a
// failed start leaves none at all, and the caller drops the buffer. Runs on the audio queue.
void IOSScreenCaptureManager::rebuildNativeAudioPlaybackLocked(const AudioFormat& playbackFormat,
                                                               const NativeAVCaptureAudioSourceFormat& sourceFormat,
                                                               const std::string& reason) {
  auto& a = *nativeAudio_;
  stopNativeAudioPlaybackLocked("format change: " + reason, true);
  // Set up before the start attempt, so that a start failing for want of a device can be retried
  // when one appears.
  if (!a.deviceWatcher) {
    std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
    a.deviceWatcher = AudioOutput::watchOutputDevices([weak] {
      if (auto self = weak.lock()) self->audioOutputDevicesChanged();
    });
  }
  // Cleared before the attempt and not after it, so a device change reported while the output is
  // starting survives and allows an early retry.
  a.outputDevicesChanged = false;
  const std::string sourceText = sourceFormat.diagnosticDescription();
  // A missing factory and a factory that returns null both end in the ordinary failure path below,
  // as "no audio output".
  auto output = audioOutputFactory_ ? audioOutputFactory_() : nullptr;
  auto started = output ? output->start(playbackFormat) : std::expected<void, std::string>(std::unexpected("no audio output"));
  if (!started) {
    if (output) output->stop();
    // Taken after the attempt, so a slow failure does not use up part of the retry interval.
    a.lastStartFailureAt = mainQueue_.now();
    log().error("[NativeAudio] playback engine start failed reason=%{public}s error=%{public}s", reason,
                started.error());
    record("playbackStartFailed", started.error(), {{"sourceFormat", sourceText}}, "error", audioSource);
    // Queued after the stop's own publication, which sets waiting, so the error is what remains
    // visible.
    onMain([](IOSScreenCaptureManager& self) {
      self.audioState_ = IOSScreenCaptureAudioState::error;
      self.audioStatusMessage_ = "USB Audio Error";
      self.isAudioPlaying_ = false;
      self.changed();
    });
    return;
  }
  // Has to be read before the move below, which leaves `output` null.
  const bool interleaved = output->outputFormat().interleaved;
  a.output = std::move(output);
  // The sound server may go and come back: the capture keeps running meanwhile.
  std::weak_ptr<IOSScreenCaptureManager> weakSelf = weak_from_this();
  // The manager owns the output, which holds this handler; a strong pointer here would form a
  // cycle and neither would be released.
  a.output->setAvailabilityHandler([weakSelf](bool available) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (available)
      log().info("[NativeAudio] output reopened");
    else
      log().error("[NativeAudio] output unavailable action=keep-capture-and-reopen");
    // A returning output shows as waiting, not live. The next buffer that gets scheduled publishes
    // live if the player had been started.
    self->onMain([available](IOSScreenCaptureManager& m) {
      m.audioState_ = IOSScreenCaptureAudioState::waiting;
      m.audioStatusMessage_ = available ? "USB Audio Waiting" : "USB Audio Output Unavailable";
      m.isAudioPlaying_ = false;
      m.changed();
    });
  });
  a.playbackFormat = playbackFormat;
  a.playerStarted = false;
  a.bufferedMilliseconds = 0;
  // Forgets the earlier failure, so a later format change is not held back by the retry interval.
  a.lastStartFailureAt.reset();
  // From here on, buffers with the same description pass the rebuild check.
  setNativeAudioFormatDescription(sourceText);
  const auto commonFormat = static_cast<unsigned long>(playbackFormat.commonFormat);
  log().info(
      "[NativeAudio] playback engine started reason=%{public}s sourceFormat=%{public}s playbackCommonFormat=%lu "
      "playbackInterleaved=%{bool}d",
      reason, sourceText, commonFormat, interleaved);
  record("playbackStarted", reason,
         {{"sourceFormat", sourceText},
          {"playbackCommonFormat", std::to_string(commonFormat)},
          {"playbackInterleaved", flag(interleaved)}},
         "info", audioSource);
  // An output started while the sound server is away waits for it, as one that loses it does.
  onMain([rate = sourceFormat.sampleRate, channels = sourceFormat.channelCount,
          available = a.output->isAvailable()](IOSScreenCaptureManager& self) {
    // Waiting even though the engine runs, because the player starts later, when enough sound has
    // been queued.
    self.audioState_ = IOSScreenCaptureAudioState::waiting;
    self.audioStatusMessage_ = available ? "USB Audio Waiting" : "USB Audio Output Unavailable";
    self.audioSampleRate_ = rate;
    self.audioChannelCount_ = static_cast<int>(channels);
    self.changed();
  });
}

// ---- Conversion ----------------------------------------------------------------

std::shared_ptr<AudioPCMBuffer> IOSScreenCaptureManager::makeNativeAudioPCMBuffer(
    const CaptureSampleBuffer& sampleBuffer, const NativeAVCaptureAudioSourceFormat& sourceFormat,
    const AudioFormat& playbackFormat) {
  // Turns one interleaved block into a buffer with an array per channel. Returns null for input
  // that cannot be copied completely, and the caller counts that as a drop.
  const std::int64_t frames = sampleBuffer.numSamples();
  if (frames < 1) {
    log().error("[NativeAudio] buffer copy branch=no-samples");
    return nullptr;
  }
  if (!sourceFormat.isPlayerSampleFormat()) {
    log().error("[NativeAudio] sample copy rejected reason=not-interleaved-host-float32");
    return nullptr;
  }
  // The frame count is tested before the cast to 32 bits, which would otherwise wrap: 4294967297
  // frames would become 1.
  std::shared_ptr<AudioPCMBuffer> pcm =
      frames <= std::int64_t(UINT32_MAX) ? AudioPCMBuffer::make(playbackFormat, std::uint32_t(frames)) : nullptr;
  if (!pcm) {
    log().error("[NativeAudio] buffer allocation failed frames=%ld", frames);
    return nullptr;
  }
  // The caller takes the duration and the frame statistics from this length.
  pcm->setFrameLength(std::uint32_t(frames));
  const std::vector<float*> channels = pcm->floatChannelData();
  const std::int64_t c = sourceFormat.channelCount;
  // The copy indexes `channels` by source channel, so fewer arrays than that would be overrun.
  if (std::int64_t(channels.size()) < c) {
    log().error("[NativeAudio] buffer copy branch=missing-float-channel-data");
    return nullptr;
  }
  const auto& blocks = sampleBuffer.audioBlocks();
  // Interleaved samples of all channels sit in a single block, so the first block is the one that
  // is read.
  if (blocks.empty() || !blocks[0].data) {
    log().error("[NativeAudio] sample copy rejected reason=missing-interleaved-buffer");
    return nullptr;
  }
  // For 1024 stereo frames this is 1024 * 2 * 4 = 8192 bytes. A shorter block is rejected, as the
  // loop would read past its end; surplus bytes are ignored.
  const std::int64_t expected = frames * c * std::int64_t(sizeof(float));
  if (std::int64_t(blocks[0].byteSize) < expected) {
    log().error("[NativeAudio] sample copy rejected reason=interleaved-byte-count expected=%ld actual=%u", expected,
                blocks[0].byteSize);
    return nullptr;
  }
  // The block need not be aligned for floats.
  const std::uint8_t* at = blocks[0].data;
  // The loop order follows the source layout, frame by frame and channel by channel. Stereo
  // samples a, b, c, d become a, c in the first array and b, d in the second.
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t ch = 0; ch < c; ++ch, at += sizeof(float))
      std::memcpy(&channels[std::size_t(ch)][f], at, sizeof(float));
  return pcm;
}

// ---- Counters and metrics ------------------------------------------------------

void IOSScreenCaptureManager::recordNativeAudioSample(TimePoint receivedAt,
                                                      const NativeAVCaptureAudioSourceFormat& sourceFormat,
                                                      std::int64_t frameCount, std::int64_t byteCount,
                                                      double durationMilliseconds) {
  auto& a = *nativeAudio_;
  ++a.windowSampleBuffers, ++a.windowScheduledBuffers;
  a.windowFrames += frameCount, a.windowBytes += byteCount;
  // Counts accepted buffers, so received and dropped do not overlap: ten buffers of which two are
  // dropped give 8 and 2.
  ++a.totalSampleBuffers, ++a.totalScheduledBuffers;
  a.totalFrames += frameCount;
  if (a.lastSampleAt)
    a.maxArrivalGapMilliseconds = std::max(a.maxArrivalGapMilliseconds, milliseconds(*a.lastSampleAt, receivedAt));
  // Dropped buffers do not move this time, so a run of drops shows up as one long gap between
  // accepted buffers.
  a.lastSampleAt = receivedAt;
  log().debug("[NativeAudio] sample received frames=%ld bytes=%ld durationMs=%f bufferedMs=%f sourceFormat=%{public}s",
              frameCount, byteCount, durationMilliseconds, a.bufferedMilliseconds,
              sourceFormat.diagnosticDescription());
  publishNativeAudioCounters(sourceFormat);
  logNativeAudioWindowIfNeeded(receivedAt, "sample");
}

// Common exit for refused buffers: counts, logs and records the drop, then publishes. It also
// checks the window, so metrics keep coming while every buffer is being dropped.
void IOSScreenCaptureManager::recordNativeAudioDrop(const std::string& stage, const std::string& reason,
                                                    DiagnosticDetails details) {
  auto& a = *nativeAudio_;
  ++a.windowDroppedBuffers, ++a.totalDroppedBuffers;
  log().error("[NativeAudio] drop stage=%{public}s reason=%{public}s", stage, reason);
  FrameDropDiagnostics::shared().recordDrop(audioSource, stage, reason, audioDiagnosticDetails(std::move(details)));
  publishNativeAudioCounters(std::nullopt);
  logNativeAudioWindowIfNeeded(mainQueue_.now(), "drop");
}

void IOSScreenCaptureManager::publishNativeAudioCounters(
    const std::optional<NativeAVCaptureAudioSourceFormat>& sourceFormat) {
  const auto& a = *nativeAudio_;
  // Zero means unknown: with neither a source nor a playback format, the main queue keeps the rate
  // and channel count it has.
  double rate = 0;
  std::int64_t channels = 0;
  if (sourceFormat) {
    rate = sourceFormat->sampleRate, channels = sourceFormat->channelCount;
  } else if (a.playbackFormat) {
    rate = a.playbackFormat->sampleRate, channels = a.playbackFormat->channelCount;
  }
  onMain([backlog = a.bufferedMilliseconds, received = a.totalSampleBuffers, dropped = a.totalDroppedBuffers, rate,
          channels](IOSScreenCaptureManager& self) {
    self.audioBufferedMilliseconds_ = backlog;
    self.receivedAudioSampleBufferCount_ = received;
    self.droppedAudioSampleBufferCount_ = dropped;
    if (rate > 0) self.audioSampleRate_ = rate;
    if (channels > 0) self.audioChannelCount_ = static_cast<int>(channels);
    self.changed();
  });
}

// Closes the window once at least a second has passed. No timer drives it, just arriving buffers,
// so a window can be much longer than a second.
void IOSScreenCaptureManager::logNativeAudioWindowIfNeeded(TimePoint now, const std::string& trigger) {
  auto& a = *nativeAudio_;
  const double w = std::chrono::duration<double>(now - a.windowStartedAt).count();
  // Also keeps the divisions below away from zero.
  if (w < 1) return;
  // Divides by the real length of the window: 48 stereo buffers of 1024 frames in 1.024 s give
  // 49152 / 1.024 = 48000 frames per second, and 393216 bytes give 375 KB per second.
  const double audioFPS = double(a.windowFrames) / w;
  const double audioKBps = double(a.windowBytes) / 1024 / w;
  DiagnosticDetails metrics{{"trigger", trigger},
                            {"sampleBuffers", std::to_string(a.windowSampleBuffers)},
                            {"scheduledBuffers", std::to_string(a.windowScheduledBuffers)},
                            {"droppedBuffers", std::to_string(a.windowDroppedBuffers)},
                            {"frames", std::to_string(a.windowFrames)},
                            {"audioFPS", decimals(audioFPS, 2)},
                            {"audioKBps", decimals(audioKBps, 1)},
                            {"maxArrivalGapMs", decimals(a.maxArrivalGapMilliseconds, 2)},
                            {"bufferedMs", decimals(a.bufferedMilliseconds, 2)},
                            {"totalSampleBuffers", std::to_string(a.totalSampleBuffers)},
                            {"totalScheduledBuffers", std::to_string(a.totalScheduledBuffers)},
                            {"totalDroppedBuffers", std::to_string(a.totalDroppedBuffers)},
                            {"totalFrames", std::to_string(a.totalFrames)}};
  log().info(
      "[NativeAudio] metrics trigger=%{public}s windowSeconds=%{public}s sampleBuffers=%ld scheduledBuffers=%ld "
      "droppedBuffers=%ld audioFPS=%{public}s audioKBps=%{public}s maxArrivalGapMs=%{public}s bufferedMs=%{public}s",
      trigger, decimals(w, 2), a.windowSampleBuffers, a.windowScheduledBuffers, a.windowDroppedBuffers,
      metrics["audioFPS"], metrics["audioKBps"], metrics["maxArrivalGapMs"], metrics["bufferedMs"]);
  // Moves `metrics` away, so it has to come after the log line that reads from it.
  FrameDropDiagnostics::shared().recordWindow(audioSource, trigger, w, audioDiagnosticDetails(std::move(metrics)));
  // The next window begins now rather than a second after the last start, so a silent stretch does
  // not produce a series of overdue windows.
  a.windowStartedAt = now;
  a.windowSampleBuffers = a.windowScheduledBuffers = a.windowDroppedBuffers = a.windowFrames = a.windowBytes = 0;
  // lastSampleAt is kept, so a gap that spans the boundary is counted in the new window.
  a.maxArrivalGapMilliseconds = 0;
}

}  // namespace velmora
