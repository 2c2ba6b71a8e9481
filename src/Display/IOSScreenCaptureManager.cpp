#include "Display/IOSScreenCaptureManager.h"

#include <any>
#include <cmath>

#include "Display/CableCaptureAudioPlayback.h"
#include "Display/CableCaptureFrames.h"
#include "Display/IOSScreenCaptureError.h"
#include "Platform/CaptureDeviceDiscovery.h"
#include "Platform/CaptureSession.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Utilities/QVMLowLatencyDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::iosScreenCapture(); }

const char* const source = "nativeAVCapture";
const char* const audioSource = "nativeAVCaptureAudio";

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string two(double value) { return FrameDropDiagnostics::format(value, 2); }

// The text of a notification's information dictionary.
std::string describe(const std::map<std::string, std::any>& userInfo) {
  std::string text = "{";
  for (const auto& [key, value] : userInfo) {
    text += (text.size() > 1 ? ", " : "") + key + "=";
    if (auto* string = std::any_cast<std::string>(&value))
      text += *string;
    else if (auto* number = std::any_cast<std::int64_t>(&value))
      text += std::to_string(*number);
    else if (auto* integer = std::any_cast<int>(&value))
      text += std::to_string(*integer);
    else
      text += "<value>";
  }
  return text + "}";
}

}  // namespace

struct IOSScreenCaptureManager::Queues {
  SerialQueue session{"com.quorrin.Velmora.iosScreenCapture.session"};
  SerialQueue video{"com.quorrin.Velmora.iosScreenCapture.video"};
};

IOSScreenCaptureManager::IOSScreenCaptureManager(DispatchQueue* mainQueue, NotificationCenter& center,
                                                 AudioOutput::Factory audioOutputFactory)
    : mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      center_(center),
      queues_(std::make_shared<Queues>()),
      frames_(std::make_shared<CableCaptureFrames>(
          mainQueue_, [this](DiagnosticDetails details) { return nativeDiagnosticDetails(std::move(details)); })),
      audio_(std::make_shared<CableCaptureAudioPlayback>(
          mainQueue_, std::move(audioOutputFactory),
          [this](DiagnosticDetails details) { return nativeDiagnosticDetails(std::move(details)); })) {
  static const int registered = qRegisterMetaType<std::shared_ptr<CaptureSampleBuffer>>();
  static_cast<void>(registered);
  log().info("[NativeUSBPolicy] initialized fixedFPS=%f reason=%{public}s", nativePolicyEffectiveTargetFramesPerSecond,
             nativePolicyReason);
}

IOSScreenCaptureManager::~IOSScreenCaptureManager() {
  isDeinitializing_ = true;
  log().info("[Manager] deinit teardown starting onMainThread=%{bool}d", mainQueue_.isCurrent());
  isStoppingIntentionally_ = true;
  tearDownSession("manager deinit", false, true, false);
  audio_->release();
  if (!mainQueue_.isCurrent()) mainQueue_.async([frames = std::move(frames_)] {});
}

double IOSScreenCaptureManager::currentFPS() const { return frames_->currentFPS(); }
const std::optional<QImage>& IOSScreenCaptureManager::currentFrame() const { return frames_->currentFrame(); }
const std::optional<QSizeF>& IOSScreenCaptureManager::lastFrameSize() const { return frames_->lastFrameSize(); }
const std::optional<NativeAVCaptureVideoOrientationSnapshot>& IOSScreenCaptureManager::lastVideoOrientation() const {
  return frames_->lastVideoOrientation();
}
const std::optional<TimePoint>& IOSScreenCaptureManager::lastFrameReceivedAt() const {
  return frames_->lastFrameReceivedAt();
}
std::int64_t IOSScreenCaptureManager::totalDroppedSamples() const { return frames_->totalDroppedSamples(); }

