#include "Views/Easy/EasyVideoFrameLayerView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "Platform/Video/VideoImageConverter.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/QVMLowLatencyDiagnostics.h"
#include "Views/Controls/AspectFit.h"

namespace velmora {

// The hand-over between the capture's streaming thread and the GUI thread:
// the newest unshown buffer, and whether a repaint is already asked for.
struct EasyVideoFrameLayerView::SampleSlot {
  std::mutex lock;
  EasyVideoFrameLayerView* view = nullptr;  // cleared when the view goes
  std::uint64_t generation = 0;             // moves with each change of source
  SampleBuffer pending;
  bool repaintRequested = false;
  bool shown = false;

  const char* statusLocked() const { return pending ? "queued" : shown ? "shown" : "idle"; }

  static bool hasPicture(const CaptureSampleBuffer& b) {
    return b.hasImage() && b.width() > 0 && b.height() > 0 && b.bytesPerRow() >= b.width() * 4;
  }

  void enqueue(const SampleBuffer& buffer, std::uint64_t from) {
    const auto started = std::chrono::steady_clock::now();
    if (!buffer) {
      reset(from);
      return;
    }
    bool readyForMore = false;
    std::string status;
    {
      std::lock_guard guard(lock);
      if (!view || from != generation) return;
      if (hasPicture(*buffer)) {
        // An unshown buffer is dropped: only the newest is worth a paint.
        pending = buffer;
        if (!repaintRequested) {
          repaintRequested = true;
          QMetaObject::invokeMethod(
              view, [v = view] { v->presentPendingSample(); }, Qt::QueuedConnection);
        }
      }
      readyForMore = !pending;
      status = statusLocked();
    }
    const double callMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    QVMLowLatencyDiagnostics::logStage("present-enqueue", "sampleLayer", std::nullopt,
                                       {{"dimensions", sampleDimensions(buffer.get())},
                                        {"enqueueCallMs", FrameDropDiagnostics::format(callMs, 2)},
                                        {"readyForMore", readyForMore ? "true" : "false"},
                                        {"status", status}},
                                       1.0, false);
  }

