/*
 * Keeps the classic picture streams of one AppState, which owns this object through its port
 * interface and gets it on the first call to of. Setting a stream signals only when the pointer
 * differs, and stopAndRelease goes through the same setters, so listeners hear of each release.
 */
#include "App/Classic/ClassicStreams.h"

#include "App/AppState.h"
#include "Display/H264StreamManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"

namespace velmora {

namespace {

template <typename T>
bool replaceStream(std::shared_ptr<T>& field, std::shared_ptr<T> value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

ClassicStreams& ClassicStreams::of(AppState& state) {
  if (auto* held = dynamic_cast<ClassicStreams*>(state.classicStreams())) return *held;
  auto made = std::make_unique<ClassicStreams>();
  // The reference is taken before ownership moves to the state; the object itself stays where it
  // is, so it remains valid.
  ClassicStreams& streams = *made;
  state.adoptClassicStreams(std::move(made));
  return streams;
}

const ClassicStreams* ClassicStreams::in(const AppState& state) {
  return dynamic_cast<const ClassicStreams*>(state.classicStreams());
}

ClassicStreams::ClassicStreams() = default;
ClassicStreams::~ClassicStreams() = default;

void ClassicStreams::setH264(std::shared_ptr<H264StreamManager> v) {
  if (replaceStream(h264_, std::move(v))) emit changed();
}
void ClassicStreams::setMJPEG(std::shared_ptr<MJPEGStreamManager> v) {
  if (replaceStream(mjpeg_, std::move(v))) emit changed();
}
void ClassicStreams::setScreenshots(std::shared_ptr<ScreenshotStreamManager> v) {
  if (replaceStream(screenshots_, std::move(v))) emit changed();
}

VideoSource* ClassicStreams::stream(Stream which) const {
  switch (which) {
    case Stream::h264: return h264_.get();
    case Stream::mjpeg: return mjpeg_.get();
    case Stream::screenshot: return screenshots_.get();
  }
  return nullptr;
}

void ClassicStreams::stopAndRelease() {
  if (h264_) {
    // Others may share the stream, so dropping this pointer alone might leave it running; it is
    // stopped first.
    h264_->stop();
    setH264(nullptr);
  }
  if (mjpeg_) {
    mjpeg_->stop();
    setMJPEG(nullptr);
  }
  if (screenshots_) {
    screenshots_->stop();
    setScreenshots(nullptr);
  }
}

}  // namespace velmora
