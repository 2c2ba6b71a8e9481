#pragma once

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Queues/TimeSource.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

// One health for every picture source: what a viewer needs to know whatever
// the transport, with the source's own description as the detail.
struct VideoSourceHealth {
  enum class Kind { unavailable, idle, waiting, starting, live, stale, interrupted, disconnected, failed };
  Kind kind = Kind::idle;
  std::string detail;
  bool operator==(const VideoSourceHealth&) const = default;
};
std::string toString(VideoSourceHealth::Kind kind);

struct IOSScreenCaptureHealth;
struct BroadcastStreamHealth;
// The common health of a source's own, with its diagnostic description as the detail.
VideoSourceHealth videoSourceHealth(const IOSScreenCaptureHealth& health);
VideoSourceHealth videoSourceHealth(const BroadcastStreamHealth& health);
// A classic stream's: streaming with a frame is live, streaming without one starting.
VideoSourceHealth streamingVideoSourceHealth(bool isStreaming, bool hasFrame);

// The orientation of the newest frame, as far as the source knows it.
struct VideoSourceOrientation {
  std::int64_t frameWidth = 0;
  std::int64_t frameHeight = 0;
  std::optional<std::string> videoOrientationName;  // what the sender reported, if anything
  bool isLandscape() const { return frameWidth > frameHeight; }
  bool operator==(const VideoSourceOrientation&) const = default;
  static std::optional<VideoSourceOrientation> ofFrame(const QImage& frame);
  // From a cable or broadcast orientation snapshot.
  template <typename Snapshot>
  static std::optional<VideoSourceOrientation> ofSnapshot(const std::optional<Snapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    return VideoSourceOrientation{snapshot->frameWidth, snapshot->frameHeight, snapshot->videoOrientationName};
  }
};

// A picture source: the AirPlay receiver, the cable capture, the classic
// path's streams. Main thread only; handlers run on the main thread and are
// dropped when their context object goes.
class VideoSource {
 public:
  using FrameHandler = std::function<void(const QImage&)>;
  using ChangeHandler = std::function<void()>;

  virtual ~VideoSource() = default;
  virtual VelmoraVideoSourceKind videoSourceKind() const = 0;
  // Starts from what the source already knows; one that cannot start says why in its health.
  virtual void startVideo(const std::string& trigger) = 0;
  virtual void stopVideo(const std::string& reason) = 0;
  virtual std::optional<QImage> latestFrame() const = 0;
  // Each published frame; a null image when the source withdraws its picture.
  virtual QMetaObject::Connection connectFrames(const QObject* context, FrameHandler handler) = 0;
  // Any change of the health, the frame time or the orientation.
  virtual QMetaObject::Connection connectChanges(const QObject* context, ChangeHandler handler) = 0;
  virtual VideoSourceHealth videoHealth() const = 0;
  virtual std::optional<TimePoint> lastFrameAt() const = 0;
  virtual std::optional<VideoSourceOrientation> videoOrientation() const = 0;
};

}  // namespace velmora
