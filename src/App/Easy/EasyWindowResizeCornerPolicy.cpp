/*
 * Tests pointer positions against the corners of a rectangle, once for the square zones where a
 * resize may start and once for the rounded corners of the phone outline. The tests share no
 * state, and a rectangle without a usable area answers false in both.
 */
#include "App/Easy/EasyWindowResizeCornerPolicy.h"

#include <algorithm>
#include <cmath>

namespace velmora {

bool EasyWindowResizeCornerPolicy::allowsResize(QPointF p, const QRectF& r, double d) {
  if (r.isNull() || r.isEmpty()) return false;
  if (!std::isfinite(d) || !(d > 0)) return false;
  const bool nearVertical = std::abs(p.x() - r.left()) <= d || std::abs(p.x() - (r.x() + r.width())) <= d;
  const bool nearHorizontal = std::abs(p.y() - r.top()) <= d || std::abs(p.y() - (r.y() + r.height())) <= d;
  return nearVertical && nearHorizontal;
}

double EasyWindowResizeCornerPolicy::outlineCornerRadius(const QRectF& rect) {
  const double w = rect.width(), h = rect.height();
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0)) return 0;
  // The radius scales with the shorter side: 430 x 932 gives 55.
  return std::min(w, h) * 55.0 / 430.0;
}

bool EasyWindowResizeCornerPolicy::isOutsidePhoneOutline(QPointF p, const QRectF& rect) {
  const double radius = outlineCornerRadius(rect);
  if (!(radius > 0)) return false;
  const double right = rect.x() + rect.width(), bottom = rect.y() + rect.height();
  // The centre of the arc of the corner the point lies in, if any.
  double cx, cy;
  // A point outside the corner bands on either axis answers false, even when it lies beyond the
  // rectangle, so the point is expected to be inside it. With radius 55 at origin (0, 0), the
  // point (10, 10) is about 64 from the centre (55, 55) and counts as cut off.
  if (p.x() < rect.x() + radius) cx = rect.x() + radius;
  else if (p.x() > right - radius) cx = right - radius;
  else return false;
  if (p.y() < rect.y() + radius) cy = rect.y() + radius;
  else if (p.y() > bottom - radius) cy = bottom - radius;
  else return false;
  return std::hypot(p.x() - cx, p.y() - cy) > radius;
}

}  // namespace velmora
