/*
 * Runs a device's screen capture over USB, from the start request to the teardown. It ties
 * together three parts: the session, which owns the pipeline, the frame store and the audio
 * playback, all connected once by wireParts(). Samples arrive through the session's callbacks, go
 * out as raw buffers at once, and then reach handleFrameOnMain() on the main queue with an
 * optional picture. Health, status text and errors are changed on the main queue and announced by
 * changed(). Each capture has a generation number, by which frames left over from an earlier one
 * are recognised and dropped.
 */
#include "Display/IOSScreenCaptureManager.h"

#include <cmath>

#include "Display/CableCaptureAudioPlayback.h"
#include "Display/CableCaptureFrames.h"
#include "Display/CableCaptureSession.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/QVMLowLatencyDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::iosScreenCapture(); }
// Lines a device can cause once per frame.
PeerLogLimit& captureFrameLines() {
  // Created on first use and not destroyed at exit, so a late frame can still log while other
  // statics are being torn down.
  static PeerLogLimit* limit = new PeerLogLimit(PeerLogLimit::Pace::perSecond);
  return *limit;
}

const char* const source = "nativeAVCapture";
const char* const audioSource = "nativeAVCaptureAudio";

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string two(double value) { return FrameDropDiagnostics::format(value, 2); }

}  // namespace

IOSScreenCaptureManager::IOSScreenCaptureManager(DispatchQueue* mainQueue, NotificationCenter& center,
                                                 AudioOutput::Factory audioOutputFactory)
    : mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      frames_(std::make_shared<CableCaptureFrames>(
          mainQueue_, [this](DiagnosticDetails details) { return nativeDiagnosticDetails(std::move(details)); })),
      audio_(std::make_shared<CableCaptureAudioPlayback>(
          mainQueue_, std::move(audioOutputFactory),
          [this](DiagnosticDetails details) { return nativeDiagnosticDetails(std::move(details)); })),
      session_(std::make_shared<CableCaptureSession>(mainQueue_, center, audio_->sharedQueue())) {
  // Qt must know this type to copy it into a queued signal when the receiver lives on another
  // thread. The static local makes the registration happen once for all managers.
  static const int registered = qRegisterMetaType<std::shared_ptr<CaptureSampleBuffer>>();
  static_cast<void>(registered);
  log().info("[NativeUSBPolicy] initialized fixedFPS=%f reason=%{public}s", nativePolicyEffectiveTargetFramesPerSecond,
             nativePolicyReason);
}

IOSScreenCaptureManager::~IOSScreenCaptureManager() {
  // Set before the teardown, which reads it to leave out the signals while the object is being
  // destroyed.
  isDeinitializing_ = true;
  log().info("[Manager] deinit teardown starting onMainThread=%{bool}d", mainQueue_.isCurrent());
  session_->stopIntentionally();
  tearDownSession("manager deinit", false, true, false);
  audio_->release();
  // Off the main thread, this reference to the frame store moves into a main-queue task, so that
  // it is let go there and not on the calling thread.
  if (!mainQueue_.isCurrent()) mainQueue_.async([frames = std::move(frames_)] {});
}

double IOSScreenCaptureManager::currentFPS() const { return frames_->currentFPS(); }
const std::optional<QImage>& IOSScreenCaptureManager::currentFrame() const { return frames_->currentFrame(); }
const std::optional<QSizeF>& IOSScreenCaptureManager::lastFrameSize() const { return frames_->lastFrameSize(); }
const std::optional<CableCaptureVideoOrientationSnapshot>& IOSScreenCaptureManager::lastVideoOrientation() const {
  return frames_->lastVideoOrientation();
}
const std::optional<TimePoint>& IOSScreenCaptureManager::lastFrameReceivedAt() const {
  return frames_->lastFrameReceivedAt();
}
std::int64_t IOSScreenCaptureManager::totalDroppedSamples() const { return frames_->totalDroppedSamples(); }

