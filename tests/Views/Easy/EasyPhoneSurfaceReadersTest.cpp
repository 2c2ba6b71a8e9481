// The invisible readers of the Easy page, on real widgets: the window
// binder, the size reader and the host window reader report once per change.
#include <gtest/gtest.h>

#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QWindow>

#include "App/AppState.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyConnectionTutorialHostWindowReader.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyPhoneSurfaceSizeReader.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyWindowBinder.h"
#include "Views/Easy/EasyWindowMoveHandle.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Changes real widgets, lets the event loop run, then counts what came out: callback reports
// gathered in vectors, or log lines held by a LogCapture. Some reports arrive only in a later turn
// of the loop, so settle() stands between most changes and their checks. Where start-up may give
// several reports, a test takes the count so far as its baseline and checks the growth from there.
// The page tests share a fixture whose window starts at 400 x 866; the others build just the
// widgets they need.
struct Report {
  QWindow* window;
  QRectF frame;
  int rotation;
};

// A top-level window holding a surface at (10, 20) 100 x 200.
struct Host {
  QWidget window;
  // A child of window, which deletes it; a test that detaches it has to put it back for that to
  // hold.
  QWidget* surface;
  Host() {
    window.resize(300, 400);
    surface = new QWidget(&window);
    surface->setGeometry(10, 20, 100, 200);
  }
};

TEST(EasyWindowBinder, ReportsEachChangeOfWindowFrameOrRotationOnce) {
  Host host;
  std::vector<Report> reports;
  auto& binder = *new EasyWindowBinder(host.surface);
  auto record = [&](QWindow* w, QRectF f, int r) { reports.push_back({w, f, r}); };
  // Before any window: one report of none, zero rectangle, the rotation folded.
  auto detached = std::make_unique<QWidget>();
  // Its parent is never shown, so there is no native window to report.
  auto& lone = *new EasyWindowBinder(detached.get());
  std::vector<Report> loneReports;
  // -90 + 360 = 270: a negative rotation is reported as the equal positive angle.
  lone.update({390, 844}, -90, [&](QWindow* w, QRectF f, int r) { loneReports.push_back({w, f, r}); });
  settle();
  ASSERT_EQ(loneReports.size(), 1u);
  EXPECT_EQ(loneReports[0].window, nullptr);
  EXPECT_EQ(loneReports[0].frame, QRectF(0, 0, 0, 0));
  EXPECT_EQ(loneReports[0].rotation, 270);

  // Bound before the window is shown, so a report of no window may come first; that is why only
  // the last report is checked.
  binder.update({390, 844}, 0, record);
  host.window.show();
  settle();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().window, host.window.windowHandle());
  // y up from the content's bottom-left: 400 - (20 + 200)
  EXPECT_EQ(reports.back().frame, QRectF(10, 180, 100, 200));
  // The number of reports while the window comes up is left open; from here on each change is
  // counted against this baseline.
  const auto settled = reports.size();

  // Unchanged geometry, a new phone size, repeated updates: nothing.
  binder.update({1170, 2532}, 360, record);
  // 360 folds to 0, the rotation already reported, and the phone size is no part of a report, so
  // neither the update nor this direct request finds a change.
  binder.reportWindowIfNeeded();
  settle();
  EXPECT_EQ(reports.size(), settled);

  // 450 - 360 = 90, this time a rotation that differs from the last one.
  binder.update({390, 844}, 450, record);
  settle();
  ASSERT_EQ(reports.size(), settled + 1);
  EXPECT_EQ(reports.back().rotation, 90);

  // The window grows taller: the y-up frame moves although the widget did not.
  host.window.resize(300, 500);
  settle();
  ASSERT_EQ(reports.size(), settled + 2);
  // 500 - (20 + 200) = 280: the distance from the content's bottom edge grew by the 100 the window
  // gained.
  EXPECT_EQ(reports.back().frame, QRectF(10, 280, 100, 200));

  // Detached: the window as none, once; back in the same window: reported again.
  host.surface->setParent(nullptr);
  settle();
  ASSERT_EQ(reports.size(), settled + 3);
  EXPECT_EQ(reports.back().window, nullptr);
  // Asked again while still detached: none was the last report, so it isn't repeated.
  binder.reportWindowIfNeeded();
  EXPECT_EQ(reports.size(), settled + 3);
  host.surface->setParent(&host.window);
  // setParent puts the widget at (0, 0) of its new parent and hides it, so both its place and its
  // visibility have to be restored.
  host.surface->setGeometry(10, 20, 100, 200);
  host.surface->show();
  settle();
  // Reparenting, moving and showing may each give a report, so only the least number and the last
  // report are fixed.
  ASSERT_GE(reports.size(), settled + 4);
  EXPECT_EQ(reports.back().window, host.window.windowHandle());
  EXPECT_EQ(reports.back().frame, QRectF(10, 280, 100, 200));
}

