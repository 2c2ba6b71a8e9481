#pragma once

#include <QColor>
#include <QPalette>

namespace velmora {

// The home page's five colours, derived from the palette in use so that
// they follow the light and dark appearances by themselves.
struct QVMUI {
  static QColor pageBackground(const QPalette& palette) { return palette.color(QPalette::Window); }
  // The palette's base colour, which stands apart from the window colour in both appearances.
  static QColor panel(const QPalette& palette) { return palette.color(QPalette::Base); }
  static QColor mutedPanel(const QPalette& palette) { return primaryText(palette, 0.045); }
  static QColor border(const QPalette& palette) { return primaryText(palette, 0.12); }
  static QColor softBorder(const QPalette& palette) { return primaryText(palette, 0.08); }
  static QColor primaryText(const QPalette& palette, double opacity = 1.0);
  static QColor secondaryText(const QPalette& palette);
  static QColor accent(const QPalette& palette) { return palette.color(QPalette::Highlight); }
  static bool isLight(const QPalette& palette) { return palette.color(QPalette::Window).lightness() > 127; }
};

}  // namespace velmora
