#include "Views/Controls/ActivitySpinner.h"

#include <QPainter>
#include <cmath>

namespace velmora {

ActivitySpinner::ActivitySpinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
  setAccessibleName("In progress");
  timer_.setInterval(1000 / spokes);
  connect(&timer_, &QTimer::timeout, this, [this] {
    head_ = (head_ + 1) % spokes;
    update();
  });
}

void ActivitySpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

// A spinner nobody sees costs no wake-ups.
void ActivitySpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

// Each of its twelve steps is drawn once and kept: the steps that follow,
// and the paints that the picture beneath asks for between them, copy it.
void ActivitySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor base = palette().color(QPalette::WindowText);
  steps_[std::size_t(head_)].paint(painter, size(), std::tuple(base), [this, base](QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double outer = std::min(width(), height()) / 2.0, inner = outer * 0.45;
    QColor ink = base;
    for (int i = 0; i < spokes; ++i) {
      const int age = (head_ - i + spokes) % spokes;
      ink.setAlphaF(std::max(0.15, 1.0 - age / double(spokes)));
      p.setPen(QPen(ink, std::max(1.5, outer / 4), Qt::SolidLine, Qt::RoundCap));
      const double angle = 2 * M_PI * i / spokes;
      const QPointF dir(std::sin(angle), -std::cos(angle));
      p.drawLine(centre + dir * inner, centre + dir * (outer - 1));
    }
  });
}

}  // namespace velmora
