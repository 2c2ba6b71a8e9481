// The classic streams and the older cable preview as video sources. The
// streams' other members come from PublishedStreamSource.
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Display/USBVideoCaptureManager.h"

namespace velmora {

void H264StreamManager::startVideo(const std::string&) { start(); }
void MJPEGStreamManager::startVideo(const std::string&) { start(); }
// A start without a rate keeps the previous start's.
void ScreenshotStreamManager::startVideo(const std::string&) { start(requestedFPS_); }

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
