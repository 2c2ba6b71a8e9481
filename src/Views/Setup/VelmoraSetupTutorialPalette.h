#pragma once

#include <QColor>

namespace velmora {

// The fixed colours of the guide's two drawn panes.
struct VelmoraSetupTutorialPalette {
  static QColor deepViolet() { return QColor(42, 10, 74); }
  static QColor violet() { return QColor(107, 79, 160); }
  static QColor azure() { return QColor(2, 136, 255); }
  static QColor apricot() { return QColor(255, 184, 108); }
  static QColor rose() { return QColor(234, 76, 137); }
  // System colours the panes name.
  static QColor green() { return QColor(52, 199, 89); }
  static QColor secondaryText() { return QColor(255, 255, 255, 140); }
  static QColor accent() { return QColor(10, 132, 255); }
  static QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
  }
};

}  // namespace velmora
