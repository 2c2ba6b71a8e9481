/*
 * Builds the outline by insetting the rectangle and rounding it with a radius taken from the inset
 * size.
 */
#include "Views/Easy/EasyMirroringPhoneWindowShape.h"

#include <cmath>

#include "Views/Easy/EasyPhoneSurfaceLayout.h"

namespace velmora {

QRectF EasyMirroringPhoneWindowShape::insetRect(const QRectF& rect) const {
  return rect.adjusted(insetAmount, insetAmount, -insetAmount, -insetAmount);
}

double EasyMirroringPhoneWindowShape::cornerRadius(const QRectF& rect) const {
  const QRectF r = insetRect(rect);
  return EasyPhoneSurfaceLayout::cornerRadius(QSizeF(r.width(), r.height()));
}

QPainterPath EasyMirroringPhoneWindowShape::path(const QRectF& rect) const {
  const QRectF r = insetRect(rect);
  QPainterPath path;
  // The comparison is negated so that a NaN side fails it too; empty, negative or infinite sides
  // likewise give an empty path.
  if (!(r.width() > 0 && r.height() > 0) || !std::isfinite(r.width()) || !std::isfinite(r.height())) return path;
  const double radius = cornerRadius(rect);
  path.addRoundedRect(r, radius, radius);
  return path;
}

}  // namespace velmora
