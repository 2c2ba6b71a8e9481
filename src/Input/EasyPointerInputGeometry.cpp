/*
 * Turns pointer positions over the displayed phone into phone coordinates and decides whether a
 * press is a click or a drag. The functions keep no state, so callers hold the press point and the
 * last sent point themselves. The mapping to phone points ignores rotation; for a turned picture,
 * degrees are first normalized and then select one of the quarter turns.
 */
#include "Input/EasyPointerInputGeometry.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

bool finite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

}  // namespace

EasyPointerInputGeometry::GestureKind EasyPointerInputGeometry::classifyGesture(std::optional<QPointF> startPoint,
                                                                                std::optional<QPointF> currentPoint,
                                                                                bool alreadyDragging) {
  if (alreadyDragging) return GestureKind::drag;
  if (!startPoint || !currentPoint || !finite(*startPoint) || !finite(*currentPoint)) return GestureKind::click;
  const double distance = std::hypot(currentPoint->x() - startPoint->x(), currentPoint->y() - startPoint->y());
  // The threshold itself counts as a drag: from (10, 10) to (13, 14) is exactly 5 and drags, to
  // (12, 13) is about 3.6 and clicks.
  return distance >= dragThreshold ? GestureKind::drag : GestureKind::click;
}

bool EasyPointerInputGeometry::shouldResendFinalDragPoint(std::optional<QPointF> lastSentPoint, QPointF finalPoint) {
  if (!finite(finalPoint)) return false;
  if (!lastSentPoint || !finite(*lastSentPoint)) return true;
  // From (100, 100), a final point at (100.5, 100.5) is about 0.71 away and is not resent; (100.6,
  // 100.5) is about 0.78 away and is.
  return std::hypot(finalPoint.x() - lastSentPoint->x(), finalPoint.y() - lastSentPoint->y()) >=
         finalDragResendDistance;
}

std::optional<QPointF> EasyPointerInputGeometry::phonePoint(QPointF local, const QRectF& bounds, QSizeF phone,
                                                            bool clampToBounds) {
  const double minX = bounds.x(), minY = bounds.y(), width = bounds.width(), height = bounds.height();
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  if (!finite(local) || !std::isfinite(minX) || !std::isfinite(minY)) return std::nullopt;
  if (!std::isfinite(phone.width()) || !std::isfinite(phone.height()) || phone.width() <= 0 || phone.height() <= 0)
    return std::nullopt;
  double x = local.x(), y = local.y();
  // Width and height are known to be positive here, which std::clamp needs, as its lower limit
  // must not exceed the upper one.
  const double maxX = minX + width, maxY = minY + height;
  if (clampToBounds) {
    x = std::clamp(x, minX, maxX);
    y = std::clamp(y, minY, maxY);
  } else if (x < minX || x > maxX || y < minY || y > maxY) {
    return std::nullopt;
  }
  // With bounds (0, 0, 100, 200) and a 200x400 phone, (25, 150) gives nx 0.25 and ny 0.75, then fy
  // 0.25, so the phone point is (50, 100). The limits below absorb rounding that could push a
  // fraction just outside 0 to 1.
  const double nx = (x - minX) / width, ny = (y - minY) / height;
  const double fx = nx <= 0 ? 0 : std::min(1.0, nx);
  const double fy = ny <= 0 ? 1 : 1 - std::min(1.0, ny);  // the view's y points up, the phone's down
  return QPointF(fx * phone.width(), fy * phone.height());
}

int EasyPointerInputGeometry::normalizedRotation(int degrees) {
  const int r = degrees % 360;
  // The remainder takes the sign of degrees: -90 stays -90 and becomes 270, while 450 gives 90.
  return r < 0 ? r + 360 : r;
}

// Expects the output of normalizedRotation, since -90 would fall into the default and leave the
// point unturned. At 90, (0.25, 0.1) becomes (0.1, 0.75); turning that by 270 gives (0.25, 0.1)
// back.
QPointF EasyPointerInputGeometry::rotatedNormalizedPoint(double u, double v, int normalizedDegrees) {
  switch (normalizedDegrees) {
    case 90: return {v, 1 - u};
    case 180: return {1 - u, 1 - v};
    case 270: return {1 - v, u};
    default: return {u, v};
  }
}

}  // namespace velmora
