#include "Views/Controls/GlowSweep.h"

#include <QBackingStore>
#include <QEvent>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Utilities/LogFormat.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::string toString(GlowSweepDirection direction) {
  return direction == GlowSweepDirection::leftToRight ? "leftToRight" : "rightToLeft";
}

std::optional<GlowSweepDirection> glowSweepDirectionFromRawValue(std::string_view raw) {
  if (raw == "leftToRight") return GlowSweepDirection::leftToRight;
  if (raw == "rightToLeft") return GlowSweepDirection::rightToLeft;
  return std::nullopt;
}

double GlowSweep::bandOffset(GlowSweepDirection direction, double width, double bandWidth, double progress) {
  const double b = width / 2 + bandWidth;
  const double start = direction == GlowSweepDirection::leftToRight ? -b : b;
  return start + (-2 * start) * progress;
}

GlowSweep::GlowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
                     GlowSweepDirection direction, std::string debugName, QWidget* parent)
    : QWidget(parent),
      content_(content),
      baseColor_(baseColor),
      glowColor_(glowColor),
      duration_(duration),
      bandWidth_(bandWidth),
      direction_(direction),
      debugName_(std::move(debugName)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  content->setAutoFillBackground(false);
  content->installEventFilter(this);
  // The content is drawn only into the mask; the frames skip it altogether.
  content->setUpdatesEnabled(false);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  connect(&frameTimer_, &QTimer::timeout, this, &GlowSweep::frame);
}

void GlowSweep::setProgressForTesting(double progress) {
  frameTimer_.stop();
  running_ = false;
  cyclesAtClockStart_ = 0;
  setProgress(progress);
}

double GlowSweep::cyclesNow() const {
  if (!running_) return cyclesAtClockStart_;
  return cyclesAtClockStart_ + double(clock_.nsecsElapsed()) / 1e9 / std::max(duration_, 0.001);
}

QRectF GlowSweep::bandRect(double progress) const {
  const double w = width();
  const double centre = w / 2 + bandOffset(direction_, w, bandWidth_, animate_ ? progress : 0);
  return QRectF(centre - bandWidth_ / 2, 0, bandWidth_, height());
}

// The band changes pixels only where it passes over the content's ink: of
// the strips it leaves and enters, only those parts are drawn.
void GlowSweep::setProgress(double progress) {
  const QRectF before = bandRect(progress_);
  progress_ = progress;
  const QRect ink = inkRect();
  const auto strip = [&](const QRectF& band) { return band.toAlignedRect().adjusted(-1, 0, 1, 0) & ink; };
  const QRegion changed = QRegion(strip(before)) + strip(bandRect(progress_));
  if (changed.isEmpty()) return;
  // Once what lies under the sweep is known, a frame paints all its pixels
  // itself and the translucent layers under it are not drawn again; until
  // then the whole sweep is drawn once with them.
  if (!backdropKnown_) {
    update();
    return;
  }
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  requested_ += changed;
  // Drawn at once: a posted update would cost the frame a turn of the event loop.
  repaint(changed);
}

std::optional<std::pair<double, double>> GlowSweep::inkSpan() {
  const QRect ink = inkRect();
  if (ink.isEmpty()) return std::nullopt;
  const double w = width();
  const double start = w / 2 + bandOffset(direction_, w, bandWidth_, 0);
  const double travel = w / 2 + bandOffset(direction_, w, bandWidth_, 1) - start;
  if (travel == 0) return std::nullopt;
  // The band's strip, a pixel wider on each side, meets the ink for centres in (low, high).
  const double low = ink.left() - 1 - bandWidth_ / 2, high = ink.right() + 2 + bandWidth_ / 2;
  const double a = (low - start) / travel, b = (high - start) / travel;
  return std::pair(std::min(a, b), std::max(a, b));
}

