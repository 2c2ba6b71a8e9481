#pragma once

#include <QPointF>
#include <QRectF>

namespace velmora {

// Where a desktop event lands on the phone: the window point, the point in
// the picture, the same normalised, and the phone point (origin top-left).
struct PointerInputMapping {
  QPointF eventLocationInWindow, localPoint, normalizedPoint, phonePoint;
  QRectF surfaceFrameInWindow;
  bool wasClampedToSurface = false;
};

}  // namespace velmora