IOSScreenCaptureAudioState IOSScreenCaptureManager::audioState() const { return audio_->status().state; }
const std::string& IOSScreenCaptureManager::audioStatusMessage() const { return audio_->status().message; }
double IOSScreenCaptureManager::audioSampleRate() const { return audio_->status().sampleRate; }
int IOSScreenCaptureManager::audioChannelCount() const { return audio_->status().channelCount; }
std::int64_t IOSScreenCaptureManager::receivedAudioSampleBufferCount() const {
  return audio_->status().receivedBuffers;
}
std::int64_t IOSScreenCaptureManager::droppedAudioSampleBufferCount() const { return audio_->status().droppedBuffers; }

void IOSScreenCaptureManager::changed() {
  audio_->statusChanged();
  emit publishedStateChanged();
}

const CaptureSession* IOSScreenCaptureManager::captureSession() const { return session_->captureSession(); }

bool IOSScreenCaptureManager::isAudioConnectionEnabled() const { return session_->isAudioConnectionEnabled(); }

void IOSScreenCaptureManager::record(const std::string& event, const std::string& reason, DiagnosticDetails details,
                                     const std::string& severity, const char* recordSource) {
  // The comparison is by content, so any string equal to audioSource selects the audio details;
  // other sources get the native video details.
  details = std::string_view(recordSource) == audioSource ? audio_->diagnosticDetails(std::move(details))
                                                          : nativeDiagnosticDetails(std::move(details));
  FrameDropDiagnostics::shared().recordLifecycle(recordSource, event, reason, std::move(details), severity);
}

void IOSScreenCaptureManager::setStreamHealth(IOSScreenCaptureHealth health) {
  // Equal health changes nothing. This updates the diagnostic identity but emits no signal, so
  // callers follow it with changed(), directly or through the teardown.
  if (health == streamHealth_) return;
  streamHealth_ = std::move(health);
  refreshDiagnosticIdentity();
}

void IOSScreenCaptureManager::refreshDiagnosticIdentity() {
  // Diagnostic details are also built away from the main queue, for instance when a sample is
  // dropped. They read this locked copy and not the main-thread fields, so it has to be refreshed
  // after those fields change.
  std::lock_guard lock(diagnosticIdentityLock_);
  diagnosticIdentity_.deviceName = diagnosticDeviceName_;
  diagnosticIdentity_.uniqueID = diagnosticUniqueID_;
  diagnosticIdentity_.mediaType = diagnosticMediaType_;
  const auto& selected = session_->device();
  diagnosticIdentity_.selectedName = selected ? std::optional(selected->localizedName) : std::nullopt;
  diagnosticIdentity_.selectedUniqueID = selected ? std::optional(selected->uniqueID) : std::nullopt;
  diagnosticIdentity_.selectedMediaType =
      selected ? std::optional<std::string>(toString(selected->mediaType)) : std::nullopt;
  diagnosticIdentity_.health = streamHealth_.diagnosticDescription();
}

// ---- Start, configuration, hand-over --------------------------------------

