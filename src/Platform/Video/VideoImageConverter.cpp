#include "Platform/Video/VideoImageConverter.h"

#include <pthread.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Platform/Core/PopulatedMemory.h"
#include "Platform/Video/VideoImageBuffer.h"

namespace velmora {

namespace {

// The full-range "J" formats are the plain ones with a full range.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    default: return format;
  }
}

}  // namespace

// ---- Shown copies

namespace {

// The shown size and the pooled images' copies at it, by each image's
// cache key (a pooled image keeps its key while the pool writes it again).
struct ShownCopies {
  std::mutex lock;
  QSize size;
  std::vector<std::pair<qint64, QImage>> copies;

  void set(qint64 key, const QImage& copy) {
    std::lock_guard guard(lock);
    for (auto& entry : copies)
      if (entry.first == key) {
        entry.second = copy;
        return;
      }
    copies.emplace_back(key, copy);
  }
  void remove(qint64 key) {
    std::lock_guard guard(lock);
    std::erase_if(copies, [key](const auto& entry) { return entry.first == key; });
  }
};

// Never destroyed: a converter may go after the statics at exit.
ShownCopies& shownCopies() {
  static ShownCopies* copies = new ShownCopies;
  return *copies;
}

// Two pixels mixed by 0..256 parts of the second, two channels at a time.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t part) {
  const std::uint32_t rest = 256 - part;
  std::uint32_t low = ((a & 0xff00ff) * rest + (b & 0xff00ff) * part) >> 8;
  std::uint32_t high = ((a >> 8) & 0xff00ff) * rest + ((b >> 8) & 0xff00ff) * part;
  return (low & 0xff00ff) | (high & 0xff00ff00);
}

// `bytes` of two rows mixed by `down` parts of 256 of the second, sixteen at
// a time.
void mixRows(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int bytes, unsigned down) {
  int b = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i downParts = _mm_set1_epi16(short(down)), upParts = _mm_set1_epi16(short(256 - down));
  auto mixed = [&](__m128i upper, __m128i lower) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(upper, upParts), _mm_mullo_epi16(lower, downParts)), 8);
  };
  for (; b + 16 <= bytes; b += 16) {
    const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + b));
    const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + b));
    const __m128i low = mixed(_mm_unpacklo_epi8(upper, zero), _mm_unpacklo_epi8(lower, zero));
    const __m128i high = mixed(_mm_unpackhi_epi8(upper, zero), _mm_unpackhi_epi8(lower, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm_packus_epi16(low, high));
  }
#endif
  for (; b < bytes; ++b) out[b] = std::uint8_t((top[b] * (256 - down) + bottom[b] * down) >> 8);
}

// Each shown pixel of a row from two neighbouring pixels of `row`, two
// shown pixels at a time; `weights` holds each pair's parts of 256 of the
// first and the second pixel, 16 bits a channel (see Samples).
void sampleColumns(const std::uint32_t* row, const int* columns, const std::uint16_t* parts,
                   const std::uint16_t* weights, std::uint32_t* out, int width) {
  int x = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  for (; x + 2 <= width; x += 2) {
    const __m128i pairs = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + columns[x])),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + columns[x + 1])));
    // The first pixels of both pairs, then the second ones.
    const __m128i ordered = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * x));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * x + 8));
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(ordered, zero), left),
                                      _mm_mullo_epi16(_mm_unpackhi_epi8(ordered, zero), right));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(_mm_srli_epi16(sum, 8), zero));
  }
#else
  (void)weights;
#endif
  for (; x < width; ++x) out[x] = mix(row[columns[x]], row[columns[x] + 1], parts[x]);
}

// Where each shown pixel samples the picture, as a smooth paint does: the
// two neighbouring rows or columns of its centre and the second's part.
struct Samples {
  std::vector<int> first;
  std::vector<std::uint16_t> part;
  // For columns, by pairs of shown pixels: the parts of the first pixel of
  // each, four channels each, then those of the second.
  std::vector<std::uint16_t> weights;
};

