#pragma once

#include <QObject>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "Display/VideoSource.h"
#include "Platform/Capture/CaptureSampleBuffer.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"

namespace velmora {

class CaptureDevice;
class CaptureSession;
class DispatchQueue;
class SerialQueue;

// The older cable path's preview capture: one capture session on a chosen
// device, a capturing flag, and the frame rate of the frames it delivers.
// Published state changes on the main queue.
class USBVideoCaptureManager : public QObject,
                               public VideoSource,
                               public std::enable_shared_from_this<USBVideoCaptureManager> {
  Q_OBJECT

 public:
  // What a preview shows: the running session.
  struct PreviewLayer {
    std::shared_ptr<const CaptureSession> session;
  };

  // `mainQueue` stands for the main thread and its clock (tests pass their own).
  explicit USBVideoCaptureManager(DispatchQueue* mainQueue = nullptr,
                                  NotificationCenter& center = NotificationCenter::defaultCenter());
  ~USBVideoCaptureManager() override;

  // Main thread. Replaces a running capture; the error is a text for the user.
  std::expected<void, std::string> startCapture(const std::shared_ptr<CaptureDevice>& device);
  void stopCapture();

  // The video output's callback, on its delivery queue: counts the frame.
  void captureOutput(const std::shared_ptr<CaptureSampleBuffer>& sampleBuffer);

  const std::shared_ptr<const PreviewLayer>& previewLayer() const { return previewLayer_; }
  bool isCapturing() const { return isCapturing_; }
  double currentFPS() const { return currentFPS_; }
  std::int64_t frameCounter() const;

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

 signals:
  void publishedStateChanged();

 private:
  void scheduleFPSTick(const WorkItemHandle& timer);
  void sampleFPS(std::chrono::duration<double> interval);

  DispatchQueue& mainQueue_;
  NotificationCenter& center_;
  std::unique_ptr<SerialQueue> videoQueue_;

  std::shared_ptr<const PreviewLayer> previewLayer_;
  bool isCapturing_ = false;
  double currentFPS_ = 0;
  std::shared_ptr<CaptureSession> captureSession_;
  WorkItemHandle fpsTimer_;
  mutable std::mutex frameCounterLock_;
  std::int64_t frameCounter_ = 0;
  std::int64_t framesAtLastSample_ = 0;  // main thread
  TimePoint lastSampleAt_;
};

}  // namespace velmora
