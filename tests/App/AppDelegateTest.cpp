/*
 * Drives the application delegate through launch, reopening, activation, closing and quitting, and
 * checks which windows exist, which are visible and how large they are. The fixture's factories
 * build plain widgets and keep track of them, so a test can tell a window brought back from a
 * second one built. Delays run on a manual clock and pass only when a test advances it. The last
 * tests cover the menu commands and the update controller.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/Chrome/WindowGeometry.h"
#include "App/SoftwareUpdateController.h"
#include "App/VelmoraAppCommands.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/VelmoraNotifications.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// The window is created behind the delegate's back, so the delegate can know it only by what it
// looks like. Nobody owns it; TearDown deletes what is left.
QWidget* makeWindow(const QString& title, QSize size = {800, 560}) {
  auto* window = new QWidget();
  window->setWindowTitle(title);
  window->resize(size);
  window->show();
  return window;
}

}  // namespace

class AppDelegateTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so the clock, queue and defaults must
  // stay above the delegate, which is built on them.
  std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>();
  ManualQueue queue_{"main", time_};
  test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
  NotificationCenter center_;
  // Entries are never removed, so the size counts the windows built so far, while the pointer of a
  // deleted window turns null.
  std::vector<QPointer<QWidget>> fallbacks_;
  int diagnosticsBuilt_ = 0;
  // The close handler given to the latest diagnostics window. Tests call it to play the closing of
  // that window.
  std::function<void()> diagnosticsOnClose_;
  std::unique_ptr<AppDelegate> delegate_;

  void SetUp() override {
    AppDelegate::WindowFactory factory;
    factory.makeFallbackMainWindow = [this](ColorScheme) {
      auto* window = new QWidget();
      fallbacks_.emplace_back(window);
      return window;
    };
    factory.makeDiagnosticsWindow = [this](AppState&, ColorScheme, std::function<void()> onClose) {
      ++diagnosticsBuilt_;
      diagnosticsOnClose_ = std::move(onClose);
      return new QWidget();
    };
    delegate_ = std::make_unique<AppDelegate>(queue_, defaults_, factory);
    // The predicate answers false for every process ID, so the result does not depend on what runs
    // on the test machine.
    delegate_->setTunnelCleanup({}, [](pid_t) { return false; });
  }

  void TearDown() override {
    // The delegate goes first, so it is no longer there to react when the windows are deleted.
    // Deletions still pending are then carried out by hand, because no event loop runs between
    // tests.
    delegate_.reset();
    for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  static QRect screenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  std::size_t built() const { return fallbacks_.size(); }
};

TEST_F(AppDelegateTest, LaunchTimelineClosesRestoredDiagnosticsAndShowsAMainWindow) {
  QPointer<QWidget> restored = makeWindow("Velmora Diagnostics");
  delegate_->launched();
  EXPECT_TRUE(restored->isVisible());
  queue_.runPending();  // next main-queue turn
  EXPECT_FALSE(restored->isVisible());

  QPointer<QWidget> second = makeWindow("Velmora Diagnostics");
  // The launch checks come at the next turn, at 350 ms and at 1000 ms. Stopping at 340 ms, and
  // later at 350 + 649 = 999 ms, shows that neither of the later two comes early.
  time_->advance(340ms);
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(built(), 0u);
  time_->advance(10ms);  // 0.35 s
  EXPECT_FALSE(second->isVisible());
  ASSERT_EQ(built(), 1u);
  EXPECT_TRUE(fallbacks_[0]->isVisible());
  EXPECT_EQ(fallbacks_[0]->windowTitle(), "Velmora");
  EXPECT_EQ(delegate_->mainWindow(), fallbacks_[0]);
  // Large comfortable minimum for a created window, within the screen less 40.
  EXPECT_GE(fallbacks_[0]->width(), std::min(760, screenArea().width() - 40));

  QPointer<QWidget> third = makeWindow("Velmora Diagnostics");
  time_->advance(649ms);
  EXPECT_TRUE(third->isVisible());
  time_->advance(1ms);  // 1.0 s
  EXPECT_FALSE(third->isVisible());
  // The last check closes the diagnostics window again but finds a main window in place, so it
  // builds none.
  EXPECT_EQ(built(), 1u);
}

// The launch checks come while Start may be turning the window into the
// Easy one (hidden, remade, at a passing size): the window launch opened
// is brought back, never joined by a second.
TEST_F(AppDelegateTest, TheLaunchWindowIsTheOnlyMainWindowWhateverItLooksLike) {
  QWidget* launchWindow = delegate_->openLaunchMainWindow();
  ASSERT_EQ(built(), 1u);
  // A repeated request returns the window already held.
  EXPECT_EQ(delegate_->openLaunchMainWindow(), launchWindow);
  EXPECT_EQ(launchWindow->windowTitle(), "Velmora");
  QWidget* stranger = makeWindow("Velmora");  // titled alike, not the delegate's
  stranger->hide();
  delegate_->launched();
  launchWindow->hide();
  launchWindow->resize(100, 100);
  // One second covers all the launch checks, so each of them meets the hidden, shrunken window or
  // what an earlier one made of it.
  time_->advance(1s);
  EXPECT_EQ(built(), 1u);
  EXPECT_EQ(delegate_->mainWindow(), launchWindow);
  EXPECT_TRUE(launchWindow->isVisible());
  // A matching title is not enough: the other window stays hidden.
  EXPECT_FALSE(stranger->isVisible());

  // Minimised, it is what a request for a main window brings back.
  launchWindow->showMinimized();
  // A minimised window does not count as visible, although the delegate still holds it.
  EXPECT_EQ(delegate_->visibleMainWindow(), nullptr);
  delegate_->ensureMainWindowVisible("settings-command");
  EXPECT_EQ(built(), 1u);
  EXPECT_FALSE(launchWindow->isMinimized());
  EXPECT_EQ(delegate_->visibleMainWindow(), launchWindow);
}

TEST_F(AppDelegateTest, ClosingTheMainWindowBringsOneBackUnlessTerminating) {
  QPointer<QWidget> launchWindow = delegate_->openLaunchMainWindow();
  delegate_->launched();
  time_->advance(1s);
  launchWindow->close();
  // The closed window is let go at once; its replacement comes 200 ms later, which the steps of
  // 199 and 1 ms pin down.
  EXPECT_EQ(delegate_->mainWindow(), nullptr);
  time_->advance(199ms);
  EXPECT_EQ(built(), 1u);
  time_->advance(1ms);
  ASSERT_EQ(built(), 2u);
  EXPECT_TRUE(fallbacks_[1]->isVisible());
  EXPECT_EQ(delegate_->mainWindow(), fallbacks_[1]);
  // The closed window is removed through a deferred delete, which has to be delivered by hand
  // here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(launchWindow.isNull());

  // A window titled alike that is not the delegate's closes: nothing is built.
  makeWindow("Velmora")->close();
  time_->advance(1s);
  EXPECT_EQ(built(), 2u);

  // Once quitting has begun, a closed main window must not be replaced, or the application would
  // open a window on its way out.
  delegate_->aboutToQuit();
  fallbacks_[1]->close();
  time_->advance(1s);
  EXPECT_EQ(built(), 2u);
}

TEST_F(AppDelegateTest, OnlyTheHeldWindowIsTheMainWindow) {
  // Windows titled "Velmora" that the delegate did not open are not its.
  QWidget* alike = makeWindow("Velmora", {266, 576});
  EXPECT_EQ(delegate_->visibleMainWindow(), nullptr);
  delegate_->normalizeVisibleMainWindows("became-active");
  // The size is unchanged because normalising passes over windows that the delegate does not hold.
  EXPECT_EQ(alike->size(), QSize(266, 576));

  delegate_->ensureMainWindowVisible("settings-command");
  ASSERT_EQ(built(), 1u);
  fallbacks_[0]->setWindowTitle("Elsewhere");
  fallbacks_[0]->resize(100, 100);
  EXPECT_EQ(delegate_->visibleMainWindow(), fallbacks_[0]);  // the stored one counts whatever it looks like
  // Normalising has no minimum-size test for the held window either.
  fallbacks_[0]->resize(199, 900);
  delegate_->normalizeVisibleMainWindows("became-active");
  // Normalising raises the width only to 360, less than the 760 of a launch. The height is capped
  // at the screen less 40: on an area 768 high, 900 becomes 728.
  EXPECT_EQ(fallbacks_[0]->width(), 360);
  EXPECT_EQ(fallbacks_[0]->height(), std::min(900, screenArea().height() - 40));
}

TEST_F(AppDelegateTest, AWindowOffItsScreenIsCentredAfterTheResize) {
  QWidget* window = delegate_->openLaunchMainWindow();
  window->resize(600, 500);
  window->move(screenArea().right() + 2000, screenArea().bottom() + 2000);
  // 600 by 500 grows to 760 by 560 where the screen allows it. Centring has to follow: a window
  // centred at its old size and then enlarged from its top left corner would end up 80 pixels too
  // far right and 30 too low.
  delegate_->ensureMainWindowVisible("launch");
  EXPECT_EQ(built(), 1u);
  const QRect area = screenArea();
  const QSize expected(std::min(760, area.width() - 40), std::min(560, area.height() - 40));
  EXPECT_EQ(window->size(), expected);
  EXPECT_EQ(window->frameGeometry().center(), area.center());

  // Partly on screen: resized if needed but never moved.
  window->move(area.right() - 10, area.top() + 5);
  const QPoint before = window->pos();
  delegate_->normalizeVisibleMainWindows("dock-reopen-visible");
  EXPECT_EQ(window->pos(), before);
}

// The Easy window keeps the phone's proportions: no comfortable minimum widens it.
TEST_F(AppDelegateTest, AWindowWhoseSizeIsKeptElsewhereIsOnlyBroughtBackOnScreen) {
  QWidget* phone = delegate_->openLaunchMainWindow();
  // 333 is below both the 360 of normalising and the 760 of a launch, so either rule would show up
  // as a changed width.
  phone->resize(333, 721);
  phone->setProperty(WindowGeometry::sizeOwnerProperty, "EasySizing");
  for (const char* reason : {"became-active", "dock-reopen-visible"}) delegate_->normalizeVisibleMainWindows(reason);
  delegate_->ensureMainWindowVisible("launch");
  EXPECT_EQ(built(), 1u);
  EXPECT_EQ(phone->size(), QSize(333, 721));

  phone->move(screenArea().right() + 2000, screenArea().top());
  delegate_->normalizeVisibleMainWindows("became-active");
  EXPECT_EQ(phone->size(), QSize(333, 721));
  // Centres are whole pixels, so halving odd and even sizes can differ by one in each direction;
  // the two offsets together may reach 2.
  EXPECT_LE((phone->frameGeometry().center() - screenArea().center()).manhattanLength(), 2);
}

TEST_F(AppDelegateTest, ReopenActsAtOnceAndBecomingActiveAfterADelay) {
  // No time is advanced here: the window must exist as soon as the call returns. With a visible
  // window reported, the second request builds nothing.
  EXPECT_TRUE(delegate_->reopenRequested(false));
  EXPECT_EQ(built(), 1u);
  EXPECT_TRUE(delegate_->reopenRequested(true));
  EXPECT_EQ(built(), 1u);

  fallbacks_[0]->hide();
  delegate_->applicationActivated();
  // The delay is 100 ms: still hidden at 99, shown one later.
  time_->advance(99ms);
  EXPECT_FALSE(fallbacks_[0]->isVisible());
  time_->advance(1ms);
  EXPECT_TRUE(fallbacks_[0]->isVisible());
  // Minimised by the user, it stays down while another window is in use.
  fallbacks_[0]->showMinimized();
  delegate_->applicationActivated();
  time_->advance(1s);
  EXPECT_TRUE(fallbacks_[0]->isMinimized());
  EXPECT_EQ(built(), 1u);

  fallbacks_[0]->hide();
  delegate_->applicationActivated();
  // Quitting during the delay cancels its effect: the hidden window stays hidden and no other is
  // built.
  delegate_->aboutToQuit();
  time_->advance(1s);
  EXPECT_FALSE(fallbacks_[0]->isVisible());
  EXPECT_EQ(built(), 1u);
}

TEST_F(AppDelegateTest, OneDiagnosticsWindowWhoseCloseNeverRecoversAMainWindow) {
  delegate_->launched();
  // Runs the first launch check now, since it closes windows with the diagnostics title and would
  // otherwise still be pending when one is opened below.
  queue_.runPending();
  NotificationCenter center;
  AppState state(center);
  delegate_->showDiagnosticsWindow(state);
  // The second request reuses the open window, so the factory has run once.
  delegate_->showDiagnosticsWindow(state);
  EXPECT_EQ(diagnosticsBuilt_, 1);
  QPointer<QWidget> window = delegate_->diagnosticsWindow();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->windowTitle(), "Velmora Diagnostics");
  EXPECT_EQ(window->size(), QSize(540, 580));
  EXPECT_TRUE(window->isVisible());

  diagnosticsOnClose_();
  EXPECT_EQ(delegate_->diagnosticsWindow(), nullptr);
  const std::size_t before = built();
  // This is as long as a closed main window takes to be replaced, yet short of the launch check at
  // 350 ms, which would build a main window itself and spoil the count.
  time_->advance(200ms);
  EXPECT_EQ(built(), before);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  diagnosticsOnClose_();  // its window is gone: nothing happens
  delegate_->showDiagnosticsWindow(state);
  EXPECT_EQ(diagnosticsBuilt_, 2);
}

TEST_F(AppDelegateTest, SettingsCommand) {
  NotificationCenter center;
  AppState state(center);
  SoftwareUpdateController updates(false, defaults_);
  int posts = 0;
  auto token = center.addObserver(NotificationName::velmoraOpenMainSettings, [&](const Notification&) { ++posts; });

  int focusedCalls = 0;
  // The first argument is asked for the settings action of the focused window. With an action at
  // hand the command just runs it: no window is built and no notification is sent.
  VelmoraAppCommands focused([&] { return std::function<void()>([&] { ++focusedCalls; }); }, state, *delegate_, updates,
                             queue_, center);
  focused.settings();
  queue_.runPending();
  EXPECT_EQ(focusedCalls, 1);
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(built(), 0u);

  // An empty function stands for no focused window, so the command has to take the longer way
  // through the delegate.
  VelmoraAppCommands unfocused([] { return std::function<void()>(); }, state, *delegate_, updates, queue_, center);
  unfocused.settings();
  EXPECT_EQ(built(), 1u);  // a main window first
  EXPECT_EQ(posts, 0);
  queue_.runPending();     // then the notification, one turn later
  EXPECT_EQ(posts, 1);

  int screenshots = 0;
  auto shot = center.addObserver(NotificationName::saveScreenshot, [&](const Notification&) { ++screenshots; });
  // Unlike the settings notification, this one is sent within the call and needs no turn of the
  // queue.
  unfocused.saveScreenshot();
  EXPECT_EQ(screenshots, 1);

  QString answer;
  QObject::connect(updates.updater(), &SoftwareUpdater::checkFinished, [&](const QString& text) { answer = text; });
  // The answer arrives before the call returns, and it does so although this updater was created
  // without being started.
  unfocused.checkForUpdates();
  EXPECT_FALSE(answer.isEmpty());
}

TEST(SoftwareUpdateController, StartsOnlyForAnApplicationBundle) {
  EXPECT_TRUE(SoftwareUpdateController::shouldStartUpdater("/opt/Velmora.app"));
  // The suffix is compared with case, and the dot belongs to it, so neither ".App" nor a folder
  // plainly named "app" will do.
  EXPECT_FALSE(SoftwareUpdateController::shouldStartUpdater("/opt/Velmora.App"));
  EXPECT_FALSE(SoftwareUpdateController::shouldStartUpdater("/usr/bin"));
  EXPECT_FALSE(SoftwareUpdateController::shouldStartUpdater("/opt/app"));
  test::TempDir dir;
  UserDefaults defaults(dir / "d.plist");
  // The temporary controller lives until the end of the full expression, so its updater can still
  // be asked here.
  EXPECT_FALSE(SoftwareUpdateController(false, defaults).updater()->isStarted());
  EXPECT_TRUE(SoftwareUpdateController(true, defaults).updater()->isStarted());
}

// Only a program in the system's folders came from its packages; an install
// into a prefix of the user's own is named as the copy it is.
TEST(SoftwareUpdateController, TheCheckSaysWhereThisCopyComesFrom) {
  EXPECT_EQ(SoftwareUpdater::checkResultFor("/usr/bin/velmora"), SoftwareUpdater::checkResultText);
  // "/usr/local/bin" is among them: lying somewhere below "/usr" does not make a program one of
  // the system's packages.
  for (const char* program : {"/usr/local/bin/velmora", "/home/ada/.local/bin/velmora", "/opt/v/bin/velmora"}) {
    const QString answer = SoftwareUpdater::checkResultFor(program);
    EXPECT_NE(answer, SoftwareUpdater::checkResultText) << program;
    EXPECT_TRUE(answer.contains(program)) << answer.toStdString();
    EXPECT_TRUE(answer.contains("by hand")) << answer.toStdString();
  }
}
