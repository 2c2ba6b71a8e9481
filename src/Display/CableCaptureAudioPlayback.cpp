/*
 * Plays the audio buffers of a cable capture and reports on the playback. Each buffer is handled
 * on one serial playback queue, which checks its format, rebuilds the output if the format
 * changed, copies the samples, schedules them and tracks how many milliseconds are waiting. The
 * pipeline's fields belong to that queue, apart from an atomic flag for device changes. Status
 * fields belong to the main queue and are changed by work posted there, and a small locked copy
 * serves diagnostics on either side. A session has to be begun before buffers are accepted, and
 * ending it cancels status updates still under way.
 */
#include "Display/CableCaptureAudioPlayback.h"

#include <algorithm>
#include <cstring>

#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& audioLog() { return VelmoraLogger::iosScreenCapture(); }
// Lines a device can cause once per buffer.
PeerLogLimit& captureAudioBufferLines() {
  // Created on first use and not destroyed, so threads that still log while the process exits find
  // it intact. All per-buffer lines share this one limit.
  static PeerLogLimit* limit = new PeerLogLimit(PeerLogLimit::Pace::perSecond);
  return *limit;
}

std::string flagText(bool value) { return value ? "true" : "false"; }
std::string decimals(double value, int digits) { return FrameDropDiagnostics::format(value, digits); }
double millisecondsBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// The state that the playback queue works on. Apart from the atomic flag nothing here is locked,
// so code that reads or writes it must run on that queue.
struct CableCaptureAudioPlayback::Pipeline {
  // The pipeline.
  std::unique_ptr<AudioOutput> output;  // the engine with its player
  // Set together with output after a successful start and cleared together by a stop. handle()
  // treats either one missing as a need to rebuild.
  std::optional<AudioFormat> playbackFormat;
  // The source format's text, which handle() compares with each buffer to spot a change. "none"
  // matches no real format and so forces a rebuild.
  std::string formatDescription = "none";
  bool playerStarted = false;
  // Playing time scheduled but not yet reported as played. It grows in handle() and shrinks in
  // playedBack(), and it decides both when the player starts and when buffers are dropped.
  double bufferedMilliseconds = 0;
  // Completions of an earlier pipeline change nothing.
  std::uint64_t pipelineGeneration = 0;
  // Set while the last start attempt failed, empty after a success; it paces the retries in
  // handle().
  std::optional<TimePoint> lastStartFailureAt;
  // Atomic because the device watcher sets it without going through the playback queue.
  std::atomic<bool> outputDevicesChanged{false};
  std::unique_ptr<QObject> deviceWatcher;

  // The counters.
  TimePoint windowStartedAt;
  // The window counters restart with each metrics line, while the totals below run on until a
  // reset.
  std::int64_t windowSampleBuffers = 0, windowScheduledBuffers = 0, windowDroppedBuffers = 0, windowFrames = 0,
               windowBytes = 0;
  std::int64_t totalSampleBuffers = 0, totalScheduledBuffers = 0, totalDroppedBuffers = 0, totalFrames = 0;
  std::optional<TimePoint> lastSampleAt;
  double maxArrivalGapMilliseconds = 0;

  void resetCounters(TimePoint now) {
    windowStartedAt = now;
    windowSampleBuffers = windowScheduledBuffers = windowDroppedBuffers = windowFrames = windowBytes = 0;
    totalSampleBuffers = totalScheduledBuffers = totalDroppedBuffers = totalFrames = 0;
    // Without a previous sample the first buffer after a reset measures no gap, so the pause
    // before it does not show up as a late arrival.
    lastSampleAt.reset();
    maxArrivalGapMilliseconds = 0;
  }
};

// completeDetails must hold a callable, because diagnosticDetails() calls it without a check. The
// output factory may be empty: rebuildLocked() then reports a failed start.
CableCaptureAudioPlayback::CableCaptureAudioPlayback(DispatchQueue& mainQueue, AudioOutput::Factory outputFactory,
                                                     CompleteDetails completeDetails)
    : mainQueue_(mainQueue),
      outputFactory_(std::move(outputFactory)),
      completeDetails_(std::move(completeDetails)),
      queue_(std::make_shared<SerialQueue>("com.quorrin.Velmora.iosScreenCapture.audio")),
      pipeline_(std::make_shared<Pipeline>()) {
  // Starts the first metrics window now, on the same clock that later measures it.
  pipeline_->windowStartedAt = mainQueue_.now();
}

