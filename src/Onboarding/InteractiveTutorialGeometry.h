#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <array>
#include <optional>

#include "Onboarding/InteractiveTutorialModel.h"

// Where the tutorial's spotlights, arrows, cards and instruction panel go.
// Pure arithmetic, so the layouts can be checked without a screen.
namespace velmora::tutorial_geometry {

// ---- The spotlight over the Easy content (top-left origin, y down).

// A reported frame the overlay can use: wider and taller than a point and
// at least partly inside the content.
std::optional<QRectF> easyLocalFrame(const InteractiveTutorialTargetFrames& frames, InteractiveTutorialTarget target,
                                     const QSizeF& size);
// The frame grown by 10 on every side and clipped to the content; the size
// is not given back when the left or top edge was clipped.
QRectF easyPaddedTargetFrame(const QRectF& frame, const QSizeF& size);
double easySpotlightCardWidth(double width);
double easyMessageCardWidth(double width);
// The card's centre: below the hole when there is room, else above it.
QPointF easyCardPosition(const QRectF& hole, const QSizeF& size, double cardWidth);

struct ArrowPlacement {
  bool pointsDown = false;  // above the hole; otherwise below it pointing up
  QPointF center;
};
ArrowPlacement easyArrowPlacement(const QRectF& hole, const QSizeF& size);
// Top, bottom, left and right bands around the hole: the parts that swallow clicks.
std::array<QRectF, 4> easyHitShieldBands(const QRectF& hole, const QSizeF& size);

// ---- The spotlight over the Bluetooth panel. Computed with the origin at
// the bottom left and y up, then flipped once for Qt.

// The button's frame in the content, grown by 10; none when not larger than a point.
std::optional<QRectF> bluetoothPanelRing(const QRectF& buttonFrame);
QPointF bluetoothPanelArrowOrigin(const QRectF& ring, const QSizeF& textSize, const QRectF& bounds);
QRectF bluetoothPanelCard(const QRectF& ring, const QRectF& bounds, bool hasFailure);
QRectF flipped(const QRectF& rect, double height);

struct CardRows {
  QRectF title, body;
  std::optional<QRectF> failure;
};
// Top to bottom in y-down coordinates: title, body, then the failure.
CardRows bluetoothPanelCardRows(const QRectF& card, bool hasFailure);

enum class PanelHitRule { transparent, ringOpen, blocked };
PanelHitRule bluetoothPanelHitRule(const InteractiveTutorialStep* step, const std::optional<QRectF>& ring);

// ---- The instruction panel beside the Bluetooth panel (screen, y down).

// The preferred size clamped to the screen; the preferred size without a screen.
QSizeF instructionPanelSize(const QSizeF& preferred, const QRectF& screen);
// 12 to the right of `host`, or to its left when the screen ends first; its
// middle level with the host's, its top kept on screen before its bottom.
QPointF instructionPanelOrigin(const QRectF& host, const QSizeF& panel, const QRectF& screen);

}  // namespace velmora::tutorial_geometry