IOSScreenCaptureAudioState IOSScreenCaptureManager::audioState() const { return audio_->status().state; }
const std::string& IOSScreenCaptureManager::audioStatusMessage() const { return audio_->status().message; }
bool IOSScreenCaptureManager::isAudioPlaying() const { return audio_->status().isPlaying; }
double IOSScreenCaptureManager::audioSampleRate() const { return audio_->status().sampleRate; }
int IOSScreenCaptureManager::audioChannelCount() const { return audio_->status().channelCount; }
std::int64_t IOSScreenCaptureManager::receivedAudioSampleBufferCount() const { return audio_->status().receivedBuffers; }
std::int64_t IOSScreenCaptureManager::droppedAudioSampleBufferCount() const { return audio_->status().droppedBuffers; }
double IOSScreenCaptureManager::audioBufferedMilliseconds() const { return audio_->status().bufferedMilliseconds; }

DispatchQueue& IOSScreenCaptureManager::audioQueue() { return audio_->queue(); }

void IOSScreenCaptureManager::handleNativeAudioSampleBuffer(const SampleBuffer& buffer) { audio_->handle(buffer); }

void IOSScreenCaptureManager::audioOutputDevicesChanged() { audio_->outputDevicesChanged(); }

DiagnosticDetails IOSScreenCaptureManager::audioDiagnosticDetails(DiagnosticDetails details) const {
  return audio_->diagnosticDetails(std::move(details));
}

void IOSScreenCaptureManager::changed() {
  audio_->statusChanged();
  emit publishedStateChanged();
}

bool IOSScreenCaptureManager::isAudioConnectionEnabled() const {
  return captureSession_ && captureSession_->isAudioConnectionEnabled();
}

void IOSScreenCaptureManager::record(const std::string& event, const std::string& reason, DiagnosticDetails details,
                                     const std::string& severity, const char* recordSource) {
  details = std::string_view(recordSource) == audioSource ? audioDiagnosticDetails(std::move(details))
                                                          : nativeDiagnosticDetails(std::move(details));
  FrameDropDiagnostics::shared().recordLifecycle(recordSource, event, reason, std::move(details), severity);
}

void IOSScreenCaptureManager::setStreamHealth(IOSScreenCaptureHealth health) {
  if (health == streamHealth_) return;
  streamHealth_ = std::move(health);
  refreshDiagnosticIdentity();
}

void IOSScreenCaptureManager::refreshDiagnosticIdentity() {
  std::lock_guard lock(diagnosticIdentityLock_);
  diagnosticIdentity_.deviceName = diagnosticDeviceName_;
  diagnosticIdentity_.uniqueID = diagnosticUniqueID_;
  diagnosticIdentity_.mediaType = diagnosticMediaType_;
  diagnosticIdentity_.selectedName = selectedDescriptor_ ? std::optional(selectedDescriptor_->localizedName) : std::nullopt;
  diagnosticIdentity_.selectedUniqueID = selectedDescriptor_ ? std::optional(selectedDescriptor_->uniqueID) : std::nullopt;
  diagnosticIdentity_.selectedMediaType =
      selectedDescriptor_ ? std::optional<std::string>(toString(selectedDescriptor_->mediaType)) : std::nullopt;
  diagnosticIdentity_.health = streamHealth_.diagnosticDescription();
}

// ---- Start, configuration, hand-over --------------------------------------

