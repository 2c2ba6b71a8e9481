/*
 * Builds a capture pipeline on a serial session queue and reports its progress back to the main
 * queue. The order is prepare, which raises the generation, then open, which needs the device
 * prepare stored and queues configureAndRun; that wires the outputs, posts handOverOutputs, starts
 * the pipeline and posts confirmRunning. Start failures and runtime errors meet in
 * restartAfterFailure, which asks the owner for a restart or reports the failure as final. Blocks
 * hold this object weakly and compare generations, so work that arrives late for a replaced
 * session is dropped or, for audio, counted as late.
 */
#include "Display/CableCaptureSession.h"

#include <any>
#include <map>

#include "Display/CableCaptureAudioPlayback.h"
#include "Display/IOSScreenCaptureError.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Platform/Capture/CaptureDeviceDiscovery.h"
#include "Platform/Capture/CaptureSession.h"
#include "Platform/Queues/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& sessionLog() { return VelmoraLogger::iosScreenCapture(); }

std::string sessionFlagText(bool value) { return value ? "true" : "false"; }

// Owners fill only the callbacks they need.
template <class Callback, class... Args>
void notifyOwner(const Callback& callback, Args&&... args) {
  // Calling an empty std::function throws std::bad_function_call, so a callback the owner left out
  // is skipped.
  if (callback) callback(std::forward<Args>(args)...);
}

// The text of a notification's information dictionary.
std::string describeUserInfo(const std::map<std::string, std::any>& userInfo) {
  std::string text = "{";
  for (const auto& [key, value] : userInfo) {
    // The opening brace makes the size 1, so the first entry gets no separator: code 5 and why
    // "busy" give {code=5, why=busy}. The map hands the keys over sorted.
    text += (text.size() > 1 ? ", " : "") + key + "=";
    // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches exact
    // types, so a plain int needs its own test and a bool ends as <value>.
    if (auto* string = std::any_cast<std::string>(&value)) text += *string;
    else if (auto* number = std::any_cast<std::int64_t>(&value)) text += std::to_string(*number);
    else if (auto* integer = std::any_cast<int>(&value)) text += std::to_string(*integer);
    else text += "<value>";
  }
  return text + "}";
}

}  // namespace

// Configuration, start and stop share the one serial session queue, so the stop queued by close
// runs after a start queued before it, never in the middle of one.
struct CableCaptureSession::Queues {
  SerialQueue session{"com.quorrin.Velmora.iosScreenCapture.session"};
  SerialQueue video{"com.quorrin.Velmora.iosScreenCapture.video"};
  // The playback's, kept for as long as these queues: a configuration still
  // queued on the session queue when the playback goes may wire a pipeline's
  // buffers to it, which flow until the stop queued behind it has run.
  std::shared_ptr<DispatchQueue> audio;
};

CableCaptureSession::CableCaptureSession(DispatchQueue& mainQueue, NotificationCenter& center,
                                         std::shared_ptr<DispatchQueue> audioQueue)
    : mainQueue_(mainQueue), center_(center), queues_(std::make_shared<Queues>()) {
  // configureAndRun dereferences this queue without a test, so it must not be null once a session
  // is opened.
  queues_->audio = std::move(audioQueue);
}

CableCaptureSession::~CableCaptureSession() = default;

// The capture queues read these callbacks without a lock. They must be in place before open queues
// any work and stay unchanged while blocks may still run.
void CableCaptureSession::setCallbacks(Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  hasCallbacks_ = true;
}

// Runs on the caller's queue, which is the session queue during configuration and the main queue
// otherwise, so the owner's callback must cope with both.
void CableCaptureSession::record(const std::string& event, const std::string& reason, DiagnosticDetails details,
                                 const std::string& severity, const char* source) {
  notifyOwner(callbacks_.record, event, reason, std::move(details), severity, source);
}

// ---- Open, configuration, hand-over ----------------------------------------

std::uint64_t CableCaptureSession::prepare(const Descriptor& device, bool isRetry) {
  isStoppingIntentionally_ = false;
  device_ = device;
  // A retry keeps the flag, so its own failure ends in the failed callback instead of another
  // restart.
  if (!isRetry) restartAttempted_ = false;
  // The first session gets generation 1, so 0 matches no opened session. Raising the number makes
  // the blocks of the previous session stale at once, even before it is closed.
  return ++generation_;
}

