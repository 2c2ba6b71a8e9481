#pragma once

namespace velmora {

class VideoSource;

// The classic path's streams as AppState holds them, for the code that does
// not link the classic libraries: the menu-bar preview reads their pictures
// and a disconnect stops them. Main thread only.
class ClassicStreamsPort {
 public:
  enum class Stream { h264, mjpeg, screenshot };
  virtual ~ClassicStreamsPort() = default;
  // The stream held in that place, as a video source; null when none is.
  virtual VideoSource* stream(Stream which) const = 0;
  // A disconnect's step: each held stream stops and is then released,
  // H.264 first, then MJPEG, then the screenshots.
  virtual void stopAndRelease() = 0;
};

}  // namespace velmora
