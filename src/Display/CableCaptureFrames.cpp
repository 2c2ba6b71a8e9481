/*
 * Takes samples on the video queue, turns some of them into still pictures, and passes those on to
 * the frame publisher, whose callbacks keep the current frame and reach the owner. takePicture()
 * decides on throttling, converts and counts in one call; the size, the orientation and the
 * publishing are separate main-thread steps for the caller. The statistics are the state shared
 * between threads, guarded by statisticsLock_. Windows are closed under that lock, but their
 * records are written after it is released.
 */
#include "Display/CableCaptureFrames.h"

#include <cmath>

#include "Display/FramePublisher.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Shared/MirrorMediaProtocol.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Fractional seconds, negative when `to` is the earlier one.
double secondsFromTo(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

std::string twoDecimals(double value) { return FrameDropDiagnostics::format(value, 2); }

}  // namespace

// The rate function ignores its first argument and returns the arrival count as it is, since the
// interval is one second: 30 arrivals read as 30 fps.
CableCaptureFrames::CableCaptureFrames(DispatchQueue& mainQueue, CompleteDetails completeDetails)
    : mainQueue_(mainQueue),
      completeDetails_(std::move(completeDetails)),
      // Pictures are shown as they come; the rate is the samples of each second.
      publisher_(std::make_shared<FramePublisher>(
          mainQueue, FramePublisher::Timing{Duration::zero(), std::chrono::seconds(1),
                                            [](double, int arrived) { return static_cast<double>(arrived); }})) {
  // A default TimePoint is the clock's zero, so without this the first sample would close a window
  // as long as the clock's whole reading.
  statistics_.windowStartedAt = mainQueue_.now();
  publisher_->countArrivals();
  // The frame is stored before the owner is told, so currentFrame() already returns this picture
  // inside the callback. The owner's callbacks are looked up at call time and may be set after
  // construction or left empty.
  publisher_->onPublished = [this](const QImage& image) {
    currentFrame_ = image;
    if (onPublished) onPublished(image);
  };
  publisher_->onFPSChanged = [this](double fps) {
    if (onRate) onRate(fps);
  };
  publisher_->watchStaleness(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(staleThresholdSeconds)),
                             [this](double age) {
                               if (onStale) onStale(age);
                             });
}

// The publisher's handlers hold a bare pointer to this object, so it is stopped before the members
// go.
CableCaptureFrames::~CableCaptureFrames() { publisher_->stop(); }

void CableCaptureFrames::start() { publisher_->start(); }

void CableCaptureFrames::stop() {
  publisher_->stop();
  publisher_->resetRate();
}

// lastPictureAt_ stays, as it belongs to the video queue: a sample within half a second of the
// last picture is still throttled after a clear. The statistics stay too; resetStatistics()
// handles those.
void CableCaptureFrames::clear() {
  publisher_->clearFrame();
  currentFrame_.reset();
  lastFrameSize_.reset();
  lastVideoOrientation_.reset();
}

const std::optional<TimePoint>& CableCaptureFrames::lastFrameReceivedAt() const { return publisher_->lastFrameAt(); }

double CableCaptureFrames::currentFPS() const { return publisher_->currentFPS(); }

// Feeds the publisher's rate, which is separate from the statistics. takePicture() does not call
// this, so a caller that wants the sample in both must call both.
void CableCaptureFrames::countSample() { publisher_->countArrival(); }

CableCaptureFrames::Picture CableCaptureFrames::takePicture(const CaptureSampleBuffer& buffer, TimePoint now) {
  Picture picture;
  // With a picture taken at 10.0 s, a sample at 10.3 s is throttled and one at 10.5 s is
  // converted. The first sample is never throttled, as there is no earlier time to compare with.
  picture.throttled = lastPictureAt_ && secondsFromTo(*lastPictureAt_, now) < pictureIntervalSeconds;
  if (!picture.throttled) {
    QImage converted = buffer.makeImage();
    if (!converted.isNull()) picture.image = std::move(converted);
    // Set after a failed conversion as well, so the next attempt also waits out the interval
    // instead of repeating the conversion on the following sample.
    lastPictureAt_ = now;
  }
  // "Published" in the statistics means that a picture was converted here, whether or not
  // publish() is called with it later.
  recordFrame(now, QSizeF(buffer.width(), buffer.height()), picture.image.has_value(), picture.throttled,
              !picture.throttled && !picture.image);
  return picture;
}

// The arrival is reported even when the size is unchanged, because the publisher's last frame time
// depends on it. An empty lastFrameSize_ equals no size, so the first frame after clear() returns
// true.
bool CableCaptureFrames::frameArrived(TimePoint at, QSizeF size) {
  publisher_->frameArrived(at);
  if (lastFrameSize_ == size) return false;
  lastFrameSize_ = size;
  return true;
}

void CableCaptureFrames::publish(QImage image) { publisher_->publish(std::move(image)); }