CableCaptureAudioPlayback::~CableCaptureAudioPlayback() { release(); }

DispatchQueue& CableCaptureAudioPlayback::queue() { return *queue_; }
std::shared_ptr<DispatchQueue> CableCaptureAudioPlayback::sharedQueue() const { return queue_; }

// Runs the work on the playback queue and returns when it is done, which is why callers may
// capture locals by reference. Code already on the queue runs it directly, since a serial queue
// waiting for itself would deadlock.
void CableCaptureAudioPlayback::runOnQueue(const std::function<void()>& work) {
  if (queue_->isCurrent()) work();
  else queue_->sync(work);
}

// Also serves the destructor. The last reference can be dropped by a task on the playback queue,
// and runOnQueue() covers that case. It touches neither the counters nor the status.
void CableCaptureAudioPlayback::release() {
  runOnQueue([this] {
    pipeline_->output.reset();
    pipeline_->deviceWatcher.reset();
  });
}

// Copies status fields under the lock, because diagnostics are also built on the playback queue,
// which must not read status_ directly. The format text is left out here; setFormatDescription()
// maintains it.
void CableCaptureAudioPlayback::statusChanged() {
  std::lock_guard lock(detailsLock_);
  details_.state = status_.state;
  details_.sampleRate = status_.sampleRate;
  details_.channelCount = status_.channelCount;
}

void CableCaptureAudioPlayback::sessionBegan() { sessionActive_ = true; }

void CableCaptureAudioPlayback::sessionEnded() {
  sessionActive_ = false;
  connectionEnabled_ = false;
  // Makes publications queued so far stale. One queued at epoch 4 finds epoch 5 when it runs and
  // does nothing, whereas a publication made after this line carries 5 and passes that test.
  ++publicationEpoch_;
}

// The single way for status to change from other queues: the work is posted to the main queue and
// runs there if its epoch, the session and stillCurrent all still allow it. Values from the
// pipeline must be captured as copies, since the playback queue goes on changing them. The weak
// reference means that pending work does not keep the object alive.
void CableCaptureAudioPlayback::publish(std::function<void(CableCaptureAudioPlayback&)> work, bool onlyWhileCapturing,
                                        std::function<bool()> stillCurrent) {
  std::weak_ptr<CableCaptureAudioPlayback> weak = weak_from_this();
  mainQueue_.async([weak, epoch = publicationEpoch_.load(), work = std::move(work), onlyWhileCapturing,
                    stillCurrent = std::move(stillCurrent)] {
    // What the playback queue queued before a session ended would undo its
    // idle state, and so would a buffer still being handled while it ended.
    auto self = weak.lock();
    if (!self || epoch != self->publicationEpoch_.load()) return;
    if (onlyWhileCapturing && !self->sessionActive_) return;
    if (stillCurrent && !stillCurrent()) return;
    work(*self);
    // The locked copy is refreshed before listeners are told, so diagnostics made inside onChanged
    // already show the new state.
    self->statusChanged();
    if (self->onChanged) self->onChanged();
  });
}

// Writes the text twice: the pipeline's copy for comparisons on the playback queue, and the locked
// one for diagnostics. Call it on the playback queue.
void CableCaptureAudioPlayback::setFormatDescription(std::string description) {
  pipeline_->formatDescription = description;
  std::lock_guard lock(detailsLock_);
  details_.formatDescription = std::move(description);
}

// Adds the audio fields with try_emplace, so an entry of the same name from the caller or from
// completeDetails_ wins. The shared copy is taken under the lock and formatted after it is
// released.
DiagnosticDetails CableCaptureAudioPlayback::diagnosticDetails(DiagnosticDetails details) const {
  details = completeDetails_(std::move(details));
  Details audio;
  {
    std::lock_guard lock(detailsLock_);
    audio = details_;
  }
  details.try_emplace("audioState", toString(audio.state));
  details.try_emplace("audioSampleRate", decimals(audio.sampleRate, 1));
  details.try_emplace("audioChannelCount", std::to_string(audio.channelCount));
  details.try_emplace("audioFormat", audio.formatDescription);
  return details;
}

