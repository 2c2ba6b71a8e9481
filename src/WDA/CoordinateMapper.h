#pragma once

#include <QPointF>
#include <QSizeF>
#include <optional>

namespace velmora {

// Maps a point of the mirror view onto the phone screen. The phone picture
// is drawn aspect-fit and centred; both origins are at the top left.
struct CoordinateMapper {
  QSizeF phoneScreenSize;
  QSizeF viewSize;

  // None for a point outside the picture (its edges count as inside).
  std::optional<QPointF> viewToPhone(QPointF point) const;
};

}  // namespace velmora
