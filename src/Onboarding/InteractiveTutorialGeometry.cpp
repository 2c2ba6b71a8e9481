/*
 * Turns reported target frames and view sizes into the rectangles and points used to place
 * spotlights, cards, arrows and panels. Nothing here keeps state. On the Easy side a usable frame
 * is padded into a hole, and the card, arrow and shield functions all measure from that hole. On
 * the Bluetooth side the ring plays the same part in y-up coordinates, and flipped converts a
 * rectangle before its rows are laid out downwards.
 */
#include "Onboarding/InteractiveTutorialGeometry.h"

#include <algorithm>

namespace velmora::tutorial_geometry {

std::optional<QRectF> easyLocalFrame(const InteractiveTutorialTargetFrames& frames, InteractiveTutorialTarget target,
                                     const QSizeF& size) {
  const auto it = frames.find(target);
  if (it == frames.end()) return std::nullopt;
  const QRectF& frame = it->second;
  // Written as a negated "greater than" so that a NaN width or height is refused too.
  if (!(frame.width() > 1 && frame.height() > 1)) return std::nullopt;
  if (!frame.intersects(QRectF(QPointF(0, 0), size))) return std::nullopt;
  return frame;
}

QRectF easyPaddedTargetFrame(const QRectF& frame, const QSizeF& size) {
  const QRectF grown = frame.adjusted(-10, -10, 10, 10);
  // The origin is clamped but the grown width is kept: a frame at x 4 and 100 wide grows to x -6
  // and 120 wide, and comes back as x 0, still 120 wide if the content allows.
  const double x = std::max(0.0, grown.left());
  const double y = std::max(0.0, grown.top());
  return {x, y, std::min(grown.width(), size.width() - x), std::min(grown.height(), size.height() - y)};
}

// The 260 floor beats the 24 margin: a width of 320 gives 296, 500 gives 340, and 200 still gives
// 260.
double easySpotlightCardWidth(double width) { return std::min(std::max(width - 24, 260.0), 340.0); }
double easyMessageCardWidth(double width) { return std::min(std::max(width - 24, 260.0), 390.0); }

QPointF easyCardPosition(const QRectF& hole, const QSizeF& size, double cardWidth) {
  // With a height of 600, a hole ending at 400 puts the centre at 510; one ending at 420 has too
  // little room, so the centre goes 110 above its top.
  const double y = size.height() > hole.bottom() + 190 ? hole.bottom() + 110 : std::max(hole.top() - 110, 110.0);
  const double half = cardWidth / 2;
  // The inner max keeps the upper bound from falling below the lower one. A 340 card in a width of
  // 300 gets x 182, which holds the left margin and lets the right side overflow.
  const double x = std::min(std::max(hole.center().x(), half + 12), std::max(half + 12, size.width() - half - 12));
  return {x, y};
}

ArrowPlacement easyArrowPlacement(const QRectF& hole, const QSizeF& size) {
  if (hole.top() > 70) return {true, {hole.center().x(), hole.top() - 34}};
  return {false, {hole.center().x(), std::min(hole.bottom() + 38, size.height() - 40)}};
}

std::array<QRectF, 4> easyHitShieldBands(const QRectF& hole, const QSizeF& size) {
  const double w = size.width(), h = size.height();
  // Clamping at zero keeps a hole that reaches past an edge from producing a band of negative
  // size.
  const double top = std::max(0.0, hole.top());
  const double bottom = std::max(0.0, h - hole.bottom());
  const double left = std::max(0.0, hole.left());
  const double right = std::max(0.0, w - hole.right());
  return {QRectF(0, 0, w, top), QRectF(0, hole.bottom(), w, bottom), QRectF(0, hole.top(), left, hole.height()),
          QRectF(hole.right(), hole.top(), right, hole.height())};
}

std::optional<QRectF> bluetoothPanelRing(const QRectF& buttonFrame) {
  const QRectF ring = buttonFrame.adjusted(-10, -10, 10, 10);
  if (!(ring.width() > 1 && ring.height() > 1)) return std::nullopt;
  return ring;
}

// In these y-up rectangles top() is the lowest edge and bottom() the highest.
QPointF bluetoothPanelArrowOrigin(const QRectF& ring, const QSizeF& textSize, const QRectF& bounds) {
  const double x = std::min(ring.right() + 14, bounds.right() - textSize.width() - 12);
  double y = ring.center().y() - textSize.height() / 2;
  y = std::max(y, bounds.top() + 12);
  // Applied last, so when the bounds are too short for both margins the text's highest edge is the
  // one kept inside.
  y = std::min(y, bounds.bottom() - textSize.height() - 12);
  return {x, y};
}

QRectF bluetoothPanelCard(const QRectF& ring, const QRectF& bounds, bool hasFailure) {
  const double width = std::min(340.0, bounds.width() - 32);
  const double height = hasFailure ? 174 : 128;
  const double x = std::min(std::max(bounds.width() - width - 16, 16.0), std::max(ring.center().x() - width / 2, 16.0));
  // With y up, ring.bottom() + 18 places the card above the ring on screen; the other branch goes
  // below it.
  const double y =
      bounds.height() > ring.bottom() + height + 20 ? ring.bottom() + 18 : std::max(ring.top() - height - 18, 16.0);
  return {x, y, width, height};
}

QRectF flipped(const QRectF& rect, double height) {
  // Its own inverse: in a height of 500, y 100 with height 50 becomes 350, and flipping again
  // gives 100.
  return {rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height()};
}

CardRows bluetoothPanelCardRows(const QRectF& card, bool hasFailure) {
  CardRows rows;
  // The rows end 102 below the card's top, or 158 with a failure, which fits the heights of 128
  // and 174 from bluetoothPanelCard.
  rows.title = QRectF(card.left() + 16, card.top() + 14, card.width() - 32, 24);
  rows.body = QRectF(card.left() + 16, rows.title.bottom() + 8, card.width() - 32, 56);
  if (hasFailure) rows.failure = QRectF(card.left() + 16, rows.body.bottom() + 8, card.width() - 32, 48);
  return rows;
}

PanelHitRule bluetoothPanelHitRule(const InteractiveTutorialStep* step, const std::optional<QRectF>& ring) {
  if (!step || step->kind.kase != InteractiveTutorialStepKind::Case::spotlight) return PanelHitRule::transparent;
  return ring ? PanelHitRule::ringOpen : PanelHitRule::blocked;
}

QSizeF instructionPanelSize(const QSizeF& preferred, const QRectF& screen) {
  if (screen.isEmpty()) return preferred;
  // The floors win on a small screen: a width of 300 still allows a panel of 320.
  return {std::min(preferred.width(), std::max(screen.width() - 24, 320.0)),
          std::min(preferred.height(), std::max(screen.height() - 24, 430.0))};
}

QPointF instructionPanelOrigin(const QRectF& host, const QSizeF& panel, const QRectF& screen) {
  double x = host.right() + 12;
  if (x + panel.width() > screen.right()) x = std::max(screen.left() + 12, host.left() - panel.width() - 12);
  double y = host.center().y() - panel.height() / 2;
  y = std::min(y, screen.bottom() - panel.height() - 12);
  y = std::max(y, screen.top() + 12);  // last, so a tall panel keeps its top on screen
  return {x, y};
}

}  // namespace velmora::tutorial_geometry
