/*
 * Runs one endless animation whose value is folded into pulse_, from which paintEvent takes both
 * size and opacity; show and hide events start, pause and resume it.
 */
#include "Views/Classic/PulsingDot.h"

#include <QEasingCurve>
#include <QPainter>
#include <cmath>

namespace velmora {

PulsingDot::PulsingDot(QColor color, QWidget* parent) : QWidget(parent), color_(color) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
  // One loop swells and shrinks back, each half eased in and out.
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(2 * halfPeriodMs);
  animation_.setLoopCount(-1);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const double t = value.toDouble();
    // Folds the loop into a rise and a fall: t = 0.25 and t = 0.75 both give 0.5, with the peak of
    // 1 at t = 0.5.
    const double half = t < 0.5 ? t * 2 : (1 - t) * 2;
    pulse_ = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(half);
    update();
  });
}

void PulsingDot::setColor(const QColor& color) {
  color_ = color;
  update();
}

QSize PulsingDot::sizeHint() const {
  // 8 * 1.3 = 10.4 rounds up to 11, and 2 spare pixels make 13, so the swollen circle is not
  // clipped.
  const int side = int(std::ceil(diameter * pulsedScale)) + 2;
  return {side, side};
}

void PulsingDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setOpacity(currentOpacity());
  p.setBrush(color_);
  const double d = diameter * currentScale();
  const QPointF c = QRectF(rect()).center();
  p.drawEllipse(QRectF(c.x() - d / 2, c.y() - d / 2, d, d));
}

void PulsingDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Resuming continues from the phase at which the dot was hidden.
  if (animation_.state() == QAbstractAnimation::Paused) animation_.resume();
  else if (animation_.state() == QAbstractAnimation::Stopped) animation_.start();
}

// A dot nobody sees needs no frames.
void PulsingDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (animation_.state() == QAbstractAnimation::Running) animation_.pause();
}

}  // namespace velmora