void IOSScreenCaptureManager::startCapture(const Descriptor& d, const std::string& trigger, bool isRetry) {
  if (!mainQueue_.isCurrent()) {
    std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
    mainQueue_.async([weak, d, trigger, isRetry] {
      if (auto self = weak.lock()) self->startCapture(d, trigger, isRetry);
    });
    return;
  }
  wireParts();
  log().info("[Manager] session start requested trigger=%{public}s retry=%{bool}d selected=%{public}s", trigger, isRetry,
             d.logSummary());
  auto requested = descriptorDiagnosticDetails(d);
  requested["retry"] = boolText(isRetry);
  FrameDropDiagnostics::shared().recordLifecycle(source, "startRequested", trigger, requested, "info");

  if (d.selectionScore <= 0) {
    const std::string text =
        "Rejected native USB capture start: selected device is not CoreMedia embedded device screen recording";
    log().error("[Manager] %{public}s selected=%{public}s", text, d.logSummary());
    FrameDropDiagnostics::shared().recordDrop(source, "device-selection", text, descriptorDiagnosticDetails(d));
    lastError_ = text;
    statusMessage_ = text;
    setStreamHealth(IOSScreenCaptureHealth::failed(text));
    changed();
    if (onStreamFailed) onStreamFailed(text);
    return;
  }

  isStoppingIntentionally_ = false;
  selectedDescriptor_ = d;
  if (!isRetry) restartAttemptedForCurrentDevice_ = false;
  tearDownSession("replacing session for " + trigger, false, false, true);
  const std::uint64_t generation = ++generation_;

  diagnosticDeviceName_ = d.localizedName;
  diagnosticUniqueID_ = d.uniqueID;
  diagnosticMediaType_ = toString(d.mediaType);
  statusMessage_ = "Starting USB native capture";
  streamHealth_ = IOSScreenCaptureHealth::starting(d.localizedName);
  lastError_.reset();
  frames_->clearOrientation();
  refreshDiagnosticIdentity();
  changed();

  firstFrameLogged_ = false;
  frames_->resetStatistics("start " + trigger, descriptorDiagnosticDetails(d));
  resetNativeAudioState("start " + trigger, d);

  auto session = std::make_shared<CaptureSession>(center_, mainQueue_);
  captureSession_ = session;
  audio_->sessionBegan();
  registerNotifications(session.get(), d.uniqueID);
  frames_->start();

  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  queues_->session.async([weak, session, device = d.device, mediaType = d.mediaType, trigger, generation] {
    if (auto self = weak.lock()) self->configureAndRun(session, device, mediaType, trigger, generation);
  });
}