CableCaptureVideoOrientationSnapshot CableCaptureFrames::makeOrientationSnapshot(const CaptureSampleBuffer& buffer,
                                                                                 double rotationAngle,
                                                                                 QSizeF frameSize) {
  CableCaptureVideoOrientationSnapshot snapshot;
  snapshot.videoOrientationRaw = buffer.orientationAttachment();
  // Without an attachment both the raw value and the name stay empty; the rotation angle is filled
  // in regardless.
  if (snapshot.videoOrientationRaw)
    snapshot.videoOrientationName =
        BroadcastVideoOrientationSnapshot::cgImageOrientationName(*snapshot.videoOrientationRaw);
  snapshot.videoRotationAngleDegrees = rotationAngle;
  snapshot.frameWidth = std::llround(frameSize.width());
  snapshot.frameHeight = std::llround(frameSize.height());
  // Wall-clock seconds since the Unix epoch, not the queue clock used for the statistics, so the
  // two must not be subtracted from each other.
  snapshot.timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return snapshot;
}

bool CableCaptureFrames::updateOrientation(const CableCaptureVideoOrientationSnapshot& snapshot) {
  // Only the signatures are compared. A snapshot with an equal signature is dropped whole, so the
  // stored one keeps its earlier timestamp.
  if (lastVideoOrientation_ && lastVideoOrientation_->orientationSignature() == snapshot.orientationSignature())
    return false;
  // Copied before the overwrite because the record names both old and new values. For the first
  // orientation the old ones read "nil".
  auto previous = lastVideoOrientation_;
  lastVideoOrientation_ = snapshot;
  auto angle = [](const std::optional<double>& value) {
    return value ? FrameDropDiagnostics::format(*value, 1) : std::string("nil");
  };
  DiagnosticDetails details{
      {"previousVideoOrientation", previous ? previous->videoOrientationName.value_or("nil") : "nil"},
      {"previousRotationAngle", previous ? angle(previous->videoRotationAngleDegrees) : "nil"},
      {"videoOrientation", snapshot.videoOrientationName.value_or("nil")},
      {"videoAxis", snapshot.videoOrientationAxis().value_or("nil")},
      {"rotationAngle", angle(snapshot.videoRotationAngleDegrees)},
      {"rotationAngleAxis", snapshot.rotationAngleAxis().value_or("nil")},
      {"frameWidth", std::to_string(snapshot.frameWidth)},
      {"frameHeight", std::to_string(snapshot.frameHeight)},
      {"frameAxis", snapshot.frameAxis()}};
  VelmoraLogger::iosScreenCapture().info(
      "[NativeVideoOrientation] changed previousVideo=%{public}s previousAngle=%{public}s video=%{public}s "
      "videoAxis=%{public}s angle=%{public}s angleAxis=%{public}s frameWidth=%ld frameHeight=%ld frameAxis=%{public}s",
      details["previousVideoOrientation"], details["previousRotationAngle"], details["videoOrientation"],
      details["videoAxis"], details["rotationAngle"], details["rotationAngleAxis"], snapshot.frameWidth,
      snapshot.frameHeight, details["frameAxis"]);
  // The details are moved away here, so the log line above has to read them first.
  FrameDropDiagnostics::shared().recordLifecycle("nativeAVCaptureOrientation", "orientationChanged", "sample",
                                                 completeDetails_(std::move(details)), "info");
  return true;
}

// ---- Statistics -------------------------------------------------------------

DiagnosticDetails CableCaptureFrames::closeWindowLocked(TimePoint at, std::optional<QSizeF> frameSize,
                                                        double& windowSeconds) {
  // The caller holds statisticsLock_ and has checked that at least one second has passed, which
  // also keeps the divisions below away from zero. 45 samples in 1.5 s give a sampleFPS of 30.
  auto& s = statistics_;
  windowSeconds = secondsFromTo(s.windowStartedAt, at);
  DiagnosticDetails metrics{{"samples", std::to_string(s.samples)},
                            {"sampleFPS", twoDecimals(double(s.samples) / windowSeconds)},
                            {"publishedFrames", std::to_string(s.publishedFrames)},
                            {"publishedFPS", twoDecimals(double(s.publishedFrames) / windowSeconds)},
                            {"throttledFrames", std::to_string(s.throttledFrames)},
                            {"conversionFailures", std::to_string(s.conversionFailures)},
                            {"avCaptureDroppedSamples", std::to_string(s.droppedSamples)},
                            {"maxSampleGapMs", twoDecimals(s.maxSampleGapMilliseconds)},
                            {"maxPublishGapMs", twoDecimals(s.maxPublishGapMilliseconds)},
                            {"totalSamples", std::to_string(s.totalSamples)},
                            {"totalPublishedFrames", std::to_string(s.totalPublishedFrames)},
                            {"totalThrottledFrames", std::to_string(s.totalThrottledFrames)},
                            {"totalConversionFailures", std::to_string(s.totalConversionFailures)},
                            {"totalDroppedSamples", std::to_string(s.totalDroppedSamples)}};
  if (frameSize) {
    metrics["frameWidth"] = std::to_string(std::llround(frameSize->width()));
    metrics["frameHeight"] = std::to_string(std::llround(frameSize->height()));
  }
  // The next window opens at the moment this one closed, not on a full second. Totals and the last
  // sample and publish times carry over, so a gap that spans the boundary is counted in the window
  // where it ends.
  s.windowStartedAt = at;
  s.samples = s.publishedFrames = s.throttledFrames = s.conversionFailures = s.droppedSamples = 0;
  s.maxSampleGapMilliseconds = s.maxPublishGapMilliseconds = 0;
  return metrics;
}

