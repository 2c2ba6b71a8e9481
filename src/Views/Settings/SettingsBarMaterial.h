#pragma once

#include <QPalette>
#include <QRect>

class QPainter;

namespace velmora {

// The system's bar material as the settings page paints it: a faint tint
// of the text colour over the window background.
struct SettingsBarMaterial {
  static void paint(QPainter& painter, const QRect& rect, const QPalette& palette);
};

}  // namespace velmora
