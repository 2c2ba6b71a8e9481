/*
 * Chooses one video source from those supplied and passes its kind, latency and the connection
 * flags to the status bar. New sources arrive as a whole set; the choice is then made again, and
 * the latency signal is followed when the screenshot stream wins. Signal and setter end in the
 * same refresh, which recomputes everything from the stored set.
 */
#include "Views/Classic/LiveStatusBarView.h"

#include <QVBoxLayout>

#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Display/VideoSource.h"
#include "Views/Classic/StatusBarView.h"

namespace velmora {

namespace {
// Lets a variant name its own kind while no active source has been declared.
VelmoraVideoSourceKind orElse(VelmoraVideoSourceKind source, VelmoraVideoSourceKind fallback) {
  return source == VelmoraVideoSourceKind::none ? fallback : source;
}
}  // namespace

// The first match wins: cable, H.264, MJPEG, screenshot, plain. The cable also needs to be the
// active source, and H.264 must be streaming, while MJPEG and screenshot need only be present.
// Only the screenshot variant carries a latency; the others report 0.
LiveStatusBarView::Choice LiveStatusBarView::choose(const Sources& s) {
  using K = VelmoraVideoSourceKind;
  if (s.cable && s.activeVideoSource == K::iosScreenCaptureUSB)
    return {Variant::iosScreenCapture, 0, K::iosScreenCaptureUSB};
  if (s.h264Stream && s.h264Stream->isStreaming()) return {Variant::h264, 0, orElse(s.activeVideoSource, K::h264)};
  if (s.mjpegStream) return {Variant::mjpeg, 0, orElse(s.activeVideoSource, K::mjpeg)};
  if (s.screenshotStream)
    return {Variant::screenshot, s.screenshotStream->latencyMs(), orElse(s.activeVideoSource, K::screenshot)};
  return {Variant::plain, 0, s.activeVideoSource};
}

LiveStatusBarView::LiveStatusBarView(QWidget* parent) : QWidget(parent), bar_(new StatusBarView(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);  // keeps the bar off the view's bottom edge
  column->addWidget(bar_);
  refresh();
}

void LiveStatusBarView::setSources(Sources sources) {
  sources_ = std::move(sources);
  const Choice choice = choose(sources_);
  // Follow the chosen manager's published changes.
  const void* manager = nullptr;
  switch (choice.variant) {
    case Variant::iosScreenCapture: manager = sources_.cable.get(); break;
    case Variant::h264: manager = sources_.h264Stream.get(); break;
    case Variant::mjpeg: manager = sources_.mjpegStream.get(); break;
    case Variant::screenshot: manager = sources_.screenshotStream.get(); break;
    case Variant::plain: break;
  }
  // Setting the same manager again keeps the connection; connecting anew would run refresh twice
  // for one change.
  if (manager != watchedManager_) {
    disconnect(watched_);
    watchedManager_ = manager;
    // For the other variants the bar changes only with the next setSources call.
    if (choice.variant == Variant::screenshot)
      watched_ = connect(sources_.screenshotStream.get(), &ScreenshotStreamManager::latencyMsChanged, this,
                         &LiveStatusBarView::refresh);
  }
  refresh();
}

void LiveStatusBarView::refresh() {
  const Choice choice = choose(sources_);
  bar_->setValues(choice.latency, sources_.mode, choice.source, sources_.inputWSConnected,
                  sources_.keyboardExtConnected);
  // New values can change the bar's preferred size, and the view follows it.
  adjustSize();
}

}  // namespace velmora