void IOSScreenCaptureManager::configureAndRun(const std::shared_ptr<CaptureSession>& session,
                                              const std::shared_ptr<CaptureDevice>& device,
                                              CaptureMediaType mediaType, const std::string& trigger,
                                              std::uint64_t generation) {
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  auto failConfiguration = [&](const std::string& error) {
    log().info("[Manager] committing failed AVCaptureSession configuration before propagating error trigger=%{public}s",
               trigger);
    mainQueue_.async([weak, error, trigger, generation] {
      if (auto self = weak.lock()) self->handleStartFailure(error, trigger, generation);
    });
  };

  const auto formats = static_cast<std::int64_t>(device->formats().size());
  log().info(
      "[Manager] configuring session trigger=%{public}s deviceName=%{public}s uniqueID=%{public}s "
      "modelID=%{public}s mediaType=%{public}s formats=%ld",
      trigger, device->localizedName(), device->uniqueID(), device->modelID(), toString(mediaType), formats);
  record("configureSession", trigger,
         {{"deviceName", device->localizedName()},
          {"uniqueID", device->uniqueID()},
          {"modelID", device->modelID()},
          {"mediaType", toString(mediaType)},
          {"formats", std::to_string(formats)}});
  log().info("[NativeUSBPolicy] configure session source=%{public}s configuredFPS=%f effectiveFPS=%f reason=%{public}s",
             trigger, nativePolicyConfiguredTargetFramesPerSecond, nativePolicyEffectiveTargetFramesPerSecond,
             nativePolicyReason);

  auto added = session->addInput(*device);
  if (!added) return failConfiguration(added.error());
  if (!*added) {
    log().error("[Manager] cannot add device input deviceName=%{public}s mediaType=%{public}s",
                device->localizedName(), toString(mediaType));
    return failConfiguration(IOSScreenCaptureError::deviceInputRejected().localizedDescription());
  }
  std::string ports;
  for (const auto& port : session->inputPortMediaTypes()) ports += (ports.empty() ? "" : ",") + std::string(toString(port));
  log().info("[NativeAudio] device input ports mediaTypes=%{public}s deviceName=%{public}s", ports,
             device->localizedName());
  record("inputPortsDiscovered", trigger, {{"inputPorts", ports}}, "info", audioSource);

  bool videoAdded = session->addVideoOutput(
      queues_->video,
      [weak, generation](const SampleBuffer& buffer) {
        if (auto self = weak.lock()) self->handleVideoSample(buffer, generation);
      },
      [weak, generation](std::int64_t count) {
        auto self = weak.lock();
        if (self && self->generation_.load() == generation) self->handleVideoDrops(count);
      });
  if (!videoAdded) {
    log().error("[Manager] cannot add video output deviceName=%{public}s mediaType=%{public}s", device->localizedName(),
                toString(mediaType));
    return failConfiguration(IOSScreenCaptureError::videoOutputRejected().localizedDescription());
  }
  if (session->hasVideoConnection())
    log().info("[Manager] video output connection configured enabled=%{bool}d", true);
  else
    log().info("[Manager] video output connection unavailable immediately after output add");

  bool audioAdded = session->addAudioOutput(audio_->queue(), [weak, generation](const SampleBuffer& buffer) {
    if (auto self = weak.lock()) self->deliverNativeAudioSampleBuffer(buffer, generation);
  });
  if (audioAdded) {
    if (session->hasAudioConnection()) {
      session->setAudioConnectionEnabled(false);
      bool enabled = session->isAudioConnectionEnabled();
      log().info(
          "[NativeAudio] audio output connection configured enabled=%{bool}d deferral=until-first-video-frame "
          "policy=%{public}s",
          enabled, nativePolicyReason);
      record("audioOutputAdded", trigger,
             {{"connectionEnabled", boolText(enabled)},
              {"deferredUntilFirstFrame", "true"},
              {"policyReason", nativePolicyReason}},
             "info", audioSource);
    } else {
      log().info("[NativeAudio] audio output connection unavailable immediately after output add");
      record("audioConnectionUnavailable", trigger, {}, "warning", audioSource);
    }
  } else {
    session->clearAudioHandler();
    log().error("[NativeAudio] cannot add audio output deviceName=%{public}s mediaType=%{public}s",
                device->localizedName(), toString(mediaType));
    record("audioOutputUnavailable", "AVCaptureSession rejected AVCaptureAudioDataOutput", {}, "warning", audioSource);
  }

  log().info("[Manager] committing AVCaptureSession configuration trigger=%{public}s", trigger);
  mainQueue_.async([weak, generation, trigger, audioAdded] {
    if (auto self = weak.lock()) self->handOverOutputs(generation, trigger, true, audioAdded);
  });
  log().info("[Manager] starting AVCaptureSession trigger=%{public}s", trigger);
  record("startRunning", trigger, {});
  session->startRunning();
  mainQueue_.async([weak, session, trigger, generation] {
    if (auto self = weak.lock()) self->confirmRunning(session, trigger, generation);
  });
}

void IOSScreenCaptureManager::handOverOutputs(std::uint64_t generation, const std::string& trigger, bool hasVideoOutput,
                                              bool hasAudioOutput) {
  // The outputs of a replaced capture are not this capture's.
  if (generation != generation_.load() || !captureSession_) {
    log().info("[Manager] output hand-over ignored trigger=%{public}s reason=session-replaced", trigger);
    return;
  }
  hasVideoOutput_ = hasVideoOutput;
  hasAudioOutput_ = hasAudioOutput;
  nativeAudioConnectionDeferredUntilFirstFrame_ = hasAudioOutput;
  capturePolicyMessage_ = nativePolicyReason;
  auto& audio = audio_->status();
  if (hasAudioOutput) {
    audio.message = "USB Audio Waiting";
    audio.state = IOSScreenCaptureAudioState::waiting;
    log().info("[NativeAudio] audio connection deferral armed trigger=%{public}s firstFrameLogged=%{bool}d", trigger,
               firstFrameLogged_.load());
    changed();
    if (firstFrameLogged_) enableDeferredNativeAudioConnectionIfNeeded("audio output stored after first video frame");
  } else {
    audio.message = "USB Audio Unavailable";
    audio.state = IOSScreenCaptureAudioState::error;
    changed();
  }
}