void IOSScreenCaptureManager::startCapture(const Descriptor& d, const std::string& trigger, bool isRetry) {
  // The rest works on main-thread state, so a call from elsewhere is posted there with copies of
  // its arguments. The weak pointer lets the request lapse if the manager is gone by then.
  if (!mainQueue_.isCurrent()) {
    std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
    mainQueue_.async([weak, d, trigger, isRetry] {
      if (auto self = weak.lock()) self->startCapture(d, trigger, isRetry);
    });
    return;
  }
  wireParts();
  log().info("[Manager] session start requested trigger=%{public}s retry=%{bool}d selected=%{public}s", trigger,
             isRetry, d.logSummary());
  auto requested = descriptorDiagnosticDetails(d);
  requested["retry"] = boolText(isRetry);
  FrameDropDiagnostics::shared().recordLifecycle(source, "startRequested", trigger, requested, "info");

  // The refusal returns before prepare() and the teardown, so asking for an unsuitable device does
  // not close a session that is already open.
  if (d.selectionScore <= 0) {
    const std::string text =
        "Rejected native USB capture start: selected device is not a phone screen-recording device";
    log().error("[Manager] %{public}s selected=%{public}s", text, d.logSummary());
    FrameDropDiagnostics::shared().recordDrop(source, "device-selection", text, descriptorDiagnosticDetails(d));
    lastError_ = text;
    statusMessage_ = text;
    setStreamHealth(IOSScreenCaptureHealth::failed(text));
    changed();
    if (onStreamFailed_) onStreamFailed_(text);
    return;
  }

  // The number identifies this capture. The audio reset below checks it with isCurrent() before
  // acting, as handleFrameOnMain() does with the number each frame carries.
  const std::uint64_t generation = session_->prepare(d, isRetry);
  // The old session goes without publishing "Stopped" and without clearing the picture, so the
  // last frame stays visible until the new capture delivers one.
  tearDownSession("replacing session for " + trigger, false, false, true);

  diagnosticDeviceName_ = d.localizedName;
  diagnosticUniqueID_ = d.uniqueID;
  diagnosticMediaType_ = toString(d.mediaType);
  statusMessage_ = "Starting USB native capture";
  // Assigned directly, not through setStreamHealth(), so the refresh below is what carries the new
  // health, together with the new device fields, into the diagnostics.
  streamHealth_ = IOSScreenCaptureHealth::starting(d.localizedName);
  lastError_.reset();
  frames_->clearOrientation();
  refreshDiagnosticIdentity();
  changed();

  // Cleared before the session opens, so the first frame of this capture is treated as a first
  // frame again and can enable the audio connection.
  firstFrameLogged_ = false;
  frames_->resetStatistics("start " + trigger, descriptorDiagnosticDetails(d));
  resetNativeAudioState("start " + trigger, d, generation);

  session_->open(trigger);
  audio_->sessionBegan();
  frames_->start();
}

void IOSScreenCaptureManager::handOverOutputs(const std::string& trigger, bool hasAudioOutput) {
  // Audio stays disconnected until video flows. The first frame and this hand-over can come in
  // either order, and whichever comes second enables the audio.
  nativeAudioConnectionDeferredUntilFirstFrame_ = hasAudioOutput;
  capturePolicyMessage_ = nativePolicyReason;
  auto& audio = audio_->status();
  if (hasAudioOutput) {
    audio.message = "USB Audio Waiting";
    audio.state = IOSScreenCaptureAudioState::waiting;
    log().info("[NativeAudio] audio connection deferral armed trigger=%{public}s firstFrameLogged=%{bool}d", trigger,
               firstFrameLogged_.load());
    changed();
    // The frame came first here: its own attempt found nothing deferred and was skipped, so the
    // connection is enabled now.
    if (firstFrameLogged_) enableDeferredNativeAudioConnectionIfNeeded("audio output stored after first video frame");
  } else {
    // A missing audio output is shown as an audio error but does not stop the video capture.
    audio.message = "USB Audio Unavailable";
    audio.state = IOSScreenCaptureAudioState::error;
    changed();
  }
}

void IOSScreenCaptureManager::confirmRunning(const std::string& trigger, bool running) {
  // This flag also decides whether handleStale() acts and whether rateSampled() writes its log
  // line.
  isCapturing_ = running;
  statusMessage_ = isCapturing_ ? "USB native capture running" : "USB native capture did not start";
  changed();
  if (isCapturing_) {
    log().info("[Manager] session started trigger=%{public}s", trigger);
    record("sessionStarted", trigger, {});
  } else {
    fail("GStreamer pipeline did not report running after start", "session start", std::nullopt, true);
  }
}

// ---- Stop and teardown -----------------------------------------------------

