/*
 * Checks how a window's chrome, size and placement follow the accessor's parameters, and how
 * deferred steps merge or stand down when things change before they run. The accessor tests build
 * a Host, which puts a manual queue behind the chrome code, so queued work happens when a test
 * calls run(). That queue sits in a shared slot and has to be taken out again before it is
 * destroyed. The presentation chrome tests call static functions on plain widgets and read the
 * result back through WindowChromeSupport and captured log lines.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "App/Chrome/WindowGeometry.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/Chrome/VelmoraPresentationWindowChrome.h"
#include "Views/Chrome/VelmoraWindowAccessor.h"
#include "Views/Chrome/VelmoraWindowChromeModifier.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace std::chrono_literals;
namespace S = WindowChromeSupport;
using View = VelmoraWindowAccessor::AspectRatioView;

namespace {

// A host window with a page and an accessor behind it, run on a manual queue.
struct Host {
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  // Members are built in this order and destroyed in reverse: the queue needs the time source at
  // construction, and the window with its children goes before the queue does.
  ManualQueue queue{"main", time};
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QWidget* page = new QWidget(window.get());
  View* accessor = nullptr;

  // The queue goes in first, so that work caused by the set-up lands on it. The constructor leaves
  // that work queued, which lets a test move or constrain the window before the first run().
  explicit Host(VelmoraWindowAccessor parameters, QSize size = {500, 844}) {
    S::setQueueForTesting(&queue);
    S::setStyleMask(window.get(), S::requiredStyleMask);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    accessor = parameters.makeWidget(window.get());
    window->resize(size);
    window->show();
    // The layout was given only the page, so the accessor gets the window's rectangle by hand and
    // is then lowered beneath the page.
    accessor->setGeometry(window->rect());
    accessor->lower();
  }
  // Runs before the members are destroyed, so the chrome code is not left holding a pointer to a
  // dead queue.
  ~Host() { S::setQueueForTesting(nullptr); }
  void run() { queue.runPending(); }
};

// With the default size, a window 844 high gets an aspect width of 844 * 390 / 844 = 390, which
// keeps the expected widths easy to read.
VelmoraWindowAccessor phone(QSizeF size = {390, 844}) {
  VelmoraWindowAccessor a;
  a.aspectPolicy = VelmoraWindowAspectPolicy::contentAspect(size);
  a.chromeStyle = VelmoraWindowChromeStyle::iPhoneMirroringPresentation;
  return a;
}

}  // namespace

// The presentation style has a minimum width of 333 under both policies, while the standard
// style's minimums depend on the policy: 360 by 460 when it is disabled, 300 and no minimum height
// with an aspect. The ideal width is that of the policy's size, so the extra 40 of the phone
// surface leaves it at 390.
TEST(WindowChromeModifier, FrameRules) {
  struct Case {
    VelmoraWindowChromeStyle style;
    VelmoraWindowAspectPolicy policy;
    double minWidth;
    std::optional<double> ideal, minHeight;
  };
  using St = VelmoraWindowChromeStyle;
  using P = VelmoraWindowAspectPolicy;
  const Case cases[] = {
      {St::standard, P::disabled(), 360, std::nullopt, 460},
      {St::standard, P::contentAspect({200, 400}), 300, 200, std::nullopt},  // ideal below minimum, unreconciled
      {St::iPhoneMirroringPresentation, P::disabled(), 333, std::nullopt, std::nullopt},
      {St::iPhoneMirroringPresentation, P::visibleContentPhoneSurface({390, 844}, 40), 333, 390, std::nullopt},
  };
  for (const auto& c : cases) {
    VelmoraWindowChromeModifier m;
    m.chromeStyle = c.style;
    m.aspectPolicy = c.policy;
    const auto rule = m.frameRule();
    EXPECT_EQ(rule.minimumWidth, c.minWidth);
    EXPECT_EQ(rule.idealWidth, c.ideal);
    EXPECT_EQ(rule.minimumHeight, c.minHeight);
  }
}

TEST(WindowAccessor, ABurstOfUpdatesConfiguresOnce) {
  VelmoraWindowAccessor standard;
  Host host(standard, {800, 600});
  host.run();
  // Capturing starts after the first run, so the configuration from the set-up is not counted with
  // the one the two updates share.
  test::LogCapture logs;
  standard.updateWidget(host.accessor);
  standard.updateWidget(host.accessor);
  host.run();
  const test::LogLine configured{.category = "EasyMode", .tag = "VelmoraWindowChrome", .keys = {"reason", "policy"}};
  EXPECT_EQ(logs.countLines(configured), 1u) << logs.dump();
  EXPECT_EQ(
      logs.countLines({.tag = configured.tag, .fields = {{"reason", "updateWidget-deferred"}}, .keys = {"policy"}}),
      1u);
}

TEST(WindowAccessor, AspectResizesCoalesceToTheLastWidth) {
  Host host(phone(), {500, 844});
  host.run();  // configuration, then the one aspect resize it queued
  EXPECT_EQ(host.window->width(), 390);
  EXPECT_EQ(host.window->height(), 844);

  host.accessor->aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({300, 844});
  host.accessor->enforceAspectRatio(host.window.get(), "one");
  host.accessor->aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({320, 844});
  host.accessor->enforceAspectRatio(host.window.get(), "two");
  host.accessor->aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({340, 844});
  host.accessor->enforceAspectRatio(host.window.get(), "three");
  // The three requests share one queued step, and it uses the last aspect: 844 * 340 / 844 = 340,
  // not 300 or 320.
  EXPECT_EQ(host.queue.pendingCount(), 1u);
  host.run();
  EXPECT_EQ(host.window->width(), 340);

  // Switched off while a resize is queued: the width stays.
  host.accessor->aspectPolicy = VelmoraWindowAspectPolicy::contentAspect({200, 844});
  host.accessor->enforceAspectRatio(host.window.get(), "four");
  VelmoraWindowAccessor off = phone();
  off.aspectPolicy = VelmoraWindowAspectPolicy::disabled();
  off.updateWidget(host.accessor);
  // The update with a disabled policy drops the pending width at once, before the queue runs, so
  // the step already queued has no width of 200 to apply.
  EXPECT_FALSE(host.accessor->deferral().pendingContentWidth());
  host.run();
  EXPECT_EQ(host.window->width(), 340);
}

TEST(WindowAccessor, TheMinimumContentWidthBoundsTheAspectWidth) {
  Host host(phone(), {500, 844});
  // Set before the first run, so the queued aspect resize already meets it: the computed 390 is
  // raised to 400.
  host.window->setMinimumWidth(400);
  host.run();
  EXPECT_EQ(host.window->width(), 400);

  VelmoraWindowAccessor surface = phone();
  // The 2000 is more than the window's height of 844, so taking it away leaves nothing to compute
  // a width from.
  surface.aspectPolicy = VelmoraWindowAspectPolicy::visibleContentPhoneSurface({390, 844}, 2000);
  surface.updateWidget(host.accessor);
  // Widened first, so that the 400 below must come from a new resize and is not just left over
  // from the check above.
  host.window->resize(600, 844);
  host.run();
  EXPECT_EQ(host.window->width(), 400);  // no phone height left: the minimum
}

// The minimum of 360 by 460 is inclusive. One pixel less in width is enough to replace both
// dimensions, even though the height of 500 is within bounds.
TEST(WindowAccessor, DashboardSizeRules) {
  const QRect allowed =
      WindowGeometry::dashboardAllowedArea(QGuiApplication::primaryScreen()->availableGeometry()).toRect();
  {
    Host host(VelmoraWindowAccessor{}, {360, 460});
    host.window->move(allowed.topLeft() + QPoint(10, 10));
    host.run();
    EXPECT_EQ(host.window->size(), QSize(360, 460));  // exactly the minimum: left alone
  }
  {
    // Too narrow: restored to the launch size and centred on its screen.
    Host host(VelmoraWindowAccessor{}, {359, 500});
    host.window->move(allowed.topLeft());
    host.run();
    EXPECT_EQ(host.window->size(), QSize(1040, 700));
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Centres are whole pixels and round for even sizes, so a difference of up to 2, summed over
    // both axes, still counts as centred.
    EXPECT_LE((host.window->frameGeometry().center() - centre).manhattanLength(), 2);
    EXPECT_EQ(S::identifier(host.window.get()), std::optional<std::string>("Velmora.dashboard"));
  }
}

// Steps queued on the home page that run once Easy mode has the window: its
// size is the Easy sizing controller's (the owner is set as it attaches,
// before the accessor hears of the new style).
TEST(WindowAccessor, DashboardStepsQueuedBeforeTheSwitchToEasyModeLeaveItsWindowAlone) {
  // Two signs tell a queued step that the window is no longer the dashboard's: the accessor's
  // style and the owner property on the window. Each pass sets just one, so either has to be
  // enough alone.
  for (const bool styleChanged : {false, true}) {
    SCOPED_TRACE(styleChanged ? "style changed" : "size owner set");
    // Narrower than the dashboard minimum and off the allowed area: both the
    // launch size and the placement are queued.
    Host host(VelmoraWindowAccessor{}, {300, 500});
    host.run();
    host.window->setMinimumSize(1, 1);
    host.window->resize(300, 500);
    host.window->move(0, 0);
    host.accessor->configureWindow("home");
    // Qt clamps a resize to the minimum size. Lowering the minimum again after configureWindow
    // keeps the width of 300 reachable in the resize below.
    host.window->setMinimumSize(1, 1);
    // With an empty queue the size would stay the same whatever the steps do, and the test would
    // prove nothing.
    ASSERT_GT(host.queue.pendingCount(), 0u);
    if (styleChanged) {
      VelmoraWindowAccessor easy;
      easy.chromeStyle = VelmoraWindowChromeStyle::iPhoneMirroringPresentation;
      // Copies just the parameter part onto the live widget, without updateWidget, so the steps
      // already queued have to notice the new style by themselves.
      static_cast<VelmoraWindowParameters&>(*host.accessor) = easy;
    } else {
      host.window->setProperty(WindowGeometry::sizeOwnerProperty, QStringLiteral("EasySizing"));
    }
    host.window->resize(300, 500);
    host.run();
    EXPECT_EQ(host.window->size(), QSize(300, 500));
  }
}

// A window the window manager has not mapped yet has no known place (it can
// sit for a moment in a new frame at the screen's origin): the check that
// keeps it inside the allowed area waits for the map.
TEST(WindowAccessor, TheHomeWindowsPlacementIsJudgedOnceItIsMapped) {
  const QRect allowed =
      WindowGeometry::dashboardAllowedArea(QGuiApplication::primaryScreen()->availableGeometry()).toRect();
  // The size is above the 360 by 460 minimum, so the size rule has no reason to act and the test
  // is about the place alone.
  Host host(VelmoraWindowAccessor{}, {400, 470});
  host.run();
  host.window->hide();
  QWindow* handle = host.window->windowHandle();
  // Unmapping is asynchronous, so the test waits until the window is really gone before it asks
  // for the origin.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !handle->isExposed(); }, 5000));
  host.window->move(0, 0);
  host.accessor->configureWindow("home");
  host.run();
  EXPECT_EQ(host.window->pos(), QPoint(0, 0));

  host.window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(handle, 5000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The map arrives through the event loop, while the work it sets off goes to the manual
        // queue. Running the queue inside the wait lets both make progress.
        host.run();
        return allowed.contains(S::currentFrame(host.window.get()));
      },
      5000))
      << S::currentFrame(host.window.get()).x() << "," << S::currentFrame(host.window.get()).y();
}

TEST(WindowAccessor, AnUnknownAppearanceIsDark) {
  VelmoraWindowAccessor a;
  a.appearanceMode = "system";
  Host host(a, {800, 560});
  // The unknown value is replaced when the widget is made, before queued work runs; the palette is
  // checked after the run.
  EXPECT_EQ(host.accessor->appearanceMode, "dark");
  host.run();
  // Lightness goes from 0 to 255, so 128 divides a dark window colour from a light one.
  EXPECT_LT(host.window->palette().color(QPalette::Window).lightness(), 128);
  a.appearanceMode = "light";
  a.updateWidget(host.accessor);
  host.run();
  EXPECT_GT(host.window->palette().color(QPalette::Window).lightness(), 128);
}

// The mask 0x000F is the 15 that the log line reports. The missing bit is not added, yet the
// identifier, hidden decorations and transparency are still applied.
TEST(PresentationChrome, AMissingStyleBitIsReportedAndTheMaskKept) {
  QWidget window;
  S::setStyleMask(&window, 0x000F);
  test::LogCapture logs;
  VelmoraPresentationWindowChrome::apply(&window, "t", false, true, std::nullopt);
  EXPECT_EQ(S::styleMask(&window), 0x000Fu);
  EXPECT_TRUE(logs.has({.category = "EasyMode",
                        .tag = "VelmoraPresentationWindowChrome",
                        .fields = {{"reason", "t"}, {"rawValue", "15"}}}))
      << logs.dump();
  EXPECT_EQ(S::identifier(&window), std::optional<std::string>("Velmora.presentation"));
  EXPECT_TRUE(S::decorationsHidden(&window));  // the standard controls stay hidden
  EXPECT_FALSE(S::isOpaque(&window));
}

TEST(PresentationChrome, DeferredReappliesReadTheStoredLevel) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue queue("main", time);
  S::setQueueForTesting(&queue);
  UserDefaults::standard().set("alwaysOnTop", PlistValue(false));
  QWidget window;
  S::setStyleMask(&window, S::requiredStyleMask);
  VelmoraPresentationWindowChrome::apply(&window, "setup", false, false, false);
  // The true passed here gives level 3 at once. The queued step reads the stored alwaysOnTop
  // instead, which is false, and brings the level back to 0.
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(&window, "focus", true, false, false);
  EXPECT_EQ(S::level(&window), 3);
  queue.runPending();
  EXPECT_EQ(S::level(&window), 0);

  // Closed within 0.05 s: the late step finds nothing to touch.
  auto* doomed = new QWidget();
  VelmoraPresentationWindowChrome::apply(doomed, "setup", false, false, false);
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(doomed, "focus", false, false, false);
  queue.runPending();
  // Deleted between the two stages: the immediate steps have run, and the one due after 50 ms is
  // still waiting on the time source.
  delete doomed;
  test::LogCapture logs;
  time->advance(50ms);
  EXPECT_TRUE(logs.has({.tag = "VelmoraPresentationWindowChrome",
                        .fields = {{"reason", "focus"}, {"phase", "after-focus-paint"}, {"branch", "no-window"}}}))
      << logs.dump();
  time->advance(3s);  // the settled reports of the closed window do nothing
  // The queue is a local of this test, so the shared pointer to it is cleared before it goes out
  // of scope.
  S::setQueueForTesting(nullptr);
}

// The calls pass the same true that gives level 3 on a presentation window, so a level of 0 shows
// that the window was skipped. A window without an identifier is not given one either.
TEST(PresentationChrome, ReapplyLeavesADashboardWindowAlone) {
  QWidget window;
  S::setIdentifier(&window, "Velmora.dashboard");
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(&window, "r", true, false, std::nullopt);
  EXPECT_FALSE(S::decorationsHidden(&window));
  EXPECT_EQ(S::level(&window), 0);
  // Nor one that names nothing.
  QWidget bare;
  VelmoraPresentationWindowChrome::reapplyAfterSystemChromeUpdate(&bare, "r", true, false, std::nullopt);
  EXPECT_FALSE(S::decorationsHidden(&bare));
  EXPECT_EQ(S::level(&bare), 0);
  EXPECT_EQ(S::identifier(&bare), std::nullopt);
}

TEST(PresentationChrome, TitlebarViewsAreHiddenAndRestoredOnce) {
  QMainWindow window;
  auto* bar = new VelmoraTitlebarMenuBar(&window);
  window.setMenuBar(bar);
  auto* content = new QWidget(&window);
  window.setCentralWidget(content);
  window.show();
  test::LogCapture logs;
  VelmoraPresentationWindowChrome::setTitlebarChromeHidden(true, &window, "a");
  EXPECT_TRUE(bar->isHidden());
  // Hiding picks out the titlebar's views; the central widget, also a child of the window, stays.
  EXPECT_FALSE(content->isHidden());
  VelmoraPresentationWindowChrome::setTitlebarChromeHidden(true, &window, "b");
  VelmoraPresentationWindowChrome::setTitlebarChromeHidden(false, &window, "c");
  EXPECT_FALSE(bar->isHidden());
  // Hidden once and restored once: the second hide finds nothing to do.
  EXPECT_EQ(logs.countLines({.category = "EasyMode", .tag = "VelmoraPresentationWindowChrome", .keys = {"viewClass"}}),
            2u)
      << logs.dump();
}
