#include "Views/Controls/GlowSweep.h"

#include <QEvent>
#include <QLinearGradient>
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
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    update();
  });
}

void GlowSweep::setProgressForTesting(double progress) {
  animation_.stop();
  progress_ = progress;
  update();
}

bool GlowSweep::eventFilter(QObject* watched, QEvent* event) {
  // The content draws only into the mask.
  if (watched == content_ && event->type() == QEvent::Paint && !renderingContent_) return true;
  if (watched == content_ && event->type() == QEvent::UpdateRequest) update();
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

void GlowSweep::paintEvent(QPaintEvent*) {
  const double w = width(), h = height();
  QImage layer = contentMask();
  {
    QPainter p(&layer);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(0, 0, w, h), baseColor_);
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    const double centre = w / 2 + bandOffset(direction_, w, bandWidth_, animate_ ? progress_ : 0);
    const QRectF band(centre - bandWidth_ / 2, 0, bandWidth_, h);
    QLinearGradient gradient(band.left(), 0, band.right(), 0);
    gradient.setColorAt(0, Qt::transparent);
    gradient.setColorAt(0.5, glowColor_);
    gradient.setColorAt(1, Qt::transparent);
    p.fillRect(band, gradient);
  }
  QPainter(this).drawImage(QPointF(0, 0), layer);
}

void GlowSweep::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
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
  if (animation_.state() != QAbstractAnimation::Running) animation_.start();
}

void GlowSweep::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  VelmoraLogger::easyMode().info("[GlowSweep] disappeared name=%{public}s", debugName_);
  animation_.pause();
}

GlowSweep* glowSweep(QWidget* content, QColor baseColor, QColor glowColor, double duration, double bandWidth,
                     GlowSweepDirection direction, std::string debugName) {
  return new GlowSweep(content, baseColor, glowColor, duration, bandWidth, direction, std::move(debugName));
}

}  // namespace velmora
