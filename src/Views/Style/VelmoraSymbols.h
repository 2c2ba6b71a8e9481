#pragma once

#include <QColor>
#include <QPixmap>
#include <string>
#include <string_view>
#include <vector>

class QPainter;
class QRectF;

namespace velmora {

// The symbols the pages name, each mapped to a freedesktop icon of the
// Adwaita theme or, where the theme has none that fits, drawn here.
// Symbolic icons are single-colour, so each is tinted with the colour the
// caller gives (the text colour of the appearance, the accent colour).
class VelmoraSymbols {
 public:
  struct Entry {
    std::string_view symbol;    // the name the pages use, e.g. "gearshape.fill"
    std::string_view themeIcon; // empty when drawn
  };
  static const std::vector<Entry>& table();
  static const Entry* entry(std::string_view symbol);
  // The theme icon when the theme provides it, else the drawing; a symbol
  // missing from the table gives a null pixmap.
  static QPixmap pixmap(std::string_view symbol, int pointSize, const QColor& color, double devicePixelRatio = 1);
  // Whether the theme (not the drawing) supplies this symbol here.
  static bool fromTheme(std::string_view symbol);
  static void paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color);
  // A filled disc of the colour, for status dots.
  static QPixmap dot(const QColor& color, double diameter, double devicePixelRatio);

 private:
  static bool drawn(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color);
};

}  // namespace velmora
