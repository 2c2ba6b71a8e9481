#pragma once

#include <QImage>
#include <QRect>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
//
// A picture is converted in bands of rows by the calling thread and a helper
// of the converter's, whichever is free takes the next band. While a shown
// size is set, each pooled image also gets a copy of that size, sampled like
// a smooth paint of it (bilinear) from each band's rows while they are still
// in the cache: a window that shows the picture smaller paints that copy as
// it is instead of scaling the whole picture on the GUI thread.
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
  void releaseImages();

  static constexpr std::size_t poolCapacity = 3;
  // Rows of a band: a band's pixels stay in the cache for its shown rows.
  static constexpr int bandRows = 32;

  // The size in pixels at which a window shows the pictures, or an empty
  // size for none. Process-wide: one window shows the live picture.
  static void setShownSize(QSize size);
  static QSize shownSize();
  // The copy of `picture` at `size` that its conversion made, or a null
  // image; valid for as long as `picture` is held.
  static QImage shownCopy(const QImage& picture, QSize size);

  // Warms memory for `count` pooled images of pictures up to width x height
  // (either way round). See PopulatedMemory.h.
  static void warm(int width, int height, int count);

 private:
  struct PooledImage {
    QImage image;  // the pool's own reference
    std::uint8_t* pixels = nullptr;
    qsizetype stride = 0;
    QImage shown;  // its copy at the shown size, written with it
  };
  // One thread's conversion context, for bands of one height.
  struct BandContext {
    SwsContext* context = nullptr;
    int colorspace = -1;
    int fullRange = -1;
    ~BandContext();
    bool prepare(int width, int height, int format, int colorspace, bool fullRange);
  };
  // Each thread's contexts: full bands and the last, shorter one.
  struct ThreadContexts {
    BandContext band, last;
  };
  // The bands of one picture, taken by the caller and the helper thread.
  struct BandJob;
  class Helper;

  PooledImage takeImage(int width, int height, qsizetype stride);
  void forget(const PooledImage& pooled);
  void runBands(int bands, const std::function<void(int band, ThreadContexts&)>& convert);

  ThreadContexts contexts_;
  std::vector<PooledImage> pool_;
  std::unique_ptr<Helper> helper_;
  bool helperRefused_ = false;  // the system gave no thread for it
};

}  // namespace velmora
