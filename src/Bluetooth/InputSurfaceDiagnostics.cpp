/*
 * Turns doubles, points, rectangles and sizes into short log text, routing coordinates through
 * intString so that NaN, infinities and huge values are named, not converted.
 */
#include "Bluetooth/InputSurfaceDiagnostics.h"

#include <cmath>

namespace velmora {

std::string InputSurfaceDiagnostics::intString(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "+inf" : "-inf";
  // Both limits are 2^63 in size, which a double holds exactly; casting a value beyond long long's
  // range would be undefined. -2^63 itself would fit but also reads intMin-.
  if (value >= 9223372036854775808.0) return "intMax+";
  if (value <= -9223372036854775808.0) return "intMin-";
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

std::string InputSurfaceDiagnostics::pairString(double x, double y) {
  return "(" + intString(x) + "," + intString(y) + ")";
}

std::string InputSurfaceDiagnostics::rectString(const QRectF& rect) {
  // A negative side is flipped first: (10,0,-4,2) is written as (6,0,4,2).
  const QRectF r = rect.normalized();
  return "(" + intString(r.x()) + "," + intString(r.y()) + "," + intString(r.width()) + "," + intString(r.height()) +
         ")";
}

std::string InputSurfaceDiagnostics::orientationString(const QSizeF& size) {
  const double w = size.width(), h = size.height();
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return "invalid";
  if (std::abs(w - h) <= 0.5) return "square";
  return w > h ? "landscape" : "portrait";
}

bool InputSurfaceDiagnostics::isFinite(const QRectF& rect) {
  return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width()) &&
         std::isfinite(rect.height());
}

}  // namespace velmora