TEST(EasyPhoneSurfaceSizeReader, OneReportPerTurnWithTheLatestSize) {
  QWidget region;
  region.show();
  std::vector<QSizeF> sizes;
  auto& reader = *new EasyPhoneSurfaceSizeReader(&region, [&](QSizeF s) { sizes.push_back(s); });
  region.resize(100, 100);
  region.resize(120, 100);
  region.resize(130, 140);
  // Nothing is delivered inside resize() itself; an immediate report would have passed on 100 x
  // 100 and 120 x 100, sizes already out of date by the end of the turn.
  EXPECT_TRUE(sizes.empty());
  settle();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], QSizeF(130, 140));

  // A, B, back to A within a turn: A once; an update that measures A again reports nothing.
  region.resize(50, 60);
  region.resize(70, 80);
  region.resize(50, 60);
  settle();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], QSizeF(50, 60));
  // A new callback alone is no reason to report: the size is still the 50 x 60 last sent.
  reader.update([&](QSizeF s) { sizes.push_back(s); });
  settle();
  EXPECT_EQ(sizes.size(), 2u);
}

TEST(EasyPhoneSurfaceSizeReader, AZeroRegionIsNeverReportedAndADeletedReaderDropsItsSize) {
  QWidget region;
  region.resize(0, 0);
  region.show();
  std::vector<QSizeF> sizes;
  auto& reader = *new EasyPhoneSurfaceSizeReader(&region, [&](QSizeF s) { sizes.push_back(s); });
  // Construction and update are both chances to measure, and neither may send the empty size.
  reader.update([&](QSizeF s) { sizes.push_back(s); });
  settle();
  EXPECT_TRUE(sizes.empty());
  // Both readers watch the same region and write to the same vector, so the final count tells
  // whether one or both reported.
  auto* doomed = new EasyPhoneSurfaceSizeReader(&region, [&](QSizeF s) { sizes.push_back(s); });
  region.resize(10, 10);
  // Deleted in the same turn as the resize, before its report is due; a report that outlived the
  // reader would make the count 2.
  delete doomed;
  settle();
  ASSERT_EQ(sizes.size(), 1u);  // only the surviving reader
}

TEST(EasyConnectionTutorialHostWindowReader, ReportsTheHostOncePerChange) {
  QWidget window;
  window.resize(200, 200);
  auto* page = new QWidget(&window);
  std::vector<std::pair<QWindow*, std::string>> reports;
  auto& reader = *new EasyConnectionTutorialHostWindowReader(
      page, [&](QWindow* w, const std::string& r) { reports.emplace_back(w, r); });
  reader.update([&](QWindow* w, const std::string& r) { reports.emplace_back(w, r); });
  settle();
  EXPECT_TRUE(reports.empty());  // no native window yet, and none before
  window.show();
  settle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, window.windowHandle());
  EXPECT_EQ(reports[0].second, "viewDidMoveToWindow");
  // Same window as before, so replacing the callback gives no second report.
  reader.update([&](QWindow* w, const std::string& r) { reports.emplace_back(w, r); });
  settle();
  EXPECT_EQ(reports.size(), 1u);
  // The page becomes a top-level widget of its own and has no native window until shown, hence the
  // null below.
  page->setParent(nullptr);
  settle();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, nullptr);
  // Once detached it has no parent to delete it.
  delete page;
}

// Members are destroyed in reverse order: the window goes first and takes the page with it, while
// the state and defaults the page was given still exist. The folder goes last, after the defaults
// whose file lies in it.
class EasyPage : public ::testing::Test {
 protected:
  TempDir folder{"velmora-easy-page"};
  UserDefaults defaults{folder / "defaults.plist"};
  AppState state;
  QMainWindow window;
  EasyModeView* page = nullptr;