void IOSScreenCaptureManager::confirmRunning(const std::shared_ptr<CaptureSession>& session, const std::string& trigger,
                                             std::uint64_t generation) {
  if (!captureSession_ || captureSession_ != session || generation != generation_.load()) {
    log().info("[Manager] started session ignored trigger=%{public}s reason=session-replaced", trigger);
    return;
  }
  isCapturing_ = session->isRunning();
  statusMessage_ = isCapturing_ ? "USB native capture running" : "USB native capture did not start";
  changed();
  if (isCapturing_) {
    log().info("[Manager] session started trigger=%{public}s", trigger);
    record("sessionStarted", trigger, {});
  } else {
    fail("AVCaptureSession did not report running after start", "session start", std::nullopt, true);
  }
}

// ---- Stop and teardown -----------------------------------------------------

void IOSScreenCaptureManager::stopCapture(const std::string& reason, bool clearFrame) {
  if (mainQueue_.isCurrent()) {
    wireParts();
    log().info("[Manager] stop requested reason=%{public}s hasSession=%{bool}d isCapturing=%{bool}d", reason,
               captureSession_ != nullptr, isCapturing_);
    record("stopRequested", reason,
           {{"hasSession", boolText(captureSession_ != nullptr)}, {"isCapturing", boolText(isCapturing_)}});
    isStoppingIntentionally_ = true;
    tearDownSession(reason, true, clearFrame, true);
    return;
  }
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
  removeNotifications();
  frames_->stop();
  auto old = std::move(captureSession_);
  captureSession_.reset();
  if (old) old->clearVideoHandlers();
  hasVideoOutput_ = false;
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // Queued behind any buffer being delivered on the video queue.
  queues_->video.async([weak] {
    if (auto self = weak.lock()) emit self->sampleBufferPublished(nullptr);
  });
  if (old) old->clearAudioHandler();
  hasAudioOutput_ = false;
  nativeAudioConnectionDeferredUntilFirstFrame_ = false;
  audio_->sessionEnded();
  audio_->stop(reason, publishAsyncState);
  record("tearDownSession", reason,
         {{"hadSession", boolText(old != nullptr)},
          {"publishIdle", boolText(publishIdle)},
          {"clearFrame", boolText(clearFrame)}});
  queues_->session.async([old, reason] {
    if (old && old->isRunning()) {
      log().info("[Manager] stopping AVCaptureSession reason=%{public}s", reason);
      old->stopRunning();
    } else {
      log().info("[Manager] no running AVCaptureSession to stop reason=%{public}s", reason);
    }
  });
  isCapturing_ = false;
  if (clearFrame) {
    frames_->clear();
    if (!isDeinitializing_) emit framePublished(QImage());
  }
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
                                                    const std::optional<Descriptor>& descriptor) {
  auto details = descriptor ? descriptorDiagnosticDetails(*descriptor) : nativeDiagnosticDetails({});
  details["policyReason"] = nativePolicyReason;
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  // A capture that was stopped or replaced since keeps its own audio state.
  audio_->reset(reason, std::move(details), [weak, generation = generation_.load()] {
    auto self = weak.lock();
    return self && generation == self->generation_.load() && self->captureSession_;
  });
}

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
    audio_->status().state = IOSScreenCaptureAudioState::waiting;
    audio_->status().message = "USB Audio Waiting";
    bool enabled = captureSession_->isAudioConnectionEnabled();
    audio_->setConnectionEnabled(enabled);
    log().info("[NativeAudio] deferred audio connection enabled reason=%{public}s enabled=%{bool}d", reason, enabled);
    changed();
    record("audioConnectionEnabledAfterFirstFrame", reason,
           {{"connectionEnabled", boolText(enabled)}, {"deferredUntilFirstFrame", "false"}, {"firstFrameLogged", "true"}},
           "info", audioSource);
    return;
  }
  log().error("[NativeAudio] deferred audio enable failed reason=%{public}s branch=no-audio-connection", reason);
  record("audioConnectionEnableFailed", reason, {{"deferredUntilFirstFrame", "true"}, {"firstFrameLogged", "true"}},
         "warning", audioSource);
}

