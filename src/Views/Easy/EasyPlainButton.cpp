/*
 * Implements a button whose content is a layout of child widgets over a painted rounded box.
 * Children are made transparent to the mouse, so presses land on the button itself. A separate
 * child widget draws the focus ring and is raised again whenever content is added or the button is
 * resized.
 */
#include "Views/Easy/EasyPlainButton.h"

#include <QBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>

#include "Views/Easy/EasyPanelStyle.h"
#include "Views/Style/VelmoraAccessibility.h"
#include "Views/Style/VelmoraStyle.h"

namespace velmora {

namespace {

// Holds a reference to the button's radius, so a later setBox takes effect without a call here.
// The button is its parent, and its focus state and palette are read on each paint.
class EasyPlainButtonRingLayer : public QWidget {
 public:
  EasyPlainButtonRingLayer(const double& radius, QWidget* button) : QWidget(button), radius_(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    VelmoraAccessibility::hide(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!VelmoraFocusRing::shows(parentWidget())) return;
    QPainter painter(this);
    // The ring's radius is at least 3, so a box with radius 0 still gets slightly rounded ring
    // corners.
    VelmoraFocusRing::paint(painter, QRectF(rect()), std::max(radius_, 3.0), parentWidget()->palette());
  }

 private:
  const double& radius_;
};

}  // namespace

EasyPlainButton::EasyPlainButton(Qt::Orientation orientation, QWidget* parent)
    : QAbstractButton(parent),
      row_(new QBoxLayout(orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this)) {
  row_->setContentsMargins(0, 0, 0, 0);
  setCursor(Qt::PointingHandCursor);
  // Focus comes by the Tab key only; a click does not take it.
  setFocusPolicy(Qt::TabFocus);
  ringLayer_ = new EasyPlainButtonRingLayer(radius_, this);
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
  // Reaches the descendants that exist at this moment, at any depth.
  for (QWidget* child : widget->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  row_->addWidget(widget, stretch, alignment);
  // A newly added widget would otherwise lie over the ring.
  ringLayer_->raise();
}

void EasyPlainButton::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // The ring is not part of the row's layout, so it has to be sized by hand.
  ringLayer_->setGeometry(rect());
  ringLayer_->raise();
}

// Both size hints come from the row, so the button grows with its content.
QSize EasyPlainButton::sizeHint() const { return row_->sizeHint(); }
QSize EasyPlainButton::minimumSizeHint() const { return row_->minimumSize(); }

void EasyPlainButton::paintEvent(QPaintEvent*) {
  // With the default transparent colors there is no box to draw.
  if (fill_.alpha() == 0 && stroke_.alpha() == 0) return;
  QPainter painter(this);
  EasyPanelStyle::paintRoundedBox(painter, QRectF(rect()), radius_, fill_, stroke_);
}

}  // namespace velmora