void CableCaptureAudioPlayback::record(const std::string& event, const std::string& reason, DiagnosticDetails details,
                                       const std::string& severity) {
  FrameDropDiagnostics::shared().recordLifecycle(diagnosticSource, event, reason, diagnosticDetails(std::move(details)),
                                                 severity);
}

// ---- Connection, reset and stop ---------------------------------------------

void CableCaptureAudioPlayback::reset(const std::string& reason, DiagnosticDetails details,
                                      std::function<bool()> stillCurrent) {
  const TimePoint now = mainQueue_.now();
  runOnQueue([&] {
    pipeline_->resetCounters(now);
    pipeline_->bufferedMilliseconds = 0;
    pipeline_->playerStarted = false;
    setFormatDescription("none");
  });
  publish(
      [](CableCaptureAudioPlayback& self) {
        self.status_ = Status{};
        self.status_.state = IOSScreenCaptureAudioState::waiting;
        self.status_.message = "USB Audio Waiting";
      },
      true, std::move(stillCurrent));
  record("audioStateReset", reason, std::move(details));
}

// Returns once the playback queue has finished the stop, so no buffer is being handled halfway.
// The status change itself still arrives later on the main queue.
void CableCaptureAudioPlayback::stop(const std::string& reason, bool publishAsyncState) {
  runOnQueue([&] { stopLocked(reason, publishAsyncState); });
}

// Must run on the playback queue; no mutex is taken. rebuildLocked() uses it as well, to clear the
// way for a new output.
void CableCaptureAudioPlayback::stopLocked(const std::string& reason, bool publishAsyncState) {
  auto& a = *pipeline_;
  audioLog().info(
      "[NativeAudio] playback stop reason=%{public}s enginePresent=%{bool}d playerPresent=%{bool}d bufferedMs=%f",
      reason, a.output != nullptr, a.output != nullptr, a.bufferedMilliseconds);
  if (a.output) a.output->stop();
  a.output.reset();
  a.playbackFormat.reset();
  a.playerStarted = false;
  a.bufferedMilliseconds = 0;
  // The stopped output may still deliver completions for buffers it held. They reach this queue
  // later with the old number, and playedBack() ignores them, so they cannot shrink the new
  // pipeline's backlog.
  ++a.pipelineGeneration;
  setFormatDescription("none");
  record("playbackStopped", reason, {});
  // Without publication the status stays as it is, although the pipeline is gone and the stop is
  // recorded.
  if (!publishAsyncState) {
    audioLog().info("[NativeAudio] playback stop skipped async state publish reason=%{public}s branch=deinit-safe",
                    reason);
    return;
  }
  // A stop's own publication runs after the session is gone.
  publish(
      [](CableCaptureAudioPlayback& self) {
        self.status_.isPlaying = false;
        self.status_.bufferedMilliseconds = 0;
        // A status already set to off stays off; a stop must not turn it back into waiting.
        if (self.status_.state != IOSScreenCaptureAudioState::off) {
          self.status_.state = IOSScreenCaptureAudioState::waiting;
          self.status_.message = "USB Audio Waiting";
        }
      },
      false);
}

// Does no more than raise the flag, so it can be called from the watcher's thread. The next buffer
// that needs a rebuild picks it up.
void CableCaptureAudioPlayback::outputDevicesChanged() { pipeline_->outputDevicesChanged = true; }

// ---- One buffer ----------------------------------------------------------------

void CableCaptureAudioPlayback::dropLateBuffer() {
  recordDrop("sample-buffer", "audio sample ignored because capture session is gone",
             {{"connectionEnabled", flagText(connectionEnabled_)}});
}