void GlowSweep::frame() {
  if (!running_) return;
  const double cycles = cyclesNow();
  const double cycle = std::floor(cycles);
  // Each new pass draws every layer under the sweep once, for a change
  // under it that came together with a frame's own strip.
  if (cycle != lastCycle_) {
    lastCycle_ = cycle;
    backdropKnown_ = false;
  }
  setProgress(cycles - cycle);
  const auto span = inkSpan();
  if (!span) return;
  const auto [entry, exit] = *span;
  // Over the ink the timer repeats, so that it is not set again each frame.
  if (progress_ > entry && progress_ < exit) {
    if (!frameTimer_.isActive() || frameTimer_.isSingleShot()) scheduleFrame(frameIntervalMs, true);
    return;
  }
  // Over empty space nothing changes: the next frame is the one where the
  // band reaches the ink again, in this pass or the next.
  const double wait = progress_ <= entry ? entry - progress_ : 1 - progress_ + entry;
  scheduleFrame(std::max(1, int(std::ceil(wait * duration_ * 1000))), false);
}

void GlowSweep::scheduleFrame(int milliseconds, bool repeating) {
  frameTimer_.setSingleShot(!repeating);
  frameTimer_.start(milliseconds);
}

bool GlowSweep::eventFilter(QObject* watched, QEvent* event) {
  // The content draws only into the mask.
  if (watched == content_ && event->type() == QEvent::Paint && !renderingContent_) return true;
  if (watched == content_) {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::FontChange:
      case QEvent::PaletteChange:
      case QEvent::StyleChange:
      case QEvent::ContentsRectChange:
      case QEvent::UpdateRequest:
        baseLayer_ = QImage();
        update();
        if (running_) scheduleFrame(0, false);
        break;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QImage GlowSweep::contentMask() {
  const qreal dpr = devicePixelRatioF();
  QImage mask(size() * dpr, QImage::Format_ARGB32_Premultiplied);
  mask.setDevicePixelRatio(dpr);
  mask.fill(Qt::transparent);
  if (!content_) return mask;
  renderingContent_ = true;
  content_->render(&mask, content_->pos(), QRegion(), QWidget::DrawChildren);
  renderingContent_ = false;
  return mask;
}

const QImage& GlowSweep::baseLayer() {
  const qreal dpr = devicePixelRatioF();
  if (!baseLayer_.isNull() && baseLayer_.size() == size() * dpr) return baseLayer_;
  baseLayer_ = contentMask();
  {
    QPainter p(&baseLayer_);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, width(), height()), baseColor_);
  }
  int left = baseLayer_.width(), right = -1, top = baseLayer_.height(), bottom = -1;
  for (int y = 0; y < baseLayer_.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(baseLayer_.constScanLine(y));
    for (int x = 0; x < baseLayer_.width(); ++x) {
      if (!qAlpha(line[x])) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  inkRect_ = right < 0
                 ? QRect()
                 : QRectF(left / dpr, top / dpr, (right + 1 - left) / dpr, (bottom + 1 - top) / dpr).toAlignedRect();
  return baseLayer_;
}

QRect GlowSweep::inkRect() {
  baseLayer();
  return inkRect_;
}

void GlowSweep::keepBackdrop(QPainter& painter, const QRegion& region) {
  const qreal dpr = devicePixelRatioF();
  if (backdrop_.size() != size() * dpr) {
    backdrop_ = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    backdrop_.setDevicePixelRatio(dpr);
    backdropKnown_ = false;
  }
  // What the layers under this widget drew into the window's image. A
  // render elsewhere (a grab) is not the window's; a window image that
  // cannot be read leaves nothing known.
  QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
  QBackingStore* store = window()->backingStore();
  if (!device || !store || device != store->paintDevice()) return;
  if (device->devType() != QInternal::Image || painter.deviceTransform().type() > QTransform::TxScale) {
    backdropKnown_ = false;
    return;
  }
  const auto* image = static_cast<const QImage*>(device);
  if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32 &&
      image->format() != QImage::Format_ARGB32) {
    backdropKnown_ = false;
    return;
  }
  QPainter keep(&backdrop_);
  keep.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& r : region& rect()) {
    const QRect from = painter.deviceTransform().mapRect(QRectF(r)).toAlignedRect() & image->rect();
    keep.drawImage(QRectF(r), *image, from);
  }
  // A part is kept as well, but only the whole makes the backdrop known.
  if ((region & rect()) == QRegion(rect())) backdropKnown_ = true;
}

