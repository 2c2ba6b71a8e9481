// Where the tutorial's holes, arrows, cards and instruction panel land.
#include <gtest/gtest.h>

#include <algorithm>

#include "Onboarding/InteractiveTutorialGeometry.h"

using namespace velmora;
using namespace velmora::tutorial_geometry;

namespace {

using T = InteractiveTutorialTarget;

TEST(InteractiveTutorialGeometry, EasySpotlightLayouts) {
  struct Case {
    QRectF target;
    QSizeF size;
    QRectF hole;
    bool arrowDown;
    QPointF arrow;
    QPointF card;
  };
  const Case cases[] = {
      // Near the top-left corner: the hole keeps its full size, the arrow points up from below.
      {{5, 5, 100, 30}, {800, 600}, {0, 0, 120, 50}, false, {60, 88}, {182, 160}},
      // Near the bottom: the card goes above, the arrow points down from above.
      {{300, 500, 120, 40}, {800, 600}, {290, 490, 140, 60}, true, {360, 456}, {360, 380}},
      // A narrow window: the card is wider than it and keeps its left margin.
      {{20, 100, 100, 30}, {250, 600}, {10, 90, 120, 50}, true, {70, 56}, {142, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.x());
    const QRectF hole = easyPaddedTargetFrame(c.target, c.size);
    EXPECT_EQ(hole, c.hole);
    const auto arrow = easyArrowPlacement(hole, c.size);
    EXPECT_EQ(arrow.pointsDown, c.arrowDown);
    EXPECT_EQ(arrow.center, c.arrow);
    EXPECT_EQ(easyCardPosition(hole, c.size, easySpotlightCardWidth(c.size.width())), c.card);
  }
  EXPECT_EQ(easySpotlightCardWidth(250), 260);
  EXPECT_EQ(easyMessageCardWidth(1000), 390);

  // The bands cover everything but the hole.
  const QRectF hole(290, 490, 140, 60);
  const auto bands = easyHitShieldBands(hole, {800, 600});
  double area = 0;
  for (const auto& band : bands) {
    EXPECT_FALSE(band.intersects(hole));
    area += band.width() * band.height();
  }
  EXPECT_EQ(area, 800.0 * 600 - 140 * 60);
}

TEST(InteractiveTutorialGeometry, EasyFrameMustBeUsable) {
  const QSizeF size(800, 600);
  const std::pair<QRectF, bool> cases[] = {{{10, 10, 100, 40}, true},
                                           {{10, 10, 0, 0}, false},
                                           {{10, 10, 1, 40}, false},
                                           {{900, 10, 100, 40}, false},
                                           {{-50, -20, 100, 40}, true}};
  for (const auto& [frame, usable] : cases)
    EXPECT_EQ(easyLocalFrame({{T::easyConnectKeyboard, frame}}, T::easyConnectKeyboard, size).has_value(), usable)
        << frame.x() << "," << frame.width();
  EXPECT_FALSE(easyLocalFrame({}, T::easyConnectKeyboard, size));
}

TEST(InteractiveTutorialGeometry, BluetoothPanelSpotlight) {
  const QRectF bounds(0, 0, 480, 360);  // y up
  const auto ring = bluetoothPanelRing({20, 40, 160, 32});
  ASSERT_TRUE(ring);
  EXPECT_EQ(*ring, QRectF(10, 30, 180, 52));
  EXPECT_EQ(bluetoothPanelArrowOrigin(*ring, {40, 50}, bounds), QPointF(204, 31));
  // Near the right edge the arrow stays 12 inside it; near the floor it is raised to 12.
  EXPECT_EQ(bluetoothPanelArrowOrigin({400, 0, 60, 20}, {40, 50}, bounds), QPointF(428, 12));
  // A button hidden down to nothing still makes a 20-point ring.
  EXPECT_EQ(bluetoothPanelRing({50, 50, 0, 0}), QRectF(40, 40, 20, 20));

  const QRectF card = bluetoothPanelCard(*ring, bounds, false);
  EXPECT_EQ(card, QRectF(16, 100, 340, 128));  // above the ring, y up
  EXPECT_EQ(bluetoothPanelCard(*ring, bounds, true).height(), 174);
  EXPECT_EQ(bluetoothPanelCard(*ring, QRectF(0, 0, 300, 360), false).width(), 268);
  // No room above: below the ring, not under 16.
  EXPECT_EQ(bluetoothPanelCard(QRectF(10, 250, 180, 52), bounds, false).y(), 104);

  // Flipped once for Qt, the rows read top to bottom.
  const QRectF shown = flipped(bluetoothPanelCard(*ring, bounds, true), bounds.height());
  EXPECT_EQ(shown, QRectF(16, 360 - 100 - 174, 340, 174));
  const auto rows = bluetoothPanelCardRows(shown, true);
  EXPECT_LT(rows.title.bottom(), rows.body.top());
  ASSERT_TRUE(rows.failure);
  EXPECT_LT(rows.body.bottom(), rows.failure->top());
  EXPECT_LE(rows.failure->bottom(), shown.bottom());
  EXPECT_FALSE(bluetoothPanelCardRows(shown, false).failure);

  const auto& steps = InteractiveTutorialFlow::firstBluetoothSetup().steps;
  auto step = [&steps](InteractiveTutorialStepID id) {
    return &*std::find_if(steps.begin(), steps.end(), [id](const auto& s) { return s.id == id; });
  };
  EXPECT_EQ(bluetoothPanelHitRule(nullptr, ring), PanelHitRule::transparent);
  EXPECT_EQ(bluetoothPanelHitRule(step(InteractiveTutorialStepID::macBluetoothSelector), ring),
            PanelHitRule::transparent);
  EXPECT_EQ(bluetoothPanelHitRule(step(InteractiveTutorialStepID::prepareBluetooth), ring), PanelHitRule::ringOpen);
  EXPECT_EQ(bluetoothPanelHitRule(step(InteractiveTutorialStepID::openKeyboardPanel), std::nullopt),
            PanelHitRule::blocked);
}

TEST(InteractiveTutorialGeometry, InstructionPanelBesideTheHost) {
  const QSizeF preferred(400, 700);
  EXPECT_EQ(instructionPanelSize(preferred, {0, 0, 1440, 875}), QSizeF(400, 700));
  EXPECT_EQ(instructionPanelSize(preferred, {0, 0, 1280, 600}), QSizeF(400, 576));
  EXPECT_EQ(instructionPanelSize(preferred, {}), preferred);
  EXPECT_EQ(instructionPanelSize({340, 430}, {0, 0, 300, 300}), QSizeF(320, 430));

  const QRectF screen(0, 0, 1280, 800);
  // Room on the right: 12 beside it, level with its middle.
  EXPECT_EQ(instructionPanelOrigin({100, 100, 480, 400}, {340, 430}, screen), QPointF(592, 85));
  // Not enough room on the right: 12 to its left.
  EXPECT_EQ(instructionPanelOrigin({600, 100, 400, 400}, {340, 430}, screen), QPointF(248, 85));
  // Neither side has room: kept 12 from the screen's left edge.
  EXPECT_EQ(instructionPanelOrigin({200, 100, 900, 400}, {340, 430}, screen).x(), 12);
  // Taller than the screen: the top stays on it.
  EXPECT_EQ(instructionPanelOrigin({100, 100, 480, 400}, {340, 900}, screen).y(), 12);
  EXPECT_EQ(instructionPanelOrigin({100, 600, 480, 200}, {340, 430}, screen).y(), 800 - 430 - 12);
}

}  // namespace
