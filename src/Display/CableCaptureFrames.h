#pragma once

#include <QImage>
#include <QSizeF>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Display/CableCaptureVideoOrientationSnapshot.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {

class DispatchQueue;
class FramePublisher;

// The cable capture's frames: a still picture at most twice a second,
// shown through the frame publisher that also measures the rate (every
// sample counts) and watches for staleness; the last frame's size,
// orientation and time; and the per-second statistics of the event log.
// Main thread unless a function says otherwise.
class CableCaptureFrames {
 public:
  // Completes the details of a record with the capture's identity.
  using CompleteDetails = std::function<DiagnosticDetails(DiagnosticDetails)>;

  static constexpr const char* diagnosticSource = "nativeAVCapture";
  static constexpr double staleThresholdSeconds = 3;
  static constexpr double pictureIntervalSeconds = 0.5;

  CableCaptureFrames(DispatchQueue& mainQueue, CompleteDetails completeDetails);
  ~CableCaptureFrames();
  CableCaptureFrames(const CableCaptureFrames&) = delete;
  CableCaptureFrames& operator=(const CableCaptureFrames&) = delete;

  // Each picture shown; the rate at the end of each second; the seconds
  // without a frame once they reach the threshold, checked after the rate.
  std::function<void(const QImage&)> onPublished;
  std::function<void(double framesPerSecond)> onRate;
  std::function<void(double ageSeconds)> onStale;

  // The rate and the staleness watch count from now.
  void start();
  // Both stop; the rate is 0.
  void stop();
  // The picture, size, orientation and last frame time go.
  void clear();
  void clearOrientation() { lastVideoOrientation_.reset(); }

  // Video queue: one sample arrived, with a picture or not.
  void countSample();
  // Video queue: the picture of `buffer` taken at `now`, or none while the
  // last one is younger than the interval (`throttled`) or when it cannot
  // be converted; the statistics count the sample either way.
  struct Picture {
    std::optional<QImage> image;
    bool throttled = false;
  };
  Picture takePicture(const CaptureSampleBuffer& buffer, TimePoint now);

  // A frame of `size` arrived at `at`: whether its size is new.
  bool frameArrived(TimePoint at, QSizeF size);
  // Whether the orientation changed; a change is logged and recorded.
  bool updateOrientation(const CableCaptureVideoOrientationSnapshot& snapshot);
  void publish(QImage image);

  const std::optional<QImage>& currentFrame() const { return currentFrame_; }
  const std::optional<QSizeF>& lastFrameSize() const { return lastFrameSize_; }
  const std::optional<CableCaptureVideoOrientationSnapshot>& lastVideoOrientation() const {
    return lastVideoOrientation_;
  }
  const std::optional<TimePoint>& lastFrameReceivedAt() const;
  double currentFPS() const;

  // Any thread: the statistics. A window closes at the first sample or
  // counted drop a second or more after it opened.
  void recordFrame(TimePoint sampleAt, QSizeF frameSize, bool published, bool throttled, bool conversionFailed);
  void recordDrop(const std::string& stage, const std::string& reason, DiagnosticDetails details, bool countForWindow);
  // `details`: those of the reset record, the completed identity when none.
  void resetStatistics(const std::string& reason, std::optional<DiagnosticDetails> details);
  // Video samples dropped since the last reset.
  std::int64_t totalDroppedSamples() const;

  static CableCaptureVideoOrientationSnapshot makeOrientationSnapshot(const CaptureSampleBuffer& buffer,
                                                                      double rotationAngle, QSizeF frameSize);

 private:
  struct Statistics {
    TimePoint windowStartedAt;
    std::int64_t samples = 0, publishedFrames = 0, throttledFrames = 0, conversionFailures = 0, droppedSamples = 0;
    std::int64_t totalSamples = 0, totalPublishedFrames = 0, totalThrottledFrames = 0, totalConversionFailures = 0,
                 totalDroppedSamples = 0;
    std::optional<TimePoint> lastSampleAt, lastPublishedAt;
    double maxSampleGapMilliseconds = 0, maxPublishGapMilliseconds = 0;
  };
  DiagnosticDetails closeWindowLocked(TimePoint at, std::optional<QSizeF> frameSize, double& windowSeconds);

  DispatchQueue& mainQueue_;
  CompleteDetails completeDetails_;
  std::shared_ptr<FramePublisher> publisher_;
  std::optional<QImage> currentFrame_;
  std::optional<QSizeF> lastFrameSize_;
  std::optional<CableCaptureVideoOrientationSnapshot> lastVideoOrientation_;
  std::optional<TimePoint> lastPictureAt_;  // video queue only; absent: the distant past

  mutable std::mutex statisticsLock_;
  Statistics statistics_;
};

}  // namespace velmora
