// The cable capture as a video source.
#include "Display/IOSScreenCaptureManager.h"

#include <QPointer>

namespace velmora {

// A capture needs the device the monitor chose, which only startCapture
// takes; the Cable card starts it.
void IOSScreenCaptureManager::startVideo(const std::string&) {}
void IOSScreenCaptureManager::stopVideo(const std::string& reason) { stopCapture(reason, true); }
std::optional<QImage> IOSScreenCaptureManager::latestFrame() const { return currentFrame(); }
QMetaObject::Connection IOSScreenCaptureManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &IOSScreenCaptureManager::framePublished, context, std::move(handler));
}
// The buffers reach the viewer on the capture's video queue, for as long as both live.
EasyCableCapturePort::SamplePublisher IOSScreenCaptureManager::sampleBufferPublisher() const {
  return [source = QPointer<const IOSScreenCaptureManager>(this)](QObject* context, SampleHandler handler) {
    if (!source) return QMetaObject::Connection();
    return QObject::connect(source.data(), &IOSScreenCaptureManager::sampleBufferPublished, context, std::move(handler),
                            Qt::DirectConnection);
  };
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
