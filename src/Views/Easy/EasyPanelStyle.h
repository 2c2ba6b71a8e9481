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
  // Cards over the live picture, in either appearance: a dark plate opaque
  // enough that their light text, and the accent colours, keep a contrast of
  // 4.5:1 whatever the picture beneath is.
  static constexpr double picturePlateOpacity = 0.88;
  static QColor picturePlate(const QColor& tint = QColor(), double tintOpacity = 0);
  static QColor picturePrimary();
  static QColor pictureSecondary();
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