// Takes one captured buffer through all checks and schedules it. It must run on the playback
// queue, as it works on the pipeline without a lock. Each refusal is counted as a drop and returns
// early, so a bad buffer neither stops the output nor ends the capture.
void CableCaptureAudioPlayback::handle(const SampleBuffer& buffer) {
  auto& a = *pipeline_;
  const TimePoint now = mainQueue_.now();
  const std::string connectionEnabled = flagText(connectionEnabled_);
  if (!sessionActive_)
    return recordDrop("sample-buffer", "audio sample ignored because capture session is gone",
                      {{"connectionEnabled", connectionEnabled}});
  // A null buffer gives no description and so takes the same drop path as one without a format.
  const auto description = buffer ? buffer->audioStreamDescription() : std::nullopt;
  if (!description)
    return recordDrop("format", "audio sample missing format description", {{"connectionEnabled", connectionEnabled}});
  const auto source = CableCaptureAudioSourceFormat::make(description);
  if (!source)
    return recordDrop("format", "unsupported or invalid audio format description",
                      {{"mediaType", std::to_string(fourCharacterCode(buffer->mediaType()))},
                       {"mediaSubType", std::to_string(description->formatID)}});
  const std::string sourceText = source->diagnosticDescription();
  // Checked before any rebuild, so a format that cannot be copied does not tear down an output
  // that works.
  if (!source->isPlayerSampleFormat())
    return recordDrop("format", "unsupported audio PCM sample format", {{"sourceFormat", sourceText}});
  // The playback format keeps the source's rate and channel count, so no resampling is needed
  // here. The last argument asks for separate channels, the layout that makePCMBuffer() writes.
  const auto playback = AudioFormat::make(AudioFormat::CommonFormat::pcmFormatFloat32, source->sampleRate,
                                          static_cast<std::uint32_t>(source->channelCount), false);
  if (!playback)
    return recordDrop("format", "failed to create AudioFormat for native audio", {{"sourceFormat", sourceText}});

  if (!a.playbackFormat || !a.output || a.formatDescription != sourceText) {
    // Without an audio server every start fails: try again once a second,
    // or at once when the output devices change.
    const bool retryDue =
        !a.lastStartFailureAt || a.outputDevicesChanged.exchange(false) ||
        std::chrono::duration<double>(now - *a.lastStartFailureAt).count() >= startRetryIntervalSeconds;
    // When no retry is due, the buffer falls through to the drop below. After a failure at 10.0 s
    // with an interval of one second, buffers up to 11.0 s are dropped without touching the audio
    // system, unless the devices change.
    if (retryDue) {
      captureAudioBufferLines().log(audioLog(), LogLevel::info,
                                    "[NativeAudio] rebuilding playback pipeline sourceFormat=%{public}s", sourceText);
      rebuildLocked(*playback, *source, "first sample or format changed");
    }
  }
  // True after a failed start, and also while the next attempt is being held back.
  if (!a.output || !a.playbackFormat)
    return recordDrop("playback", "audio playback pipeline unavailable after rebuild", {{"sourceFormat", sourceText}});
  // The output exists but its sound server is away. The pipeline is kept, so playback can go on
  // without a rebuild once the output is available again.
  if (!a.output->isAvailable()) {
    // Counted, not logged: the loss of the output was, once.
    ++a.windowDroppedBuffers, ++a.totalDroppedBuffers;
    publishCounters(std::nullopt);
    return;
  }
  std::shared_ptr<AudioPCMBuffer> pcm = makePCMBuffer(*buffer, *source, *a.playbackFormat);
  if (!pcm)
    return recordDrop("buffer-copy", "failed to copy audio GStreamer sample into AudioPCMBuffer",
                      {{"sourceFormat", sourceText}});

  // 480 frames at 48000 Hz give 480 / 48000 * 1000 = 10 ms. The lower bound of 1.0 keeps the
  // division defined for a rate of zero.
  const double durationMs = double(pcm->frameLength()) / std::max(1.0, a.playbackFormat->sampleRate) * 1000;
  // Bounds the delay between capture and sound. The incoming buffer is dropped and those already
  // scheduled stay: with 5 ms of room left a 10 ms buffer is refused, while one that exactly
  // reaches the cap is accepted.
  if (a.bufferedMilliseconds + durationMs > maximumBufferedMilliseconds) {
    captureAudioBufferLines().log(
        audioLog(), LogLevel::error,
        "[NativeAudio] overbuffer drop action=drop-incoming bufferedMs=%f incomingDurationMs=%f capMs=%f",
        a.bufferedMilliseconds, durationMs, maximumBufferedMilliseconds);
    return recordDrop("playback", "audio overbuffer cap",
                      {{"durationMs", decimals(durationMs, 2)},
                       {"bufferedMs", decimals(a.bufferedMilliseconds, 2)},
                       {"capMs", decimals(maximumBufferedMilliseconds, 2)}});
  }
  // Added before scheduling, so that the completion, which subtracts the same duration, finds it
  // already counted.
  a.bufferedMilliseconds += durationMs;
  // The byte count is that of the source samples: 480 frames of 2 channels at 4 bytes make 3840.
  recordSample(now, *source, pcm->frameLength(), buffer->numSamples() * source->channelCount * source->bytesPerSample,
               durationMs);

  std::weak_ptr<CableCaptureAudioPlayback> weak = weak_from_this();
  // The completion carries the duration and the current generation by value, and hops to the
  // playback queue because the backlog must not be changed on the output's thread. The weak
  // references keep scheduled buffers from holding this object alive.
  a.output->scheduleBuffer(pcm, [weak, generation = a.pipelineGeneration, durationMs] {
    // On the output's thread: the played duration goes to the playback queue.
    if (auto self = weak.lock())
      self->queue().async([weak, generation, durationMs] {
        if (auto alive = weak.lock()) alive->playedBack(generation, durationMs);
      });
  });

  // Once started, the player is not made to fill up to the target again: if the output has stopped
  // playing, this buffer resumes it at once.
  if (a.playerStarted) {
    if (a.output->isPlaying()) {
      audioLog().debug("[NativeAudio] sample scheduled frames=%u bufferedMs=%f started=%{bool}d", pcm->frameLength(),
                       a.bufferedMilliseconds, true);
    } else {
      a.output->play();
      audioLog().info("[NativeAudio] player resumed bufferedMs=%f", a.bufferedMilliseconds);
    }
  } else if (a.bufferedMilliseconds >= targetBufferedMilliseconds) {
    a.output->play();
    a.playerStarted = true;
    audioLog().info("[NativeAudio] player started bufferedMs=%f targetMs=%f", a.bufferedMilliseconds,
                    targetBufferedMilliseconds);
  } else {
    audioLog().debug("[NativeAudio] sample scheduled frames=%u bufferedMs=%f started=%{bool}d", pcm->frameLength(),
                     a.bufferedMilliseconds, false);
  }
  // Reports live as soon as the player has been started, and waiting while the reserve is still
  // filling. The two values are copied here on the playback queue.
  publish([started = a.playerStarted, backlog = a.bufferedMilliseconds](CableCaptureAudioPlayback& self) {
    self.status_.state = started ? IOSScreenCaptureAudioState::live : IOSScreenCaptureAudioState::waiting;
    self.status_.message = started ? "USB Audio Live" : "USB Audio Waiting";
    self.status_.isPlaying = started;
    self.status_.bufferedMilliseconds = backlog;
  });
}

