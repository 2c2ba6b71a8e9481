/*
 * Undoes the aspect-fit drawing of the phone picture by subtracting the centring margin, then
 * scaling to phone units.
 */
#include "WDA/CoordinateMapper.h"

#include <algorithm>
#include <cmath>

namespace velmora {

std::optional<QPointF> CoordinateMapper::viewToPhone(QPointF point) const {
  const double pw = phoneScreenSize.width(), ph = phoneScreenSize.height();
  const double vw = viewSize.width(), vh = viewSize.height();
  if (!(pw > 0 && ph > 0 && vw > 0 && vh > 0)) return std::nullopt;  // nothing is drawn
  // The larger ratio fits both sides: a 400x800 phone in an 800x800 view gives s = 1 and offsetX =
  // 200.
  const double s = std::max(pw / vw, ph / vh);
  const double offsetX = (vw - pw / s) / 2, offsetY = (vh - ph / s) / 2;
  const double x = (point.x() - offsetX) * s, y = (point.y() - offsetY) * s;
  if (!(x >= 0 && x <= pw && y >= 0 && y <= ph)) return std::nullopt;
  return QPointF(x, y);
}

}  // namespace velmora
