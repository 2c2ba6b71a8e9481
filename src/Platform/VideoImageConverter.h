#pragma once

#include <QImage>
#include <QRect>

struct SwsContext;

namespace velmora {

class VideoImageBuffer;

// Turns decoded pictures into 32-bit BGRA images (QImage::Format_RGB32 on
// this little-endian machine), honouring each picture's colour matrix and
// range. Keeps its conversion context between pictures of the same kind;
// one converter serves one thread.
class VideoImageConverter {
 public:
  VideoImageConverter();
  ~VideoImageConverter();
  VideoImageConverter(const VideoImageConverter&) = delete;
  VideoImageConverter& operator=(const VideoImageConverter&) = delete;

  // The part `rect` of the picture; a null image when the rectangle lies
  // outside the picture or the picture's format cannot be converted.
  QImage makeImage(const VideoImageBuffer& buffer, QRect rect);

 private:
  SwsContext* context_ = nullptr;
  int colorspace_ = -1;
  int fullRange_ = -1;
};

}  // namespace velmora