void IOSScreenCaptureManager::stopCapture(const std::string& reason, bool clearFrame) {
  if (mainQueue_.isCurrent()) {
    wireParts();
    log().info("[Manager] stop requested reason=%{public}s hasSession=%{bool}d isCapturing=%{bool}d", reason,
               session_->hasSession(), isCapturing_);
    record("stopRequested", reason,
           {{"hasSession", boolText(session_->hasSession())}, {"isCapturing", boolText(isCapturing_)}});
    // Marking the stop as intended comes before the teardown, so that errors caused by closing the
    // session are ignored by fail().
    session_->stopIntentionally();
    tearDownSession(reason, true, clearFrame, true);
    return;
  }
  // During destruction weak_from_this() no longer yields a live pointer and a posted task would do
  // nothing. The teardown therefore runs on the calling thread in that case, without publishing.
  if (!isDeinitializing_) {
    std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
    mainQueue_.async([weak, reason, clearFrame] {
      if (auto self = weak.lock()) self->stopCapture(reason, clearFrame);
    });
    return;
  }
  log().error("[Manager] stop requested off-main during deinit; running nonpublishing teardown reason=%{public}s",
              reason);
  tearDownSession(reason, false, clearFrame, false);
}

void IOSScreenCaptureManager::tearDownSession(const std::string& reason, bool publishIdle, bool clearFrame,
                                              bool publishAsyncState) {
  // The frame store's timers stop before the session closes, so no staleness report can start a
  // restart halfway through the teardown.
  frames_->stop();
  const bool hadSession = session_->close(reason);
  // The deferral belongs to the closed session; left set, it could enable audio on the strength of
  // an old hand-over.
  nativeAudioConnectionDeferredUntilFirstFrame_ = false;
  audio_->sessionEnded();
  audio_->stop(reason, publishAsyncState);
  record("tearDownSession", reason,
         {{"hadSession", boolText(hadSession)},
          {"publishIdle", boolText(publishIdle)},
          {"clearFrame", boolText(clearFrame)}});
  isCapturing_ = false;
  if (clearFrame) {
    frames_->clear();
    // The empty image tells receivers to remove the last picture.
    if (!isDeinitializing_) emit framePublished(QImage());
  }
  // Used for a requested stop. A failure or a replacement passes false, because it has its own
  // status and health, which "Stopped" and idle would overwrite.
  if (publishIdle) {
    statusMessage_ = "Stopped";
    setStreamHealth(IOSScreenCaptureHealth::idle());
    auto& audio = audio_->status();
    audio.message = "USB Audio Off";
    audio.state = IOSScreenCaptureAudioState::off;
    audio.isPlaying = false;
    audio.bufferedMilliseconds = 0;
  }
  if (!isDeinitializing_) changed();
}

// ---- Audio connection ------------------------------------------------------

void IOSScreenCaptureManager::resetNativeAudioState(const std::string& reason,
                                                    const std::optional<Descriptor>& descriptor,
                                                    std::uint64_t generation) {
  // A descriptor names the device being started; without one, the details come from the identity
  // stored last.
  auto details = descriptor ? descriptorDiagnosticDetails(*descriptor) : nativeDiagnosticDetails({});
  details["policyReason"] = nativePolicyReason;
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // A capture that was stopped or replaced since keeps its own audio state.
  audio_->reset(reason, std::move(details), [weak, generation] {
    auto self = weak.lock();
    return self && self->session_->isCurrent(generation) && self->session_->hasSession();
  });
}