// Takes a finished buffer off the backlog. A stop raises the generation, so completions from
// before it are ignored. The floor of zero covers completions that arrive after reset() has
// cleared the backlog, because a reset does not change the generation.
void CableCaptureAudioPlayback::playedBack(std::uint64_t pipelineGeneration, double durationMilliseconds) {
  auto& a = *pipeline_;
  if (pipelineGeneration != a.pipelineGeneration) return;
  a.bufferedMilliseconds = std::max(0.0, a.bufferedMilliseconds - durationMilliseconds);
  publish([backlog = a.bufferedMilliseconds](CableCaptureAudioPlayback& self) {
    self.status_.bufferedMilliseconds = backlog;
  });
}

// Replaces the output with a new one for the given format; it must run on the playback queue. The
// old pipeline is stopped first, so a failed start leaves no output, and handle() then drops
// buffers until a retry succeeds.
void CableCaptureAudioPlayback::rebuildLocked(const AudioFormat& playbackFormat,
                                              const CableCaptureAudioSourceFormat& sourceFormat,
                                              const std::string& reason) {
  auto& a = *pipeline_;
  stopLocked("format change: " + reason, true);
  // Created by the first rebuild and kept across stops and failed starts, so a new device can
  // trigger a retry while there is no output.
  if (!a.deviceWatcher) {
    std::weak_ptr<CableCaptureAudioPlayback> weak = weak_from_this();
    a.deviceWatcher = AudioOutput::watchOutputDevices([weak] {
      if (auto self = weak.lock()) self->outputDevicesChanged();
    });
  }
  // Cleared before the start attempt, not after it: a device change that comes in during a failing
  // attempt stays noted and allows the next retry at once.
  a.outputDevicesChanged = false;
  const std::string sourceText = sourceFormat.diagnosticDescription();
  // A missing factory and a factory that returns null end in the same failure path, with the error
  // text "no audio output".
  auto output = outputFactory_ ? outputFactory_() : nullptr;
  auto started =
      output ? output->start(playbackFormat) : std::expected<void, std::string>(std::unexpected("no audio output"));
  if (!started) {
    if (output) output->stop();
    // Read from the same clock as the time in handle(), so that the retry interval compares like
    // with like.
    a.lastStartFailureAt = mainQueue_.now();
    audioLog().error("[NativeAudio] playback engine start failed reason=%{public}s error=%{public}s", reason,
                     started.error());
    record("playbackStartFailed", started.error(), {{"sourceFormat", sourceText}}, "error");
    // Queued after the waiting state that stopLocked() published, so the error is what remains
    // visible.
    publish([](CableCaptureAudioPlayback& self) {
      self.status_.state = IOSScreenCaptureAudioState::error;
      self.status_.message = "USB Audio Error";
      self.status_.isPlaying = false;
    });
    return;
  }
  // Read before the move on the next line, which leaves the local pointer empty.
  const bool interleaved = output->outputFormat().interleaved;
  a.output = std::move(output);
  // The sound server may go and come back: the capture keeps running meanwhile.
  std::weak_ptr<CableCaptureAudioPlayback> weakSelf = weak_from_this();
  // The pipeline owns the output and the output keeps this handler, so capturing a strong
  // reference would form a cycle and neither would be freed. The handler changes just the status;
  // the next accepted buffer resumes the player.
  a.output->setAvailabilityHandler([weakSelf](bool available) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (available) audioLog().info("[NativeAudio] output reopened");
    else audioLog().error("[NativeAudio] output unavailable action=keep-capture-and-reopen");
    self->publish([available](CableCaptureAudioPlayback& p) {
      p.status_.state = IOSScreenCaptureAudioState::waiting;
      p.status_.message = available ? "USB Audio Waiting" : "USB Audio Output Unavailable";
      p.status_.isPlaying = false;
    });
  });
  a.playbackFormat = playbackFormat;
  a.playerStarted = false;
  a.bufferedMilliseconds = 0;
  // Marks the start as successful, so a later format change is rebuilt at once and not held back
  // by the retry interval.
  a.lastStartFailureAt.reset();
  // Must be the same text that handle() compares against. Any difference would make each buffer
  // rebuild the pipeline.
  setFormatDescription(sourceText);
  const auto commonFormat = static_cast<unsigned long>(playbackFormat.commonFormat);
  audioLog().info(
      "[NativeAudio] playback engine started reason=%{public}s sourceFormat=%{public}s playbackCommonFormat=%lu "
      "playbackInterleaved=%{bool}d",
      reason, sourceText, commonFormat, interleaved);
  record("playbackStarted", reason,
         {{"sourceFormat", sourceText},
          {"playbackCommonFormat", std::to_string(commonFormat)},
          {"playbackInterleaved", flagText(interleaved)}},
         "info");
  // An output started while the sound server is away waits for it, as one that loses it does.
  publish([rate = sourceFormat.sampleRate, channels = sourceFormat.channelCount,
           available = a.output->isAvailable()](CableCaptureAudioPlayback& self) {
    self.status_.state = IOSScreenCaptureAudioState::waiting;
    self.status_.message = available ? "USB Audio Waiting" : "USB Audio Output Unavailable";
    self.status_.sampleRate = rate;
    self.status_.channelCount = static_cast<int>(channels);
  });
}

