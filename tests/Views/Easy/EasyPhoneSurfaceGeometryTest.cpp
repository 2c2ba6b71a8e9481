// The phone surface's pure geometry: the fit into the window's space, the
// rotation's source size and the rounded outline.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Views/Easy/EasyMirroringPhoneWindowShape.h"
#include "Views/Easy/EasyPhoneSurfaceLayout.h"

using namespace velmora;
using Branch = EasyPhoneSurfaceLayoutBranch;

namespace {

// Width over height of a portrait phone, so a height times this gives the width that goes with it.
constexpr double phoneRatio = 390.0 / 844.0;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row of the fit table: the space and ratio go in, and the branch, phone size and leftovers
// are what must come out.
struct FitCase {
  QSizeF available;
  double ratio;
  Branch branch;
  QSizeF phone;
  // Space left beside and below the phone. It never goes negative: a phone 0.166 wider than its
  // space leaves 0.
  double horizontalUnused, verticalUnused;
};

TEST(EasyPhoneSurfaceLayout, FitCases) {
  // The height is tried first: 866 high gives 866 * 390 / 844 = 400.166 wide, which a 400 wide
  // space accepts because the excess is within one point. At 870 high the width would be 402.014,
  // too far over, so the width drives instead and 400 / ratio = 865.641 leaves 4.359 below. An
  // unusable size or ratio gives an empty phone, and the whole space counts as unused, with a NaN
  // or negative side counted as 0.
  const FitCase cases[] = {
      // within the point of tolerance the height drives
      {{400, 866}, phoneRatio, Branch::exactFit, {400.166, 866}, 0, 0},
      // 0.924 point wider than the space still fits the height
      {{390, 846}, phoneRatio, Branch::exactFit, {390.924, 846}, 0, 0},
      {{500, 866}, phoneRatio, Branch::heightDriven, {400.166, 866}, 99.834, 0},
      {{400, 1000}, phoneRatio, Branch::widthDriven, {400, 865.641}, 0, 134.359},
      // a leftover of one point or less is an exact fit
      {{401.1, 866}, phoneRatio, Branch::exactFit, {400.166, 866}, 0.934, 0},
      {{400, 870}, phoneRatio, Branch::widthDriven, {400, 865.641}, 0, 4.359},
      {{0, 500}, phoneRatio, Branch::invalidGeometry, {0, 0}, 0, 500},
      {{300, 500}, 0, Branch::invalidGeometry, {0, 0}, 300, 500},
      {{300, 500}, nan, Branch::invalidGeometry, {0, 0}, 300, 500},
      {{nan, 500}, phoneRatio, Branch::invalidGeometry, {0, 0}, 0, 500},
      {{-20, -5}, phoneRatio, Branch::invalidGeometry, {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    // The rows share the same expectations, so a failure needs the space and ratio to tell which
    // row it was.
    SCOPED_TRACE(testing::Message() << c.available.width() << "x" << c.available.height() << " r=" << c.ratio);
    const auto layout = EasyPhoneSurfaceLayout::make(c.available, c.ratio);
    EXPECT_EQ(toString(layout.branch), toString(c.branch));
    EXPECT_NEAR(layout.phoneSize.width(), c.phone.width(), 0.001);
    // The table rounds to three decimals (865.641 for 865.64102...), hence the tolerance.
    EXPECT_NEAR(layout.phoneSize.height(), c.phone.height(), 0.001);
    // A NaN that leaked through from the input would fail here, since no NaN is near a number.
    EXPECT_NEAR(layout.horizontalUnused, c.horizontalUnused, 0.001);
    EXPECT_NEAR(layout.verticalUnused, c.verticalUnused, 0.001);
  }
}

TEST(EasyPhoneSurfaceLayout, RatioAndRotationFollowTheDisplayedSize) {
  // Without a usable width the ratio falls back to the portrait 390 / 844; a landscape size keeps
  // its own ratio, above 1.
  EXPECT_DOUBLE_EQ(EasyPhoneSurfaceLayout::aspectRatio({0, 844}), 0.46208530805687204);
  EXPECT_DOUBLE_EQ(EasyPhoneSurfaceLayout::aspectRatio({844, 390}), 844.0 / 390.0);
  const QSizeF display(844, 390);
  // Quarter turns swap width and height, also when negative or past a full turn: 450 is 90 and -90
  // is 270.
  for (int rotation : {90, 270, -90, 450})
    EXPECT_EQ(EasyPhoneSurfaceLayout::rotationSourceSize(display, rotation), QSizeF(390, 844)) << rotation;
  // Half and full turns leave the sides as they are.
  for (int rotation : {0, 180, -180, 360})
    EXPECT_EQ(EasyPhoneSurfaceLayout::rotationSourceSize(display, rotation), display) << rotation;
}

TEST(EasyMirroringPhoneWindowShape, CornerRadiusFollowsTheShortSide) {
  const EasyMirroringPhoneWindowShape shape;
  EXPECT_NEAR(shape.cornerRadius({0, 0, 390, 844}), 390 * 55.0 / 430.0, 1e-9);
  // On its side the phone keeps its radius, because 390 is still the short side: 390 * 55 / 430 =
  // 49.88.
  EXPECT_NEAR(shape.cornerRadius({0, 0, 844, 390}), 49.88, 0.01);
  EXPECT_EQ(shape.cornerRadius({0, 0, 0, 844}), 0);
  // An inset of 3 on both sides uses up the width of 6, so there is neither a radius nor an
  // outline left.
  EXPECT_EQ(shape.inset(3).cornerRadius({0, 0, 6, 844}), 0);
  EXPECT_TRUE(shape.inset(3).path({0, 0, 6, 844}).isEmpty());
  EXPECT_EQ(EasyMirroringPhoneWindowShape{}.cornerRadius({0, 0, nan, 100}), 0);
}

TEST(EasyMirroringPhoneWindowShape, InsetsAddUpAndShrinkTheRectangle) {
  // Insets accumulate: 2 and 2 take 4 off each side, so 390 x 844 becomes 382 x 836, and the
  // radius shrinks with the new short side.
  const auto twice = EasyMirroringPhoneWindowShape{}.inset(2).inset(2);
  EXPECT_EQ(twice.insetAmount, 4);
  const QRectF r(0, 0, 390, 844);
  EXPECT_EQ(twice.path(r).boundingRect(), QRectF(4, 4, 382, 836));
  EXPECT_NEAR(twice.cornerRadius(r), 382 * 55.0 / 430.0, 1e-9);
  // The border's stroke: inset by half a point, radius from the inset rectangle.
  EXPECT_NEAR(EasyMirroringPhoneWindowShape{}.inset(0.5).cornerRadius(r), 389 * 55.0 / 430.0, 1e-9);
}

TEST(EasyMirroringPhoneWindowShape, CornersLieOutsideTheOutline) {
  const QRectF r(0, 0, 390, 844);
  const QPainterPath path = EasyMirroringPhoneWindowShape{}.path(r);
  // The corner arc is centred near (49.9, 49.9). The point (2, 2) is about 67.7 from there, beyond
  // the radius, while (20, 20) is about 42.3 away and inside.
  EXPECT_FALSE(path.contains(QPointF(2, 2)));
  EXPECT_FALSE(path.contains(QPointF(388, 842)));
  EXPECT_TRUE(path.contains(QPointF(195, 2)));
  EXPECT_TRUE(path.contains(QPointF(2, 422)));
  EXPECT_TRUE(path.contains(QPointF(20, 20)));  // inside the arc of radius ~49.9
}

}  // namespace

#include "Views/Easy/EasyPhoneSurfaceStack.h"

namespace {

using Layer = EasyPhoneSurfaceStack::Layer;
using Inputs = EasyPhoneSurfaceStack::Inputs;

// Joins the layer names in the order given, so that one string comparison checks both which layers
// are present and their order.
std::string names(const std::vector<Layer>& layers) {
  std::string s;
  for (Layer l : layers) s += std::string(s.empty() ? "" : " ") + EasyPhoneSurfaceStack::layerName(l);
  return s;
}

TEST(EasyPhoneSurfaceStack, LayersByCondition) {
  struct Case {
    const char* what;
    Inputs in;
    const char* layers;
  };
  // Starts from default inputs and applies the row's edit, so each row states only what it
  // changes; a changed default in Inputs can therefore alter several rows.
  auto with = [](auto edit) {
    Inputs in;
    edit(in);
    return in;
  };
  // A frame replaces the backing and waiting view with the video, while the cursor bridge is in
  // every row. The veil and the recovery layer each have a row without a frame, where their own
  // flags alone add nothing.
  const Case cases[] = {
      {"waiting", Inputs{}, "backing waitingView cursorBridge"},
      {"picture, accuracy experiment on (default)", with([](Inputs& i) { i.hasFrame = true; }), "video cursorBridge"},
      {"accuracy experiment on, its overlay off: still no gesture feedback", with([](Inputs& i) {
         i.hasFrame = true;
         i.pointerTransportOverlayEnabled = false;
       }),
       "video cursorBridge"},
      {"experiment off: gesture feedback", with([](Inputs& i) {
         i.hasFrame = true;
         i.pointerTransportEnabled = false;
       }),
       "video gestureFeedback cursorBridge"},
      {"accuracy overlay", with([](Inputs& i) { i.pointerTransportOverlayEnabled = true; }),
       "backing waitingView cursorBridge pointerSpike"},
      {"privacy blur without a frame: no veil", with([](Inputs& i) { i.privacyBlurEnabled = true; }),
       "backing waitingView cursorBridge"},
      {"privacy blur with a frame", with([](Inputs& i) {
         i.privacyBlurEnabled = true;
         i.hasFrame = true;
       }),
       "video cursorBridge privacyVeil"},
      {"recovery needs a frame", with([](Inputs& i) {
         i.activeSource = VelmoraVideoSourceKind::broadcast;
         i.broadcastNeedsRecovery = true;
       }),
       "backing waitingView cursorBridge"},
      {"warning above recovery, auto-connect below", with([](Inputs& i) {
         // The idle overlay shows here although the active source is broadcast, so it follows its
         // own flag and not the source.
         i.hasFrame = true;
         i.activeSource = VelmoraVideoSourceKind::broadcast;
         i.broadcastNeedsRecovery = true;
         i.rotationWarningVisible = true;
         i.autoConnectOverlayPresent = true;
         i.airPlayIdleOverlayVisible = true;
       }),
       "video cursorBridge airPlayIdle rotationWarning recovery autoConnect"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(EasyPhoneSurfaceStack::layersFor(c.in)), c.layers) << c.what;
}

TEST(EasyPhoneSurfaceStack, SourceIdentifiers) {
  using K = VelmoraVideoSourceKind;
  // The kind none shares broadcast's identifier, while the text "none" stands for the screenshot,
  // mjpeg and h264 kinds.
  const std::pair<K, const char*> table[] = {{K::broadcast, "replaykit"},
                                             {K::none, "replaykit"},
                                             {K::airPlay, "airplay"},
                                             {K::iosScreenCaptureUSB, "usb-native"},
                                             {K::screenshot, "none"},
                                             {K::mjpeg, "none"},
                                             {K::h264, "none"}};
  for (auto [kind, id] : table) EXPECT_EQ(EasyPhoneSurfaceStack::videoSourceIdentifier(kind), id) << toString(kind);
}

}  // namespace