// Dereferences device_ unchecked, so prepare must have run. Assigning captureSession_ over a
// session that was not closed would drop the reference without queuing its stop.
void CableCaptureSession::open(const std::string& trigger) {
  auto session = std::make_shared<CaptureSession>(center_, mainQueue_);
  captureSession_ = session;
  // Observed before the configuration is queued, so an error posted while the pipeline starts
  // already finds its handler.
  registerNotifications(session.get(), device_->uniqueID);
  std::weak_ptr<CableCaptureSession> weak = weak_from_this();
  // Device, media type and generation are copied here on the main queue, because a later prepare
  // may change the members before the block runs. The strong session reference keeps the pipeline
  // alive until then.
  queues_->session.async([weak, session, device = device_->device, mediaType = device_->mediaType, trigger,
                          generation = generation_.load()] {
    if (auto self = weak.lock()) self->configureAndRun(session, device, mediaType, trigger, generation);
  });
}

// Runs on the session queue and leaves main-queue state alone, posting results back instead. It
// does not test the generation first: a session closed while this was queued is still configured
// and started, then stopped by the block close queued behind it.
void CableCaptureSession::configureAndRun(const std::shared_ptr<CaptureSession>& session,
                                          const std::shared_ptr<CaptureDevice>& device, CaptureMediaType mediaType,
                                          const std::string& trigger, std::uint64_t generation) {
  std::weak_ptr<CableCaptureSession> weak = weak_from_this();
  // Capturing by reference works because this lambda is called only within this function. The
  // block it posts outlives the call and therefore copies what it uses. Every caller returns at
  // once, so a failed configuration never reaches startRunning.
  auto failConfiguration = [&](const std::string& error) {
    sessionLog().info(
        "[Manager] committing failed GStreamer pipeline configuration before propagating error trigger=%{public}s",
        trigger);
    mainQueue_.async([weak, error, trigger, generation] {
      if (auto self = weak.lock()) self->handleStartFailure(error, trigger, generation);
    });
  };

  const auto formats = static_cast<std::int64_t>(device->formats().size());
  sessionLog().info("[Manager] configuring session trigger=%{public}s deviceName=%{public}s uniqueID=%{public}s "
                    "modelID=%{public}s mediaType=%{public}s formats=%ld",
                    trigger, device->localizedName(), device->uniqueID(), device->modelID(), toString(mediaType),
                    formats);
  record("configureSession", trigger,
         {{"deviceName", device->localizedName()},
          {"uniqueID", device->uniqueID()},
          {"modelID", device->modelID()},
          {"mediaType", toString(mediaType)},
          {"formats", std::to_string(formats)}});
  sessionLog().info(
      "[NativeUSBPolicy] configure session source=%{public}s configuredFPS=%f effectiveFPS=%f reason=%{public}s",
      trigger, IOSScreenCaptureManager::nativePolicyConfiguredTargetFramesPerSecond,
      IOSScreenCaptureManager::nativePolicyEffectiveTargetFramesPerSecond, IOSScreenCaptureManager::nativePolicyReason);

  // There are three outcomes: an error with its own text, false for a refused input, and true. The
  // first two both end the start.
  auto added = session->addInput(*device);
  if (!added) return failConfiguration(added.error());
  if (!*added) {
    sessionLog().error("[Manager] cannot add device input deviceName=%{public}s mediaType=%{public}s",
                       device->localizedName(), toString(mediaType));
    return failConfiguration(IOSScreenCaptureError::deviceInputRejected().localizedDescription());
  }
  std::string ports;
  for (const auto& port : session->inputPortMediaTypes())
    ports += (ports.empty() ? "" : ",") + std::string(toString(port));
  sessionLog().info("[NativeAudio] device input ports mediaTypes=%{public}s deviceName=%{public}s", ports,
                    device->localizedName());
  record("inputPortsDiscovered", trigger, {{"inputPorts", ports}}, "info", CableCaptureAudioPlayback::diagnosticSource);

  // The session keeps these handlers and this object keeps the session, so a strong self in them
  // would form a cycle. The generation is compared for each buffer because it can change while the
  // pipeline runs.
  bool videoAdded = session->addVideoOutput(
      queues_->video,
      [weak, generation](const SampleBuffer& buffer) {
        auto self = weak.lock();
        // Buffers of a replaced session change nothing.
        if (self && self->isCurrent(generation)) notifyOwner(self->callbacks_.videoSample, buffer, generation);
      },
      [weak, generation](std::int64_t count) {
        auto self = weak.lock();
        if (self && self->isCurrent(generation)) notifyOwner(self->callbacks_.videoDrops, count);
      });
  if (!videoAdded) {
    sessionLog().error("[Manager] cannot add video output deviceName=%{public}s mediaType=%{public}s",
                       device->localizedName(), toString(mediaType));
    // The session's own refusal text is preferred; the general error serves only when that text is
    // empty.
    if (!session->refusal().empty()) return failConfiguration(session->refusal());
    return failConfiguration(IOSScreenCaptureError::videoOutputRejected().localizedDescription());
  }
  if (session->hasVideoConnection())
    sessionLog().info("[Manager] video output connection configured enabled=%{bool}d", true);
  else sessionLog().info("[Manager] video output connection unavailable immediately after output add");

  // Unlike video, audio buffers of a replaced session are not dropped silently: each one is
  // reported through lateAudioSample, without its content.
  bool audioAdded = session->addAudioOutput(*queues_->audio, [weak, generation](const SampleBuffer& buffer) {
    auto self = weak.lock();
    if (!self) return;
    // A buffer of a replaced session belongs to one that is gone.
    if (self->isCurrent(generation)) notifyOwner(self->callbacks_.audioSample, buffer);
    else notifyOwner(self->callbacks_.lateAudioSample);
  });
  // Missing audio does not fail the start. Both other branches record a warning and the video goes
  // on alone.
  if (audioAdded) {
    if (session->hasAudioConnection()) {
      // Closed before startRunning, so no audio flows until enableAudioConnection opens it. The
      // state is read back because the log and the record give what the connection reports, not
      // what was asked.
      session->setAudioConnectionEnabled(false);
      bool enabled = session->isAudioConnectionEnabled();
      sessionLog().info(
          "[NativeAudio] audio output connection configured enabled=%{bool}d deferral=until-first-video-frame "
          "policy=%{public}s",
          enabled, IOSScreenCaptureManager::nativePolicyReason);
      record("audioOutputAdded", trigger,
             {{"connectionEnabled", sessionFlagText(enabled)},
              {"deferredUntilFirstFrame", "true"},
              {"policyReason", IOSScreenCaptureManager::nativePolicyReason}},
             "info", CableCaptureAudioPlayback::diagnosticSource);
    } else {
      sessionLog().info("[NativeAudio] audio output connection unavailable immediately after output add");
      record("audioConnectionUnavailable", trigger, {}, "warning", CableCaptureAudioPlayback::diagnosticSource);
    }
  } else {
    // With the output refused, the handler passed to addAudioOutput has no use and is released
    // here instead of staying until close.
    session->clearAudioHandler();
    sessionLog().error("[NativeAudio] cannot add audio output deviceName=%{public}s mediaType=%{public}s",
                       device->localizedName(), toString(mediaType));
    record("audioOutputUnavailable", "GStreamer pipeline rejected its audio sink", {}, "warning",
           CableCaptureAudioPlayback::diagnosticSource);
  }

  sessionLog().info("[Manager] committing GStreamer pipeline configuration trigger=%{public}s", trigger);
  // Posted before the start, so the owner learns about the outputs ahead of the running check,
  // however long startRunning takes.
  mainQueue_.async([weak, generation, trigger, audioAdded] {
    if (auto self = weak.lock()) self->handOverOutputs(generation, trigger, audioAdded);
  });
  sessionLog().info("[Manager] starting GStreamer pipeline trigger=%{public}s", trigger);
  record("startRunning", trigger, {});
  session->startRunning();
  // The session is held strongly, so confirmRunning compares pointers with a live object and not
  // with an address that a newer session might reuse.
  mainQueue_.async([weak, session, trigger, generation] {
    if (auto self = weak.lock()) self->confirmRunning(session, trigger, generation);
  });
}

