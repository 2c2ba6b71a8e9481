/*
 * Fits a requested content size to the visible screen area and finds the position of the resulting
 * frame. The maximum is worked out first, the content is scaled into it, and the caller adds the
 * decorations before asking for the frame. Placement then moves the frame but does not change its
 * size.
 */
#include "App/Easy/EasyWindowFramePlacement.h"

#include <algorithm>
#include <cmath>

namespace velmora {

QSizeF EasyWindowFramePlacement::maximumContentSize(const QRectF& visible, QSizeF extra) {
  const double frameHeight = std::max(visible.height() - screenMargin, 0.0);
  return {std::max(visible.width() - extra.width(), 0.0), std::max(frameHeight - extra.height(), 0.0)};
}

QSizeF EasyWindowFramePlacement::clampedContentSize(QSizeF requested, QSizeF maximum, double c) {
  const double W = requested.width(), H = requested.height(), maxW = maximum.width(), maxH = maximum.height();
  // Written as a negated conjunction so that NaN also ends here; without positive video heights on
  // both sides the scale below has no meaning.
  if (!(W > 0 && H > 0 && maxW > 0 && maxH > 0 && H - c > 0 && maxH - c > 0)) return requested;
  const double sW = maxW / W, sH = (maxH - c) / (H - c);
  // One scale serves both dimensions, which keeps the video's aspect. Content 400 x 840 in a
  // maximum of 400 x 640 with chrome 40 scales by 600 / 800 = 0.75 and becomes 300 x 640.
  const double s = sW < 1 ? std::min(sW, sH) : sH;
  if (!(s < 1)) return requested;
  return {W * s, (H - c) * s + c};
}

namespace {

// Works on one axis. A length that fits is moved inside: origin 900 and length 300 in a visible
// span of 0 to 1000 give 700.
double placed(double origin, double length, double visibleStart, double visibleLength, bool pinToEnd) {
  if (length >= visibleLength) return pinToEnd ? visibleStart + visibleLength - length : visibleStart;
  return std::min(visibleStart + visibleLength - length, std::max(origin, visibleStart));
}

}  // namespace

QRectF EasyWindowFramePlacement::frameForAutomaticContentResize(QSizeF size, const QRectF& current,
                                                                const std::optional<QRectF>& visible,
                                                                const std::optional<QPointF>& anchor) {
  const double w = size.width(), h = size.height();
  double x, y;
  if (anchor) {
    x = anchor->x();
    y = anchor->y();
  } else {
    const QPointF centre = current.center();
    x = centre.x() - w / 2;
    y = centre.y() - h / 2;
  }
  if (visible) {
    x = placed(x, w, visible->x(), visible->width(), false);
    // The bottom edge is where the window system's origin lies.
    y = placed(y, h, visible->y(), visible->height(), true);
  }
  return {x, y, w, h};
}

bool EasyWindowFramePlacement::differs(const QRectF& a, const QRectF& b) {
  return std::abs(a.width() - b.width()) > 1 || std::abs(a.height() - b.height()) > 1 || std::abs(a.x() - b.x()) > 1 ||
         std::abs(a.y() - b.y()) > 1;
}

}  // namespace velmora
