// The classic streams and the older cable preview as video sources.
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Display/USBVideoCaptureManager.h"

namespace velmora {

namespace {

std::optional<QImage> presentFrame(const QImage& frame) {
  if (frame.isNull()) return std::nullopt;
  return frame;
}

}  // namespace

// ---- Raw H.264 --------------------------------------------------------------

void H264StreamManager::startVideo(const std::string&) { start(); }
void H264StreamManager::stopVideo(const std::string&) { stop(); }
std::optional<QImage> H264StreamManager::latestFrame() const { return presentFrame(currentFrame()); }
QMetaObject::Connection H264StreamManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &H264StreamManager::framePublished, context, std::move(handler));
}
QMetaObject::Connection H264StreamManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &H264StreamManager::isStreamingChanged, context, std::move(handler));
}
VideoSourceHealth H264StreamManager::videoHealth() const {
  return streamingVideoSourceHealth(isStreaming_, !currentFrame().isNull());
}
std::optional<TimePoint> H264StreamManager::lastFrameAt() const { return frames_->lastPublishedAt(); }
std::optional<VideoSourceOrientation> H264StreamManager::videoOrientation() const {
  return VideoSourceOrientation::ofFrame(currentFrame());
}

// ---- MJPEG ------------------------------------------------------------------

void MJPEGStreamManager::startVideo(const std::string&) { start(); }
void MJPEGStreamManager::stopVideo(const std::string&) { stop(); }
std::optional<QImage> MJPEGStreamManager::latestFrame() const { return presentFrame(currentFrame()); }
QMetaObject::Connection MJPEGStreamManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &MJPEGStreamManager::framePublished, context, std::move(handler));
}
QMetaObject::Connection MJPEGStreamManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &MJPEGStreamManager::isStreamingChanged, context, std::move(handler));
}
VideoSourceHealth MJPEGStreamManager::videoHealth() const {
  return streamingVideoSourceHealth(isStreaming_, !currentFrame().isNull());
}
std::optional<TimePoint> MJPEGStreamManager::lastFrameAt() const { return frames_->lastPublishedAt(); }
std::optional<VideoSourceOrientation> MJPEGStreamManager::videoOrientation() const {
  return VideoSourceOrientation::ofFrame(currentFrame());
}

// ---- Screenshots ------------------------------------------------------------

void ScreenshotStreamManager::startVideo(const std::string&) { start(requestedFPS_); }
void ScreenshotStreamManager::stopVideo(const std::string&) { stop(); }
std::optional<QImage> ScreenshotStreamManager::latestFrame() const { return presentFrame(currentFrame()); }
QMetaObject::Connection ScreenshotStreamManager::connectFrames(const QObject* context, FrameHandler handler) {
  return QObject::connect(this, &ScreenshotStreamManager::framePublished, context, std::move(handler));
}
QMetaObject::Connection ScreenshotStreamManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &ScreenshotStreamManager::isStreamingChanged, context, std::move(handler));
}
VideoSourceHealth ScreenshotStreamManager::videoHealth() const {
  return streamingVideoSourceHealth(isStreaming_, !currentFrame().isNull());
}
std::optional<TimePoint> ScreenshotStreamManager::lastFrameAt() const { return frames_->lastPublishedAt(); }
std::optional<VideoSourceOrientation> ScreenshotStreamManager::videoOrientation() const {
  return VideoSourceOrientation::ofFrame(currentFrame());
}

// ---- The older cable preview ------------------------------------------------
// It shows the session itself and hands out no frames; a start needs the
// device that only startCapture takes.

void USBVideoCaptureManager::startVideo(const std::string&) {}
void USBVideoCaptureManager::stopVideo(const std::string&) { stopCapture(); }
std::optional<QImage> USBVideoCaptureManager::latestFrame() const { return std::nullopt; }
QMetaObject::Connection USBVideoCaptureManager::connectFrames(const QObject*, FrameHandler) { return {}; }
QMetaObject::Connection USBVideoCaptureManager::connectChanges(const QObject* context, ChangeHandler handler) {
  return QObject::connect(this, &USBVideoCaptureManager::publishedStateChanged, context, std::move(handler));
}
VideoSourceHealth USBVideoCaptureManager::videoHealth() const {
  if (!isCapturing_) return {VideoSourceHealth::Kind::idle, "stopped"};
  return {VideoSourceHealth::Kind::live, "capturing"};
}
std::optional<TimePoint> USBVideoCaptureManager::lastFrameAt() const { return std::nullopt; }
std::optional<VideoSourceOrientation> USBVideoCaptureManager::videoOrientation() const { return std::nullopt; }

}  // namespace velmora