// Both tests are needed: a close leaves the generation unchanged, so after a close without a new
// prepare only the null session shows that these outputs are gone.
void CableCaptureSession::handOverOutputs(std::uint64_t generation, const std::string& trigger, bool hasAudioOutput) {
  // The outputs of a replaced session are not this session's.
  if (!isCurrent(generation) || !captureSession_) {
    sessionLog().info("[Manager] output hand-over ignored trigger=%{public}s reason=session-replaced", trigger);
    return;
  }
  // Set only here, so enableAudioConnection gives none until this block has run, even if the
  // pipeline already has its audio output.
  hasAudioOutput_ = hasAudioOutput;
  notifyOwner(callbacks_.outputsHandedOver, trigger, hasAudioOutput);
}

void CableCaptureSession::confirmRunning(const std::shared_ptr<CaptureSession>& session, const std::string& trigger,
                                         std::uint64_t generation) {
  // The pointer test catches a closed or reopened session, the generation test one whose successor
  // is prepared while it is still in place.
  if (!captureSession_ || captureSession_ != session || !isCurrent(generation)) {
    sessionLog().info("[Manager] started session ignored trigger=%{public}s reason=session-replaced", trigger);
    return;
  }
  // The state is read now, on the main queue, so a pipeline that stopped after startRunning
  // returned is reported as not running. False goes to the owner too; no restart is started here.
  notifyOwner(callbacks_.runningChecked, trigger, session->isRunning());
}

