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
#include "Display/CableCaptureAudioSourceFormat.h"
#include "Display/CableCaptureVideoOrientationSnapshot.h"
#include "Display/EasyCableCapturePort.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/VideoSource.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

class CableCaptureAudioPlayback;
class CableCaptureFrames;
class CableCaptureSession;
class CaptureSession;
class DispatchQueue;

// Captures the cabled phone's capture device: which device is captured and
// when, its health and status, and the deferred audio connection. The
// session and its one restart are CableCaptureSession's, the frames (their
// rate and staleness) CableCaptureFrames', the sound
// CableCaptureAudioPlayback's. Published state changes on the main queue;
// frames of a replaced capture change nothing.
class IOSScreenCaptureManager : public QObject,
                                public EasyCableCapturePort,
                                public std::enable_shared_from_this<IOSScreenCaptureManager> {
  Q_OBJECT

 public:
  using Descriptor = IOSScreenCaptureDeviceDescriptor;
  using SampleBuffer = std::shared_ptr<CaptureSampleBuffer>;

  static constexpr const char* nativePolicyReason =
      "USB capture follows the iPhone's native frame cadence with audio when available";
  static constexpr double nativePolicyConfiguredTargetFramesPerSecond = 60;
  static constexpr double nativePolicyEffectiveTargetFramesPerSecond = 60;

  // `mainQueue` stands for the main thread and its clock (tests pass their
  // own); audio outputs are made on the audio queue by `audioOutputFactory`.
  explicit IOSScreenCaptureManager(DispatchQueue* mainQueue = nullptr,
                                   NotificationCenter& center = NotificationCenter::defaultCenter(),
                                   AudioOutput::Factory audioOutputFactory = AudioOutput::defaultFactory());
  ~IOSScreenCaptureManager() override;

  // Any thread; both move themselves to the main queue.
  void startCapture(const Descriptor& deviceDescriptor, const std::string& trigger, bool isRetry) override;
  void stopCapture(const std::string& reason, bool clearFrame) override;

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
  void setOnStreamFailed(std::function<void(const std::string&)> handler) override {
    onStreamFailed_ = std::move(handler);
  }
  SamplePublisher sampleBufferPublisher() const override;

  // Published state (main thread).
  bool isCapturing() const override { return isCapturing_; }
  double currentFPS() const;
  const std::optional<QImage>& currentFrame() const;
  const std::optional<QSizeF>& lastFrameSize() const;
  const std::optional<CableCaptureVideoOrientationSnapshot>& lastVideoOrientation() const override;
  const IOSScreenCaptureHealth& streamHealth() const override { return streamHealth_; }
  const std::optional<TimePoint>& lastFrameReceivedAt() const;
  const std::string& statusMessage() const { return statusMessage_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<std::string>& diagnosticDeviceName() const { return diagnosticDeviceName_; }
  const std::optional<std::string>& diagnosticUniqueID() const { return diagnosticUniqueID_; }
  const std::optional<std::string>& diagnosticMediaType() const { return diagnosticMediaType_; }
  IOSScreenCaptureAudioState audioState() const;
  const std::string& audioStatusMessage() const;
  double audioSampleRate() const;
  int audioChannelCount() const;
  std::int64_t receivedAudioSampleBufferCount() const;
  std::int64_t droppedAudioSampleBufferCount() const;
  double configuredTargetFramesPerSecond() const { return 60; }
  double effectiveTargetFramesPerSecond() const { return 60; }
  const std::string& capturePolicyMessage() const { return capturePolicyMessage_; }
  // The session being captured, the object of its session notifications.
  const CaptureSession* captureSession() const;
  bool isAudioConnectionEnabled() const;

  // Exposed for tests: the detail completion of every record.
  DiagnosticDetails nativeDiagnosticDetails(DiagnosticDetails details) const;
  static DiagnosticDetails descriptorDiagnosticDetails(const Descriptor& descriptor);
  // Video samples dropped since the last statistics reset.
  std::int64_t totalDroppedSamples() const;

 signals:
  // Every video buffer with a picture, on the video queue; null after a teardown.
  void sampleBufferPublished(const std::shared_ptr<CaptureSampleBuffer>& sampleBuffer);
  // Each still frame; a null image when a teardown clears the frame.
  void framePublished(const QImage& frame);
  void publishedStateChanged();

 private:
  void handOverOutputs(const std::string& trigger, bool hasAudioOutput);
  void confirmRunning(const std::string& trigger, bool running);
  void tearDownSession(const std::string& reason, bool publishIdle, bool clearFrame, bool publishAsyncState);

  void handleVideoSample(const SampleBuffer& buffer, std::uint64_t generation);
  void handleVideoDrops(std::int64_t count);
  struct FrameStep {
    std::uint64_t generation = 0;
    CableCaptureVideoOrientationSnapshot snapshot;
    int width = 0;
    int height = 0;
    TimePoint now;
    std::optional<QImage> image;
    bool conversionAttempted = false;
  };
  void handleFrameOnMain(FrameStep step);
  // The parts' callbacks reach the manager only while it exists.
  void wireParts();
  void rateSampled();
  void handleStale(double age);

  void fail(const std::string& reason, const std::string& trigger, std::optional<IOSScreenCaptureHealth> health,
            bool clearFrame);
  void handleInterruption(const std::string& text);
  void handleInterruptionEnded();
  void handleSelectedDeviceDisconnected(const std::string& reason);

  void resetNativeAudioState(const std::string& reason, const std::optional<Descriptor>& descriptor,
                             std::uint64_t generation);
  void enableDeferredNativeAudioConnectionIfNeeded(const std::string& reason);

  void setStreamHealth(IOSScreenCaptureHealth health);
  void refreshDiagnosticIdentity();
  void changed();
  void record(const std::string& event, const std::string& reason, DiagnosticDetails details,
              const std::string& severity = "info", const char* source = "nativeAVCapture");

  DispatchQueue& mainQueue_;

  // Released on the main queue: its timers run there.
  std::shared_ptr<CableCaptureFrames> frames_;
  std::shared_ptr<CableCaptureAudioPlayback> audio_;
  std::shared_ptr<CableCaptureSession> session_;
  bool isCapturing_ = false;
  std::function<void(const std::string&)> onStreamFailed_;
  IOSScreenCaptureHealth streamHealth_;
  std::string statusMessage_ = "Idle";
  std::optional<std::string> lastError_;
  std::optional<std::string> diagnosticDeviceName_;
  std::optional<std::string> diagnosticUniqueID_;
  std::optional<std::string> diagnosticMediaType_;
  std::string capturePolicyMessage_ = nativePolicyReason;

  bool isDeinitializing_ = false;
  std::atomic<bool> firstFrameLogged_{false};
  bool nativeAudioConnectionDeferredUntilFirstFrame_ = false;

  // The main-thread state that detail completion reads from other queues.
  struct DiagnosticIdentity {
    std::optional<std::string> deviceName, uniqueID, mediaType;
    std::optional<std::string> selectedName, selectedUniqueID, selectedMediaType;
    std::string health = "idle";
  };
  mutable std::mutex diagnosticIdentityLock_;
  DiagnosticIdentity diagnosticIdentity_;
};

}  // namespace velmora

Q_DECLARE_METATYPE(std::shared_ptr<velmora::CaptureSampleBuffer>)
