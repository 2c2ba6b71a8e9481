#pragma once

// Where an automatic size change puts the Easy window, in Qt's screen
// coordinates (y down). The user's anchor is the frame's top-left corner.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace velmora {

struct EasyWindowFramePlacement {
  static constexpr double screenMargin = 64;  // taken from the visible height only

  // The content size that fits a window of the visible frame's width and its
  // height less the margin, given how much a frame adds to its content.
  static QSizeF maximumContentSize(const QRectF& visibleFrame, QSizeF frameExtra);
  // Shrinks (never grows) a requested content size into the maximum, scaling
  // the video area and keeping the chrome height.
  static QSizeF clampedContentSize(QSizeF requested, QSizeF maximumContent, double chrome);
  // The frame of the new size: at the user's top-left when there is one,
  // else around the current centre; then moved inside the visible frame, a
  // frame too large for it pinned to its left or bottom edge.
  static QRectF frameForAutomaticContentResize(QSizeF targetFrameSize, const QRectF& currentFrame,
                                               const std::optional<QRectF>& visibleFrame,
                                               const std::optional<QPointF>& userPreferredTopLeft);
  // Width, height, x or y apart by more than a point.
  static bool differs(const QRectF& a, const QRectF& b);
};

}  // namespace velmora