// Both sizes at least 2.
Samples samples(int from, int to) {
  Samples s;
  s.first.resize(std::size_t(to));
  s.part.resize(std::size_t(to));
  const double scale = double(from) / to;
  for (int i = 0; i < to; ++i) {
    const double at = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(from - 1));
    const int first = std::min(int(at), from - 2);  // its neighbour is always there
    s.first[std::size_t(i)] = first;
    s.part[std::size_t(i)] = std::uint16_t(std::lround((at - first) * 256));
  }
  s.weights.resize(std::size_t(to) * 8);
  for (int i = 0; i + 1 < to; i += 2)
    for (int c = 0; c < 4; ++c) {
      std::uint16_t* w = s.weights.data() + std::size_t(i) * 8;
      w[c] = std::uint16_t(256 - s.part[std::size_t(i)]);
      w[4 + c] = std::uint16_t(256 - s.part[std::size_t(i) + 1]);
      w[8 + c] = s.part[std::size_t(i)];
      w[12 + c] = s.part[std::size_t(i) + 1];
    }
  return s;
}

}  // namespace

void VideoImageConverter::setShownSize(QSize size) {
  ShownCopies& shown = shownCopies();
  std::lock_guard guard(shown.lock);
  shown.size = size.isValid() && !size.isEmpty() ? size : QSize();
}

QSize VideoImageConverter::shownSize() {
  ShownCopies& shown = shownCopies();
  std::lock_guard guard(shown.lock);
  return shown.size;
}

QImage VideoImageConverter::shownCopy(const QImage& picture, QSize size) {
  if (picture.isNull()) return {};
  ShownCopies& shown = shownCopies();
  std::lock_guard guard(shown.lock);
  for (const auto& [key, copy] : shown.copies)
    if (key == picture.cacheKey()) return copy.size() == size ? copy : QImage();
  return {};
}

// ---- The helper thread

struct VideoImageConverter::BandJob {
  std::function<void(int, ThreadContexts&)> convert;
  int bands = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex lock;
  std::condition_variable finished;

  // Converts bands until none is left; a helper that comes late finds none.
  void work(ThreadContexts& contexts) {
    for (int band; (band = next.fetch_add(1)) < bands;) {
      convert(band, contexts);
      if (done.fetch_add(1) + 1 == bands) {
        std::lock_guard guard(lock);
        finished.notify_all();
      }
    }
  }
};

class VideoImageConverter::Helper {
 public:
  Helper() : thread_([this] { run(); }) {}
  ~Helper() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void offer(std::shared_ptr<BandJob> job) {
    {
      std::lock_guard guard(lock_);
      job_ = std::move(job);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "video.convert");
    ThreadContexts contexts;
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stopping_ || job_; });
      if (stopping_) return;
      std::shared_ptr<BandJob> job = std::exchange(job_, nullptr);
      guard.unlock();
      job->work(contexts);
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::shared_ptr<BandJob> job_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- Conversion

VideoImageConverter::BandContext::~BandContext() { sws_freeContext(context); }

