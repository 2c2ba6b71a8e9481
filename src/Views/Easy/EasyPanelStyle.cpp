/*
 * Supplies the shared colours, the rounded box painting and the small label widgets, all without
 * any state. Callers pass `light` to choose between the two sets of values, while the picture
 * colours take no such flag because their plate is dark in both. The widget helpers colour text
 * through the palette and return widgets owned by the parent they are given.
 */
#include "Views/Easy/EasyPanelStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <cmath>

#include "Views/Style/VelmoraSymbols.h"

namespace velmora {

// Replaces the colour's own alpha instead of multiplying it.
QColor EasyPanelStyle::withAlpha(QColor color, double opacity) {
  color.setAlphaF(float(opacity));
  return color;
}

// Scales the tint towards black before the plate's alpha is applied, so a tint never makes the
// plate more see-through. Orange (255, 149, 0) at 0.2 gives (51, 30, 0). Keep tintOpacity from 0
// to 1: above that a channel can pass 255, which makes the QColor invalid.
QColor EasyPanelStyle::picturePlate(const QColor& tint, double tintOpacity) {
  QColor plate(0, 0, 0);
  if (tint.isValid() && tintOpacity > 0) {
    auto mix = [&](int channel) { return int(std::lround(channel * tintOpacity)); };
    plate = QColor(mix(tint.red()), mix(tint.green()), mix(tint.blue()));
  }
  return withAlpha(plate, picturePlateOpacity);
}

QColor EasyPanelStyle::picturePrimary() { return QColor(255, 255, 255); }
QColor EasyPanelStyle::pictureSecondary() { return QColor(235, 235, 245, 184); }

QColor EasyPanelStyle::primary(bool light) { return light ? QColor(0, 0, 0, 217) : QColor(255, 255, 255); }
QColor EasyPanelStyle::secondary(bool light) { return light ? QColor(60, 60, 67, 153) : QColor(235, 235, 245, 153); }

// The 0.85 matches primary's light alpha, 217 of 255, so a lightOpacity of 1 gives about the
// primary colour and 0.5 gives an alpha of 0.425.
QColor EasyPanelStyle::ink(bool light, double lightOpacity, double darkOpacity) {
  return light ? withAlpha(Qt::black, lightOpacity * 0.85) : withAlpha(Qt::white, darkOpacity);
}

QColor EasyPanelStyle::cyan() { return QColor(50, 173, 230); }
QColor EasyPanelStyle::blue() { return QColor(10, 132, 255); }
QColor EasyPanelStyle::orange() { return QColor(255, 149, 0); }

QColor EasyPanelStyle::named(EasyNamedColor color) {
  switch (color) {
    case EasyNamedColor::secondary: return QColor(142, 142, 147);
    case EasyNamedColor::blue: return blue();
    case EasyNamedColor::indigo: return QColor(94, 92, 230);
    case EasyNamedColor::cyan: return cyan();
    case EasyNamedColor::green: return QColor(48, 209, 88);
    case EasyNamedColor::orange: return orange();
    case EasyNamedColor::red: return QColor(255, 69, 58);
  }
  // Reached only by a value outside the enumerators above, and gives the same grey as secondary.
  // With no default case, compilers can warn when a new enumerator has no colour.
  return QColor(142, 142, 147);
}

// The half-pixel inset keeps the 1-wide stroke inside `rect`. A stroke with zero alpha draws the
// fill alone. The painter keeps the new pen, brush and antialiasing, so save it first if later
// drawing needs the old ones.
void EasyPanelStyle::paintRoundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                                     const QColor& stroke) {
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(stroke.alpha() ? QPen(stroke, 1) : Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(r, radius, radius);
}

void EasyPanelStyle::paintMaterial(QPainter& painter, const QRectF& rect, bool light) {
  const QColor fill = light ? QColor(246, 246, 246, 235) : QColor(40, 40, 44, 235);
  paintRoundedBox(painter, rect, 8, fill, withAlpha(Qt::white, 0.22));
}

// Sets the three roles that labels, buttons and text fields draw their text with, and leaves the
// rest of the palette as it was.
void EasyPanelStyle::setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

QLabel* EasyPanelStyle::label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  setTextColor(label, color);
  return label;
}

QLabel* EasyPanelStyle::symbol(std::string_view name, int pointSize, const QColor& color, QWidget* parent, int box) {
  auto* label = new QLabel(parent);
  // The pixmap is rendered once, for the parent's pixel ratio at this moment, or for 1 without a
  // parent.
  label->setPixmap(VelmoraSymbols::pixmap(name, pointSize, color, parent ? parent->devicePixelRatioF() : 1));
  label->setAlignment(Qt::AlignCenter);
  // With a box of 0 the label takes its size from the pixmap; a fixed box lets symbols of
  // different widths line up.
  if (box > 0) label->setFixedSize(box, box);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

QWidget* EasyPanelStyle::symbolLabel(std::string_view name, const QString& text, const QFont& font, const QColor& color,
                                     QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The symbol follows the font's pixel size. pixelSize() is -1 for a font set in points, and 16
  // is used then.
  layout->addWidget(symbol(name, font.pixelSize() > 0 ? font.pixelSize() : 16, color, row));
  auto* label = new QLabel(text, row);
  label->setFont(font);
  setTextColor(label, color);
  layout->addWidget(label);
  // The row is named after its text, so it can be announced as a whole.
  row->setAccessibleName(text);
  return row;
}

}  // namespace velmora
