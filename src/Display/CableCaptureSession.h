#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

class CaptureDevice;
class CaptureSession;
class DispatchQueue;

// The cable capture's session: configures and runs one capture pipeline at a
// time on its own queue, hands its buffers over, turns its notices into
// events, and restarts the device once after a failure. Every open carries a
// generation; buffers and hand-overs of a replaced session reach no callback.
// Its state is the main queue's; the capture queues read only the generation.
class CableCaptureSession : public std::enable_shared_from_this<CableCaptureSession> {
 public:
  using Descriptor = IOSScreenCaptureDeviceDescriptor;
  using SampleBuffer = std::shared_ptr<CaptureSampleBuffer>;

  // Main queue unless a callback says otherwise.
  struct Callbacks {
    // Video queue, buffers of the current session only.
    std::function<void(const SampleBuffer&, std::uint64_t generation)> videoSample{};
    std::function<void(std::int64_t count)> videoDrops{};
    // Video queue, behind the last buffer of a session that was closed.
    std::function<void()> videoEnded{};
    // Audio queue: a buffer of the current session, or of one that is gone.
    std::function<void(const SampleBuffer&)> audioSample{};
    std::function<void()> lateAudioSample{};
    // The session is configured: its audio output is there or not.
    std::function<void(const std::string& trigger, bool hasAudioOutput)> outputsHandedOver{};
    // startRunning returned; `running`: whether the pipeline runs.
    std::function<void(const std::string& trigger, bool running)> runningChecked{};
    std::function<void(const std::string& text)> interrupted{};
    std::function<void()> interruptionEnded{};
    std::function<void(const std::string& reason)> deviceDisconnected{};
    // The one restart, and a failure no restart is left for.
    std::function<void(const Descriptor& device, const std::string& trigger)> restart{};
    std::function<void(const std::string& reason, const std::string& trigger)> failed{};
    // Any queue: a lifecycle record of `source`.
    std::function<void(const std::string& event, const std::string& reason, DiagnosticDetails details,
                       const std::string& severity, const char* source)>
        record{};
  };

  // Audio buffers are handed over on `audioQueue`.
  CableCaptureSession(DispatchQueue& mainQueue, NotificationCenter& center, std::shared_ptr<DispatchQueue> audioQueue);
  ~CableCaptureSession();
  CableCaptureSession(const CableCaptureSession&) = delete;
  CableCaptureSession& operator=(const CableCaptureSession&) = delete;

  // Once, before the first open.
  void setCallbacks(Callbacks callbacks);
  bool hasCallbacks() const { return hasCallbacks_; }

  // The next session is `device`'s, of the generation returned; a start
  // that is no retry has its one restart again. Buffers of earlier
  // generations reach no callback from now on.
  std::uint64_t prepare(const Descriptor& device, bool isRetry);
  // The prepared session, once the previous one is closed: configured and
  // started on the session queue.
  void open(const std::string& trigger);
  // The session's handlers go and it stops on the session queue: whether
  // there was one.
  bool close(const std::string& reason);
  // From a stop until the next open, failures neither restart nor fail.
  void stopIntentionally() { isStoppingIntentionally_ = true; }
  bool isStoppingIntentionally() const { return isStoppingIntentionally_; }

  // The one restart, or `failed` when it was used or no device was opened.
  void restartAfterFailure(const std::string& reason, const std::string& trigger);
  bool restartAttempted() const { return restartAttempted_; }

  // Any queue: whether `generation` is the session's last open.
  bool isCurrent(std::uint64_t generation) const { return generation == generation_.load(); }
  std::uint64_t generation() const { return generation_.load(); }
  // The device last opened.
  const std::optional<Descriptor>& device() const { return device_; }
  const CaptureSession* captureSession() const { return captureSession_.get(); }
  bool hasSession() const { return captureSession_ != nullptr; }

  // The audio connection stays closed until the first video frame: opens it
  // and says whether it is on, or none without an audio connection.
  std::optional<bool> enableAudioConnection();
  bool isAudioConnectionEnabled() const;

 private:
  struct Queues;

  void configureAndRun(const std::shared_ptr<CaptureSession>& session, const std::shared_ptr<CaptureDevice>& device,
                       CaptureMediaType mediaType, const std::string& trigger, std::uint64_t generation);
  void handOverOutputs(std::uint64_t generation, const std::string& trigger, bool hasAudioOutput);
  void confirmRunning(const std::shared_ptr<CaptureSession>& session, const std::string& trigger,
                      std::uint64_t generation);
  void handleStartFailure(const std::string& error, const std::string& trigger, std::uint64_t generation);
  void registerNotifications(const CaptureSession* session, const std::string& selectedUniqueID);
  void handleRuntimeError(const Notification& notification);
  void handleInterruption(const Notification& notification);
  void handleInterruptionEnded();
  void handleDeviceDisconnected(const Notification& notification, const std::string& selectedUniqueID);
  void record(const std::string& event, const std::string& reason, DiagnosticDetails details,
              const std::string& severity = "info", const char* source = "nativeAVCapture");

  DispatchQueue& mainQueue_;
  NotificationCenter& center_;
  // Shared with the blocks on the capture queues, which may outlive this.
  std::shared_ptr<Queues> queues_;
  Callbacks callbacks_;
  bool hasCallbacks_ = false;

  std::shared_ptr<CaptureSession> captureSession_;
  bool hasAudioOutput_ = false;
  std::vector<ObserverToken> notificationTokens_;
  std::optional<Descriptor> device_;
  bool restartAttempted_ = false;
  bool isStoppingIntentionally_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace velmora
