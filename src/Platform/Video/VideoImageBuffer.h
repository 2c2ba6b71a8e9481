#pragma once

#include <string>

struct AVFrame;

namespace velmora {

// One decoded picture as libavcodec produced it: the whole coded picture
// (cropping is not applied) with the window that is meant to be shown as
// its clean rectangle. Shared, never copied.
class VideoImageBuffer {
 public:
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };

  // Takes a new reference to the frame's data.
  explicit VideoImageBuffer(const AVFrame* frame);
  ~VideoImageBuffer();
  VideoImageBuffer(const VideoImageBuffer&) = delete;
  VideoImageBuffer& operator=(const VideoImageBuffer&) = delete;

  int width() const;
  int height() const;
  Rect cleanRect() const;
  const AVFrame* frame() const { return frame_; }

 private:
  AVFrame* frame_;
};

}  // namespace velmora
