#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <string>

namespace velmora {

// Frame arithmetic of the two floating panels, in screen coordinates with y
// growing downward, against the screen's available area. Panel sizes are
// whole frames, title bar included.
struct EasyFloatingPanelPlacement {
  static constexpr double pinMargin = 18;
  static constexpr double tutorialMargin = 12;
  static constexpr QSizeF tutorialMinimumSize{260, 420};
  static constexpr QSizeF pinContentSize{360, 230};

  // Centred on the reference (or the screen area without one), then kept
  // 18 inside the area; the far edge wins when the panel does not fit.
  static QPointF pinPanelOrigin(const QRectF* reference, QSizeF panel, const QRectF& screen);
  // Right of the host with a 12 gap, left of it when the right has no room;
  // vertically centred on it, 12 inside the area with the bottom bound last.
  static QPointF tutorialPanelOrigin(const QRectF& host, QSizeF panel, const QRectF& screen);
  // The host's height within the area at the phone's portrait proportion,
  // never below 260 x 420. An empty area gives 260 x 420.
  static QSizeF tutorialContentSize(QSizeF host, const QRectF& screen);

  static constexpr double toolbarMargin = 12;
  static constexpr double toolbarGap = 8;
  static constexpr double toolbarHeight = 44;
  // What the Easy window leaves free above and below itself for the two
  // toolbars, so that neither has to lie over it.
  static constexpr double toolbarReserve = toolbarMargin + toolbarHeight + toolbarGap;
  // Centred on the host, 8 below its bottom edge ("below", and any other
  // anchor) or above its top edge ("above"), 12 inside the area; it never
  // changes side: with no room it is clamped onto the host. `branch` is
  // "below-host", "screen-bottom-clamped", "above-host" or "screen-top-clamped".
  static QPointF toolbarPanelOrigin(const QRectF& host, QSizeF panel, const QRectF& screen, const std::string& anchor,
                                    std::string* branch = nullptr);
};

}  // namespace velmora
