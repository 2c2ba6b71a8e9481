#pragma once

#include <QPainterPath>
#include <QRectF>

namespace velmora {

// The phone's outline: a rounded rectangle whose corner radius follows the
// shorter side. Insetting returns a copy with a larger inset.
struct EasyMirroringPhoneWindowShape {
  double insetAmount = 0;

  EasyMirroringPhoneWindowShape inset(double amount) const { return {insetAmount + amount}; }
  // The rectangle the outline covers once inset.
  QRectF insetRect(const QRectF& rect) const;
  double cornerRadius(const QRectF& rect) const;
  QPainterPath path(const QRectF& rect) const;
};

}  // namespace velmora
