#include "Views/Controls/GlowSweep.h"

#include <QBackingStore>
#include <QEvent>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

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
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(std::max(1, int(duration * 1000)));
  animation_.setLoopCount(-1);
  animation_.setEasingCurve(QEasingCurve::Linear);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setProgress(v.toDouble()); });
  // Each new pass draws every layer under the sweep once, for a change
  // under it that came together with a frame's own strip.
  connect(&animation_, &QAbstractAnimation::currentLoopChanged, this, [this] { backdropKnown_ = false; });
}

void GlowSweep::setProgressForTesting(double progress) {
  animation_.stop();
  setProgress(progress);
}

QRectF GlowSweep::bandRect(double progress) const {
  const double w = width();
  const double centre = w / 2 + bandOffset(direction_, w, bandWidth_, animate_ ? progress : 0);
  return QRectF(centre - bandWidth_ / 2, 0, bandWidth_, height());
}

// Only the strip the band leaves and the one it enters change.
void GlowSweep::setProgress(double progress) {
  const QRectF before = bandRect(progress_);
  progress_ = progress;
  const QRect changed = before.united(bandRect(progress_)).toAlignedRect().adjusted(-1, 0, 1, 0) & rect();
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
  update(changed);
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
  QPainter p(&baseLayer_);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(QRectF(0, 0, width(), height()), baseColor_);
  return baseLayer_;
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
  for (const QRect& r : region & rect()) {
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
  const QRect pixels = QRectF(QPointF(area.topLeft()) * dpr, QSizeF(area.size()) * dpr).toAlignedRect();
  QImage layer = base.copy(pixels);
  layer.setDevicePixelRatio(dpr);
  {
    QPainter p(&layer);
    p.translate(-area.topLeft());
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    const QRectF band = bandRect(progress_);
    QLinearGradient gradient(band.left(), 0, band.right(), 0);
    gradient.setColorAt(0, Qt::transparent);
    gradient.setColorAt(0.5, glowColor_);
    gradient.setColorAt(1, Qt::transparent);
    p.fillRect(band & QRectF(area), gradient);
  }
  if (opaque) {
    QImage out = backdrop_.copy(pixels);
    out.setDevicePixelRatio(dpr);
    QPainter(&out).drawImage(QPointF(0, 0), layer);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(area.topLeft()), out);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (!foreign.isEmpty()) {
      backdropKnown_ = false;
      update();
    }
    return;
  }
  painter.drawImage(QPointF(area.topLeft()), layer);
}

void GlowSweep::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  baseLayer_ = QImage();
  backdropKnown_ = false;
  if (!geometryAppeared_) return;
  VelmoraLogger::easyMode().info(
      "[GlowSweep] geometry changed name=%{public}s width=%{public}s height=%{public}s duration=%{public}s "
      "bandWidth=%{public}s direction=%{public}s",
      debugName_, shortestDecimalText(width()), shortestDecimalText(height()), shortestDecimalText(duration_),
      shortestDecimalText(bandWidth_), toString(direction_));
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
  if (animation_.state() == QAbstractAnimation::Paused)
    animation_.resume();
  else if (animation_.state() != QAbstractAnimation::Running)
    animation_.start();
}

void GlowSweep::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  VelmoraLogger::easyMode().info("[GlowSweep] disappeared name=%{public}s", debugName_);
  animation_.pause();
  requested_ = QRegion();
  backdropKnown_ = false;
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

GlowSweep* glowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
                     GlowSweepDirection direction, std::string debugName) {
  return new GlowSweep(content, baseColor, glowColor, duration, bandWidth, direction, std::move(debugName));
}

}  // namespace velmora
