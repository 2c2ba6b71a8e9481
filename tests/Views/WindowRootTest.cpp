/*
 * Takes a real main window through home, Easy mode and settings, and checks the page shown, the
 * window's chrome and what is torn down on leaving. Each test gets its window from makeWindow,
 * which hands the root fake Easy mode services, and then changes mode through the root's model, a
 * page, an action or a notification. The page is swapped within the call, but old pages are
 * deleted later, so tests call settle() before they look for those effects or for new chrome.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "App/AppState.h"
#include "App/Chrome/WindowGeometry.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/SoftwareUpdateController.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/VelmoraNotifications.h"
#include "Views/App/VelmoraMainWindow.h"
#include "Views/Chrome/WindowChromeSupport.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Home/VelmoraHomeView.h"
#include "Views/Root/VelmoraEmbeddedSettingsView.h"
#include "Views/Root/VelmoraWindowRoot.h"
#include "Views/Settings/SettingsView.h"
#include "WidgetTestSupport.h"

using namespace velmora;
namespace S = WindowChromeSupport;

namespace {

// Several rounds are needed because one pass can make work for the next: an event may queue a
// block, and a block may post an event or a deferred delete.
void settle() { velmora::test::settle(3); }

QRect allowedArea() {
  return WindowGeometry::dashboardAllowedArea(QGuiApplication::primaryScreen()->availableGeometry()).toRect();
}

}  // namespace

class WindowRootTest : public ::testing::Test {
 protected:
  // Declared before state_, which is constructed with it. The windows are locals of the tests and
  // so are destroyed before these members.
  NotificationCenter center_;
  AppState state_{center_};
  SoftwareUpdateController updates_{false, UserDefaults::standard()};
  // The Easy pages run their start-up on these, not on the process's receivers.
  test::FakeEasyModeServices fakes_;

  // The updater may be null. The services go in before the window is shown, so Easy pages opened
  // later find the fakes. The callback captures the fixture, so the window must not outlive the
  // test.
  std::unique_ptr<VelmoraMainWindow> makeWindow(SoftwareUpdater* updater) {
    auto window = std::make_unique<VelmoraMainWindow>(state_, updater, VelmoraMainWindow::Options{});
    window->root()->setEasyModeServices([this] { return fakes_.services(); });
    window->show();
    settle();
    return window;
  }
};

TEST_F(WindowRootTest, PagesFollowTheSelectedModeAndAreBuiltAfresh) {
  auto window = makeWindow(updates_.updater());
  VelmoraWindowRoot* root = window->root();
  EXPECT_TRUE(qobject_cast<VelmoraHomeView*>(root->page()));

  static_cast<VelmoraHomeView*>(root->page())->startMirroring();
  auto* easy = qobject_cast<EasyModeView*>(root->page());
  ASSERT_TRUE(easy);
  // A QPointer turns null when its widget is deleted, which lets the test see that the first Easy
  // page is really gone and not merely hidden.
  QPointer<QWidget> firstEasy = easy;
  easy->returnToDashboard();
  EXPECT_TRUE(qobject_cast<VelmoraHomeView*>(root->page()));
  root->model().startMirroringFromHome();
  settle();
  EXPECT_TRUE(firstEasy.isNull());  // every visit builds a new page

  // The first call returns the action and the second runs it. The page is already replaced when it
  // returns, so no settle() is needed before the next check.
  root->openSettingsAction()();
  ASSERT_TRUE(qobject_cast<VelmoraEmbeddedSettingsView*>(root->page()));
  EXPECT_TRUE(root->page()->findChild<SettingsView*>());
  auto* back = root->page()->findChild<QPushButton*>("settings-back-home");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), "Home");
  EXPECT_EQ(back->accessibleName(), "Home");
  // In the middle of the 56-high header at the page's top, no empty band above it.
  settle();
  // The button's mid-height is mapped into the page's coordinates: half of 56 is 28, with 2 pixels
  // of leeway.
  EXPECT_NEAR(back->mapTo(root->page(), QPoint(0, back->height() / 2)).y(), 28, 2);
  // The click replaces the page that holds the button, so the button must not be used after this.
  back->click();
  EXPECT_TRUE(qobject_cast<VelmoraHomeView*>(root->page()));
}

// A null updater still gives a page with its Home button; only the settings content is swapped for
// the placeholder.
TEST_F(WindowRootTest, WithoutAnUpdaterSettingsShowsThePlaceholderAndStillGoesHome) {
  auto window = makeWindow(nullptr);
  VelmoraWindowRoot* root = window->root();
  root->model().openSettingsInMainWindow();
  EXPECT_TRUE(root->page()->findChild<QWidget*>("settings-unavailable"));
  EXPECT_FALSE(root->page()->findChild<SettingsView*>());
  root->page()->findChild<QPushButton*>("settings-back-home")->click();
  EXPECT_EQ(root->model().selectedMode(), VelmoraLaunchMode::home);
}

TEST_F(WindowRootTest, EasyModeGetsThePresentationChromeAndHomeTheDashboardBack) {
  auto window = makeWindow(updates_.updater());
  EXPECT_EQ(S::identifier(window.get()), std::optional<std::string>("Velmora.dashboard"));
  EXPECT_TRUE(window->menuBar()->isVisible());
  EXPECT_GE(window->minimumWidth(), 360);

  window->root()->model().startMirroringFromHome();
  settle();
  EXPECT_EQ(S::identifier(window.get()), std::optional<std::string>("Velmora.presentation"));
  EXPECT_TRUE(S::decorationsHidden(window.get()));
  EXPECT_FALSE(S::isOpaque(window.get()));
  EXPECT_FALSE(S::hasShadow(window.get()));
  EXPECT_FALSE(window->menuBar()->isVisible());
  // Changing the window flags of a shown widget hides it in Qt, so this catches a switch of chrome
  // that leaves the window hidden.
  EXPECT_TRUE(window->isVisible());

  // Easy mode made the window phone sized; the dashboard brings back its launch size on the primary screen.
  window->resize(333, 729);
  settle();
  // The width of 333 is below the dashboard's minimum of 360, so going home has to restore the
  // launch size.
  window->root()->model().setSelectedMode(VelmoraLaunchMode::home);
  settle();
  EXPECT_EQ(S::identifier(window.get()), std::optional<std::string>("Velmora.dashboard"));
  EXPECT_FALSE(S::decorationsHidden(window.get()));
  EXPECT_TRUE(S::isOpaque(window.get()));
  EXPECT_TRUE(window->menuBar()->isVisible());
  const QRect allowed = allowedArea();
  // The launch size of 1040 by 700 is cut to the allowed area: with an area 1000 wide, the
  // expected width is 1000.
  EXPECT_EQ(window->width(), std::min(1040, allowed.width()));
  EXPECT_EQ(window->height(), std::min(700, allowed.height()));
  // Placed on the primary screen inside the inset area; a frame wider than
  // the area keeps its right edge inside.
  const QRect frame = window->frameGeometry();
  EXPECT_GE(frame.top(), allowed.top());
  EXPECT_LE(frame.right(), allowed.right());
  // A frame that fits must be centred. A wider one is compared with itself here, and the edge
  // checks above are what bind it.
  EXPECT_EQ(frame.center().x(), frame.width() <= allowed.width() ? allowed.center().x() : frame.center().x());
}

TEST_F(WindowRootTest, OpenSettingsReachesEveryRootButTheFocusedActionOnlyItsOwn) {
  auto a = makeWindow(updates_.updater());
  auto b = makeWindow(updates_.updater());
  a->root()->openSettingsAction()();
  EXPECT_EQ(a->root()->model().selectedMode(), VelmoraLaunchMode::settings);
  EXPECT_EQ(b->root()->model().selectedMode(), VelmoraLaunchMode::home);
  // Posted to the process-wide centre, not to center_, which the fixture gives only to the state.
  // The second window was still on home, so its change shows that the notification arrived.
  NotificationCenter::defaultCenter().post(NotificationName::velmoraOpenMainSettings);
  EXPECT_EQ(b->root()->model().selectedMode(), VelmoraLaunchMode::settings);
  EXPECT_EQ(VelmoraWindowRoot::of(b.get()), b->root());
}

// A page the root drops takes its PIN panel with it.
TEST_F(WindowRootTest, LeavingEasyModeTakesDownAShownPINPanel) {
  auto window = makeWindow(updates_.updater());
  VelmoraWindowRoot* root = window->root();
  root->model().startMirroringFromHome();
  fakes_.airPlay->pin = "4821";
  // The panel is a top-level window of its own, so it is looked up by name among the application's
  // windows, and a hidden one does not count.
  auto pinPanel = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "easy-airplay-pin-panel-window" && w->isVisible()) return w;
    // The cast gives both returns the type QWidget*; a bare nullptr would make the lambda's return
    // type ambiguous.
    return static_cast<QWidget*>(nullptr);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return pinPanel() != nullptr; }, 10000)) << "the start-up shows the PIN";
  root->model().setSelectedMode(VelmoraLaunchMode::home);
  settle();
  EXPECT_EQ(pinPanel(), nullptr);
  // Past the clean-up's grace period, nothing brings it back.
  QTest::qWait(600);
  EXPECT_EQ(pinPanel(), nullptr);
  // Leaving has to stop the AirPlay service as well, not just close its panel.
  EXPECT_NE(std::find(fakes_.airPlay->calls.begin(), fakes_.airPlay->calls.end(), "stop"), fakes_.airPlay->calls.end());
}