// ---- Conversion ----------------------------------------------------------------

std::shared_ptr<AudioPCMBuffer> CableCaptureAudioPlayback::makePCMBuffer(
    const CaptureSampleBuffer& sampleBuffer, const CableCaptureAudioSourceFormat& sourceFormat,
    const AudioFormat& playbackFormat) {
  // From here on the checks run in order from cheap to costly, and each failure logs its own
  // branch and returns null, which handle() counts as one buffer-copy drop.
  const std::int64_t frames = sampleBuffer.numSamples();
  if (frames < 1) {
    captureAudioBufferLines().log(audioLog(), LogLevel::error, "[NativeAudio] buffer copy branch=no-samples");
    return nullptr;
  }
  if (!sourceFormat.isPlayerSampleFormat()) {
    captureAudioBufferLines().log(audioLog(), LogLevel::error,
                                  "[NativeAudio] sample copy rejected reason=not-interleaved-host-float32");
    return nullptr;
  }
  // The frame count is checked against the 32-bit limit before it is narrowed, since a larger
  // count would wrap to a small one and allocate too little.
  std::shared_ptr<AudioPCMBuffer> pcm =
      frames <= std::int64_t(UINT32_MAX) ? AudioPCMBuffer::make(playbackFormat, std::uint32_t(frames)) : nullptr;
  if (!pcm) {
    captureAudioBufferLines().log(audioLog(), LogLevel::error, "[NativeAudio] buffer allocation failed frames=%ld",
                                  frames);
    return nullptr;
  }
  // Sets how many frames are valid. handle() later derives the duration and the backlog from this
  // length.
  pcm->setFrameLength(std::uint32_t(frames));
  const std::vector<float*> channels = pcm->floatChannelData();
  const std::int64_t c = sourceFormat.channelCount;
  // The copy loop indexes one destination array per source channel, so there must be at least that
  // many.
  if (std::int64_t(channels.size()) < c) {
    captureAudioBufferLines().log(audioLog(), LogLevel::error,
                                  "[NativeAudio] buffer copy branch=missing-float-channel-data");
    return nullptr;
  }
  // Interleaved audio lies in a single block, so the first block is the one that is read.
  const auto& blocks = sampleBuffer.audioBlocks();
  if (blocks.empty() || !blocks[0].data) {
    captureAudioBufferLines().log(audioLog(), LogLevel::error,
                                  "[NativeAudio] sample copy rejected reason=missing-interleaved-buffer");
    return nullptr;
  }
  // For 480 stereo frames this is 480 * 2 * 4 = 3840 bytes. A shorter block is rejected, because
  // the loop would read past its end; surplus bytes in a longer one are ignored.
  const std::int64_t expected = frames * c * std::int64_t(sizeof(float));
  if (std::int64_t(blocks[0].byteSize) < expected) {
    captureAudioBufferLines().log(
        audioLog(), LogLevel::error,
        "[NativeAudio] sample copy rejected reason=interleaved-byte-count expected=%ld actual=%u", expected,
        blocks[0].byteSize);
    return nullptr;
  }
  // The block need not be aligned for floats.
  const std::uint8_t* at = blocks[0].data;
  // Splits the interleaved samples by channel: the input L0 R0 L1 R1 becomes L0 L1 in channel 0
  // and R0 R1 in channel 1. The read position moves on by one float per sample, and memcpy allows
  // it to be unaligned.
  for (std::int64_t f = 0; f < frames; ++f)
    for (std::int64_t ch = 0; ch < c; ++ch, at += sizeof(float))
      std::memcpy(&channels[std::size_t(ch)][f], at, sizeof(float));
  return pcm;
}