  void reset(std::uint64_t from) {
    std::unique_lock guard(lock);
    if (!view || from != generation) return;
    EasyVideoFrameLayerView* v = view;
    if (QThread::currentThread() == v->thread()) {
      guard.unlock();  // the view lives on this thread, so it stays
      v->resetSampleBufferLayer();
    } else {
      QMetaObject::invokeMethod(
          v, [v] { v->resetSampleBufferLayer(); }, Qt::QueuedConnection);
    }
  }
};

namespace {

// Three box passes along one direction of a 32-bit image, edges clamped:
// close to a Gaussian of the same spread.
void boxBlurPass(QImage& image, int radius, bool horizontal) {
  const int w = image.width(), h = image.height();
  const int length = horizontal ? w : h, lines = horizontal ? h : w;
  auto* bits = reinterpret_cast<QRgb*>(image.bits());
  const qsizetype stride = image.bytesPerLine() / 4;
  const qsizetype step = horizontal ? 1 : stride, next = horizontal ? stride : 1;
  std::vector<QRgb> line(length), out(length);
  // Sums times this, shifted by 16, are the means: no division per pixel.
  const int window = 2 * radius + 1;
  const int reciprocal = ((1 << 16) + window / 2) / window;
  auto mean = [reciprocal](int sum) { return (sum * reciprocal + (1 << 15)) >> 16; };
  for (int l = 0; l < lines; ++l) {
    QRgb* first = bits + l * next;
    for (int i = 0; i < length; ++i) line[i] = first[i * step];
    for (int pass = 0; pass < 3; ++pass) {
      int r = 0, g = 0, b = 0;
      for (int i = -radius; i <= radius; ++i) {
        const QRgb p = line[std::clamp(i, 0, length - 1)];
        r += qRed(p), g += qGreen(p), b += qBlue(p);
      }
      for (int i = 0; i < length; ++i) {
        out[i] = qRgb(mean(r), mean(g), mean(b));
        const QRgb in = line[std::min(i + radius + 1, length - 1)], gone = line[std::max(i - radius, 0)];
        r += qRed(in) - qRed(gone), g += qGreen(in) - qGreen(gone), b += qBlue(in) - qBlue(gone);
      }
      line.swap(out);
    }
    for (int i = 0; i < length; ++i) first[i * step] = line[i];
  }
}

// A small copy of `picture`: each pixel the mean of a 3x3 grid of samples
// over the area it covers, cheaper than averaging every source pixel and
// smooth enough under the blur.
QImage sampledDown(const QImage& picture, QSize small) {
  const QImage source = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
                            ? picture
                            : picture.convertToFormat(QImage::Format_RGB32);
  QImage result(small, QImage::Format_RGB32);
  constexpr int grid = 3;
  const int width = source.width(), height = source.height();
  std::vector<int> columns(std::size_t(small.width()) * grid);
  for (int x = 0; x < small.width(); ++x)
    for (int i = 0; i < grid; ++i)
      columns[std::size_t(x) * grid + i] = std::min(width - 1, int((x + (i + 0.5) / grid) * width / small.width()));
  const double sy = double(height) / small.height();
  for (int y = 0; y < small.height(); ++y) {
    const QRgb* rows[grid];
    for (int j = 0; j < grid; ++j)
      rows[j] =
          reinterpret_cast<const QRgb*>(source.constScanLine(std::min(height - 1, int((y + (j + 0.5) / grid) * sy))));
    auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
    for (int x = 0; x < small.width(); ++x) {
      int r = 0, g = 0, b = 0;
      for (int i = 0; i < grid; ++i) {
        const int column = columns[std::size_t(x) * grid + i];
        for (int j = 0; j < grid; ++j) {
          const QRgb p = rows[j][column];
          r += qRed(p);
          g += qGreen(p);
          b += qBlue(p);
        }
      }
      out[x] = qRgb(r / (grid * grid), g / (grid * grid), b / (grid * grid));
    }
  }
  return result;
}

// The blur works on a copy this many times smaller than it is drawn.
constexpr qreal kBlurDownscale = 4;

}  // namespace

EasyVideoFrameLayerView::EasyVideoFrameLayerView(QWidget* parent)
    : QWidget(parent), slot_(std::make_shared<SampleSlot>()) {
  setObjectName("easy-video-frame-layer");
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  slot_->view = this;
}

EasyVideoFrameLayerView::~EasyVideoFrameLayerView() {
  if (shownSize_.isValid()) VideoImageConverter::setShownSize({});
  {
    std::lock_guard guard(slot_->lock);
    slot_->view = nullptr;
  }
  disconnect(frameConnection_);
  disconnect(sampleConnection_);
}

void EasyVideoFrameLayerView::configure(const Configuration& c) {
  onFrameSizeChange_ = c.onFrameSizeChange;
  setUsesLightBacking(c.usesLightBacking);
  if (configured_ && sourceID_ == c.sourceID) {
    display(c.initialFrame);
    reportFrameSizeIfNeeded(c.initialFrame);
    return;
  }
  configured_ = true;
  sourceID_ = c.sourceID;
  lastFrameSize_.reset();
  std::uint64_t generation;
  {
    std::lock_guard guard(slot_->lock);
    generation = ++slot_->generation;  // late buffers of the old source change nothing
  }
  resetSampleBufferLayer();
  disconnect(frameConnection_);
  frameConnection_ = c.framePublisher ? c.framePublisher(this,
                                                         [this](const QImage& image) {
                                                           present(image);
                                                           reportFrameSizeIfNeeded(image);
                                                         })
                                      : QMetaObject::Connection();
  disconnect(sampleConnection_);
  sampleConnection_ =
      c.sampleBufferPublisher
          ? c.sampleBufferPublisher(
                this, [slot = slot_, generation](const SampleBuffer& buffer) { slot->enqueue(buffer, generation); })
          : QMetaObject::Connection();
  display(c.initialFrame);
  reportFrameSizeIfNeeded(c.initialFrame);
}

namespace {

// Asks for the paint of a new picture ahead of the events already queued.
const QEvent::Type kPaintNewPicture = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

void EasyVideoFrameLayerView::display(const QImage& image) { showPicture(image, false); }

void EasyVideoFrameLayerView::present(const QImage& image) { showPicture(image, true); }

void EasyVideoFrameLayerView::showPicture(const QImage& image, bool now) {
  const bool same = image.cacheKey() == frame_.cacheKey() && image.isNull() == frame_.isNull();
  frame_ = image;
  if (same) return;
  if (!hasEnqueuedSample_) {
    blurred_ = QImage();
    if (now) requestPaint();
    else update();
  }
}

// A picture on screen is painted and flushed as soon as the work of this
// turn is done, before events that were queued earlier; pictures that come
// in the same turn share one paint, of the newest.
void EasyVideoFrameLayerView::requestPaint() {
  if (!isVisible()) {
    update();
    return;
  }
  if (paintPosted_) return;
  paintPosted_ = true;
  QCoreApplication::postEvent(this, new QEvent(kPaintNewPicture), Qt::HighEventPriority);
}

bool EasyVideoFrameLayerView::event(QEvent* event) {
  if (event->type() != kPaintNewPicture) return QWidget::event(event);
  paintPosted_ = false;
  if (isVisible()) repaintInParts();
  return true;
}

// Under a rounded outline the region to paint has a rectangle for each row
// of the corners, and Qt paints every row of such a region span by span,
// handing them to its thread pool: the rectangle clear of the corners is
// painted alone, straight, and the corner rows after it.
void EasyVideoFrameLayerView::repaintInParts() {
  QRegion visible(rect());
  for (const QWidget* w = this; w && !w->isWindow(); w = w->parentWidget())
    if (!w->mask().isEmpty()) visible &= w->mask().translated(mapFrom(w, QPoint(0, 0)));
  if (visible.rectCount() < 3) {
    repaint();
    return;
  }
  QRect core;
  for (const QRect& part : visible)
    if (qint64(part.width()) * part.height() > qint64(core.width()) * core.height()) core = part;
  repaint(core);
  repaint(visible.subtracted(core));
}

// Hidden, it asks the converters for no more copies.
void EasyVideoFrameLayerView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!shownSize_.isValid()) return;
  shownSize_ = QSize();
  VideoImageConverter::setShownSize({});
}