  void SetUp() override {
    // The layout is measured at sizes the phone's proportions would not keep.
    page = new EasyModeView(
        state, {},
        EasyModeView::Environment{.services = EasyModeServices{}, .defaults = &defaults, .sizesWindow = false});
    // The main window takes ownership of the page, so the page pointer is never deleted here.
    window.setCentralWidget(page);
    window.resize(400, 866);
    window.show();
    // The first layout has to be finished before a test reads sizes or starts capturing the log.
    settle();
  }
};

TEST_F(EasyPage, FitsTheSurfaceTopLeadingAndClipsItToTheOutline) {
  window.resize(500, 866);
  settle();
  QWidget* surface = page->phoneSurfaceContainer();
  // The height is the limit: the extra 100 of width stays empty at the right, as the surface is
  // held to the top left.
  EXPECT_EQ(surface->geometry(), QRect(0, 0, 400, 866));
  // The surface kept its size, so nothing was measured anew.
  EXPECT_EQ(page->phoneSurfaceAvailableSize(), QSizeF(400, 866));
  window.resize(500, 900);
  settle();
  // With 900 of height the width follows in proportion: 400 / 866 x 900 is about 415.7, drawn as
  // 416.
  EXPECT_EQ(surface->geometry(), QRect(0, 0, 416, 900));
  EXPECT_NEAR(page->phoneSurfaceSize().width(), 416, 0.5);
  EXPECT_EQ(page->phoneSurfaceAvailableSize(), QSizeF(500, 900));
  // Back to a 400 x 866 surface, which the points below are chosen for.
  window.resize(500, 866);
  settle();
  // The cut-off corners take no clicks; the surface's middle and edges do.
  EXPECT_FALSE(surface->mask().contains(QPoint(1, 1)));
  EXPECT_FALSE(surface->mask().contains(QPoint(398, 864)));
  EXPECT_TRUE(surface->mask().contains(QPoint(200, 1)));
  EXPECT_EQ(page->childAt(1, 1), nullptr);
  EXPECT_NE(page->childAt(200, 400), nullptr);
  // The grip's handle sits at the top centre.
  EXPECT_EQ(page->easyWindowMoveHandle()->geometry(), QRect(168, 0, 64, 24));
  EXPECT_EQ(page->easyWindowMoveHandle()->accessibleName(), "Move Velmora window");
}

TEST_F(EasyPage, TurnsTheStackAsAWholeAndBackAgain) {
  EasyPhoneSurfaceStack* stack = page->phoneSurface();
  EXPECT_EQ(stack->parentWidget(), page->phoneSurfaceContainer());
  window.resize(866, 400);
  page->setPhoneDisplayRotationDegrees(90);
  settle();
  ASSERT_NE(page->rotatedView(), nullptr);
  // Checked before its rotation is read: only while turned does the stack sit in a graphics proxy.
  ASSERT_NE(stack->graphicsProxyWidget(), nullptr);
  // Sideways: the display is landscape, the unrotated stack portrait, turned 90 degrees.
  EXPECT_EQ(page->phoneSurfaceContainer()->size(), QSize(866, 400));
  // The stack keeps its upright size and the quarter turn swaps the sides on screen, so its own
  // layout needs no sideways case.
  EXPECT_EQ(stack->size(), QSize(400, 866));
  EXPECT_EQ(stack->graphicsProxyWidget()->rotation(), 90);
  // -180 + 360 = 180; a half turn keeps the sides, so the window goes back to portrait.
  page->setPhoneDisplayRotationDegrees(-180);
  window.resize(400, 866);
  settle();
  EXPECT_EQ(stack->graphicsProxyWidget()->rotation(), 180);
  page->setPhoneDisplayRotationDegrees(0);
  settle();
  EXPECT_EQ(page->rotatedView(), nullptr);
  EXPECT_EQ(stack->parentWidget(), page->phoneSurfaceContainer());
  // Leaving the proxy means a new parent, and reparenting hides a widget, so the stack has to be
  // shown again.
  EXPECT_TRUE(stack->isVisible());
  EXPECT_EQ(stack->geometry(), QRect(0, 0, 400, 866));
}

