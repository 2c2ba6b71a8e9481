#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Device/IOSScreenCaptureDeviceDescriptor.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/NativeAVCaptureAudioSourceFormat.h"
#include "Display/NativeAVCaptureVideoOrientationSnapshot.h"
#include "Display/VideoSource.h"
#include "Platform/AudioOutput.h"
#include "Platform/CaptureSampleBuffer.h"
#include "Platform/NotificationCenter.h"
#include "Platform/TimeSource.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

class CaptureSession;
class DispatchQueue;
class SerialQueue;

// Captures the cabled phone's capture device: one capture session at a time,
// its health, frames, frame rate, staleness watchdog, one restart after a
// failure, and the event-log statistics. Published state changes on the
// main queue; every start carries a generation, and hand-overs and frames
// of a replaced capture change nothing.
class IOSScreenCaptureManager : public QObject,
                                public VideoSource,
                                public std::enable_shared_from_this<IOSScreenCaptureManager> {
  Q_OBJECT

 public:
  using Descriptor = IOSScreenCaptureDeviceDescriptor;
  using SampleBuffer = std::shared_ptr<CaptureSampleBuffer>;

  static constexpr const char* nativePolicyReason =
      "USB capture follows the iPhone's native frame cadence with audio when available";
  static constexpr double staleThresholdSeconds = 3;
  static constexpr double cgImagePublishIntervalSeconds = 0.5;
  static constexpr double nativePolicyConfiguredTargetFramesPerSecond = 60;
  static constexpr double nativePolicyEffectiveTargetFramesPerSecond = 60;
  static constexpr double nativeAudioTargetBufferedMilliseconds = 20;
  static constexpr double nativeAudioMaximumBufferedMilliseconds = 180;
  // A failed audio output start is tried again after this long, or sooner
  // when the output devices change.
  static constexpr double nativeAudioStartRetryIntervalSeconds = 1;

  // `mainQueue` stands for the main thread and its clock (tests pass their
  // own); audio outputs are made on the audio queue by `audioOutputFactory`.
  explicit IOSScreenCaptureManager(DispatchQueue* mainQueue = nullptr,
                                   NotificationCenter& center = NotificationCenter::defaultCenter(),
                                   AudioOutput::Factory audioOutputFactory = AudioOutput::defaultFactory());
  ~IOSScreenCaptureManager() override;

  // Any thread; both move themselves to the main queue.
  void startCapture(const Descriptor& deviceDescriptor, const std::string& trigger, bool isRetry);
  void stopCapture(const std::string& reason, bool clearFrame);

  // VideoSource.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::iosScreenCaptureUSB; }
  void startVideo(const std::string& trigger) override;
  void stopVideo(const std::string& reason) override;
  std::optional<QImage> latestFrame() const override;
  QMetaObject::Connection connectFrames(const QObject* context, FrameHandler handler) override;
  QMetaObject::Connection connectChanges(const QObject* context, ChangeHandler handler) override;
  VideoSourceHealth videoHealth() const override;
  std::optional<TimePoint> lastFrameAt() const override;
  std::optional<VideoSourceOrientation> videoOrientation() const override;

  // The owner's stream-failure handler, called on the main thread.
  std::function<void(const std::string&)> onStreamFailed;

  // Published state (main thread).
  bool isCapturing() const { return isCapturing_; }
  double currentFPS() const { return currentFPS_; }
  const std::optional<QImage>& currentFrame() const { return currentFrame_; }
  const std::optional<QSizeF>& lastFrameSize() const { return lastFrameSize_; }
  const std::optional<NativeAVCaptureVideoOrientationSnapshot>& lastVideoOrientation() const {
    return lastVideoOrientation_;
  }
  const IOSScreenCaptureHealth& streamHealth() const { return streamHealth_; }
  const std::optional<TimePoint>& lastFrameReceivedAt() const { return lastFrameReceivedAt_; }
  const std::string& statusMessage() const { return statusMessage_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<std::string>& diagnosticDeviceName() const { return diagnosticDeviceName_; }
  const std::optional<std::string>& diagnosticUniqueID() const { return diagnosticUniqueID_; }
  const std::optional<std::string>& diagnosticMediaType() const { return diagnosticMediaType_; }
  IOSScreenCaptureAudioState audioState() const { return audioState_; }
  const std::string& audioStatusMessage() const { return audioStatusMessage_; }
  bool isAudioPlaying() const { return isAudioPlaying_; }
  double audioSampleRate() const { return audioSampleRate_; }
  int audioChannelCount() const { return audioChannelCount_; }
  std::int64_t receivedAudioSampleBufferCount() const { return receivedAudioSampleBufferCount_; }
  std::int64_t droppedAudioSampleBufferCount() const { return droppedAudioSampleBufferCount_; }
  double audioBufferedMilliseconds() const { return audioBufferedMilliseconds_; }
  double configuredTargetFramesPerSecond() const { return 60; }
  double effectiveTargetFramesPerSecond() const { return 60; }
  const std::string& capturePolicyMessage() const { return capturePolicyMessage_; }
  // The session being captured, the object of its session notifications.
  const CaptureSession* captureSession() const { return captureSession_.get(); }
  bool isAudioConnectionEnabled() const;

  // Exposed for tests: the detail completion of every record, and the
  // statistics entry points that the video queue calls.
  DiagnosticDetails nativeDiagnosticDetails(DiagnosticDetails details) const;
  static DiagnosticDetails descriptorDiagnosticDetails(const Descriptor& descriptor);
  void recordNativeFrameDiagnostics(TimePoint sampleAt, QSizeF frameSize, bool published, bool throttled,
                                    bool conversionFailed);
  void recordNativeDrop(const std::string& stage, const std::string& reason, DiagnosticDetails details,
                        bool countForWindow);
  void resetNativeFrameDiagnostics(const std::string& reason, const std::optional<Descriptor>& descriptor);
  // Video samples dropped since the last statistics reset.
  std::int64_t totalDroppedSamples() const;
  static NativeAVCaptureVideoOrientationSnapshot makeNativeVideoOrientationSnapshot(const CaptureSampleBuffer& buffer,
                                                                                    double rotationAngle,
                                                                                    QSizeF frameSize);

  // Cable audio, exposed for tests. The queue that delivers audio buffers
  // and owns the playback pipeline and its counters.
  DispatchQueue& audioQueue();
  // Audio queue: one buffer of the audio output.
  void handleNativeAudioSampleBuffer(const SampleBuffer& buffer);
  // Any thread: the next buffer may try a failed output start again at once.
  void audioOutputDevicesChanged();
  DiagnosticDetails audioDiagnosticDetails(DiagnosticDetails details) const;
  // The samples of `sampleBuffer` as one float array per channel in
  // `playbackFormat`; none when they cannot be copied.
  static std::shared_ptr<AudioPCMBuffer> makeNativeAudioPCMBuffer(const CaptureSampleBuffer& sampleBuffer,
                                                                  const NativeAVCaptureAudioSourceFormat& sourceFormat,
                                                                  const AudioFormat& playbackFormat);
  using LoadSample = float (*)(const std::uint8_t*);
  static bool copyNativeAudioSamples(const std::vector<CaptureAudioBlock>& sourceBuffers,
                                     const NativeAVCaptureAudioSourceFormat& sourceFormat, std::int64_t frameCount,
                                     std::int64_t bytesPerSample, const std::vector<float*>& destinationChannelData,
                                     LoadSample loadSample);

 signals:
  // Every video buffer with a picture, on the video queue; null after a teardown.
  void sampleBufferPublished(const std::shared_ptr<CaptureSampleBuffer>& sampleBuffer);
  // Each still frame; a null image when a teardown clears the frame.
  void framePublished(const QImage& frame);
  void publishedStateChanged();

 private:
  struct Queues;

  void configureAndRun(const std::shared_ptr<CaptureSession>& session, const std::shared_ptr<CaptureDevice>& device,
                       CaptureMediaType mediaType, const std::string& trigger, std::uint64_t generation);
  void handOverOutputs(std::uint64_t generation, const std::string& trigger, bool hasVideoOutput, bool hasAudioOutput);
  void confirmRunning(const std::shared_ptr<CaptureSession>& session, const std::string& trigger,
                      std::uint64_t generation);
  void tearDownSession(const std::string& reason, bool publishIdle, bool clearFrame, bool publishAsyncState);

  void handleVideoSample(const SampleBuffer& buffer, std::uint64_t generation);
  void handleVideoDrops(std::int64_t count);
  struct FrameStep {
    std::uint64_t generation = 0;
    NativeAVCaptureVideoOrientationSnapshot snapshot;
    int width = 0;
    int height = 0;
    TimePoint now;
    std::optional<QImage> image;
    bool conversionAttempted = false;
  };
  void handleFrameOnMain(FrameStep step);
  void updateNativeVideoOrientation(const NativeAVCaptureVideoOrientationSnapshot& snapshot);
  void scheduleRepeating(WorkItemHandle item, void (IOSScreenCaptureManager::*tick)());
  void startFPSTimer();
  void startStaleTimer();
  void sampleFPS();
  void evaluateStaleHealth();

  void handleStartFailure(const std::string& error, const std::string& trigger, std::uint64_t generation);
  void fail(const std::string& reason, const std::string& trigger, std::optional<IOSScreenCaptureHealth> health,
            bool clearFrame);
  void restartAfterFailure(const std::string& reason, const std::string& trigger);
  void registerNotifications(const CaptureSession* session, const std::string& selectedUniqueID);
  void removeNotifications();
  void handleRuntimeError(const Notification& notification);
  void handleInterruption(const Notification& notification);
  void handleInterruptionEnded();
  void handleDeviceDisconnectedNotification(const Notification& notification, const std::string& selectedUniqueID);
  void handleSelectedDeviceDisconnected(const std::string& deviceName);

  struct NativeAudio;
  static std::shared_ptr<NativeAudio> makeNativeAudio(TimePoint now);
  // Destruction: the pipeline's objects go on the audio queue.
  void releaseNativeAudio();
  void resetNativeAudioState(const std::string& reason, const std::optional<Descriptor>& descriptor);
  void enableDeferredNativeAudioConnectionIfNeeded(const std::string& reason);
  void stopNativeAudioPlayback(const std::string& reason, bool publishAsyncState);
  void deliverNativeAudioSampleBuffer(const SampleBuffer& buffer, std::uint64_t generation);
  void stopNativeAudioPlaybackLocked(const std::string& reason, bool publishAsyncState);
  void rebuildNativeAudioPlaybackLocked(const AudioFormat& playbackFormat,
                                        const NativeAVCaptureAudioSourceFormat& sourceFormat, const std::string& reason);
  void handleNativeAudioPlayedBack(std::uint64_t pipelineGeneration, double durationMilliseconds);
  void recordNativeAudioSample(TimePoint receivedAt, const NativeAVCaptureAudioSourceFormat& sourceFormat,
                               std::int64_t frameCount, std::int64_t byteCount, double durationMilliseconds);
  void recordNativeAudioDrop(const std::string& stage, const std::string& reason, DiagnosticDetails details);
  void publishNativeAudioCounters(const std::optional<NativeAVCaptureAudioSourceFormat>& sourceFormat);
  void logNativeAudioWindowIfNeeded(TimePoint now, const std::string& trigger);
  void setNativeAudioFormatDescription(std::string description);
  // Main thread: a block that runs `work` on the manager unless it is gone.
  void onMain(std::function<void(IOSScreenCaptureManager&)> work, bool onlyWhileCapturing = true);
  void runOnAudioQueue(const std::function<void()>& work);

  void setStreamHealth(IOSScreenCaptureHealth health);
  void refreshDiagnosticIdentity();
  void changed();
  void record(const std::string& event, const std::string& reason, DiagnosticDetails details,
              const std::string& severity = "info", const char* source = "nativeAVCapture");

  DispatchQueue& mainQueue_;
  NotificationCenter& center_;
  std::shared_ptr<Queues> queues_;

  bool isCapturing_ = false;
  double currentFPS_ = 0;
  std::optional<QImage> currentFrame_;
  std::optional<QSizeF> lastFrameSize_;
  std::optional<NativeAVCaptureVideoOrientationSnapshot> lastVideoOrientation_;
  IOSScreenCaptureHealth streamHealth_;
  std::optional<TimePoint> lastFrameReceivedAt_;
  std::string statusMessage_ = "Idle";
  std::optional<std::string> lastError_;
  std::optional<std::string> diagnosticDeviceName_;
  std::optional<std::string> diagnosticUniqueID_;
  std::optional<std::string> diagnosticMediaType_;
  IOSScreenCaptureAudioState audioState_ = IOSScreenCaptureAudioState::off;
  std::string audioStatusMessage_ = "USB Audio Off";
  bool isAudioPlaying_ = false;
  double audioSampleRate_ = 0;
  int audioChannelCount_ = 0;
  std::int64_t receivedAudioSampleBufferCount_ = 0;
  std::int64_t droppedAudioSampleBufferCount_ = 0;
  double audioBufferedMilliseconds_ = 0;
  std::string capturePolicyMessage_ = nativePolicyReason;

  std::shared_ptr<CaptureSession> captureSession_;
  bool hasVideoOutput_ = false;
  bool hasAudioOutput_ = false;
  std::vector<ObserverToken> notificationTokens_;
  WorkItemHandle fpsTimer_;
  WorkItemHandle staleTimer_;
  std::mutex fpsLock_;
  std::int64_t framesSinceLastFPSSample_ = 0;
  std::optional<TimePoint> lastPublishedFrameAt_;  // video queue only; absent: the distant past
  std::optional<TimePoint> captureStartedAt_;
  bool restartAttemptedForCurrentDevice_ = false;
  bool isStoppingIntentionally_ = false;
  bool isDeinitializing_ = false;
  std::atomic<bool> firstFrameLogged_{false};
  // Read by the audio queue: whether a session exists, and its audio connection is on.
  std::atomic<bool> captureSessionExists_{false};
  std::atomic<bool> audioConnectionEnabled_{false};
  // Moves at each teardown: audio publications queued before it change nothing.
  std::atomic<std::uint64_t> audioPublicationEpoch_{0};
  AudioOutput::Factory audioOutputFactory_;
  std::shared_ptr<NativeAudio> nativeAudio_;  // audio queue only
  bool nativeAudioConnectionDeferredUntilFirstFrame_ = false;
  std::optional<Descriptor> selectedDescriptor_;
  // Written on the main thread, read by the video queue.
  std::atomic<std::uint64_t> generation_{0};

  // The main-thread state that detail completion reads from other queues.
  struct DiagnosticIdentity {
    std::optional<std::string> deviceName, uniqueID, mediaType;
    std::optional<std::string> selectedName, selectedUniqueID, selectedMediaType;
    std::string health = "idle";
  };
  mutable std::mutex diagnosticIdentityLock_;
  DiagnosticIdentity diagnosticIdentity_;

  // The audio values last published on the main thread, and the format the
  // audio queue's pipeline was built for, as the audio records read them.
  struct AudioDetails {
    IOSScreenCaptureAudioState state = IOSScreenCaptureAudioState::off;
    double sampleRate = 0;
    int channelCount = 0;
    std::string formatDescription = "none";
  };
  mutable std::mutex audioDetailsLock_;
  AudioDetails audioDetails_;

  mutable std::mutex nativeDiagnosticsLock_;
  struct FrameStatistics {
    TimePoint windowStartedAt;
    std::int64_t samples = 0, publishedFrames = 0, throttledFrames = 0, conversionFailures = 0, droppedSamples = 0;
    std::int64_t totalSamples = 0, totalPublishedFrames = 0, totalThrottledFrames = 0, totalConversionFailures = 0,
                 totalDroppedSamples = 0;
    std::optional<TimePoint> lastSampleAt, lastPublishedAt;
    double maxSampleGapMilliseconds = 0, maxPublishGapMilliseconds = 0;
  } statistics_;
  DiagnosticDetails closeWindowLocked(TimePoint at, std::optional<QSizeF> frameSize, double& windowSeconds);
};

}  // namespace velmora

Q_DECLARE_METATYPE(std::shared_ptr<velmora::CaptureSampleBuffer>)
