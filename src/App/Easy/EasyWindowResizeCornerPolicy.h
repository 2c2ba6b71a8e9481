#pragma once

#include <QPointF>
#include <QRectF>

namespace velmora {

// Which pointer positions may resize the Easy window: near a corner only.
struct EasyWindowResizeCornerPolicy {
  static constexpr double activationDistance = 32;

  // Within `distance` of a vertical and of a horizontal edge of the frame
  // (screen coordinates); a point just outside the frame counts too.
  static bool allowsResize(QPointF mouseLocation, const QRectF& windowFrame, double activationDistance);
  // Whether a point of `rect` lies in one of its corners cut off by the
  // phone outline (a rounded rectangle whose radius follows the shorter side).
  static bool isOutsidePhoneOutline(QPointF point, const QRectF& rect);
  static double outlineCornerRadius(const QRectF& rect);
};

}  // namespace velmora
