#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace velmora {

class VideoImageBuffer;

// Turns decoded pictures into 32-bit BGRA images (QImage::Format_RGB32 on
// this little-endian machine), honouring each picture's colour matrix and
// range. Keeps its conversion context between pictures of the same kind;
// one converter serves one thread.
//
// Images come from a small pool: an image is written again only once every
// copy handed out has been let go, so a steady stream costs no allocation
// (nor fresh pages to fault in) per picture. While every pooled image is
// still held, a new picture gets an image of its own, from the same
// populated memory (see PopulatedMemory.h).
class VideoImageConverter {
 public:
  VideoImageConverter();
  ~VideoImageConverter();
  VideoImageConverter(const VideoImageConverter&) = delete;
  VideoImageConverter& operator=(const VideoImageConverter&) = delete;

  // The part `rect` of the picture; a null image when the rectangle lies
  // outside the picture or the picture's format cannot be converted.
  QImage makeImage(const VideoImageBuffer& buffer, QRect rect);

  // Lets go of the pooled images; copies still held stay valid. For a
  // stream's end, so that an idle owner holds no picture memory.
  void releaseImages() { pool_.clear(); }

  static constexpr std::size_t poolCapacity = 3;

  // Warms memory for `count` pooled images of pictures up to width x height
  // (either way round). See PopulatedMemory.h.
  static void warm(int width, int height, int count);

 private:
  struct PooledImage {
    QImage image;  // the pool's own reference
    std::uint8_t* pixels = nullptr;
    qsizetype stride = 0;
  };
  PooledImage takeImage(int width, int height, qsizetype stride);

  SwsContext* context_ = nullptr;
  int colorspace_ = -1;
  int fullRange_ = -1;
  std::vector<PooledImage> pool_;
};

}  // namespace velmora
