/*
 * Computes panel origins and the tutorial's content size as pure arithmetic: no state is kept and
 * no window is touched. An origin starts from the wished-for top-left corner beside or over its
 * reference rectangle and is then bounded by the screen area less a margin. The right and bottom
 * limits subtract the panel's own size, because what is returned is the top-left corner.
 */
#include "Views/Easy/EasyFloatingPanelPlacement.h"

#include <algorithm>

namespace velmora {

namespace {

// Lower bound first, upper bound last: the upper one wins on a tight area.
double clampLowThenHigh(double value, double low, double high) { return std::min(std::max(value, low), high); }

}  // namespace

QPointF EasyFloatingPanelPlacement::pinPanelOrigin(const QRectF* reference, QSizeF panel, const QRectF& screen) {
  const QRectF area = reference ? *reference : screen;
  const double x = area.center().x() - panel.width() / 2;
  const double y = area.center().y() - panel.height() / 2;
  return {clampLowThenHigh(x, screen.left() + pinMargin, screen.right() - panel.width() - pinMargin),
          clampLowThenHigh(y, screen.top() + pinMargin, screen.bottom() - panel.height() - pinMargin)};
}

QPointF EasyFloatingPanelPlacement::tutorialPanelOrigin(const QRectF& host, QSizeF panel, const QRectF& screen) {
  double x = host.right() + tutorialMargin;
  // With a screen from 0 to 1000, a host from 700 to 900 and a panel 200 wide, x starts at 912 and
  // would end at 1112, so it becomes 700 - 200 - 12 = 488. When the left has no room either, the
  // max keeps the panel's left edge on the screen and lets it cover the host.
  if (x + panel.width() > screen.right())
    x = std::max(screen.left() + tutorialMargin, host.left() - panel.width() - tutorialMargin);
  const double y = clampLowThenHigh(host.center().y() - panel.height() / 2, screen.top() + tutorialMargin,
                                    screen.bottom() - panel.height() - tutorialMargin);
  return {x, y};
}

QSizeF EasyFloatingPanelPlacement::tutorialContentSize(QSizeF host, const QRectF& screen) {
  const double minW = tutorialMinimumSize.width(), minH = tutorialMinimumSize.height();
  if (screen.isEmpty()) return tutorialMinimumSize;
  const double widthLimit = std::max(screen.width() - 2 * tutorialMargin, minW);
  double height = std::min(std::max(host.height(), minH), std::max(screen.height() - 2 * tutorialMargin, minH));
  double width = height * 390.0 / 844.0;
  if (width > widthLimit) {
    width = widthLimit;
    height = width * 844.0 / 390.0;
  }
  // The minimum comes last and per side, so the proportion gives way to it: a height of 420 yields
  // a width of about 194, which is returned as 260.
  return {std::max(width, minW), std::max(height, minH)};
}

QPointF EasyFloatingPanelPlacement::toolbarPanelOrigin(const QRectF& host, QSizeF panel, const QRectF& screen,
                                                       const std::string& anchor, std::string* branch) {
  const double x = clampLowThenHigh(host.center().x() - panel.width() / 2, screen.left() + toolbarMargin,
                                    screen.right() - panel.width() - toolbarMargin);
  std::string chosen;
  double y;
  if (anchor == "above") {
    y = host.top() - toolbarGap - panel.height();
    chosen = "above-host";
    // A host top at 30 under a screen top of 0 puts a 44 high panel at -22, so it is moved to 12
    // and lies over the host.
    if (y < screen.top() + toolbarMargin) {
      y = screen.top() + toolbarMargin;
      chosen = "screen-top-clamped";
    }
  } else {
    y = host.bottom() + toolbarGap;
    chosen = "below-host";
    if (y + panel.height() > screen.bottom() - toolbarMargin) {
      y = screen.bottom() - panel.height() - toolbarMargin;
      chosen = "screen-bottom-clamped";
    }
  }
  if (branch) *branch = chosen;
  return {x, y};
}

}  // namespace velmora
