/*
 * Publishes the cable capture in AppState as the picture to show, and takes it out again when it
 * fails or the window goes away. A start request passes from the device monitor's selected phone
 * to the capture. The capture then reports back on two paths: its published-state signal, which is
 * boiled down to health changes, and the failure handler that appear installs. Going live
 * publishes the capture again, while a failure withdraws it and chooses among the streams held by
 * ClassicStreams. The same running_ object is handed to AppState each time.
 */
#include "App/Classic/ClassicSourcePolicy.h"

#include <QPointer>

#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "App/ConnectionMonitor.h"
#include "App/RunningSources.h"
#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/H264StreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

// The parameter is moved into capture_, so running_ and lastHealth_ read the member; this relies
// on capture_ being declared before them. Starting from the present health means that a first
// signal without a health change is ignored.
ClassicSourcePolicy::ClassicSourcePolicy(AppState& appState, IOSScreenCaptureDeviceMonitor& monitor,
                                         std::shared_ptr<IOSScreenCaptureManager> capture, QObject* parent)
    : QObject(parent),
      appState_(appState),
      monitor_(monitor),
      capture_(std::move(capture)),
      running_(std::make_shared<RunningSources>(nullptr, capture_)),
      lastHealth_(capture_->streamHealth()) {
  connect(capture_.get(), &IOSScreenCaptureManager::publishedStateChanged, this,
          &ClassicSourcePolicy::capturePublished);
}

// The capture is shared and may outlive this object, so its failure handler is taken off here.
ClassicSourcePolicy::~ClassicSourcePolicy() {
  if (capture_) capture_->setOnStreamFailed(nullptr);
}

void ClassicSourcePolicy::capturePublished() {
  const IOSScreenCaptureHealth now = capture_->streamHealth();
  // The signal covers published state in general, so a repeat with equal health stops here.
  if (now == lastHealth_) return;
  const IOSScreenCaptureHealth before = lastHealth_;
  // Stored before the handler runs, so a signal raised while handling compares against the new
  // health.
  lastHealth_ = now;
  handleHealthChanged(before, now);
}

bool ClassicSourcePolicy::startNativeCaptureForUSBIfAvailable(const ConnectionState& actualConnection,
                                                              const std::string& trigger) {
  const auto& log = VelmoraLogger::iosScreenCapture();
  if (!std::holds_alternative<ConnectionState::Usb>(actualConnection.value)) {
    log.info(
        "[ClassicSourcePolicy] native USB start skipped trigger=%{public}s reason=connection-not-usb connection=%{public}s",
        trigger, toString(actualConnection));
    return false;
  }
  monitor_.refreshDevices("USB " + trigger);
  const auto selected = monitor_.selectedDevice();
  // This method has written nothing to AppState up to here, so both early returns leave its
  // sources as they were.
  if (!selected) {
    log.info("[ClassicSourcePolicy] native USB start skipped trigger=%{public}s reason=%{public}s", trigger,
             monitor_.diagnosticReason());
    return false;
  }
  log.info("[ClassicSourcePolicy] native USB start selected trigger=%{public}s selected=%{public}s", trigger,
           selected->logSummary());
  // AppState names the capture before it starts, so whatever reacts to the start already finds it
  // as the active source.
  appState_.setRunningSources(running_);
  appState_.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  appState_.setActiveSource(capture_);
  appState_.setLastVideoFallbackReason(std::nullopt);
  capture_->startCapture(*selected, "USB " + trigger, false);
  return true;
}

void ClassicSourcePolicy::handleHealthChanged(const IOSScreenCaptureHealth& from, const IOSScreenCaptureHealth& to) {
  VelmoraLogger::iosScreenCapture().info(
      "[ClassicSourcePolicy] native USB health changed from=%{public}s to=%{public}s activeSource=%{public}s",
      from.diagnosticDescription(), to.diagnosticDescription(), toString(appState_.activeVideoSource()));
  // Other health changes are only logged; falling back is the work of handleFailure.
  if (to.kind != IOSScreenCaptureHealth::Kind::live) return;
  // Published again because a failure may have withdrawn it: if MJPEG took over and the capture
  // returns to live, these three calls give it back its place.
  appState_.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  appState_.setActiveSource(capture_);
  appState_.setRunningSources(running_);
  if (const auto& size = capture_->lastFrameSize()) appState_.setPhoneScreenSize(*size);
}

VelmoraVideoSourceKind ClassicSourcePolicy::fallbackSource(const AppState& appState) {
  const ClassicStreams* streams = ClassicStreams::in(appState);
  if (!streams) return VelmoraVideoSourceKind::none;
  // A stopped stream still qualifies by its last frame. With a stopped H.264 stream that has a
  // frame and a running MJPEG stream, the answer is h264; without that frame it is mjpeg.
  if (const auto& h264 = streams->h264(); h264 && (!h264->currentFrame().isNull() || h264->isStreaming()))
    return VelmoraVideoSourceKind::h264;
  if (const auto& mjpeg = streams->mjpeg(); mjpeg && (!mjpeg->currentFrame().isNull() || mjpeg->isStreaming()))
    return VelmoraVideoSourceKind::mjpeg;
  if (streams->screenshots()) return VelmoraVideoSourceKind::screenshot;
  return VelmoraVideoSourceKind::none;
}

void ClassicSourcePolicy::handleFailure(const std::string& reason) {
  VelmoraLogger::iosScreenCapture().info(
      "[ClassicSourcePolicy] native USB failure fallback requested reason=%{public}s", reason);
  appState_.setLastVideoFallbackReason(reason);
  withdrawCapture();
  // If another kind of source is already active, the failure leaves that choice alone.
  if (appState_.activeVideoSource() == VelmoraVideoSourceKind::iosScreenCaptureUSB)
    appState_.setActiveVideoSource(fallbackSource(appState_));
  capture_->stopCapture("USB fallback: " + reason, false);
}

// Whoever published this capture, AppState lets it go.
void ClassicSourcePolicy::withdrawCapture() {
  if (const auto& running = appState_.runningSources(); running && running->captureDetails() == capture_.get())
    appState_.setRunningSources(nullptr);
  if (appState_.activeSource() == capture_.get()) appState_.setActiveSource(nullptr);
}

void ClassicSourcePolicy::appear(ConnectionMonitor& connectionMonitor) {
  appState_.setRunningSources(running_);
  // The policy may be destroyed while either hop is waiting, so the pointer is tested in both.
  QPointer<ClassicSourcePolicy> self(this);
  connectionMonitor.watchIOSScreenCapture(*capture_, [self](const std::string& reason) {
    // One more hop, so that the failure is handled after the monitor's own work.
    if (self)
      QMetaObject::invokeMethod(
          self.data(),
          [self, reason] {
            if (self) self->handleFailure(reason);
          },
          Qt::QueuedConnection);
  });
}

void ClassicSourcePolicy::disappear() {
  // Removed before the stop, so that a failure reported while stopping does not start a fallback
  // for a window that has gone.
  capture_->setOnStreamFailed(nullptr);
  withdrawCapture();
  if (appState_.activeVideoSource() == VelmoraVideoSourceKind::iosScreenCaptureUSB)
    appState_.setActiveVideoSource(VelmoraVideoSourceKind::none);
  capture_->stopCapture("MainWindow disappeared", true);
}

}  // namespace velmora
