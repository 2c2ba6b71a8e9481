/*
 * Fills a bar in two passes, window colour first, since the five percent tint needs it underneath.
 */
#include "Views/Settings/SettingsBarMaterial.h"

#include <QPainter>

namespace velmora {

void SettingsBarMaterial::paint(QPainter& painter, const QRect& rect, const QPalette& palette) {
  QColor tint = palette.color(QPalette::WindowText);
  tint.setAlphaF(0.05f);
  painter.fillRect(rect, palette.color(QPalette::Window));
  painter.fillRect(rect, tint);
}

}  // namespace velmora
