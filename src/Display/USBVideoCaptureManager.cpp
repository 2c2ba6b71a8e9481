/*
 * Runs one capture session on a chosen device and publishes whether it is capturing and at what
 * frame rate. startCapture() builds the session in a local variable and stores it once it is
 * running, so a failed start leaves the manager stopped. Frames are counted under a lock on the
 * video queue, and a one-second timer on the main queue turns the count into a rate. stopCapture()
 * undoes all of this and also begins every start.
 */
#include "Display/USBVideoCaptureManager.h"

#include "Platform/Capture/CaptureSession.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"

namespace velmora {

USBVideoCaptureManager::USBVideoCaptureManager(DispatchQueue* mainQueue, NotificationCenter& center)
    : mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()),
      center_(center),
      videoQueue_(std::make_unique<SerialQueue>("com.quorrin.Velmora.usbVideoCapture.video")) {}

USBVideoCaptureManager::~USBVideoCaptureManager() {
  if (fpsTimer_) fpsTimer_->cancel();
  if (captureSession_) {
    captureSession_->clearVideoHandlers();
    captureSession_->stopRunning();
  }
}

std::expected<void, std::string> USBVideoCaptureManager::startCapture(const std::shared_ptr<CaptureDevice>& device) {
  // Comes before the device check, so a null device still ends the running capture.
  stopCapture();
  if (!device) return std::unexpected(std::string("No capture device"));
  auto session = std::make_shared<CaptureSession>(center_, mainQueue_);
  auto added = session->addInput(*device);
  if (!added) return std::unexpected("Cannot open " + device->localizedName() + ": " + added.error());
  std::weak_ptr<USBVideoCaptureManager> weak = weak_from_this();
  if (!session->addVideoOutput(
          *videoQueue_,
          [weak](const std::shared_ptr<CaptureSampleBuffer>& buffer) {
            // The session keeps this handler and the manager keeps the session, so a strong
            // reference here would form a cycle.
            if (auto self = weak.lock()) self->captureOutput(buffer);
          },
          nullptr)) {
    if (!session->refusal().empty()) return std::unexpected(session->refusal());
    return std::unexpected("Cannot add a video output for " + device->localizedName());
  }
  // Frames may arrive while the start still waits for the pipeline.
  const std::int64_t framesBefore = frameCounter();
  session->startRunning();
  if (!session->isRunning()) {
    session->clearVideoHandlers();
    session->stopRunning();
    return std::unexpected("Capture of " + device->localizedName() + " did not start");
  }
  captureSession_ = session;
  previewLayer_ = std::make_shared<const PreviewLayer>(PreviewLayer{session});
  isCapturing_ = true;
  currentFPS_ = 0;
  // Uses the count from before startRunning(), so frames that arrived during the start fall into
  // the first sample.
  framesAtLastSample_ = framesBefore;
  lastSampleAt_ = mainQueue_.now();
  // A new item for each capture: cancelling the old one ends its chain of ticks without touching
  // this one.
  fpsTimer_ = std::make_shared<WorkItem>();
  scheduleFPSTick(fpsTimer_);
  emit publishedStateChanged();
  return {};
}

void USBVideoCaptureManager::stopCapture() {
  if (fpsTimer_) fpsTimer_->cancel();
  fpsTimer_.reset();
  if (captureSession_) {
    captureSession_->clearVideoHandlers();
    captureSession_->stopRunning();
  }
  // Worked out before the fields are cleared. A stop with nothing to stop emits no signal.
  const bool changed = captureSession_ || isCapturing_ || currentFPS_ != 0;
  captureSession_.reset();
  previewLayer_.reset();
  isCapturing_ = false;
  currentFPS_ = 0;
  if (changed) emit publishedStateChanged();
}

void USBVideoCaptureManager::captureOutput(const std::shared_ptr<CaptureSampleBuffer>&) {
  std::lock_guard lock(frameCounterLock_);
  ++frameCounter_;
}

std::int64_t USBVideoCaptureManager::frameCounter() const {
  std::lock_guard lock(frameCounterLock_);
  return frameCounter_;
}

// Each tick schedules the next with the same handle, so one cancel() ends the chain. The weak
// reference lets the manager go while a tick is pending.
void USBVideoCaptureManager::scheduleFPSTick(const WorkItemHandle& timer) {
  std::weak_ptr<USBVideoCaptureManager> weak = weak_from_this();
  mainQueue_.timeSource().schedule(mainQueue_, std::chrono::seconds(1), timer, [weak, timer] {
    auto self = weak.lock();
    if (!self || timer->isCancelled()) return;
    const TimePoint now = self->mainQueue_.now();
    // Passes the time really elapsed, not a fixed second, so a late tick does not inflate the
    // rate.
    self->sampleFPS(now - self->lastSampleAt_);
    self->lastSampleAt_ = now;
    self->scheduleFPSTick(timer);
  });
}

// The frames counted since the last sample, per second of the time between.
void USBVideoCaptureManager::sampleFPS(std::chrono::duration<double> interval) {
  // The counter is not reset between captures, so the rate comes from a difference: 45 new frames
  // in 1.5 s give 30. An interval of zero gives 0 instead of a division.
  const std::int64_t frames = frameCounter();
  const double seconds = interval.count();
  currentFPS_ = seconds > 0 ? double(frames - framesAtLastSample_) / seconds : 0;
  framesAtLastSample_ = frames;
  emit publishedStateChanged();
}

}  // namespace velmora
