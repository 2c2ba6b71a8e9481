/*
 * Declares a status bar wrapper that separates the choice of source, a static function of its
 * input, from showing the result. The owner hands over a full set of sources whenever something
 * changes.
 */
#pragma once

#include <QWidget>
#include <memory>

#include "Shared/DisplayMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class H264StreamManager;
class MJPEGStreamManager;
class ScreenshotStreamManager;
class StatusBarView;
class VideoSource;

// Picks which classic source the status bar describes and keeps the bar
// current while that source publishes changes (its latency, for one).
class LiveStatusBarView : public QWidget {
  Q_OBJECT

 public:
  // Shared pointers keep the managers alive while this view describes them; a null one means that
  // source is absent.
  struct Sources {
    std::shared_ptr<VideoSource> cable;
    std::shared_ptr<H264StreamManager> h264Stream;
    std::shared_ptr<MJPEGStreamManager> mjpegStream;
    std::shared_ptr<ScreenshotStreamManager> screenshotStream;
    DisplayMode mode = DisplayMode::screenshot;
    VelmoraVideoSourceKind activeVideoSource = VelmoraVideoSourceKind::none;
    bool inputWSConnected = false;
    bool keyboardExtConnected = false;
  };
  enum class Variant { iosScreenCapture, h264, mjpeg, screenshot, plain };
  // The defaults equal what choose() returns for an empty set.
  struct Choice {
    Variant variant = Variant::plain;
    double latency = 0;
    VelmoraVideoSourceKind source = VelmoraVideoSourceKind::none;
  };
  static Choice choose(const Sources& sources);

  explicit LiveStatusBarView(QWidget* parent = nullptr);
  void setSources(Sources sources);
  StatusBarView* bar() const { return bar_; }

 private:
  void refresh();

  StatusBarView* bar_;
  Sources sources_;
  QMetaObject::Connection watched_;
  // Compared by address only, to notice a change of manager; it is not used to reach the object.
  const void* watchedManager_ = nullptr;
};

}  // namespace velmora