void IOSScreenCaptureManager::deliverNativeAudioSampleBuffer(const SampleBuffer& buffer, std::uint64_t generation) {
  // A buffer of a replaced capture belongs to a session that is gone.
  if (generation != generation_.load()) return audio_->dropLateBuffer();
  audio_->handle(buffer);
}

// ---- Frames ----------------------------------------------------------------

void IOSScreenCaptureManager::handleVideoSample(const SampleBuffer& buffer, std::uint64_t generation) {
  // Buffers of a replaced capture change nothing.
  if (generation != generation_.load()) return;
  frames_->countSample();
  if (!buffer || !buffer->hasImage()) {
    if (!firstFrameLogged_) log().info("[Manager] sample buffer without image buffer before first frame");
    frames_->recordDrop("sample-buffer", "CMSampleBuffer did not contain an image buffer", {}, true);
    return;
  }
  const TimePoint now = mainQueue_.now();
  const int width = buffer->width(), height = buffer->height();
  const QSizeF size(width, height);
  // GStreamer sources carry no rotation: the picture comes as it is shown.
  auto snapshot = CableCaptureFrames::makeOrientationSnapshot(*buffer, 0, size);

  auto sendStarted = std::chrono::steady_clock::now();
  emit sampleBufferPublished(buffer);
  double sendMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sendStarted).count();
  QVMLowLatencyDiagnostics::logStage(
      "capture-callback", "usb", std::nullopt,
      {{"width", std::to_string(width)}, {"height", std::to_string(height)}, {"publisherSendMs", two(sendMs)}}, 1.0,
      !firstFrameLogged_);

  auto picture = frames_->takePicture(*buffer, now);
  FrameStep step{generation, snapshot, width, height, now, std::move(picture.image), !picture.throttled};
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  mainQueue_.async([weak, step = std::move(step)]() mutable {
    if (auto self = weak.lock()) self->handleFrameOnMain(std::move(step));
  });
}

void IOSScreenCaptureManager::handleVideoDrops(std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    log().debug("[Manager] dropped video sample");
    frames_->recordDrop("avcapture-output", "AVCaptureVideoDataOutput didDrop sample", {{"connectionEnabled", "true"}},
                        true);
  }
}

void IOSScreenCaptureManager::handleFrameOnMain(FrameStep step) {
  if (step.generation != generation_.load() || !captureSession_) return;
  if (frames_->updateOrientation(step.snapshot)) changed();
  if (!firstFrameLogged_) {
    firstFrameLogged_ = true;
    log().info("[Manager] first frame received width=%ld height=%ld device=%{public}s mediaType=%{public}s", step.width,
               step.height, diagnosticDeviceName_.value_or("unknown"), diagnosticMediaType_.value_or("unknown"));
    enableDeferredNativeAudioConnectionIfNeeded("first video frame received");
  }
  bool anyChange = frames_->frameArrived(step.now, QSizeF(step.width, step.height));
  if (statusMessage_ != "USB native capture live") {
    statusMessage_ = "USB native capture live";
    anyChange = true;
  }
  if (streamHealth_.kind != IOSScreenCaptureHealth::Kind::live) {
    setStreamHealth(IOSScreenCaptureHealth::live());
    anyChange = true;
  }
  if (anyChange) changed();
  if (step.image) {
    frames_->publish(std::move(*step.image));
  } else if (step.conversionAttempted) {
    log().info("[Manager] frame conversion failed width=%ld height=%ld", step.width, step.height);
  }
}

void IOSScreenCaptureManager::wireParts() {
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
}

void IOSScreenCaptureManager::rateSampled() {
  changed();
  if (isCapturing_) {
    const auto& lastFrameSize = frames_->lastFrameSize();
    std::string frameSize = lastFrameSize ? shortestDecimalText(lastFrameSize->width()) + "x" +
                                                shortestDecimalText(lastFrameSize->height())
                                          : "unknown";
    log().info(
        "[Manager] FPS sample fps=%f effectiveTargetFPS=%f configuredTargetFPS=%f health=%{public}s "
        "frameSize=%{public}s",
        frames_->currentFPS(), nativePolicyEffectiveTargetFramesPerSecond, nativePolicyConfiguredTargetFramesPerSecond,
        streamHealth_.diagnosticDescription(), frameSize);
  }
}