bool VideoImageConverter::BandContext::prepare(int width, int height, int format, int colorspaceWanted,
                                               bool fullRangeWanted) {
  SwsContext* next = sws_getCachedContext(context, width, height, static_cast<AVPixelFormat>(format), width, height,
                                          AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!next) {
    context = nullptr;  // freed by sws_getCachedContext
    return false;
  }
  if (next != context) {
    context = next;
    colorspace = fullRange = -1;
  }
  if (colorspaceWanted != colorspace || static_cast<int>(fullRangeWanted) != fullRange) {
    const int* table = sws_getCoefficients(colorspaceWanted);
    sws_setColorspaceDetails(context, table, fullRangeWanted ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    colorspace = colorspaceWanted;
    fullRange = fullRangeWanted ? 1 : 0;
  }
  return true;
}

VideoImageConverter::VideoImageConverter() = default;

VideoImageConverter::~VideoImageConverter() { releaseImages(); }

void VideoImageConverter::releaseImages() {
  for (const PooledImage& pooled : pool_) forget(pooled);
  pool_.clear();
}

void VideoImageConverter::forget(const PooledImage& pooled) {
  if (!pooled.shown.isNull()) shownCopies().remove(pooled.image.cacheKey());
}

void VideoImageConverter::runBands(int bands, const std::function<void(int, ThreadContexts&)>& convert) {
  if (bands < 2) {
    if (bands == 1) convert(0, contexts_);
    return;
  }
  if (!helper_ && !helperRefused_) {
    try {
      helper_ = std::make_unique<Helper>();
    } catch (const std::system_error&) {
      // No thread to be had: this converter does every band itself.
      helperRefused_ = true;
    }
  }
  auto job = std::make_shared<BandJob>();
  job->convert = convert;
  job->bands = bands;
  if (helper_) helper_->offer(job);
  job->work(contexts_);
  std::unique_lock guard(job->lock);
  job->finished.wait(guard, [&] { return job->done.load() == bands; });
}

QImage VideoImageConverter::makeImage(const VideoImageBuffer& buffer, QRect rect) {
  const AVFrame* frame = buffer.frame();
  if (!frame || rect.isEmpty() || !QRect(0, 0, frame->width, frame->height).contains(rect)) return {};
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat format = plainFormat(static_cast<AVPixelFormat>(frame->format), fullRange);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (!desc || !sws_isSupportedInput(format)) return {};

  // swscale's fast paths leave the last columns of a row untouched unless the
  // row is a multiple of 16 pixels wide. Convert that wider row when the
  // source planes have it and let the image show only the rectangle.
  int convertWidth = rect.width();
  int alignedWidth = (rect.width() + 15) & ~15;
  bool roomForAligned = true;
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    int shift = plane == 0 ? 0 : desc->log2_chroma_w;
    int step = plane == 0 ? desc->comp[0].step : std::max(1, desc->comp[1].step);
    if (((rect.x() >> shift) + ((alignedWidth + (1 << shift) - 1) >> shift)) * step > frame->linesize[plane])
      roomForAligned = false;
  }
  if (roomForAligned) convertWidth = alignedWidth;
  int colorspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED || frame->colorspace == AVCOL_SPC_RGB
                       ? SWS_CS_DEFAULT
                       : static_cast<int>(frame->colorspace);

  // Point each plane at the rectangle's origin.
  const std::uint8_t* source[4] = {};
  int strides[4] = {};
  int shiftsY[4] = {};
  for (int plane = 0; plane < 4 && frame->data[plane]; ++plane) {
    int step = 1, shiftX = 0, shiftY = 0;
    for (int c = 0; c < desc->nb_components; ++c) {
      if (desc->comp[c].plane != plane) continue;
      step = desc->comp[c].step;
      bool chroma = (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 && (c == 1 || c == 2);
      shiftX = chroma ? desc->log2_chroma_w : 0;
      shiftY = chroma ? desc->log2_chroma_h : 0;
      break;
    }
    source[plane] = frame->data[plane] + static_cast<std::ptrdiff_t>(rect.y() >> shiftY) * frame->linesize[plane] +
                    static_cast<std::ptrdiff_t>(rect.x() >> shiftX) * step;
    strides[plane] = frame->linesize[plane];
    shiftsY[plane] = shiftY;
  }

  const qsizetype stride = qsizetype(convertWidth) * 4;
  PooledImage target = takeImage(rect.width(), rect.height(), stride);
  if (target.image.isNull()) return {};

  // The shown copy, for a pooled image shown smaller.
  const QSize shown = shownSize();
  const bool pooled =
      std::any_of(pool_.begin(), pool_.end(), [&](const PooledImage& p) { return p.pixels == target.pixels; });
  const bool makeShown = pooled && shown.width() >= 2 && shown.height() >= 2 && shown.width() <= rect.width() &&
                         shown.height() <= rect.height() && shown != rect.size();
  Samples columns, rows;
  if (makeShown) {
    if (target.shown.size() != shown) {
      target.shown = QImage(shown, QImage::Format_RGB32);
      for (PooledImage& p : pool_)
        if (p.pixels == target.pixels) p.shown = target.shown;
    }
    columns = samples(rect.width(), shown.width());
    rows = samples(rect.height(), shown.height());
  }
  // A shown row: its two picture rows mixed, then each pixel from two of
  // the mixed row's.
  auto shownRow = [&](int y) {
    thread_local std::vector<std::uint32_t> mixed;
    mixed.resize(std::size_t(rect.width()));
    const std::uint8_t* top = target.pixels + rows.first[std::size_t(y)] * stride;
    mixRows(top, top + stride, reinterpret_cast<std::uint8_t*>(mixed.data()), rect.width() * 4,
            rows.part[std::size_t(y)]);
    // Written in place: the copy is shared with the list of shown copies.
    auto* out = reinterpret_cast<std::uint32_t*>(const_cast<uchar*>(target.shown.constScanLine(y)));
    sampleColumns(mixed.data(), columns.first.data(), columns.part.data(), columns.weights.data(), out, shown.width());
  };

  // Only 4:2:0 converts band by band alike (two rows share each chroma row);
  // another format converts in one go.
  const bool banded = format == AV_PIX_FMT_YUV420P && rect.height() >= 2 * bandRows;
  const int rowsPerBand = banded ? bandRows : rect.height();
  const int bands = (rect.height() + rowsPerBand - 1) / rowsPerBand;
  std::atomic<bool> failed = false;
  // A shown row whose two picture rows lie in one band is made with it; the
  // rest once all bands are done.
  std::vector<int> straddling;
  if (makeShown)
    for (int y = 0; y < shown.height(); ++y) {
      const int first = rows.first[std::size_t(y)];
      if (first / rowsPerBand != (first + 1) / rowsPerBand) straddling.push_back(y);
    }
  runBands(bands, [&](int band, ThreadContexts& contexts) {
    const int first = band * rowsPerBand, count = std::min(rowsPerBand, rect.height() - first);
    BandContext& context = count == rowsPerBand ? contexts.band : contexts.last;
    if (!context.prepare(convertWidth, count, format, colorspace, fullRange)) {
      failed = true;
      return;
    }
    const std::uint8_t* from[4] = {};
    for (int plane = 0; plane < 4 && source[plane]; ++plane)
      from[plane] = source[plane] + static_cast<std::ptrdiff_t>(first >> shiftsY[plane]) * strides[plane];
    std::uint8_t* destination[4] = {target.pixels + first * stride, nullptr, nullptr, nullptr};
    int destinationStrides[4] = {static_cast<int>(stride), 0, 0, 0};
    if (sws_scale(context.context, from, strides, 0, count, destination, destinationStrides) != count) {
      failed = true;
      return;
    }
    if (!makeShown) return;
    // The shown rows of this band, found from the sampled rows' order.
    auto y = std::lower_bound(rows.first.begin(), rows.first.end(), first) - rows.first.begin();
    for (; y < shown.height() && rows.first[std::size_t(y)] < first + count; ++y) {
      if (rows.first[std::size_t(y)] + 1 < first + count) shownRow(int(y));
    }
  });
  if (failed) return {};
  if (makeShown) {
    for (int y : straddling) shownRow(y);
    shownCopies().set(target.image.cacheKey(), target.shown);
  } else if (!target.shown.isNull()) {
    shownCopies().remove(target.image.cacheKey());
  }
  return target.image;
}

void VideoImageConverter::warm(int width, int height, int count) {
  if (width <= 0 || height <= 0 || count <= 0) return;
  // The widest row converted is the picture's rounded up to 16 pixels.
  const std::size_t bytes = std::size_t(std::max(width, height) + 16) * std::min(width, height) * 4;
  warmPopulatedMemory(std::vector<std::size_t>(std::size_t(count), bytes));
}

VideoImageConverter::PooledImage VideoImageConverter::takeImage(int width, int height, qsizetype stride) {
  // Only the pool holds a detached image: nobody can be reading it.
  auto free = pool_.end();
  for (auto it = pool_.begin(); it != pool_.end(); ++it) {
    if (!it->image.isDetached()) continue;
    // The last reader's release of its copy comes before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (it->image.width() == width && it->image.height() == height && it->stride == stride) return *it;
    free = it;
  }
  PooledImage made;
  const std::size_t bytes = static_cast<std::size_t>(stride) * height;
  // Images are written again and again: their memory comes written already.
  // One that finds the pool held is not pooled; its memory goes back to the
  // reserve, where the next such image finds it instead of fresh pages.
  const bool pooled = free != pool_.end() || pool_.size() < poolCapacity;
  auto* pixels = static_cast<uchar*>(allocatePopulatedMemory(bytes));
  if (!pixels) return made;
  // The image owns its pixels, so a copy may outlive the converter.
  made.image = QImage(
      pixels, width, height, stride, QImage::Format_RGB32, [](void* p) { releasePopulatedMemory(p); }, pixels);
  made.pixels = pixels;
  made.stride = stride;
  if (free != pool_.end()) {
    forget(*free);
    *free = made;  // a picture of another size: its unused image goes
  } else if (pooled) pool_.push_back(made);
  return made;
}

}  // namespace velmora
