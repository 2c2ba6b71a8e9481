#pragma once

#include <QRectF>
#include <QSizeF>

namespace velmora {

// Where a picture of `image`'s size is drawn inside `area`: as large as fits,
// its aspect kept, centred. Empty when either is empty.
QRectF aspectFitRect(QSizeF image, QRectF area);

}  // namespace velmora