void IOSScreenCaptureManager::enableDeferredNativeAudioConnectionIfNeeded(const std::string& reason) {
  // Both conditions must hold: an audio output was handed over and is still waiting, and a video
  // frame has arrived. Otherwise the call just logs which one is missing, so it can be made from
  // either side without checking first.
  if (!nativeAudioConnectionDeferredUntilFirstFrame_) {
    log().info("[NativeAudio] deferred audio enable skipped reason=%{public}s branch=not-deferred", reason);
    return;
  }
  if (!firstFrameLogged_) {
    log().info("[NativeAudio] deferred audio enable skipped reason=%{public}s branch=waiting-for-first-video-frame",
               reason);
    return;
  }
  // An empty result means there is no audio connection: a warning is recorded and the deferral
  // stays set. Any value, even false, settles the deferral, and that value is passed to the
  // playback as the connection's state.
  if (auto enabledNow = session_->enableAudioConnection()) {
    nativeAudioConnectionDeferredUntilFirstFrame_ = false;
    audio_->status().state = IOSScreenCaptureAudioState::waiting;
    audio_->status().message = "USB Audio Waiting";
    bool enabled = *enabledNow;
    audio_->setConnectionEnabled(enabled);
    log().info("[NativeAudio] deferred audio connection enabled reason=%{public}s enabled=%{bool}d", reason, enabled);
    changed();
    record(
        "audioConnectionEnabledAfterFirstFrame", reason,
        {{"connectionEnabled", boolText(enabled)}, {"deferredUntilFirstFrame", "false"}, {"firstFrameLogged", "true"}},
        "info", audioSource);
    return;
  }
  log().error("[NativeAudio] deferred audio enable failed reason=%{public}s branch=no-audio-connection", reason);
  record("audioConnectionEnableFailed", reason, {{"deferredUntilFirstFrame", "true"}, {"firstFrameLogged", "true"}},
         "warning", audioSource);
}

// ---- Frames ----------------------------------------------------------------

void IOSScreenCaptureManager::handleVideoSample(const SampleBuffer& buffer, std::uint64_t generation) {
  // Samples are counted before they are checked, so one without an image counts both as received
  // and as dropped.
  frames_->countSample();
  if (!buffer || !buffer->hasImage()) {
    if (!firstFrameLogged_)
      captureFrameLines().log(log(), LogLevel::info, "[Manager] sample buffer without image buffer before first frame");
    frames_->recordDrop("sample-buffer", "GStreamer sample did not contain an image buffer", {}, true);
    return;
  }
  const TimePoint now = mainQueue_.now();
  const int width = buffer->width(), height = buffer->height();
  const QSizeF size(width, height);
  // GStreamer sources carry no rotation: the picture comes as it is shown.
  auto snapshot = CableCaptureFrames::makeOrientationSnapshot(*buffer, 0, size);

  // Receivers connected directly run inside the emit, so the measured time includes their work and
  // shows when one of them holds up the capture.
  auto sendStarted = std::chrono::steady_clock::now();
  // The raw buffer goes out for each sample that has an image, before takePicture() decides on
  // throttling, so receivers of this signal are not slowed to the picture rate.
  emit sampleBufferPublished(buffer);
  double sendMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sendStarted).count();
  QVMLowLatencyDiagnostics::logStage(
      "capture-callback", "usb", std::nullopt,
      {{"width", std::to_string(width)}, {"height", std::to_string(height)}, {"publisherSendMs", two(sendMs)}}, 1.0,
      !firstFrameLogged_);

  auto picture = frames_->takePicture(*buffer, now);
  // The last field separates two reasons for a missing image: a throttled frame was skipped on
  // purpose, while an unthrottled one without an image failed to convert and is logged.
  FrameStep step{generation, snapshot, width, height, now, std::move(picture.image), !picture.throttled};
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // Posted even without a picture, because the arrival itself keeps the staleness watch quiet and
  // turns the health to live.
  mainQueue_.async([weak, step = std::move(step)]() mutable {
    if (auto self = weak.lock()) self->handleFrameOnMain(std::move(step));
  });
}

void IOSScreenCaptureManager::handleVideoDrops(std::int64_t count) {
  // One record per lost sample keeps the drop statistics exact: a count of 3 gives three drops,
  // while the log line is limited separately.
  for (std::int64_t i = 0; i < count; ++i) {
    captureFrameLines().log(log(), LogLevel::debug, "[Manager] dropped video sample");
    frames_->recordDrop("avcapture-output", "video sink dropped a sample", {{"connectionEnabled", "true"}}, true);
  }
}