// Each frame draws only the area asked for: the base layer there, with the
// band laid over the content's shape. A frame of the sweep's own paints all
// its pixels, the backdrop kept from the last time the layers under it were
// drawn included; any other paint comes with those layers drawn afresh,
// and keeps them. A change under an opaque frame is drawn again with them.
void GlowSweep::paintEvent(QPaintEvent* event) {
  const bool opaque = testAttribute(Qt::WA_OpaquePaintEvent);
  const QRegion foreign = event->region() - requested_;
  requested_ = QRegion();
  const QRect area = event->rect() & rect();
  QPainter painter(this);
  if (!opaque) keepBackdrop(painter, event->region());
  if (area.isEmpty()) return;
  const QImage& base = baseLayer();
  const qreal dpr = base.devicePixelRatio();
  if (frameImage_.size() != base.size()) {
    frameImage_ = QImage(base.size(), QImage::Format_ARGB32_Premultiplied);
    frameImage_.setDevicePixelRatio(dpr);
  }
  {
    QPainter p(&frameImage_);
    p.setClipRect(area);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPointF(0, 0), base);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    const QRectF band = bandRect(progress_);
    QLinearGradient gradient(band.left(), 0, band.right(), 0);
    gradient.setColorAt(0, Qt::transparent);
    gradient.setColorAt(0.5, glowColor_);
    gradient.setColorAt(1, Qt::transparent);
    p.fillRect(band & QRectF(area), gradient);
    if (opaque) {
      p.setCompositionMode(QPainter::CompositionMode_DestinationOver);
      p.drawImage(QPointF(0, 0), backdrop_);
    }
  }
  const QRectF pixels(QPointF(area.topLeft()) * dpr, QSizeF(area.size()) * dpr);
  if (opaque) {
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRectF(area), frameImage_, pixels);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (!foreign.isEmpty()) {
      backdropKnown_ = false;
      update();
    }
    return;
  }
  painter.drawImage(QRectF(area), frameImage_, pixels);
}

void GlowSweep::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  baseLayer_ = QImage();
  backdropKnown_ = false;
  if (running_) scheduleFrame(0, false);
  if (!geometryAppeared_) return;
  VelmoraLogger::easyMode().info(
      "[GlowSweep] geometry changed name=%{public}s width=%{public}s height=%{public}s duration=%{public}s "
      "bandWidth=%{public}s direction=%{public}s",
      debugName_, shortestDecimalText(width()), shortestDecimalText(height()), shortestDecimalText(duration_),
      shortestDecimalText(bandWidth_), toString(direction_));
}

void GlowSweep::resume() {
  if (running_) return;
  running_ = true;
  clock_.start();
  lastCycle_ = std::floor(cyclesAtClockStart_);
  scheduleFrame(0, false);
}

void GlowSweep::pause() {
  if (!running_) return;
  cyclesAtClockStart_ = cyclesNow();
  running_ = false;
  frameTimer_.stop();
}

void GlowSweep::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!geometryAppeared_) {
    geometryAppeared_ = true;
    VelmoraLogger::easyMode().info(
        "[GlowSweep] geometry appeared name=%{public}s width=%{public}s height=%{public}s duration=%{public}s "
        "bandWidth=%{public}s direction=%{public}s",
        debugName_, shortestDecimalText(width()), shortestDecimalText(height()), shortestDecimalText(duration_),
        shortestDecimalText(bandWidth_), toString(direction_));
  }
  VelmoraLogger::easyMode().info(
      "[GlowSweep] appeared name=%{public}s duration=%{public}s bandWidth=%{public}s direction=%{public}s "
      "source=%{public}s",
      debugName_, shortestDecimalText(duration_), shortestDecimalText(bandWidth_), toString(direction_),
      "GlowSweep.onAppear");
  animate_ = true;
  baseLayer_ = QImage();
  backdropKnown_ = false;
  resume();
}

void GlowSweep::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  VelmoraLogger::easyMode().info("[GlowSweep] disappeared name=%{public}s", debugName_);
  pause();
  requested_ = QRegion();
  backdropKnown_ = false;
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

GlowSweep* glowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
                     GlowSweepDirection direction, std::string debugName) {
  return new GlowSweep(content, baseColor, glowColor, duration, bandWidth, direction, std::move(debugName));
}

}  // namespace velmora
