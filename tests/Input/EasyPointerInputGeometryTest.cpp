/*
 * Pins down the pure geometry behind pointer input on the phone picture: telling a click from a
 * drag, deciding whether the last drag point is sent again, and turning view points into phone
 * points or rotated normalized ones. The functions are static and keep no state between calls
 * here, so each check stands alone. Unusable input yields a click, false or no point.
 */
#include "Input/EasyPointerInputGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;
using G = EasyPointerInputGeometry;

TEST(EasyPointerInputGeometry, GesturesAndFinalDragPoints) {
  EXPECT_EQ(G::classifyGesture(QPointF(0, 0), QPointF(3, 4), false), G::GestureKind::drag);  // exactly 5 points
  // The distance is sqrt(9 + 15.21), about 4.92, just under the 5 points that make a drag.
  EXPECT_EQ(G::classifyGesture(QPointF(0, 0), QPointF(3, 3.9), false), G::GestureKind::click);
  EXPECT_EQ(G::classifyGesture(std::nullopt, QPointF(30, 40), false), G::GestureKind::click);
  EXPECT_EQ(G::classifyGesture(QPointF(0, 0), QPointF(NAN, 40), false), G::GestureKind::click);
  // With the last argument true the result is a drag even though there are no points to measure.
  EXPECT_EQ(G::classifyGesture(std::nullopt, std::nullopt, true), G::GestureKind::drag);
  EXPECT_FALSE(G::shouldResendFinalDragPoint(QPointF(0, 0), QPointF(0.74, 0)));
  // The limit is inclusive: a move of 0.75 is sent again, 0.74 is not.
  EXPECT_TRUE(G::shouldResendFinalDragPoint(QPointF(0, 0), QPointF(0.75, 0)));
  EXPECT_TRUE(G::shouldResendFinalDragPoint(std::nullopt, QPointF(1, 1)));
  EXPECT_FALSE(G::shouldResendFinalDragPoint(QPointF(0, 0), QPointF(INFINITY, 0)));
}

TEST(EasyPointerInputGeometry, PhonePointsFlipTheAxisAndClamp) {
  const QRectF bounds(10, 20, 195, 422);  // half a 390 x 844 phone
  const QSizeF phone(390, 844);
  struct Case {
    QPointF local;
    bool clamp;
    std::optional<QPointF> phonePoint;
  };
  const Case cases[] = {
      {{10, 20}, false, QPointF(0, 844)},     // bottom-left of the view is the phone's bottom-left
      {{205, 442}, false, QPointF(390, 0)},   // top-right
      {{107.5, 231}, false, QPointF(195, 422)}, {{300, 231}, false, std::nullopt},      // outside, not clamped
      {{300, -5}, true, QPointF(390, 844)},   // clamped into the corner
  };
  for (const auto& c : cases) EXPECT_EQ(G::phonePoint(c.local, bounds, phone, c.clamp), c.phonePoint) << c.local.x();
  EXPECT_EQ(G::phonePoint({0, 0}, QRectF(0, 0, 0, 10), phone, true), std::nullopt);
  EXPECT_EQ(G::phonePoint({0, 0}, bounds, QSizeF(390, -1), true), std::nullopt);
}

TEST(EasyPointerInputGeometry, RotationsTurnTheNormalizedPoint) {
  EXPECT_EQ(G::normalizedRotation(-90), 270);
  EXPECT_EQ(G::normalizedRotation(450), 90);
  EXPECT_EQ(G::normalizedRotation(360), 0);
  // A point near the view's top-left corner (u small, v small).
  const double u = 0.1, v = 0.2;
  EXPECT_EQ(G::rotatedNormalizedPoint(u, v, 0), QPointF(0.1, 0.2));
  // A quarter turn maps (u, v) to (v, 1 - u), so (0.1, 0.2) becomes (0.2, 0.9).
  EXPECT_EQ(G::rotatedNormalizedPoint(u, v, 90), QPointF(0.2, 0.9));
  EXPECT_EQ(G::rotatedNormalizedPoint(u, v, 180), QPointF(0.9, 0.8));
  EXPECT_EQ(G::rotatedNormalizedPoint(u, v, 270), QPointF(0.8, 0.1));
  // An angle that is not a quarter turn leaves the point as it was.
  EXPECT_EQ(G::rotatedNormalizedPoint(u, v, 45), QPointF(0.1, 0.2));
}
