/*
 * Scales a size into an area and centres it: 100x200 in 300x400 becomes 200x400, 50 from the left.
 */
#include "Views/Controls/AspectFit.h"

namespace velmora {

QRectF aspectFitRect(QSizeF image, QRectF area) {
  if (image.isEmpty() || area.isEmpty()) return {};
  const QSizeF fitted = image.scaled(area.size(), Qt::KeepAspectRatio);
  return QRectF(area.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

}  // namespace velmora