// ---- Counters and metrics ------------------------------------------------------

void CableCaptureAudioPlayback::recordSample(TimePoint receivedAt, const CableCaptureAudioSourceFormat& sourceFormat,
                                             std::int64_t frameCount, std::int64_t byteCount,
                                             double durationMilliseconds) {
  auto& a = *pipeline_;
  ++a.windowSampleBuffers, ++a.windowScheduledBuffers;
  a.windowFrames += frameCount, a.windowBytes += byteCount;
  ++a.totalSampleBuffers, ++a.totalScheduledBuffers;
  a.totalFrames += frameCount;
  // Measures the time since the last accepted buffer. Dropped buffers do not update lastSampleAt,
  // so a run of drops appears as one long gap.
  if (a.lastSampleAt)
    a.maxArrivalGapMilliseconds =
        std::max(a.maxArrivalGapMilliseconds, millisecondsBetween(*a.lastSampleAt, receivedAt));
  a.lastSampleAt = receivedAt;
  audioLog().debug(
      "[NativeAudio] sample received frames=%ld bytes=%ld durationMs=%f bufferedMs=%f sourceFormat=%{public}s",
      frameCount, byteCount, durationMilliseconds, a.bufferedMilliseconds, sourceFormat.diagnosticDescription());
  publishCounters(sourceFormat);
  logWindowIfNeeded(receivedAt, "sample");
}