// The sample is counted before the window is checked, so the one that closes a window belongs to
// it. For a window opened at 10.0 s with samples at 10.4 s and 11.02 s, the second closes it with
// 2 samples over 1.02 s.
void CableCaptureFrames::recordFrame(TimePoint sampleAt, QSizeF frameSize, bool published, bool throttled,
                                     bool conversionFailed) {
  std::optional<DiagnosticDetails> window;
  double windowSeconds = 0;
  {
    std::lock_guard lock(statisticsLock_);
    auto& s = statistics_;
    ++s.samples, ++s.totalSamples;
    if (throttled) ++s.throttledFrames, ++s.totalThrottledFrames;
    if (conversionFailed) ++s.conversionFailures, ++s.totalConversionFailures;
    // The first sample after a reset has no predecessor and adds no gap. Later ones can only raise
    // the maximum: samples at 10.00 s and 10.05 s make it at least 50 ms.
    if (s.lastSampleAt)
      s.maxSampleGapMilliseconds =
          std::max(s.maxSampleGapMilliseconds, secondsFromTo(*s.lastSampleAt, sampleAt) * 1000);
    s.lastSampleAt = sampleAt;
    if (published) {
      ++s.publishedFrames, ++s.totalPublishedFrames;
      if (s.lastPublishedAt)
        s.maxPublishGapMilliseconds =
            std::max(s.maxPublishGapMilliseconds, secondsFromTo(*s.lastPublishedAt, sampleAt) * 1000);
      s.lastPublishedAt = sampleAt;
    }
    if (secondsFromTo(s.windowStartedAt, sampleAt) >= 1.0)
      window = closeWindowLocked(sampleAt, frameSize, windowSeconds);
  }
  // Recorded after the lock is released: completeDetails_ is foreign code, and if it called
  // totalDroppedSamples() under the lock it would block on this non-recursive mutex.
  if (window)
    FrameDropDiagnostics::shared().recordWindow(diagnosticSource, "sample", windowSeconds, completeDetails_(*window));
  if (conversionFailed)
    FrameDropDiagnostics::shared().recordDrop(
        diagnosticSource, "cgimage-conversion", "image converter did not produce a QImage for a publishable sample",
        completeDetails_({{"frameWidth", std::to_string(std::llround(frameSize.width()))},
                          {"frameHeight", std::to_string(std::llround(frameSize.height()))}}));
}

void CableCaptureFrames::recordDrop(const std::string& stage, const std::string& reason, DiagnosticDetails details,
                                    bool countForWindow) {
  std::optional<DiagnosticDetails> window;
  double windowSeconds = 0;
  // A drop that is not counted still gets its own record below but leaves the statistics and the
  // window alone.
  if (countForWindow) {
    std::lock_guard lock(statisticsLock_);
    ++statistics_.droppedSamples, ++statistics_.totalDroppedSamples;
    TimePoint now = mainQueue_.now();
    // Lets a window close while drops come in but no samples do. No frame is at hand, so its
    // metrics carry no width or height.
    if (secondsFromTo(statistics_.windowStartedAt, now) >= 1.0)
      window = closeWindowLocked(now, std::nullopt, windowSeconds);
  }
  FrameDropDiagnostics::shared().recordDrop(diagnosticSource, stage, reason, completeDetails_(std::move(details)));
  if (window)
    FrameDropDiagnostics::shared().recordWindow(diagnosticSource, "drop", windowSeconds, completeDetails_(*window));
}

// Totals, gaps and last times all start over, and the window start is set again because the fresh
// value holds the clock's zero. Details passed in are recorded as they are, without going through
// completeDetails_.
void CableCaptureFrames::resetStatistics(const std::string& reason, std::optional<DiagnosticDetails> details) {
  {
    std::lock_guard lock(statisticsLock_);
    statistics_ = Statistics{};
    statistics_.windowStartedAt = mainQueue_.now();
  }
  FrameDropDiagnostics::shared().recordLifecycle(diagnosticSource, "windowReset", reason,
                                                 details ? std::move(*details) : completeDetails_({}), "info");
}

// Takes the lock because drops may be counted on another thread at the same moment.
std::int64_t CableCaptureFrames::totalDroppedSamples() const {
  std::lock_guard lock(statisticsLock_);
  return statistics_.totalDroppedSamples;
}

}  // namespace velmora
