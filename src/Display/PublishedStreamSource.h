#pragma once

#include <QImage>
#include <optional>
#include <string>

#include "Display/FramePublisher.h"
#include "Display/VideoSource.h"

namespace velmora {

// The video-source side of a classic stream, read from its frame publisher
// and its streaming flag: streaming with a frame is live, streaming without
// one starting. `Stream` has `frames_`, `isStreaming_`, `stop()` and the
// signals `framePublished` and `isStreamingChanged`; it says how it starts.
template <typename Stream>
class PublishedStreamSource : public VideoSource {
 public:
  void stopVideo(const std::string&) override { self().stop(); }
  std::optional<QImage> latestFrame() const override {
    const QImage& frame = frames().currentFrame();
    if (frame.isNull()) return std::nullopt;
    return frame;
  }
  QMetaObject::Connection connectFrames(const QObject* context, FrameHandler handler) override {
    return QObject::connect(&self(), &Stream::framePublished, context, std::move(handler));
  }
  QMetaObject::Connection connectChanges(const QObject* context, ChangeHandler handler) override {
    return QObject::connect(&self(), &Stream::isStreamingChanged, context, std::move(handler));
  }
  VideoSourceHealth videoHealth() const override {
    return streamingVideoSourceHealth(self().isStreaming_, !frames().currentFrame().isNull());
  }
  std::optional<TimePoint> lastFrameAt() const override { return frames().lastPublishedAt(); }
  std::optional<VideoSourceOrientation> videoOrientation() const override {
    return VideoSourceOrientation::ofFrame(frames().currentFrame());
  }

 private:
  Stream& self() { return static_cast<Stream&>(*this); }
  const Stream& self() const { return static_cast<const Stream&>(*this); }
  const FramePublisher& frames() const { return *self().frames_; }
};

}  // namespace velmora
