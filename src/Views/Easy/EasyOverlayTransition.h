#pragma once

#include <QPoint>

class QWidget;

namespace velmora {

// Entering and leaving overlays: an ease-out fade; a leaving one may also
// move by an offset, and deletes itself at the end.
struct EasyOverlayTransition {
  static constexpr int durationMilliseconds = 160;

  static void enter(QWidget* widget);
  static void leave(QWidget* widget, QPoint to = {});
};

}  // namespace velmora
