// The Easy window's size rules as tables: targets, rotation, the leading
// dimension, the corner test, clamping and placement, and the update's
// decisions.
#include <gtest/gtest.h>

#include "App/Easy/EasyWindowFramePlacement.h"
#include "App/Easy/EasyWindowResizeCornerPolicy.h"
#include "App/Easy/EasyWindowSizingUpdate.h"
#include "App/Easy/EasyWindowVideoSizing.h"

namespace velmora {
namespace {

using S = EasyWindowVideoSizing;
using D = EasyWindowResizeDriver;
// Width over height, about 0.462, so a width is the aspect times the video height and a height is
// the width divided by it.
constexpr double phoneAspect = 390.0 / 844.0;

// Sizes are compared per dimension with a tolerance, since the targets come from divisions that
// rarely land on whole points. A NaN in either dimension fails the check.
void expectSize(QSizeF actual, QSizeF expected, double tolerance = 0.05) {
  EXPECT_NEAR(actual.width(), expected.width(), tolerance);
  EXPECT_NEAR(actual.height(), expected.height(), tolerance);
}

// The leading dimension fixes the other through the aspect, and a minimum that is missed takes
// over the lead. Chrome belongs to the content height but not to the video: 729 high with 29 of
// chrome leaves 700 of video, so the width is about 323.5. A width of 100 gives about 216 of video
// plus 10 of chrome, short of the minimum height 500, so the height becomes 500 and the width
// follows from the remaining 490.
TEST(EasyWindowVideoSizing, TargetsFollowTheAspectAndTheMinimums) {
  struct Case {
    const char* name;
    D driver;
    double lead, chrome;
    QSizeF minimum, expected;
  } cases[] = {
      {"height leads 729", D::height, 729, 0, {0, 0}, {phoneAspect * 729, 729}},
      {"height with chrome", D::height, 729, 29, {0, 0}, {phoneAspect * 700, 729}},
      {"height below minimum height", D::height, 100, 0, {0, 400}, {phoneAspect * 400, 400}},
      {"height gives width below minimum", D::height, 400, 0, {300, 0}, {300, 300 / phoneAspect}},
      {"width leads 390", D::width, 390, 0, {0, 0}, {390, 844}},
      {"width below minimum width", D::width, 100, 0, {200, 0}, {200, 200 / phoneAspect}},
      {"width gives height below minimum", D::width, 100, 10, {0, 500}, {phoneAspect * 490, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSize(c.driver == D::height ? S::targetLedByHeight(c.lead, phoneAspect, c.chrome, c.minimum)
                                     : S::targetLedByWidth(c.lead, phoneAspect, c.chrome, c.minimum),
               c.expected);
  }
}

TEST(EasyWindowVideoSizing, AspectEnforcementTargetAndUnchangedTest) {
  const QSizeF phone(390, 844);
  // 333 x 729 is about 3.9 points too narrow: the height leads.
  EXPECT_FALSE(S::hasAspect({333, 729}, phone, 0, {0, 0}));
  // 729 times 390/844 is 336.86. The tighter tolerance keeps this apart from the rounded 337 used
  // below.
  expectSize(*S::aspectTarget({333, 729}, phone, 0, {0, 0}, D::height), {336.86, 729}, 0.01);
  // 337 is only 0.14 from the exact 336.86, so a whole-point window size counts as having the
  // aspect and is not resized again.
  EXPECT_TRUE(S::hasAspect({337, 729}, phone, 0, {0, 0}));
  // Within a point of the aspect but more than a point below a minimum is not unchanged.
  EXPECT_FALSE(S::hasAspect({337, 729}, phone, 0, {340, 0}));
  // Exactly one point below the minimum is still tolerated, while the three points in the check
  // above are not.
  EXPECT_TRUE(S::hasAspect({337, 729}, phone, 0, {338, 0}));
  // No valid target: zero content, an empty or non-finite phone size.
  EXPECT_FALSE(S::aspectTarget({0, 729}, phone, 0, {0, 0}, D::height));
  EXPECT_FALSE(S::aspectTarget({333, 729}, {0, 844}, 0, {0, 0}, D::width));
  EXPECT_FALSE(S::aspectTarget({333, 729}, {std::numeric_limits<double>::infinity(), 844}, 0, {0, 0}, D::width));
}

// The frame's numbers are taken one to one, so 1170 x 2532 stays that size with no division by a
// screen scale. The second and fourth arguments each add to the height only: 729 + 20 = 749 and
// 729 + 30 = 759. A zero or NaN dimension gives an empty size, so no NaN can reach the window's
// geometry from here.
TEST(EasyWindowVideoSizing, InitialFrameTargetTakesTheFrameInPoints) {
  expectSize(S::targetContentSizeForInitialVideoFrame({1170, 2532}, 0, {0, 0}, 0), {1170, 2532});
  expectSize(S::targetContentSizeForInitialVideoFrame({333, 729}, 20, {0, 0}, 0), {333, 749});
  expectSize(S::targetContentSizeForInitialVideoFrame({333, 729}, 0, {0, 0}, 30), {333, 759});
  expectSize(S::targetContentSizeForInitialVideoFrame({0, 729}, 0, {0, 0}, 0), {0, 0});
  expectSize(S::targetContentSizeForInitialVideoFrame({std::nan(""), 729}, 0, {0, 0}, 0), {0, 0});
}

// Width and height swap only when the turn goes between upright and sideways. From 90 to 270 both
// are sideways and the size stays, -90 and 270 are the same position, and 270 to 360 ends upright,
// so it swaps.
TEST(EasyWindowVideoSizing, SurfaceAfterRotating) {
  struct Case {
    int from, to;
    QSizeF expected;
  } cases[] = {{0, 90, {729, 333}},   {0, 180, {333, 729}},   {-90, 270, {333, 729}},
               {90, 270, {333, 729}}, {270, 360, {729, 333}}, {0, -90, {729, 333}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    expectSize(S::surfaceSize({333, 729}, c.from, c.to), c.expected);
  }
  // A surface without a width yields an empty size instead of a swapped one with a zero side.
  expectSize(S::surfaceSize({0, 729}, 0, 90), {0, 0});
}

// What counts is how far the two movements differ, not how large they are. From 400 x 800 to 404 x
// 803 the changes are 4 and 3, a difference of one point, so the rotation decides: height when
// upright, width when sideways. A clear difference overrides that default, as with 2 against 20 at
// 90 degrees. Without a previous size the default applies as well.
TEST(EasyWindowVideoSizing, ResizeDriverIsTheDimensionThatMovedMost) {
  struct Case {
    std::optional<QSizeF> previous;
    QSizeF current;
    int rotation;
    D expected;
  } cases[] = {
      {QSizeF(400, 800), {410, 805}, 0, D::width},   // dW 10, dH 5
      {QSizeF(400, 800), {404, 803}, 0, D::height},  // within a point: portrait's default
      {QSizeF(400, 800), {404, 803}, 90, D::width},  // sideways default
      {QSizeF(400, 800), {402, 820}, 90, D::height}, {std::nullopt, {410, 805}, 0, D::height},
      {QSizeF(0, 800), {410, 805}, 270, D::width},   {QSizeF(400, 800), {440, 810}, -90, D::width},
  };
  for (const auto& c : cases) EXPECT_EQ(S::resizeDriver(c.previous, c.current, c.rotation), c.expected);
}

TEST(EasyWindowVideoSizing, CornerResizeProposalAnswer) {
  const QSizeF phone(390, 844);
  // A corner drag of +40, +10: the width leads and the height follows.
  auto answer = S::interactiveResizeTarget({390, 844}, {430, 854}, 0, phone, 0, {0, 0});
  // The changes of 40 and 10 differ by far more than a point, so the upright default of height
  // does not apply.
  EXPECT_EQ(answer.driver, D::width);
  // The proposed height of 854 is dropped: 430 wide needs about 930.6 for the aspect.
  expectSize(*answer.target, {430, 430 / phoneAspect});
  // Equal amounts in portrait: the height leads.
  answer = S::interactiveResizeTarget({390, 844}, {410, 864}, 0, phone, 0, {0, 0});
  EXPECT_EQ(answer.driver, D::height);
  // Here the proposed width of 410 gives way to about 399.2, which follows from the height of 864.
  expectSize(*answer.target, {phoneAspect * 864, 864});
  // A proposal of no size has no target.
  EXPECT_FALSE(S::interactiveResizeTarget({390, 844}, {0, 864}, 0, phone, 0, {0, 0}).target);
}

// A resize needs the pointer near a vertical and a horizontal edge at once. The frame spans 100 to
// 490 across and 100 to 944 down, so (131, 934) is 31 and 10 away and passes with a distance of
// 32, while (300, 940) is 4 from the bottom but 190 from the nearest side. Points slightly outside
// the frame count too.
TEST(EasyWindowResizeCornerPolicy, OnlyCornersAllowAResize) {
  const QRectF frame(100, 100, 390, 844);
  struct Case {
    const char* name;
    QPointF mouse;
    double distance;
    bool allowed;
  } cases[] = {
      {"31 from left, 10 from bottom", {131, 934}, 32, true},
      {"20 from left, mid height", {120, 522}, 32, false},
      {"top-right corner", {485, 105}, 32, true},
      {"just outside the frame near a corner", {95, 96}, 32, true},
      {"near one edge only", {300, 940}, 32, false},
      {"distance 0", {101, 101}, 0, false},
      {"distance not finite", {101, 101}, std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EasyWindowResizeCornerPolicy::allowsResize(c.mouse, frame, c.distance), c.allowed);
  }
  // An empty frame has no corners, even though the pointer sits exactly on its origin.
  EXPECT_FALSE(EasyWindowResizeCornerPolicy::allowsResize({0, 0}, QRectF(), 32));
}

// The phone's rounded corners leave small areas inside the rectangle but outside the outline. With
// a radius of 49.88 the arc at the top left is centred at (49.88, 49.88): (3, 3) is about 66 from
// it and so cut off, (30, 30) about 28 and so inside. Points along a straight edge stay inside
// however close they are to it.
TEST(EasyWindowResizeCornerPolicy, CutCornersLieOutsideThePhoneOutline) {
  const QRectF rect(0, 0, 390, 844);
  EXPECT_NEAR(EasyWindowResizeCornerPolicy::outlineCornerRadius(rect), 49.88, 0.01);
  EXPECT_TRUE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({386, 840}, rect));
  EXPECT_TRUE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({3, 3}, rect));
  EXPECT_FALSE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({30, 30}, rect));   // inside the arc
  EXPECT_FALSE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({195, 2}, rect));   // top edge, no corner
  EXPECT_FALSE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({2, 400}, rect));   // left edge, no corner
  EXPECT_FALSE(EasyWindowResizeCornerPolicy::isOutsidePhoneOutline({1, 1}, QRectF()));
}