std::optional<bool> CableCaptureSession::enableAudioConnection() {
  // None means there is no connection to open, while false from the last line means there is one
  // that stayed off.
  if (!captureSession_ || !hasAudioOutput_ || !captureSession_->hasAudioConnection()) return std::nullopt;
  captureSession_->setAudioConnectionEnabled(true);
  return captureSession_->isAudioConnectionEnabled();
}

bool CableCaptureSession::isAudioConnectionEnabled() const {
  return captureSession_ && captureSession_->isAudioConnectionEnabled();
}

// ---- Close ------------------------------------------------------------------

bool CableCaptureSession::close(const std::string& reason) {
  // The subscriptions go first, so notices raised by the stop below are not taken for failures of
  // the session.
  notificationTokens_.clear();
  // From here captureSession_ is null, which makes hand-overs and running checks still waiting on
  // the main queue ignore themselves.
  auto old = std::move(captureSession_);
  captureSession_.reset();
  // Must precede the block below: with the handlers gone, no later buffer can follow videoEnded.
  if (old) old->clearVideoHandlers();
  std::weak_ptr<CableCaptureSession> weak = weak_from_this();
  // Queued behind any buffer being delivered on the video queue.
  queues_->video.async([weak] {
    if (auto self = weak.lock()) notifyOwner(self->callbacks_.videoEnded);
  });
  if (old) old->clearAudioHandler();
  hasAudioOutput_ = false;
  // The block owns the old session and the queues, so the pipeline is still stopped if this object
  // is destroyed first.
  queues_->session.async([old, reason, queues = queues_] {
    // Asked when the block runs, not when close is called, so a start that was still queued at
    // that time has finished. A session whose configuration failed never ran and takes the other
    // branch.
    if (old && old->isRunning()) {
      sessionLog().info("[Manager] stopping GStreamer pipeline reason=%{public}s", reason);
      old->stopRunning();
    } else {
      sessionLog().info("[Manager] no running GStreamer pipeline to stop reason=%{public}s", reason);
    }
  });
  return old != nullptr;
}

// ---- Failures, restart, notices ---------------------------------------------

void CableCaptureSession::handleStartFailure(const std::string& error, const std::string& trigger,
                                             std::uint64_t generation) {
  // The failed configuration of a replaced session is not this session's.
  if (!isCurrent(generation)) {
    sessionLog().info("[Manager] start failure ignored trigger=%{public}s reason=session-replaced failure=%{public}s",
                      trigger, error);
    return;
  }
  // A close does not change the generation, so a failure posted before it still gets here; after a
  // deliberate stop, restartAfterFailure then ends it quietly.
  sessionLog().error("[Manager] session start failed trigger=%{public}s reason=%{public}s", trigger, error);
  record("startFailed", error, {{"trigger", trigger}}, "error");
  restartAfterFailure(error, "start failure");
}