void IOSScreenCaptureManager::handleStale(double age) {
  if (!isCapturing_) return;
  log().info("[Manager] stale detection fired age=%f retryAttempted=%{bool}d", age, restartAttemptedForCurrentDevice_);
  FrameDropDiagnostics::shared().recordDrop(
      source, "stale-detection", "no native frames before stale threshold",
      nativeDiagnosticDetails({{"frameAgeSeconds", two(age)}, {"retryAttempted", boolText(restartAttemptedForCurrentDevice_)}}));
  setStreamHealth(IOSScreenCaptureHealth::stale(age));
  statusMessage_ = "USB native capture stalled";
  changed();
  if (restartAttemptedForCurrentDevice_)
    fail("USB native capture stale after restart", "stale detection", std::nullopt, true);
  else
    restartAfterFailure(formatLogMessage("stale for %.1fs", {age}), "stale detection");
}

// ---- Failures, restart, observers ------------------------------------------

void IOSScreenCaptureManager::handleStartFailure(const std::string& error, const std::string& trigger,
                                                 std::uint64_t generation) {
  // The failed configuration of a replaced capture is not this capture's.
  if (generation != generation_.load()) {
    log().info("[Manager] start failure ignored trigger=%{public}s reason=session-replaced failure=%{public}s", trigger,
               error);
    return;
  }
  log().error("[Manager] session start failed trigger=%{public}s reason=%{public}s", trigger, error);
  record("startFailed", error, {{"trigger", trigger}}, "error");
  restartAfterFailure(error, "start failure");
}

void IOSScreenCaptureManager::fail(const std::string& reason, const std::string& trigger,
                                   std::optional<IOSScreenCaptureHealth> health, bool clearFrame) {
  if (isStoppingIntentionally_) {
    log().info("[Manager] fail ignored trigger=%{public}s reason=intentional-stop failure=%{public}s", trigger, reason);
    return;
  }
  log().error("[Manager] stream failed trigger=%{public}s reason=%{public}s clearFrame=%{bool}d", trigger, reason,
              clearFrame);
  record("streamFailed", reason, {{"trigger", trigger}, {"clearFrame", boolText(clearFrame)}}, "error");
  lastError_ = reason;
  statusMessage_ = reason;
  setStreamHealth(health.value_or(IOSScreenCaptureHealth::failed(reason)));
  tearDownSession("failure " + trigger + ": " + reason, false, clearFrame, true);
  if (onStreamFailed) onStreamFailed(reason);
}

void IOSScreenCaptureManager::restartAfterFailure(const std::string& reason, const std::string& trigger) {
  if (isStoppingIntentionally_) {
    log().info("[Manager] restart skipped trigger=%{public}s reason=intentional-stop failure=%{public}s", trigger,
               reason);
    return;
  }
  if (!selectedDescriptor_) return fail(reason, trigger + " no selected descriptor", std::nullopt, true);
  if (restartAttemptedForCurrentDevice_) return fail(reason, trigger + " retry already attempted", std::nullopt, true);
  restartAttemptedForCurrentDevice_ = true;
  log().info("[Manager] restarting once trigger=%{public}s reason=%{public}s selected=%{public}s", trigger, reason,
             selectedDescriptor_->logSummary());
  record("restartAttempt", reason, {{"trigger", trigger}});
  auto descriptor = *selectedDescriptor_;
  startCapture(descriptor, "retry after " + trigger + ": " + reason, true);
}

