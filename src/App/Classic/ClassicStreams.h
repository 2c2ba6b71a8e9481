#pragma once

#include <QObject>
#include <memory>

#include "App/ClassicStreamsPort.h"

namespace velmora {

class AppState;
class H264StreamManager;
class MJPEGStreamManager;
class ScreenshotStreamManager;

// The classic path's picture streams beside one another: the H.264 or MJPEG
// stream (a stopped one may still be held with its last frame) and the
// screenshots. AppState owns the one of each state; every setter that
// changes what is held announces `changed`. Main thread only.
class ClassicStreams final : public QObject, public ClassicStreamsPort {
  Q_OBJECT

 public:
  // The state's streams, made on first use.
  static ClassicStreams& of(AppState& state);
  // The state's streams, or null while nothing has used them.
  static const ClassicStreams* in(const AppState& state);

  ClassicStreams();
  ~ClassicStreams() override;

  const std::shared_ptr<H264StreamManager>& h264() const { return h264_; }
  void setH264(std::shared_ptr<H264StreamManager> value);
  const std::shared_ptr<MJPEGStreamManager>& mjpeg() const { return mjpeg_; }
  void setMJPEG(std::shared_ptr<MJPEGStreamManager> value);
  const std::shared_ptr<ScreenshotStreamManager>& screenshots() const { return screenshots_; }
  void setScreenshots(std::shared_ptr<ScreenshotStreamManager> value);

  VideoSource* stream(Stream which) const override;
  void stopAndRelease() override;

 signals:
  void changed();

 private:
  std::shared_ptr<H264StreamManager> h264_;
  std::shared_ptr<MJPEGStreamManager> mjpeg_;
  std::shared_ptr<ScreenshotStreamManager> screenshots_;
};

}  // namespace velmora