// The common end for a refused buffer: counts it, logs it within the shared limit, records it for
// diagnostics and publishes the counters. It may also close the metrics window, so metrics appear
// even when each buffer is dropped.
void CableCaptureAudioPlayback::recordDrop(const std::string& stage, const std::string& reason,
                                           DiagnosticDetails details) {
  auto& a = *pipeline_;
  ++a.windowDroppedBuffers, ++a.totalDroppedBuffers;
  captureAudioBufferLines().log(audioLog(), LogLevel::error, "[NativeAudio] drop stage=%{public}s reason=%{public}s",
                                stage, reason);
  FrameDropDiagnostics::shared().recordDrop(diagnosticSource, stage, reason, diagnosticDetails(std::move(details)));
  publishCounters(std::nullopt);
  logWindowIfNeeded(mainQueue_.now(), "drop");
}

void CableCaptureAudioPlayback::publishCounters(const std::optional<CableCaptureAudioSourceFormat>& sourceFormat) {
  const auto& a = *pipeline_;
  double rate = 0;
  std::int64_t channels = 0;
  // The buffer's own format comes first, then that of the running pipeline. With neither, both
  // values stay 0 and the main queue leaves the published rate and channel count unchanged.
  if (sourceFormat) {
    rate = sourceFormat->sampleRate, channels = sourceFormat->channelCount;
  } else if (a.playbackFormat) {
    rate = a.playbackFormat->sampleRate, channels = a.playbackFormat->channelCount;
  }
  publish([backlog = a.bufferedMilliseconds, received = a.totalSampleBuffers, dropped = a.totalDroppedBuffers, rate,
           channels](CableCaptureAudioPlayback& self) {
    self.status_.bufferedMilliseconds = backlog;
    self.status_.receivedBuffers = received;
    self.status_.droppedBuffers = dropped;
    if (rate > 0) self.status_.sampleRate = rate;
    if (channels > 0) self.status_.channelCount = static_cast<int>(channels);
  });
}

// Closes the metrics window once it is at least a second old. It is driven by buffers and not by a
// timer, so a window can last much longer when none arrive; the rates divide by the real length
// for that reason.
void CableCaptureAudioPlayback::logWindowIfNeeded(TimePoint now, const std::string& trigger) {
  auto& a = *pipeline_;
  const double w = std::chrono::duration<double>(now - a.windowStartedAt).count();
  if (w < 1) return;
  // Counts PCM frames, not buffers: 52800 frames in 1.1 s give 48000.
  const double audioFPS = double(a.windowFrames) / w;
  // Uses units of 1024 bytes: 384000 bytes in one second give 375.0.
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
  audioLog().info(
      "[NativeAudio] metrics trigger=%{public}s windowSeconds=%{public}s sampleBuffers=%ld scheduledBuffers=%ld "
      "droppedBuffers=%ld audioFPS=%{public}s audioKBps=%{public}s maxArrivalGapMs=%{public}s bufferedMs=%{public}s",
      trigger, decimals(w, 2), a.windowSampleBuffers, a.windowScheduledBuffers, a.windowDroppedBuffers,
      metrics["audioFPS"], metrics["audioKBps"], metrics["maxArrivalGapMs"], metrics["bufferedMs"]);
  // Moves the metrics away, so it has to come after the log line above, which still reads from
  // them.
  FrameDropDiagnostics::shared().recordWindow(diagnosticSource, trigger, w, diagnosticDetails(std::move(metrics)));
  a.windowStartedAt = now;
  a.windowSampleBuffers = a.windowScheduledBuffers = a.windowDroppedBuffers = a.windowFrames = a.windowBytes = 0;
  // The largest gap starts over, but lastSampleAt is kept, so a gap that spans two windows is
  // still measured in full and counted in the later one.
  a.maxArrivalGapMilliseconds = 0;
}

}  // namespace velmora