void EasyVideoFrameLayerView::enqueueSampleBuffer(const SampleBuffer& buffer) {
  std::uint64_t generation;
  {
    std::lock_guard guard(slot_->lock);
    generation = slot_->generation;
  }
  slot_->enqueue(buffer, generation);
}

void EasyVideoFrameLayerView::presentPendingSample() {
  {
    std::lock_guard guard(slot_->lock);
    slot_->repaintRequested = false;
    if (!slot_->pending) return;
  }
  if (!hasEnqueuedSample_) hasEnqueuedSample_ = true;
  requestPaint();
}

void EasyVideoFrameLayerView::resetSampleBufferLayer() {
  {
    std::lock_guard guard(slot_->lock);
    slot_->pending.reset();
    slot_->shown = false;
  }
  shownSample_.reset();
  hasEnqueuedSample_ = false;
  blurred_ = QImage();
  update();
}

void EasyVideoFrameLayerView::setUsesLightBacking(bool light) {
  if (light == usesLightBacking_) return;
  usesLightBacking_ = light;
  update();
}

void EasyVideoFrameLayerView::setPrivacyBlurRadius(qreal radius) {
  radius = std::max<qreal>(0, radius);
  if (radius == blurRadius_) return;
  blurRadius_ = radius;
  blurred_ = QImage();
  update();
}

std::string EasyVideoFrameLayerView::sampleDimensions(const CaptureSampleBuffer* buffer) {
  if (!buffer || !buffer->hasImage()) return "unknown";
  return std::to_string(buffer->width()) + "x" + std::to_string(buffer->height());
}