void IOSScreenCaptureManager::handleFrameOnMain(FrameStep step) {
  // A frame may wait in the main queue while its capture is stopped or replaced. Handled then, it
  // would turn a stopped capture back to "live".
  if (!session_->isCurrent(step.generation) || !session_->hasSession()) return;
  if (frames_->updateOrientation(step.snapshot)) changed();
  if (!firstFrameLogged_) {
    // Set before the call below, which refuses to enable audio while this flag is false.
    firstFrameLogged_ = true;
    log().info("[Manager] first frame received width=%ld height=%ld device=%{public}s mediaType=%{public}s", step.width,
               step.height, diagnosticDeviceName_.value_or("unknown"), diagnosticMediaType_.value_or("unknown"));
    enableDeferredNativeAudioConnectionIfNeeded("first video frame received");
  }
  // The changes from here on are collected, so that arrival, status and health together cause one
  // changed() and a steady stream of frames need not cause any.
  bool anyChange = frames_->frameArrived(step.now, QSizeF(step.width, step.height));
  if (statusMessage_ != "USB native capture live") {
    statusMessage_ = "USB native capture live";
    anyChange = true;
  }
  // Any other kind, such as starting, stale or interrupted, ends with the first frame that gets
  // through.
  if (streamHealth_.kind != IOSScreenCaptureHealth::Kind::live) {
    setStreamHealth(IOSScreenCaptureHealth::live());
    anyChange = true;
  }
  if (anyChange) changed();
  if (step.image) {
    frames_->publish(std::move(*step.image));
  } else if (step.conversionAttempted) {
    captureFrameLines().log(log(), LogLevel::info, "[Manager] frame conversion failed width=%ld height=%ld", step.width,
                            step.height);
  }
}

void IOSScreenCaptureManager::wireParts() {
  // Once: the capture queues read the session's callbacks.
  if (session_->hasCallbacks()) return;
  // This cannot move to the constructor: weak_from_this() is empty until a shared_ptr owns the
  // manager, and callbacks built from it would do nothing. That is why startCapture() and
  // stopCapture() call wireParts() first.
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  audio_->onChanged = [weak] {
    if (auto self = weak.lock()) self->changed();
  };
  frames_->onPublished = [weak](const QImage& image) {
    if (auto self = weak.lock()) emit self->framePublished(image);
  };
  frames_->onRate = [weak](double) {
    if (auto self = weak.lock()) self->rateSampled();
  };
  frames_->onStale = [weak](double age) {
    if (auto self = weak.lock()) self->handleStale(age);
  };
  // Each reaches the manager only while it exists.
  auto onManager = [weak]<class... Args>(void (IOSScreenCaptureManager::*handler)(Args...)) {
    // Turns a member function into a callback with the same parameters, which does nothing once
    // the manager is gone. The pointer is locked for the length of the call, so the manager cannot
    // be destroyed in the middle of it.
    return [weak, handler](Args... args) {
      if (auto self = weak.lock()) ((*self).*handler)(args...);
    };
  };
  // Designated initialisers must follow the order in which the fields are declared, so a new
  // callback has to be placed to match.
  session_->setCallbacks({
      .videoSample = onManager(&IOSScreenCaptureManager::handleVideoSample),
      .videoDrops = onManager(&IOSScreenCaptureManager::handleVideoDrops),
      .videoEnded =
          [weak] {
            // A null buffer marks the end of the video for receivers of the raw samples.
            if (auto self = weak.lock()) emit self->sampleBufferPublished(nullptr);
          },
      .audioSample =
          [weak](const SampleBuffer& buffer) {
            // Audio goes to the playback on the thread that delivers it, without a detour through
            // the main queue.
            if (auto self = weak.lock()) self->audio_->handle(buffer);
          },
      .lateAudioSample =
          [weak] {
            if (auto self = weak.lock()) self->audio_->dropLateBuffer();
          },
      .outputsHandedOver = onManager(&IOSScreenCaptureManager::handOverOutputs),
      .runningChecked = onManager(&IOSScreenCaptureManager::confirmRunning),
      .interrupted = onManager(&IOSScreenCaptureManager::handleInterruption),
      .interruptionEnded = onManager(&IOSScreenCaptureManager::handleInterruptionEnded),
      .deviceDisconnected = onManager(&IOSScreenCaptureManager::handleSelectedDeviceDisconnected),
      .restart =
          [weak](const Descriptor& device, const std::string& trigger) {
            // The restart comes back through startCapture() as a retry, so it gets a new
            // generation and a full teardown of the old session.
            if (auto self = weak.lock()) self->startCapture(device, trigger, true);
          },
      .failed =
          [weak](const std::string& reason, const std::string& trigger) {
            if (auto self = weak.lock()) self->fail(reason, trigger, std::nullopt, true);
          },
      .record =
          [weak](const std::string& event, const std::string& reason, DiagnosticDetails details,
                 const std::string& severity, const char* recordSource) {
            if (auto self = weak.lock()) self->record(event, reason, std::move(details), severity, recordSource);
          },
  });
}