// The guards run in order: a deliberate stop silences everything, then a missing device or a used
// restart is final. A first runtime error thus asks for a restart, and if that retry cannot start,
// failed gets "start failure retry already attempted". This relies on the owner passing isRetry as
// true to prepare.
void CableCaptureSession::restartAfterFailure(const std::string& reason, const std::string& trigger) {
  if (isStoppingIntentionally_) {
    sessionLog().info("[Manager] restart skipped trigger=%{public}s reason=intentional-stop failure=%{public}s",
                      trigger, reason);
    return;
  }
  if (!device_) return notifyOwner(callbacks_.failed, reason, trigger + " no selected descriptor");
  if (restartAttempted_) return notifyOwner(callbacks_.failed, reason, trigger + " retry already attempted");
  // Set before the owner is called, so a failure raised from within the restart callback finds the
  // restart used and cannot loop.
  restartAttempted_ = true;
  sessionLog().info("[Manager] restarting once trigger=%{public}s reason=%{public}s selected=%{public}s", trigger,
                    reason, device_->logSummary());
  record("restartAttempt", reason, {{"trigger", trigger}});
  // Copied because the callback may lead to prepare, which assigns device_ while a reference to it
  // would still be in use.
  auto device = *device_;
  notifyOwner(callbacks_.restart, device, "retry after " + trigger + ": " + reason);
}

void CableCaptureSession::registerNotifications(const CaptureSession* session, const std::string& selectedUniqueID) {
  notificationTokens_.clear();
  std::weak_ptr<CableCaptureSession> weak = weak_from_this();
  // Passing the session as the last argument limits this observer to notices of that pipeline, so
  // the handlers need no generation test.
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
  // Registered without a session, so it hears of other devices too. The ID is captured by value to
  // compare with the device this session was opened for, whatever device_ holds later.
  notificationTokens_.push_back(
      center_.addObserver(CaptureNotification::deviceWasDisconnected, [weak, selectedUniqueID](const Notification& n) {
        if (auto self = weak.lock()) self->handleDeviceDisconnected(n, selectedUniqueID);
      }));
}

void CableCaptureSession::handleRuntimeError(const Notification& notification) {
  // Stays when the notice has no error entry or one that is not a string.
  std::string text = "GStreamer pipeline runtime error";
  if (auto found = notification.userInfo.find(CaptureNotification::sessionErrorKey);
      found != notification.userInfo.end())
    if (auto* error = std::any_cast<std::string>(&found->second)) text = *error;
  sessionLog().error("[Manager] runtime error reason=%{public}s", text);
  record("runtimeError", text, {}, "error");
  restartAfterFailure(text, "runtime error");
}

void CableCaptureSession::handleInterruption(const Notification& notification) {
  // An entry reason=2 gives "GStreamer pipeline interrupted userInfo={reason=2}". An interruption
  // is passed on without touching the session or using up the restart.
  std::string text = notification.userInfo.empty()
                         ? std::string("GStreamer pipeline interrupted")
                         : "GStreamer pipeline interrupted userInfo=" + describeUserInfo(notification.userInfo);
  sessionLog().info("[Manager] session interrupted reason=%{public}s", text);
  record("interrupted", text, {});
  notifyOwner(callbacks_.interrupted, text);
}

void CableCaptureSession::handleInterruptionEnded() {
  sessionLog().info("[Manager] session interruption ended");
  notifyOwner(callbacks_.interruptionEnded);
}

void CableCaptureSession::handleDeviceDisconnected(const Notification& notification,
                                                   const std::string& selectedUniqueID) {
  std::shared_ptr<CaptureDevice> device;
  if (auto found = notification.userInfo.find(CaptureNotification::deviceKey); found != notification.userInfo.end())
    if (auto* value = std::any_cast<std::shared_ptr<CaptureDevice>>(&found->second)) device = *value;
  sessionLog().info(
      "[Manager] device disconnected notification name=%{public}s uniqueID=%{public}s selectedUniqueID=%{public}s",
      device ? device->localizedName() : "unknown", device ? device->uniqueID() : "unknown", selectedUniqueID);
  // Devices are matched by ID, so a notice carrying another object for the same device still
  // counts. One without a device is only logged.
  if (!device || device->uniqueID() != selectedUniqueID) return;
  const std::string reason = device->localizedName() + " disconnected";
  sessionLog().info("[Manager] selected device disconnected reason=%{public}s", reason);
  record("deviceDisconnected", reason, {});
  // Goes to the owner directly and not through restartAfterFailure, so unplugging does not use up
  // the restart.
  notifyOwner(callbacks_.deviceDisconnected, reason);
}

}  // namespace velmora