TEST_F(EasyPage, MeasurementsWithinHalfAPointChangeNothing) {
  const QSizeF before = page->phoneSurfaceSize();
  // Starts after the fixture's own layout, so earlier measurements aren't counted.
  LogCapture log;
  const auto layout = page->currentLayout();
  // Both axes differ by 0.4, one up and one down, so neither direction passes the half-point
  // limit.
  page->updatePhoneSurfaceSize(before + QSizeF(0.4, -0.4), page->phoneSurfaceAvailableSize(), layout);
  const LogLine measured{.category = "EasyMode", .tag = "EasyGeometry", .keys = {"surfaceWidth", "surfaceHeight"}};
  EXPECT_EQ(page->phoneSurfaceSize(), before);
  EXPECT_EQ(log.countLines(measured), 0u);
  // 0.6 on one axis is enough, though the height is unchanged; the new size is taken as given,
  // without rounding.
  page->updatePhoneSurfaceSize(before + QSizeF(0.6, 0), page->phoneSurfaceAvailableSize(), layout);
  EXPECT_EQ(page->phoneSurfaceSize(), before + QSizeF(0.6, 0));
  EXPECT_EQ(log.countLines(measured), 1u) << log.dump();
}

}  // namespace

#include "Views/Easy/EasyMirroringHeaderDragSurface.h"

namespace {

TEST(EasyPhoneSurfaceStackLayers, AppearAndGoWithTheirConditionsAndLogOnlyThen) {
  LogCapture log;
  EasyPhoneSurfaceStack stack;
  stack.resize(390, 844);
  int built = 0;
  stack.setLayerFactory(EasyPhoneSurfaceStack::Layer::privacyVeil, [&](QWidget* parent) {
    ++built;
    return new QWidget(parent);
  });
  EasyPhoneSurfaceStack::Inputs in;
  stack.apply(in);
  // Names only the key, so it counts backing lines of either branch: a repeated apply with equal
  // inputs must add none.
  const LogLine backing{.category = "EasyMode", .tag = "EasyPresentation", .keys = {"branch"}};
  EXPECT_EQ(log.countLines({.tag = backing.tag, .fields = {{"branch", "no-frame-window-background"}}}), 1u)
      << log.dump();
  stack.apply(in);
  EXPECT_EQ(log.countLines(backing), 1u);
  in.hasFrame = true;
  in.privacyBlurEnabled = true;
  in.activeSource = VelmoraVideoSourceKind::airPlay;
  stack.apply(in);
  EXPECT_EQ(log.countLines({.tag = backing.tag, .fields = {{"branch", "frame-present"}}}), 1u);
  EXPECT_EQ(log.countLines({.category = "EasyMode",
                            .tag = "EasyPrivacyBlur",
                            .fields = {{"visible", "true"},
                                       {"hasFrame", "true"},
                                       {"activeSource", "airPlay"},
                                       {"blurRadius", "28.000000"},
                                       {"veilOpacity", "0.140000"}}}),
            1u)
      << log.dump();
  ASSERT_NE(stack.layerWidget(EasyPhoneSurfaceStack::Layer::privacyVeil), nullptr);
  // The veil lets clicks through to the picture.
  EXPECT_TRUE(
      stack.layerWidget(EasyPhoneSurfaceStack::Layer::privacyVeil)->testAttribute(Qt::WA_TransparentForMouseEvents));
  // Only the setting changes and the frame stays, so the veil goes because of the setting alone.
  in.privacyBlurEnabled = false;
  stack.apply(in);
  EXPECT_EQ(log.countLines({.tag = "EasyPrivacyBlur",
                            .fields = {{"enabled", "false"}, {"hasFrame", "true"}, {"activeSource", "airPlay"}}}),
            1u);
  // One line for appearing and one for going; the applies before the veil was wanted logged
  // nothing about it.
  EXPECT_EQ(log.countLines({.tag = "EasyPrivacyBlur"}), 2u);
  // The veil need not be gone when apply returns, so the loop runs before the check.
  settle();
  EXPECT_EQ(stack.layerWidget(EasyPhoneSurfaceStack::Layer::privacyVeil), nullptr);
  // Four applies, one factory call: the layer is built when first wanted and not again.
  EXPECT_EQ(built, 1);
}

TEST(EasyMirroringHeaderDragSurface, APressWithoutAWindowIsSkipped) {
  LogCapture log;
  // Never shown, so it has no native window to move.
  EasyMirroringHeaderDragSurface lone;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // sendEvent delivers before it returns, so the log can be read at once.
  QCoreApplication::sendEvent(&lone, &press);
  EXPECT_TRUE(log.has({.category = "EasyMode", .tag = "EasyPresentationHeader", .fields = {{"branch", "no-window"}}}));
}

}  // namespace