void IOSScreenCaptureManager::rateSampled() {
  // Announced for each rate sample, even when nothing is being captured; the log line below needs
  // a running capture.
  changed();
  if (isCapturing_) {
    const auto& lastFrameSize = frames_->lastFrameSize();
    std::string frameSize =
        lastFrameSize ? shortestDecimalText(lastFrameSize->width()) + "x" + shortestDecimalText(lastFrameSize->height())
                      : "unknown";
    log().info("[Manager] FPS sample fps=%f effectiveTargetFPS=%f configuredTargetFPS=%f health=%{public}s "
               "frameSize=%{public}s",
               frames_->currentFPS(), nativePolicyEffectiveTargetFramesPerSecond,
               nativePolicyConfiguredTargetFramesPerSecond, streamHealth_.diagnosticDescription(), frameSize);
  }
}

void IOSScreenCaptureManager::handleStale(double age) {
  // A report can still arrive when the session is not confirmed as running; it must not trigger a
  // restart then.
  if (!isCapturing_) return;
  // Read before the restart below, since this decides the outcome: the first stall restarts the
  // session, and a stall after that restart fails the stream.
  const bool retryAttempted = session_->restartAttempted();
  log().info("[Manager] stale detection fired age=%f retryAttempted=%{bool}d", age, retryAttempted);
  FrameDropDiagnostics::shared().recordDrop(
      source, "stale-detection", "no native frames before stale threshold",
      nativeDiagnosticDetails({{"frameAgeSeconds", two(age)}, {"retryAttempted", boolText(retryAttempted)}}));
  setStreamHealth(IOSScreenCaptureHealth::stale(age));
  statusMessage_ = "USB native capture stalled";
  changed();
  if (retryAttempted) fail("USB native capture stale after restart", "stale detection", std::nullopt, true);
  else session_->restartAfterFailure(formatLogMessage("stale for %.1fs", age), "stale detection");
}

// ---- Failures, restart, observers ------------------------------------------