TEST(EasyWindowFramePlacement, ClampScalesTheVideoAndKeepsTheChrome) {
  using P = EasyWindowFramePlacement;
  const QRectF visible(0, 0, 1600, 1000);
  // The height loses 64 points before the frame's own extras are taken off: 1000 - 64 = 936, and
  // with extras of 4 x 24 the limit is 1596 x 912.
  expectSize(P::maximumContentSize(visible, {0, 0}), {1600, 936});
  expectSize(P::maximumContentSize(visible, {4, 24}), {1596, 912});
  // Only the video part is scaled. In the case with chrome, 1040 less 40 is 1000 of video and 936
  // less 40 is 896 of room, so the width shrinks by 0.896 to 448 and the 40 is added back. A
  // maximum with a zero side is ignored and the request returned as it is.
  struct Case {
    const char* name;
    QSizeF requested, maximum;
    double chrome;
    QSizeF expected;
  } cases[] = {
      {"fits", {390, 844}, {1600, 936}, 0, {390, 844}},
      {"too tall", {1170, 2532}, {1600, 936}, 0, {1170 * 936.0 / 2532, 936}},
      {"too tall, chrome kept", {500, 1040}, {1600, 936}, 40, {500 * 896.0 / 1000, 936}},
      {"too wide", {2000, 800}, {1600, 936}, 0, {1600, 640}},
      {"zero maximum", {390, 844}, {0, 936}, 0, {390, 844}},
      {"chrome above all", {390, 30}, {1600, 936}, 40, {390, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSize(P::clampedContentSize(c.requested, c.maximum, c.chrome), c.expected);
  }
}

// Y grows downwards and the visible area ends at 1600 across and 1000 down. Without an anchor the
// old centre (695, 522) is kept, so 844 x 390 starts at (273, 327). With an anchor the top-left
// stays unless the window would leave the screen: 400 wide at 1500 moves to 1200. A window too
// large for the screen keeps its left and its bottom edge, so one 1100 high starts at -100.
TEST(EasyWindowFramePlacement, PlacementKeepsTheCentreOrTheUsersTopLeft) {
  using P = EasyWindowFramePlacement;
  const QRectF visible(0, 24, 1600, 976);
  struct Case {
    const char* name;
    QSizeF size;
    QRectF current;
    std::optional<QRectF> visible;
    std::optional<QPointF> anchor;
    QRectF expected;
  } cases[] = {
      {"centre kept", {844, 390}, {500, 100, 390, 844}, visible, std::nullopt, {273, 327, 844, 390}},
      {"user's top-left kept", {844, 390}, {500, 100, 390, 844}, visible, QPointF(500, 100), {500, 100, 844, 390}},
      {"pushed inside on the right",
       {400, 400},
       {1500, 100, 200, 200},
       visible,
       QPointF(1500, 100),
       {1200, 100, 400, 400}},
      {"pushed below the top", {400, 400}, {100, 0, 200, 200}, visible, QPointF(100, 0), {100, 24, 400, 400}},
      {"too wide: left edge", {1700, 400}, {100, 100, 200, 200}, visible, QPointF(100, 100), {0, 100, 1700, 400}},
      {"too tall: bottom edge",
       {400, 1100},
       {100, 100, 200, 200},
       visible,
       QPointF(100, 100),
       {100, 1000 - 1100, 400, 1100}},
      {"no screen", {400, 400}, {-900, 100, 200, 200}, std::nullopt, QPointF(-900, 100), {-900, 100, 400, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRectF placed = P::frameForAutomaticContentResize(c.size, c.current, c.visible, c.anchor);
    EXPECT_FALSE(P::differs(placed, c.expected))
        << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
  }
}

// A reported height is used first, raised to the minimum. If none is reported, content less
// available height is measured, as in 900 - 860 = 40. A measurement taller than the video itself,
// 500 against 400, is treated as a passing layout state, so a stored value is preferred and the
// 500 accepted only when nothing is stored. Values of a point or less without a title bar mean no
// chrome, whatever is stored or measurable.
TEST(EasyWindowSizingUpdate, EffectiveTopChrome) {
  using U = EasyWindowSizingUpdate;
  struct Case {
    const char* name;
    double top, minTop;
    bool titlebar;
    double stored, content, available;
    double effective;
    std::string source;
  } cases[] = {
      {"no chrome at all", 1, 0.5, false, 30, 900, 600, 0, "reported"},
      {"reported", 28, 20, false, 0, 900, 872, 28, "reported"},
      {"reported below minimum", 10, 20, false, 0, 900, 872, 20, "reported"},
      {"measured", 0, 20, false, 0, 900, 860, 40, "measured"},
      {"measured below floor", 0, 50, false, 0, 900, 860, 50, "measured"},
      {"measured taller than the video, stored kept", 0, 20, false, 30, 900, 400, 30, "retainedDuringTransientLayout"},
      {"measured taller than the video, nothing stored", 0, 20, false, 0, 900, 400, 500, "measured"},
      {"no measurement, nothing stored", 0, 20, false, 0, 0, 0, 20, "fallback"},
      {"no measurement, stored kept", 0, 20, false, 30, 900, 900, 30, "retainedDuringTransientLayout"},
      {"title bar counts", 0, 0, true, 0, 900, 872, 28, "measured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chrome = U::effectiveTopChrome(c.top, c.minTop, c.titlebar, c.stored, c.content, c.available);
    EXPECT_DOUBLE_EQ(chrome.effective, c.effective);
    EXPECT_EQ(chrome.source, c.source);
  }
}

// The order of the tests matters when several things change together. The first video frame goes
// before a changed minimum width, which goes before a rotation. A rotation arriving with the first
// frame is not lost but flagged to follow it. An unknown previous rotation never counts as a turn.
TEST(EasyWindowSizingUpdate, DecisionTree) {
  using U = EasyWindowSizingUpdate;
  using B = U::Branch;
  struct Case {
    const char* name;
    bool hasVideo, hadVideo, gate;
    std::optional<int> previous;
    int rotation;
    bool widthChanged;
    B branch;
    bool rotateAfterFirst;
  } cases[] = {
      {"first video-less update", false, false, false, 0, 0, false, B::noVideoFrameInitialAspectEnforce, false},
      {"later video-less update", false, false, true, 0, 0, false, B::noVideoFrameStable, false},
      {"video-less rotation", false, false, true, 0, 90, false, B::noVideoFrameRotationEnforce, false},
      {"no previous rotation", false, false, true, std::nullopt, 90, false, B::noVideoFrameStable, false},
      {"first video frame", true, false, true, 0, 0, false, B::firstVideoFrame, false},
      {"first video frame with a rotation", true, false, true, 0, 90, true, B::firstVideoFrame, true},
      {"minimum width changed", true, true, true, 0, 90, true, B::minimumWidthChanged, false},
      {"rotation", true, true, true, 0, 90, false, B::rotationChange, false},
      {"nothing", true, true, true, 90, 90, false, B::noRotationChange, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = U::decide(c.hasVideo, c.hadVideo, c.gate, c.previous, c.rotation, c.widthChanged);
    EXPECT_EQ(d.branch, c.branch);
    EXPECT_EQ(d.rotateAfterFirstVideoFrame, c.rotateAfterFirst);
  }
  // Half a point is the tolerance, and a difference of exactly 0.5 still counts as unchanged.
  EXPECT_FALSE(U::minimumWidthChanged(300, 300.5));
  EXPECT_TRUE(U::minimumWidthChanged(300, 300.6));
}

TEST(EasyWindowSizingUpdate, MinimumsOnlyRiseExceptForTheLaunchSize) {
  using U = EasyWindowSizingUpdate;
  // A value comes back only when the minimum must rise by more than half a point; a lower need or
  // 300.4 against 300 gives nothing.
  EXPECT_EQ(U::raisedMinimumContentWidth(200, 300), 300);
  EXPECT_FALSE(U::raisedMinimumContentWidth(300, 200));
  EXPECT_FALSE(U::raisedMinimumContentWidth(300, 300.4));
  expectSize(U::minimumContentSize({200, 400}, {0, 0}, 320), {320, 400});
  // A negative or NaN dimension gives way to the second size instead of spreading into the result.
  expectSize(U::minimumContentSize({-5, std::nan("")}, {250, 300}, 0), {250, 300});

  auto lowered = U::loweredLaunchMinimums({400, 800}, {400, 800}, {333, 729}, {333, 729});
  EXPECT_TRUE(lowered.changed);
  expectSize(lowered.content, {333, 729});
  // Lowering never raises: 333.5 is within half a point of 333 and 100 is already below 729, so
  // both stay exactly as they were.
  lowered = U::loweredLaunchMinimums({333.5, 100}, {333.5, 100}, {333, 729}, {333, 729});
  EXPECT_FALSE(lowered.changed);
  expectSize(lowered.content, {333.5, 100});

  // The launch size shrinks a 900-point-wide window, not one within a point.
  EXPECT_TRUE(U::isOversizedForLaunch({900, 729}, {333, 729}, 0));
  // One point over in each dimension is still tolerated, which keeps rounding from triggering a
  // shrink.
  EXPECT_FALSE(U::isOversizedForLaunch({334, 730}, {333, 729}, 0));
  EXPECT_FALSE(U::isOversizedForLaunch({200, 400}, {333, 729}, 0));
  expectSize(U::launchPhoneSize(270), {729, 333});
}

}  // namespace
}  // namespace velmora