void IOSScreenCaptureManager::registerNotifications(const CaptureSession* session, const std::string& selectedUniqueID) {
  removeNotifications();
  std::weak_ptr<IOSScreenCaptureManager> weak = weak_from_this();
  notificationTokens_.push_back(center_.addObserver(
      CaptureNotification::sessionRuntimeError,
      [weak](const Notification& n) {
        if (auto self = weak.lock()) self->handleRuntimeError(n);
      },
      session));
  notificationTokens_.push_back(center_.addObserver(
      CaptureNotification::sessionWasInterrupted,
      [weak](const Notification& n) {
        if (auto self = weak.lock()) self->handleInterruption(n);
      },
      session));
  notificationTokens_.push_back(center_.addObserver(
      CaptureNotification::sessionInterruptionEnded,
      [weak](const Notification&) {
        if (auto self = weak.lock()) self->handleInterruptionEnded();
      },
      session));
  notificationTokens_.push_back(
      center_.addObserver(CaptureNotification::deviceWasDisconnected, [weak, selectedUniqueID](const Notification& n) {
        if (auto self = weak.lock()) self->handleDeviceDisconnectedNotification(n, selectedUniqueID);
      }));
}

void IOSScreenCaptureManager::removeNotifications() { notificationTokens_.clear(); }

void IOSScreenCaptureManager::handleRuntimeError(const Notification& notification) {
  std::string text = "AVCaptureSession runtime error";
  if (auto found = notification.userInfo.find(CaptureNotification::sessionErrorKey);
      found != notification.userInfo.end())
    if (auto* error = std::any_cast<std::string>(&found->second)) text = *error;
  log().error("[Manager] runtime error reason=%{public}s", text);
  record("runtimeError", text, {}, "error");
  restartAfterFailure(text, "runtime error");
}

void IOSScreenCaptureManager::handleInterruption(const Notification& notification) {
  std::string text = notification.userInfo.empty()
                         ? std::string("AVCaptureSession interrupted")
                         : "AVCaptureSession interrupted userInfo=" + describe(notification.userInfo);
  log().info("[Manager] session interrupted reason=%{public}s", text);
  record("interrupted", text, {});
  setStreamHealth(IOSScreenCaptureHealth::interrupted(text));
  statusMessage_ = "USB native capture interrupted";
  changed();
}

void IOSScreenCaptureManager::handleInterruptionEnded() {
  log().info("[Manager] session interruption ended");
  setStreamHealth(IOSScreenCaptureHealth::starting(diagnosticDeviceName_.value_or("unknown")));
  statusMessage_ = "USB native capture resuming";
  changed();
}

void IOSScreenCaptureManager::handleDeviceDisconnectedNotification(const Notification& notification,
                                                                   const std::string& selectedUniqueID) {
  std::shared_ptr<CaptureDevice> device;
  if (auto found = notification.userInfo.find(CaptureNotification::deviceKey); found != notification.userInfo.end())
    if (auto* value = std::any_cast<std::shared_ptr<CaptureDevice>>(&found->second)) device = *value;
  log().info(
      "[Manager] device disconnected notification name=%{public}s uniqueID=%{public}s selectedUniqueID=%{public}s",
      device ? device->localizedName() : "unknown", device ? device->uniqueID() : "unknown", selectedUniqueID);
  if (!device || device->uniqueID() != selectedUniqueID) return;
  handleSelectedDeviceDisconnected(device->localizedName());
}

void IOSScreenCaptureManager::handleSelectedDeviceDisconnected(const std::string& deviceName) {
  const std::string reason = deviceName + " disconnected";
  log().info("[Manager] selected device disconnected reason=%{public}s", reason);
  record("deviceDisconnected", reason, {});
  setStreamHealth(IOSScreenCaptureHealth::disconnected(reason));
  statusMessage_ = "USB native capture disconnected";
  changed();
  fail(reason, "device disconnect", IOSScreenCaptureHealth::disconnected(reason), true);
}

// ---- Details ----------------------------------------------------------------

DiagnosticDetails IOSScreenCaptureManager::nativeDiagnosticDetails(DiagnosticDetails details) const {
  DiagnosticIdentity identity;
  {
    std::lock_guard lock(diagnosticIdentityLock_);
    identity = diagnosticIdentity_;
  }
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
