/*
 * Draws the controls through Fusion and lays a keyboard focus ring over the finished picture. The
 * three draw overrides take each request from Qt, hand most of it to the base style, then look at
 * the option's state flags to decide on the ring. Check box and radio indicators bypass Fusion and
 * are painted here from palette colours. Nothing is kept between calls: colours and state come
 * from the style option each time, so a palette change shows at the next repaint.
 */
#include "Views/Style/VelmoraStyle.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace velmora {

namespace {

// Weighted sum of the stored components without undoing gamma, from 0 for black to 1 for white;
// enough to tell dark from light, not a contrast measure.
double styleLuminance(const QColor& c) { return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF(); }

// Judged by the window colour alone: a grey of 32 in each channel gives about 0.13 and counts as
// dark.
bool styleIsDark(const QPalette& palette) { return styleLuminance(palette.color(QPalette::Window)) < 0.5; }

// Keyboard focus on a control that is not a text field.
bool styleKeyboardFocus(const QStyleOption* option) {
  return (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

// Largest centred square that leaves room for the outline: a 14 by 14 rect gives a box at (1, 1)
// of side 12, so the 1.2 wide pen stays inside the rect.
QRectF styleIndicatorBox(const QRect& rect) {
  const double side = std::min(rect.width(), rect.height()) - 1;
  return QRectF(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0, side, side)
      .adjusted(0.5, 0.5, -0.5, -0.5);
}

// The check box or radio button's own box, drawn from the text and base
// colours so that it shows on any window colour.
void stylePaintIndicator(QPainter* p, const QStyleOption* option, bool radio) {
  const QPalette& palette = option->palette;
  const bool enabled = option->state & QStyle::State_Enabled;
  const bool on = option->state & QStyle::State_On;
  const bool partial = option->state & QStyle::State_NoChange;
  const QRectF box = styleIndicatorBox(option->rect);
  QColor accent = palette.color(QPalette::Highlight);
  QColor edge = palette.color(QPalette::Text);
  // The outline is translucent text colour, a little stronger on a dark window.
  edge.setAlphaF(styleIsDark(palette) ? 0.62f : 0.55f);
  QColor fill = palette.color(QPalette::Base);
  if (!enabled) {
    accent.setAlphaF(0.4f);
    // Halves the alpha set above, so this must come after it: 0.62 becomes 0.31.
    edge.setAlphaF(edge.alphaF() * 0.5f);
  }
  // Pressing darkens the base fill, which shows only while the box is neither checked nor partial.
  if (option->state & QStyle::State_Sunken) fill = fill.darker(110);
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const bool filled = on || partial;
  p->setPen(QPen(filled ? accent : edge, 1.2));
  p->setBrush(filled ? accent : fill);
  if (radio) p->drawEllipse(box);
  else p->drawRoundedRect(box, 3, 3);
  const QColor mark = palette.color(QPalette::HighlightedText);
  if (radio && on) {
    p->setPen(Qt::NoPen);
    p->setBrush(mark);
    const double r = box.width() * 0.2;
    p->drawEllipse(box.center(), r, r);
  } else if (!radio && partial) {
    // Partial is tested before checked, so a box with both flags gets the dash, across the middle
    // half of its width.
    p->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap));
    p->drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                QPointF(box.right() - box.width() * 0.25, box.center().y()));
  } else if (!radio && on) {
    p->setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
    tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
    p->drawPath(tick);
  }
  p->restore();
}

}  // namespace

// Blues 3:1 apart from the window, from white and from black plates alike,
// so that the ring shows whatever the control under it is filled with.
QColor VelmoraFocusRing::color(const QPalette& palette) {
  return styleIsDark(palette) ? QColor(10, 132, 255) : QColor(0, 103, 192);
}

void VelmoraFocusRing::paint(QPainter& painter, const QRectF& rect, double cornerRadius, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color(palette), lineWidth));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on its path, so half its width inwards puts the line's outer edge exactly
  // on `rect`.
  const double inset = lineWidth / 2;
  painter.drawRoundedRect(rect.adjusted(inset, inset, -inset, -inset), cornerRadius, cornerRadius);
  painter.restore();
}

// For code that holds a widget rather than a style option. Qt keeps the keyboard flag on the
// window, hence the detour; a null widget gives false.
bool VelmoraFocusRing::shows(const QWidget* widget) {
  return widget && widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

// The proxy takes ownership of the Fusion style.
VelmoraStyle::VelmoraStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

QStyle* VelmoraStyle::create() { return new VelmoraStyle; }

void VelmoraStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  switch (element) {
    case PE_FrameFocusRect:
      // Fusion's own is a faint line that the dark appearance swallows.
      if (option->state & State_KeyboardFocusChange)
        VelmoraFocusRing::paint(*painter, QRectF(option->rect), 3, option->palette);
      return;
    case PE_IndicatorCheckBox: stylePaintIndicator(painter, option, false); return;
    case PE_IndicatorRadioButton: stylePaintIndicator(painter, option, true); return;
    case PE_PanelLineEdit:
      // Fusion paints the panel first, otherwise it would cover the ring. Any focus counts here,
      // also one gained by a click.
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      if (option->state & State_HasFocus) VelmoraFocusRing::paint(*painter, QRectF(option->rect), 3, option->palette);
      return;
    default: QProxyStyle::drawPrimitive(element, option, painter, widget); return;
  }
}

void VelmoraStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  // The base draws first here too, so that the bevel and label do not paint over the ring.
  QProxyStyle::drawControl(element, option, painter, widget);
  if (element == CE_PushButton && styleKeyboardFocus(option))
    VelmoraFocusRing::paint(*painter, QRectF(option->rect), 3, option->palette);
}

void VelmoraStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  switch (control) {
    case CC_ToolButton:
    case CC_Slider:
      if (styleKeyboardFocus(option)) VelmoraFocusRing::paint(*painter, QRectF(option->rect), 3, option->palette);
      return;
    // These follow the line edit's rule: focus from a click shows the ring as well.
    case CC_ComboBox:
    case CC_SpinBox:
      if (option->state & State_HasFocus) VelmoraFocusRing::paint(*painter, QRectF(option->rect), 3, option->palette);
      return;
    default: return;
  }
}

}  // namespace velmora
