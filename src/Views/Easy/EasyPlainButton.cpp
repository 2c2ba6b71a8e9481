#include "Views/Easy/EasyPlainButton.h"

#include <QBoxLayout>
#include <QPainter>

#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraStyle.h"

namespace velmora {

EasyPlainButton::EasyPlainButton(Qt::Orientation orientation, QWidget* parent)
    : QAbstractButton(parent),
      row_(new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this)) {
  row_->setContentsMargins(0, 0, 0, 0);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

void EasyPlainButton::setBox(double radius, QColor fill, QColor stroke) {
  radius_ = radius;
  fill_ = fill;
  stroke_ = stroke;
  update();
}

void EasyPlainButton::setAccessibility(const QString& identifier, const QString& label, const QString& tooltip) {
  VelmoraAccessibility::set(this, identifier, label, identifier, tooltip);
}

void EasyPlainButton::addToRow(QWidget* widget, int stretch, Qt::Alignment alignment) {
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  for (QWidget* child : widget->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  row_->addWidget(widget, stretch, alignment);
}

QSize EasyPlainButton::sizeHint() const { return row_->sizeHint(); }
QSize EasyPlainButton::minimumSizeHint() const { return row_->minimumSize(); }

void EasyPlainButton::paintEvent(QPaintEvent*) {
  const bool ring = VelmoraFocusRing::shows(this);
  if (fill_.alpha() == 0 && stroke_.alpha() == 0 && !ring) return;
  QPainter painter(this);
  if (fill_.alpha() != 0 || stroke_.alpha() != 0)
    EasyPanelStyle::paintRoundedBox(painter, QRectF(rect()), radius_, fill_, stroke_);
  if (ring) VelmoraFocusRing::paint(painter, QRectF(rect()), std::max(radius_, 3.0), palette());
}

}  // namespace velmora
