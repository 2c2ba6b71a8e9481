// The Easy window's aspect policy without a window: a state in, a content
// size and the next frame out, through enforcement, rotation, the screen's
// limits, the user's corner and the launch size.
#include <gtest/gtest.h>

#include <limits>

#include "App/Easy/EasyWindowAspectPolicy.h"

namespace velmora {
namespace {

using Policy = EasyWindowAspectPolicy;
using Outcome = Policy::Enforcement::Outcome;
using D = EasyWindowResizeDriver;
constexpr double uprightAspect = 390.0 / 844.0;
const QRectF screen(0, 0, 1920, 1080);

EasyWindowAspectState window(QRectF frame, QSizeF extra = {0, 0}) {
  EasyWindowAspectState s;
  s.frame = frame;
  s.frameExtra = extra;
  s.content = frame.size() - extra;
  s.visibleFrame = screen;
  return s;
}

EasyWindowAspectState sideways(EasyWindowAspectState s) {
  s.rotationDegrees = 90;
  s.displayedPhoneSize = {844, 390};
  return s;
}

void expectRect(const QRectF& actual, const QRectF& expected) {
  EXPECT_NEAR(actual.x(), expected.x(), 0.05);
  EXPECT_NEAR(actual.y(), expected.y(), 0.05);
  EXPECT_NEAR(actual.width(), expected.width(), 0.05);
  EXPECT_NEAR(actual.height(), expected.height(), 0.05);
}

TEST(EasyWindowAspectPolicy, EnforcementGivesTheFrameOfThePhonesAspect) {
  const double w500 = 500 * uprightAspect;  // 231.04
  struct Case {
    const char* name;
    EasyWindowAspectState state;
    std::optional<D> forced;
    D driver;
    QRectF frame;
  } cases[] = {
      {"upright: the height leads, around the centre",
       window({300, 40, 300, 500}),
       {},
       D::height,
       {450 - w500 / 2, 40, w500, 500}},
      {"sideways: the width leads",
       sideways(window({300, 40, 500, 300})),
       {},
       D::width,
       {300, 190 - w500 / 2, 500, w500}},
      {"a forced driver wins",
       window({300, 400, 300, 500}),
       D::width,
       D::width,
       {300, 650 - 150 / uprightAspect, 300, 300 / uprightAspect}},
      {"the chrome above the video keeps its height",
       [] {
         auto s = window({300, 40, 300, 540});
         s.nonVideoHeight = 40;
         return s;
       }(),
       {},
       D::height,
       {450 - w500 / 2, 40, w500, 540}},
      {"decorations: the frame adds them to the content",
       window({300, 40, 300, 530}, {0, 30}),
       {},
       D::height,
       {450 - w500 / 2, 40, w500, 530}},
      {"after the user's move the top-left stays",
       [] {
         auto s = window({300, 40, 300, 500});
         s.userPreferredTopLeft = QPointF(120, 80);
         return s;
       }(),
       {},
       D::height,
       {120, 80, w500, 500}},
      {"off the screen's left edge it comes back inside",
       window({-200, 40, 300, 500}),
       {},
       D::height,
       {0, 40, w500, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto enforcement = Policy::enforce(c.state, c.forced);
    ASSERT_EQ(enforcement.outcome, Outcome::resize);
    EXPECT_EQ(enforcement.driver, c.driver);
    const auto frame = Policy::frameFor(c.state, enforcement.target);
    EXPECT_TRUE(frame.changes);
    EXPECT_FALSE(frame.didClamp);
    expectRect(frame.target, c.frame);
  }
}

TEST(EasyWindowAspectPolicy, NothingToDoOrNothingValidLeavesTheFrame) {
  // Within a point of the aspect.
  EXPECT_EQ(Policy::enforce(window({300, 40, 231, 500}), std::nullopt).outcome, Outcome::unchanged);
  // Of the aspect but more than a point below the minimum width: it grows.
  auto narrow = window({300, 40, 231, 500});
  narrow.minimum = {300, 0};
  const auto grown = Policy::enforce(narrow, std::nullopt);
  ASSERT_EQ(grown.outcome, Outcome::resize);
  EXPECT_NEAR(grown.target.width(), 300, 0.01);
  EXPECT_NEAR(grown.target.height(), 300 / uprightAspect, 0.01);

  auto noPhone = window({300, 40, 300, 500});
  noPhone.displayedPhoneSize = {0, 844};
  auto infinitePhone = noPhone;
  infinitePhone.displayedPhoneSize = {std::numeric_limits<double>::infinity(), 844};
  auto noContent = window({300, 40, 0, 500});
  for (const auto& s : {noPhone, infinitePhone, noContent}) {
    EXPECT_EQ(Policy::enforce(s, std::nullopt).outcome, Outcome::invalidTarget);
    EXPECT_FALSE(Policy::rotated(s, 0, 90));
  }
  // A frame within a point of the current one is no change.
  EXPECT_FALSE(Policy::frameFor(window({300, 40, 300, 500}), {300.6, 499.5}).changes);
}

TEST(EasyWindowAspectPolicy, ALargeRequestShrinksIntoTheScreenKeepingTheChrome) {
  auto s = window({300, 40, 300, 500});
  s.nonVideoHeight = 40;
  // 1080 less the 64-point margin: 1016 high, of which 976 video.
  const auto frame = Policy::frameFor(s, {800, 1640});
  EXPECT_TRUE(frame.clampedToScreen);
  EXPECT_TRUE(frame.didClamp);
  EXPECT_NEAR(frame.clamped.height(), 1016, 0.01);
  EXPECT_NEAR(frame.clamped.width(), 800 * 976.0 / 1600, 0.01);
  // Centred on the old frame it would reach above the screen: moved inside.
  EXPECT_GE(frame.target.y(), 0);
  EXPECT_LE(frame.target.bottom(), 1080);
  // Without a screen the request is taken as it is.
  s.visibleFrame.reset();
  const auto unclamped = Policy::frameFor(s, {800, 1640});
  EXPECT_FALSE(unclamped.clampedToScreen);
  EXPECT_EQ(unclamped.clamped, QSizeF(800, 1640));
}

TEST(EasyWindowAspectPolicy, RotationTurnsThePhoneSurfaceAndItsWidthLeads) {
  // Upright 231 x 540 with 40 of chrome turned sideways: the video's 500 of
  // height becomes the width.
  auto s = sideways(window({300, 40, 231, 540}));
  s.nonVideoHeight = 40;
  const auto turned = Policy::rotated(s, 0, 90);
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->width(), 500, 0.01);
  EXPECT_NEAR(turned->height(), 40 + 500 * uprightAspect, 0.01);
  // Upside down keeps the width.
  auto upright = window({300, 40, 231, 500});
  const auto flipped = Policy::rotated(upright, 0, 180);
  ASSERT_TRUE(flipped);
  EXPECT_NEAR(flipped->width(), 231, 0.01);
}

TEST(EasyWindowAspectPolicy, LaunchShrinksOnlyAWindowLargerThanThePhone) {
  struct Case {
    const char* name;
    QRectF frame;
    bool valid, oversized;
  } cases[] = {
      {"wider", {0, 0, 700, 560}, true, true},
      {"taller", {0, 0, 300, 900}, true, true},
      {"smaller", {0, 0, 300, 600}, true, false},
      {"no size yet", {0, 0, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto launch = Policy::launch(window(c.frame));
    EXPECT_EQ(launch.valid, c.valid);
    EXPECT_EQ(launch.oversized, c.oversized);
    EXPECT_NEAR(launch.preferred.height(), 729, 0.01);
    EXPECT_NEAR(launch.preferred.width(), 333, 0.01);
  }
  // Sideways the launch phone is turned.
  const auto turned = Policy::launch(sideways(window({0, 0, 700, 560})));
  EXPECT_NEAR(turned.preferred.width(), 729, 0.01);
}

}  // namespace
}  // namespace velmora