void IOSScreenCaptureManager::fail(const std::string& reason, const std::string& trigger,
                                   std::optional<IOSScreenCaptureHealth> health, bool clearFrame) {
  // Closing the pipeline on purpose can raise errors of its own; they are logged but do not
  // replace the stopped state.
  if (session_->isStoppingIntentionally()) {
    log().info("[Manager] fail ignored trigger=%{public}s reason=intentional-stop failure=%{public}s", trigger, reason);
    return;
  }
  log().error("[Manager] stream failed trigger=%{public}s reason=%{public}s clearFrame=%{bool}d", trigger, reason,
              clearFrame);
  record("streamFailed", reason, {{"trigger", trigger}, {"clearFrame", boolText(clearFrame)}}, "error");
  // Error, status and health are set before the teardown, which leaves them alone because
  // publishIdle is false and then announces them all with one changed().
  lastError_ = reason;
  statusMessage_ = reason;
  setStreamHealth(health.value_or(IOSScreenCaptureHealth::failed(reason)));
  tearDownSession("failure " + trigger + ": " + reason, false, clearFrame, true);
  // Called last, when the old session is closed, so a handler that starts a new capture does not
  // have it torn down by this failure.
  if (onStreamFailed_) onStreamFailed_(reason);
}

void IOSScreenCaptureManager::handleInterruption(const std::string& text) {
  // The session is kept, because an interruption may end; just the health and the status text
  // change.
  setStreamHealth(IOSScreenCaptureHealth::interrupted(text));
  statusMessage_ = "USB native capture interrupted";
  changed();
}

void IOSScreenCaptureManager::handleInterruptionEnded() {
  // Back to starting, not live: the next frame to arrive proves that the picture is flowing and
  // sets live.
  setStreamHealth(IOSScreenCaptureHealth::starting(diagnosticDeviceName_.value_or("unknown")));
  statusMessage_ = "USB native capture resuming";
  changed();
}

void IOSScreenCaptureManager::handleSelectedDeviceDisconnected(const std::string& reason) {
  setStreamHealth(IOSScreenCaptureHealth::disconnected(reason));
  statusMessage_ = "USB native capture disconnected";
  changed();
  // The health is passed along because fail() would otherwise replace disconnected with failed.
  // The status text set above gives way to the reason, unless fail() ignores the call during an
  // intended stop.
  fail(reason, "device disconnect", IOSScreenCaptureHealth::disconnected(reason), true);
}

// ---- Details ----------------------------------------------------------------

DiagnosticDetails IOSScreenCaptureManager::nativeDiagnosticDetails(DiagnosticDetails details) const {
  DiagnosticIdentity identity;
  {
    // The lock covers just the copy, so building the texts does not hold up a thread that
    // refreshes the identity.
    std::lock_guard lock(diagnosticIdentityLock_);
    identity = diagnosticIdentity_;
  }
  // try_emplace() leaves existing keys alone, so a value supplied by the caller wins. Otherwise
  // the name comes from the capture's own device, then from the session's selected device, then
  // falls back to "unknown".
  details.try_emplace("deviceName", identity.deviceName.value_or(identity.selectedName.value_or("unknown")));
  details.try_emplace("uniqueID", identity.uniqueID.value_or(identity.selectedUniqueID.value_or("unknown")));
  details.try_emplace("mediaType", identity.mediaType.value_or(identity.selectedMediaType.value_or("unknown")));
  details.try_emplace("health", identity.health);
  details.try_emplace("configuredTargetFPS", two(nativePolicyConfiguredTargetFramesPerSecond));
  details.try_emplace("effectiveTargetFPS", two(nativePolicyEffectiveTargetFramesPerSecond));
  details.try_emplace("policyReason", nativePolicyReason);
  return details;
}

DiagnosticDetails IOSScreenCaptureManager::descriptorDiagnosticDetails(const Descriptor& d) {
  // These describe the device as requested, independent of the stored identity, so a start can be
  // recorded before the identity has been switched to the new device.
  return {{"deviceName", d.localizedName},
          {"uniqueID", d.uniqueID},
          {"mediaType", toString(d.mediaType)},
          {"modelID", d.modelID},
          {"manufacturer", d.manufacturer},
          {"formats", std::to_string(d.formatsCount)},
          {"hasEmbeddedDeviceScreenRecordingFormat", boolText(d.hasEmbeddedDeviceScreenRecordingFormat)},
          {"selectionScore", std::to_string(d.selectionScore)},
          {"selectionReason", d.selectionReason}};
}

}  // namespace velmora
