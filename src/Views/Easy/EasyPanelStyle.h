#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <string_view>

#include "App/Easy/EasyNamedColor.h"

class QLabel;
class QPainter;
class QRectF;
class QWidget;

namespace velmora {

// The colours and small pieces the waiting screen and the floating panels
// share. Anything but light takes the dark values.
struct EasyPanelStyle {
  static QColor primary(bool light);
  static QColor secondary(bool light);
  // Primary (light) or white (dark) at an opacity; `light` picks the base.
  static QColor ink(bool light, double lightOpacity, double darkOpacity);
  static QColor named(EasyNamedColor color);
  static QColor cyan();
  static QColor blue();
  static QColor orange();
  static QColor withAlpha(QColor color, double opacity);
  // A translucent fill with the white inner stroke of the panels.
  static void paintMaterial(QPainter& painter, const QRectF& rect, bool light);
  static void paintRoundedBox(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                              const QColor& stroke);
  static void setTextColor(QWidget* widget, const QColor& color);
  static QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
  // A symbol and a text side by side.
  static QWidget* symbolLabel(std::string_view symbol, const QString& text, const QFont& font, const QColor& color,
                              QWidget* parent);
  static QLabel* symbol(std::string_view symbol, int pointSize, const QColor& color, QWidget* parent, int box = 0);
};

}  // namespace velmora