void EasyVideoFrameLayerView::reportFrameSizeIfNeeded(const QImage& image) {
  if (image.isNull()) return;
  const QSize size = image.size();
  if (lastFrameSize_ == size) return;
  lastFrameSize_ = size;
  // Always a later turn, with the callback of that moment.
  QMetaObject::invokeMethod(
      this,
      [this, size, image] {
        if (onFrameSizeChange_) onFrameSizeChange_(size, image);
      },
      Qt::QueuedConnection);
}

void EasyVideoFrameLayerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!hasEnqueuedSample_) {
    paintPicture(painter, frame_);
    return;
  }
  {
    std::lock_guard guard(slot_->lock);
    if (slot_->pending) {
      shownSample_ = std::move(slot_->pending);
      slot_->pending.reset();
      slot_->shown = true;
      blurred_ = QImage();
    }
  }
  if (!shownSample_) {
    paintPicture(painter, QImage());
    return;
  }
  // The buffer's own memory, read in place while `shownSample_` holds it.
  const QImage picture(shownSample_->data(), shownSample_->width(), shownSample_->height(), shownSample_->bytesPerRow(),
                       QImage::Format_RGB32);
  paintPicture(painter, picture);
}

void EasyVideoFrameLayerView::paintPicture(QPainter& painter, const QImage& picture) {
  const QRectF area(rect());
  const QColor backing = usesLightBacking_ ? Qt::white : Qt::black;
  if (picture.isNull()) {
    painter.fillRect(area, backing);
    return;
  }
  const QRectF target = aspectFitRect(picture.size(), area);
  // Only the letterbox strips take the backing; the picture covers the rest.
  const qreal left = std::ceil(target.left()), right = std::floor(target.right());
  const qreal top = std::ceil(target.top()), bottom = std::floor(target.bottom());
  if (top > area.top()) painter.fillRect(QRectF(area.left(), area.top(), area.width(), top - area.top()), backing);
  if (bottom < area.bottom())
    painter.fillRect(QRectF(area.left(), bottom, area.width(), area.bottom() - bottom), backing);
  if (left > area.left()) painter.fillRect(QRectF(area.left(), area.top(), left - area.left(), area.height()), backing);
  if (right < area.right()) painter.fillRect(QRectF(right, area.top(), area.right() - right, area.height()), backing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (blurRadius_ > 0) {
    painter.drawImage(target, blurredCopy(picture, target.size()));
    return;
  }
  // A decoded picture comes with a copy at the size it is shown at, which
  // is drawn as it is; the picture's own scaling is for other sizes.
  const qreal ratio = devicePixelRatioF();
  const QSize shownSize = (target.size() * ratio).toSize();
  if (ratio == 1 && shownSize != shownSize_) {
    shownSize_ = shownSize;
    VideoImageConverter::setShownSize(shownSize);
  }
  if (const QImage shown = VideoImageConverter::shownCopy(picture, shownSize); ratio == 1 && !shown.isNull())
    painter.drawImage(QPoint(qRound(target.left()), qRound(target.top())), shown);
  else painter.drawImage(target, picture);
}

const QImage& EasyVideoFrameLayerView::blurredCopy(const QImage& picture, QSizeF drawnSize) {
  const QSize small(std::max(1, qRound(drawnSize.width() / kBlurDownscale)),
                    std::max(1, qRound(drawnSize.height() / kBlurDownscale)));
  if (!blurred_.isNull() && blurredSize_ == small) return blurred_;
  blurred_ = sampledDown(picture, small);
  // The radius read as a Gaussian of half its deviation, in the copy's
  // pixels; three boxes of radius b spread as far as sqrt(b(b+1)).
  const qreal deviation = blurRadius_ / 2 / kBlurDownscale;
  const int box = std::max(1, qRound((std::sqrt(1 + 4 * deviation * deviation) - 1) / 2));
  boxBlurPass(blurred_, box, true);
  boxBlurPass(blurred_, box, false);
  blurredSize_ = small;
  return blurred_;
}

}  // namespace velmora
