// The cable capture as a video source.
#include "Display/IOSScreenCaptureManager.h"

namespace velmora {

// A capture needs the device the monitor chose, which only startCapture
// takes; the Cable card starts it.
void IOSScreenCaptureManager::startVideo(const std::string&) {}
void IOSScreenCaptureManager::stopVideo(const std::string& reason) { stopCapture(reason, true); }
std::optional<QImage> IOSScreenCaptureManager::latestFrame() const { return currentFrame(); }
QMetaObject::Connection IOSScreenCaptureManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &IOSScreenCaptureManager::framePublished, context, std::move(handler));
}
QMetaObject::Connection IOSScreenCaptureManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &IOSScreenCaptureManager::publishedStateChanged, context, std::move(handler));
}
VideoSourceHealth IOSScreenCaptureManager::videoHealth() const { return videoSourceHealth(streamHealth()); }
std::optional<TimePoint> IOSScreenCaptureManager::lastFrameAt() const { return lastFrameReceivedAt(); }
std::optional<VideoSourceOrientation> IOSScreenCaptureManager::videoOrientation() const {
  return VideoSourceOrientation::ofSnapshot(lastVideoOrientation());
}

}  // namespace velmora
