/*
 * Derives text colours from the palette's window text colour by replacing its alpha; secondary
 * text uses 0.6.
 */
#include "Views/Home/QVMUI.h"

namespace velmora {

QColor QVMUI::primaryText(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(float(opacity));
  return color;
}

QColor QVMUI::secondaryText(const QPalette& palette) { return primaryText(palette, 0.6); }

}  // namespace velmora
