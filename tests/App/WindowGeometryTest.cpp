/*
 * Checks the window sizing and placement rules as plain calculations on sizes and rectangles, with
 * no window opened. The first tests cover minimum sizes, recentring and the dashboard's launch
 * placement, then come the aspect rule that derives a width from a height and the minimum width.
 * The deferral tests need their calls in order, since the object keeps the pending width and the
 * current configure token between calls. The last test covers the policies' log text and equality.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "App/Chrome/VelmoraWindowChrome.h"
#include "App/Chrome/WindowGeometry.h"
#include "Utilities/LogFormat.h"

using namespace velmora;
using namespace velmora::WindowGeometry;

// The ending alone does not decide the size: a reuse at launch gets the large minimum, while a
// reuse after the settings command gets the small one. An empty reason also gets the small one.
TEST(WindowGeometry, ComfortableMinimumFollowsTheReasonSubstrings) {
  struct Case {
    const char* reason;
    QSizeF expected;
  };
  const QSizeF large{760, 560}, small{360, 460};
  const Case cases[] = {
      {"launch-reuse", large},
      {"launch-created", large},
      {"became-active-no-window-reuse", small},
      {"became-active-no-window-created", large},
      {"dock-reopen-reuse", large},
      {"dock-reopen-created", large},
      {"main-window-closed-reuse", large},
      {"settings-command-reuse", small},
      {"settings-command-created", large},
      {"became-active", small},
      {"dock-reopen-visible", large},
      {"dev-menu-x", large},
      {"", small},
  };
  for (const auto& c : cases) EXPECT_EQ(comfortableMinimumContentSize(c.reason), c.expected) << c.reason;
}

TEST(WindowGeometry, MainWindowGrowsToTheComfortableMinimumButTheScreenBoundWins) {
  const QSizeF large{760, 560};
  auto plan = normalizeMainWindow(QRectF(100, 100, 600, 500), {600, 500}, QRectF(0, 25, 1440, 875), large);
  ASSERT_TRUE(plan.contentSize);
  EXPECT_EQ(*plan.contentSize, QSizeF(760, 560));
  EXPECT_FALSE(plan.recenter);

  // The visible area is 700 by 500 and the result is 660 by 460, 40 less each way. The bound beats
  // the 760 by 560 minimum and here even lowers the height from 500 to 460.
  plan = normalizeMainWindow(QRectF(10, 10, 600, 500), {600, 500}, QRectF(0, 0, 700, 500), large);
  ASSERT_TRUE(plan.contentSize);
  EXPECT_EQ(*plan.contentSize, QSizeF(660, 460));
}

TEST(WindowGeometry, MainWindowSizeToleranceIsOnePoint) {
  const QRectF screen(0, 0, 2000, 2000);
  // 759 by 559 is exactly one point short in each direction and is left alone. At 758.5 by 558.5
  // the gap is 1.5, so the full 760 by 560 is planned.
  EXPECT_FALSE(normalizeMainWindow(QRectF(0, 0, 759, 559), {759, 559}, screen, {760, 560}).contentSize);
  EXPECT_FALSE(normalizeMainWindow(QRectF(0, 0, 761, 561), {761, 561}, screen, {760, 560}).contentSize);
  auto plan = normalizeMainWindow(QRectF(0, 0, 758.5, 558.5), {758.5, 558.5}, screen, {760, 560});
  ASSERT_TRUE(plan.contentSize);
  EXPECT_EQ(*plan.contentSize, QSizeF(760, 560));
}

TEST(WindowGeometry, OnlyAWindowWhollyOffItsScreenIsRecentred) {
  const QRectF visible(0, 0, 1440, 875);
  // One point of overlap keeps it where it is.
  EXPECT_FALSE(normalizeMainWindow(QRectF(1439, 100, 800, 600), {800, 600}, visible, {360, 460}).recenter);
  // A frame starting at x 1440 only touches the right edge of the visible area, which does not
  // count as overlap.
  EXPECT_TRUE(normalizeMainWindow(QRectF(1440, 100, 800, 600), {800, 600}, visible, {360, 460}).recenter);
  EXPECT_TRUE(normalizeMainWindow(QRectF(-3000, -3000, 800, 600), {800, 600}, visible, {360, 460}).recenter);
  // The visible area's own offset is included: x is (1440 - 800) / 2 = 320, and y is 25 + (875 -
  // 600) / 2 = 162.5.
  EXPECT_EQ(centredOrigin({800, 600}, QRectF(0, 25, 1440, 875)), QPointF(320, 162.5));
}

// Without force, 360 by 460 is the smallest content left as it is; falling short in either width
// or height restores it centred. With force, even a 1040 by 700 window is restored on the primary
// screen.
TEST(WindowGeometry, DashboardLaunchSizeDecision) {
  struct Case {
    QSizeF content;
    bool force;
    DashboardLaunchAction expected;
  };
  const Case cases[] = {
      {{333, 729}, true, DashboardLaunchAction::restoreOnPrimaryScreen},
      {{333, 729}, false, DashboardLaunchAction::restoreCentred},
      {{359.5, 800}, false, DashboardLaunchAction::restoreCentred},
      {{360, 460}, false, DashboardLaunchAction::none},
      {{360, 459}, false, DashboardLaunchAction::restoreCentred},
      {{1040, 700}, true, DashboardLaunchAction::restoreOnPrimaryScreen},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dashboardLaunchAction(c.content, c.force), c.expected) << c.content.width() << "x" << c.content.height();
}

TEST(WindowGeometry, PrimaryScreenPlacementClampsIntoTheInsetVisibleFrame) {
  // A visible frame whose inset area is 1000 points wide.
  const QRectF allowed = dashboardAllowedArea(QRectF(0, 30, 1024, 800));
  // The inset is 12 points on each side, so 1024 by 800 leaves 1000 by 776.
  EXPECT_EQ(allowed, QRectF(12, 42, 1000, 776));
  auto size = clampedDashboardContentSize({1040, 700}, allowed);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, QSizeF(1000, 700));
  // The height is centred in the area: 42 + 38 = 80. The clamped width fills the area exactly, so
  // x is its left edge.
  EXPECT_EQ(primaryScreenDashboardOrigin(*size, allowed), QPointF(12, 42 + (776 - 700) / 2.0));
  // A size that already fits gives no value, which tells the caller that nothing needs clamping.
  EXPECT_FALSE(clampedDashboardContentSize({1000, 700}, allowed));
}

TEST(WindowGeometry, TooTallFramesKeepTheirTopEdgeAndTooWideOnesTheirRightEdge) {
  // The area runs from 12 to 988 across and from 12 to 588 down. These are the edges used in the
  // cases below; for instance, a frame 300 high that hangs below moves up to 588 - 300 = 288.
  const QRectF allowed(12, 12, 976, 576);
  // Taller than the area: the top edge sits on the area's top, the bottom hangs below.
  EXPECT_EQ(primaryScreenDashboardOrigin({400, 700}, allowed).y(), 12);
  // Fitting the bottom edge would need y = 588 - 700 = -112, which would push the top out of the
  // area. The top edge wins, so y is 12.
  QPointF origin = clampedStandardWindowOrigin(QRectF(100, 300, 400, 700), allowed);
  EXPECT_EQ(origin, QPointF(100, 12));
  // Wider than the area: the right edge is inside, the left hangs out.
  origin = clampedStandardWindowOrigin(QRectF(-50, 20, 1100, 300), allowed);
  // Here x becomes -112, left of the area's edge at 12, because the right edge wins when both
  // cannot fit.
  EXPECT_EQ(origin, QPointF(988 - 1100, 20));
  // A frame hanging below the area moves up just enough.
  EXPECT_EQ(clampedStandardWindowOrigin(QRectF(100, 400, 400, 300), allowed), QPointF(100, 288));
}

TEST(WindowGeometry, AspectEvaluation) {
  // The width follows the height by the phone's ratio: 844 * 390 / 844 = 390. Content 300 wide is
  // too far from that and needs a resize.
  const auto phone = VelmoraWindowAspectPolicy::contentAspect({390, 844});
  auto e = evaluateAspect(phone, {300, 844}, 844, 0);
  EXPECT_EQ(e.branch, AspectEvaluation::Branch::evaluated);
  EXPECT_DOUBLE_EQ(e.rawExpectedWidth, 390);
  EXPECT_TRUE(e.needsResize);
  // The last argument is a lower bound on the width: the ratio still gives 390, but 400 is
  // expected.
  e = evaluateAspect(phone, {300, 844}, 844, 400);
  EXPECT_DOUBLE_EQ(e.expectedWidth, 400);
  EXPECT_EQ(e.policyName, "contentAspect");

  // Within one point nothing is resized; just beyond it is.
  EXPECT_FALSE(evaluateAspect(phone, {391, 844}, 844, 0).needsResize);
  EXPECT_TRUE(evaluateAspect(phone, {391.01, 844}, 844, 0).needsResize);

  // The reserved band of 900 is taller than the 800 available, so the driving height stops at 0
  // instead of going negative. The ratio then gives 0, and only the lower bound of 333 remains.
  const auto surface = VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 900);
  e = evaluateAspect(surface, {500, 800}, 800, 333);
  EXPECT_DOUBLE_EQ(e.driverHeight, 0);
  EXPECT_DOUBLE_EQ(e.rawExpectedWidth, 0);
  EXPECT_DOUBLE_EQ(e.expectedWidth, 333);
  // The accessor's own height drives, less the reserved band; the content height only without bounds.
  e = evaluateAspect(VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 44), {500, 900}, 888, 0);
  // 888 - 44 = 844, so the bounds height was used and not the content height of 900. In the next
  // case the bounds height is 0 and the content height of 888 gives the same result.
  EXPECT_DOUBLE_EQ(e.driverHeight, 844);
  e = evaluateAspect(VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 44), {500, 888}, 0, 0);
  EXPECT_DOUBLE_EQ(e.driverHeight, 844);

  // A zero or negative phone height gives a branch of its own instead of a division by it, and
  // each kind of policy names its own branch.
  EXPECT_EQ(evaluateAspect(VelmoraWindowAspectPolicy::contentAspect({390, 0}), {1, 1}, 1, 0).branch,
            AspectEvaluation::Branch::invalidHeight);
  EXPECT_EQ(evaluateAspect(VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, -1}, 0), {1, 1}, 1, 0).branch,
            AspectEvaluation::Branch::invalidPhoneHeight);
  EXPECT_EQ(evaluateAspect(VelmoraWindowAspectPolicy::disabled(), {1, 1}, 1, 0).branch,
            AspectEvaluation::Branch::disabled);
}

TEST(WindowGeometry, MinimumContentWidth) {
  EXPECT_DOUBLE_EQ(minimumContentWidth(333, 0, 0).minimumWidth, 333);
  // The frame minimum less the third argument is 400 - 10 = 390, and the larger of that and 333
  // wins.
  EXPECT_DOUBLE_EQ(minimumContentWidth(333, 400, 10).minimumWidth, 390);
  // Infinite inputs count as 0, so they cannot spread into the minimum. A negative width is also
  // raised to 0 below.
  auto m = minimumContentWidth(INFINITY, INFINITY, 0);
  EXPECT_DOUBLE_EQ(m.minimumWidth, 0);
  EXPECT_DOUBLE_EQ(m.frameMinWidth, 0);
  EXPECT_DOUBLE_EQ(minimumContentWidth(-5, 0, 0).minimumWidth, 0);
}

TEST(WindowGeometry, ResizeQueueCoalescesToTheLastWidth) {
  // The first width queues a run; later ones only replace the pending value. The run therefore
  // applies 320, the last of three, and starting it clears both the pending width and the
  // scheduled flag.
  WindowChromeDeferral d;
  EXPECT_EQ(d.scheduleWidth(300), WindowChromeDeferral::ScheduleOutcome::queued);
  EXPECT_EQ(d.scheduleWidth(310), WindowChromeDeferral::ScheduleOutcome::coalesced);
  EXPECT_EQ(d.scheduleWidth(320), WindowChromeDeferral::ScheduleOutcome::coalesced);
  auto run = d.beginScheduledRun(false);
  EXPECT_EQ(run.branch, WindowChromeDeferral::Run::Branch::ready);
  EXPECT_DOUBLE_EQ(run.width, 320);
  EXPECT_FALSE(d.isResizeScheduled());
  EXPECT_FALSE(d.pendingContentWidth());

  // Cancelled while queued: the queued run still happens and finds nothing.
  EXPECT_FALSE(d.cancelPendingWidth());
  d.scheduleWidth(300);
  EXPECT_TRUE(d.cancelPendingWidth());
  // Cancelling drops the width but not the queued run, so the flag stays set until that run begins
  // and finds nothing to apply.
  EXPECT_TRUE(d.isResizeScheduled());
  EXPECT_EQ(d.beginScheduledRun(false).branch, WindowChromeDeferral::Run::Branch::noPendingWidth);
  d.scheduleWidth(300);
  // A run that finds the policy disabled also discards the pending width, so it cannot be applied
  // by a later run.
  EXPECT_EQ(d.beginScheduledRun(true).branch, WindowChromeDeferral::Run::Branch::policyDisabled);
  EXPECT_FALSE(d.pendingContentWidth());
}

TEST(WindowGeometry, OnlyTheLastConfigureOfABurstRuns) {
  // Each request returns a token and makes the one before it stale. Taking the current token uses
  // it up, so a second take fails, and clearing has the same effect on a token not yet taken.
  WindowChromeDeferral d;
  const auto first = d.scheduleConfigure();
  const auto second = d.scheduleConfigure();
  EXPECT_FALSE(d.takeConfigure(first));
  EXPECT_TRUE(d.takeConfigure(second));
  EXPECT_FALSE(d.takeConfigure(second));
  const auto third = d.scheduleConfigure();
  d.clearConfigureToken();
  EXPECT_FALSE(d.takeConfigure(third));
}

TEST(WindowChromeTypes, PolicyDescriptionsAndEquality) {
  EXPECT_EQ(VelmoraWindowAspectPolicy::contentAspect({390, 844.5}).logDescription(),
            "contentAspect(width:390.0,height:844.5)");
  EXPECT_EQ(VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 52).logDescription(),
            "visibleContentPhoneSurface(phoneWidth:390.0,phoneHeight:844.0,reservedTopHeight:52.0)");
  EXPECT_EQ(VelmoraWindowAspectPolicy::disabled().logDescription(), "disabled");
  EXPECT_EQ(shortestDecimalText(0.1), "0.1");
  EXPECT_EQ(VelmoraWindowAspectPolicy::contentAspect({390, 844}), VelmoraWindowAspectPolicy::contentAspect({390, 844}));
  // NaN is not equal to itself, so two policies built from the same NaN width count as different.
  EXPECT_NE(VelmoraWindowAspectPolicy::contentAspect({NAN, 844}), VelmoraWindowAspectPolicy::contentAspect({NAN, 844}));
  // The sizes match and the reserved height is 0, yet the kind of policy alone makes them unequal.
  EXPECT_NE(VelmoraWindowAspectPolicy::contentAspect({390, 844}),
            VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 0));
  EXPECT_EQ(rectText(QRectF(0, 0, 1040, 700)), "{{0, 0}, {1040, 700}}");
}
