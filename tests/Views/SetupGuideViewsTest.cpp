// The setup guide's widgets on the offscreen platform: the internal player's
// status and branches, the hosted view's quiet logging, the floating video
// controller, the drawn panes' numbers, the guide view's keys and the window
// controller's one window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QMediaPlayer>
#include <QPushButton>
#include <QTest>
#include <QVideoWidget>

#include "Onboarding/VelmoraVideoLinks.h"
#include "Views/Setup/MediaPlayerView.h"
#include "Views/Setup/VelmoraInternalVideoPlayerView.h"
#include "Views/Setup/VelmoraSetupChecklistRow.h"
#include "Views/Setup/VelmoraSetupTutorialDebugBadge.h"
#include "Views/Setup/VelmoraSetupTutorialHeroIllustration.h"
#include "Views/Setup/VelmoraSetupTutorialVerificationHero.h"
#include "Views/Setup/VelmoraSetupTutorialVideoPane.h"
#include "Views/Setup/VelmoraSetupTutorialView.h"
#include "Views/Setup/VelmoraSetupTutorialWindowController.h"
#include "Views/Tutorial/TutorialLoopingVideoPlayer.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Loopback addresses where nothing listens: players are made, nothing is fetched.
const QUrl first("http://127.0.0.1:9/tutorial.mp4");
// Differs from the first only in its path, which is enough to count as another address.
const QUrl second("http://127.0.0.1:9/other.mp4");

std::string label(const VelmoraInternalVideoPlayerView& view) { return view.accessibilityLabel().toStdString(); }

}  // namespace

// Follows one view through showing, hiding and a series of links. setLink() is checked without
// settling in between, so its effect on player, address and label has to be there when it returns.
TEST(InternalVideoPlayer, StatusThroughAppearanceAndLinkChanges) {
  LogCapture log;
  // A link without an address is a placeholder from construction on; showing the view neither
  // makes a player nor changes the status.
  VelmoraInternalVideoPlayerView placeholder({"iphone-setup-placeholder", "Placeholder", std::nullopt});
  EXPECT_EQ(placeholder.status(), VelmoraInternalVideoStatus::placeholder);
  placeholder.show();
  settle();
  EXPECT_EQ(placeholder.player(), nullptr);
  EXPECT_EQ(label(placeholder), "Placeholder: video link is not configured");

  VelmoraInternalVideoPlayerView view({"guide", "Guide", first});
  EXPECT_EQ(view.status(), VelmoraInternalVideoStatus::loading);
  EXPECT_EQ(label(view), "Guide: video loading");
  EXPECT_EQ(view.player(), nullptr) << "nothing is made before the view appears";
  view.resize(640, 400);
  view.show();
  settle();
  QMediaPlayer* created = view.player();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(view.loadedURL(), first);
  // Nothing listens at this address, so "ready" means that the player exists, not that the video
  // has loaded.
  EXPECT_EQ(label(view), "Guide: native video player ready");
  EXPECT_NE(created->playbackState(), QMediaPlayer::PlayingState);
  EXPECT_EQ(view.nativeView()->player(), created);
  // The largest 16:9 box that fits.
  EXPECT_EQ(view.nativeView()->geometry(), QRect(0, 20, 640, 360));

  // Away and back under the same identity: the same player, paused.
  created->play();
  // Hiding has to pause the player that was just told to play, and showing again must not resume
  // it.
  view.hide();
  EXPECT_NE(created->playbackState(), QMediaPlayer::PlayingState);
  view.show();
  settle();
  EXPECT_EQ(view.player(), created);
  EXPECT_NE(created->playbackState(), QMediaPlayer::PlayingState);

  // The same address with another title: reused, only the label changes.
  view.setLink({"guide", "Renamed", first});
  EXPECT_EQ(view.player(), created);
  EXPECT_EQ(label(view), "Renamed: native video player ready");

  // Another address: a new player for it.
  QPointer<QMediaPlayer> replaced(created);
  // The QPointer is read straight after the call with no event loop in between, so the old player
  // must be deleted inside setLink() and not merely scheduled for deletion.
  view.setLink({"guide", "Renamed", second});
  ASSERT_NE(view.player(), nullptr);
  EXPECT_TRUE(replaced.isNull());
  EXPECT_EQ(view.loadedURL(), second);
  EXPECT_EQ(view.nativeView()->player(), view.player());

  // No address: the player is dropped.
  view.setLink({"guide", "Renamed", std::nullopt});
  // The native view outlives its player: it stays in place and holds null.
  EXPECT_EQ(view.player(), nullptr);
  EXPECT_EQ(view.loadedURL(), std::nullopt);
  EXPECT_EQ(view.status(), VelmoraInternalVideoStatus::placeholder);
  EXPECT_EQ(view.nativeView()->player(), nullptr);
  // An equal link is no change at all: not even a line.
  log.clear();
  // The log was cleared just before, so the count covers this call alone.
  view.setLink({"guide", "Renamed", std::nullopt});
  EXPECT_EQ(log.countLines({.category = "Video", .tag = "InternalVideoPlayer"}), 0u) << log.dump();
}

// Both players live on the stack and outlast the view, which only borrows them. Log lines are told
// apart by their reason, so repeated updates can be counted separately from a change of player.
TEST(InternalVideoPlayer, RepeatedHostUpdatesLogOnce) {
  LogCapture log;
  QMediaPlayer player, other;
  MediaPlayerView view(&player, "guide");
  // Ten updates with the player already held leave one reuse line between them.
  for (int i = 0; i < 10; ++i) view.update(&player);
  // Gives the keys without values, so it counts update lines whatever their reason.
  const LogLine update{.category = "Video", .tag = "NativeAVPlayerView", .keys = {"reason", "hasPlayer"}};
  EXPECT_EQ(log.countLines({.category = "Video",
                            .tag = "NativeAVPlayerView",
                            .fields = {{"reason", "updateWidget-reuse"}, {"linkID", "guide"}, {"hasPlayer", "true"}}}),
            1u);
  view.update(&other);
  EXPECT_EQ(log.countLines({.tag = "NativeAVPlayerView", .fields = {{"reason", "updateWidget-replace"}}}), 1u);
  EXPECT_EQ(log.countLines(update), 3u) << log.dump();  // make, reuse, replace
  // The picture follows the player shown.
  EXPECT_EQ(view.player(), &other);
  // The widget's sink has to move with the player. If the first player kept it, two players could
  // draw into the same picture.
  EXPECT_EQ(other.videoSink(), view.videoWidget()->videoSink());
  EXPECT_EQ(player.videoSink(), nullptr);
  // Pauses and lets go of the player without deleting it, as the player belongs to the caller.
  view.dismantle();
  EXPECT_TRUE(log.has({.tag = "NativeAVPlayerView", .fields = {{"branch", "pause"}, {"linkID", "guide"}}}));
  EXPECT_EQ(view.player(), nullptr);

  // Dismantling without a player is allowed and logs a branch of its own.
  MediaPlayerView empty(nullptr, "none-held");
  empty.dismantle();
  EXPECT_TRUE(log.has({.tag = "NativeAVPlayerView", .fields = {{"branch", "no-player"}, {"linkID", "none-held"}}}));
  EXPECT_EQ(empty.player(), nullptr);
}

// Checks the drawing's numbers without painting: geometry() and iconColor() are static, so no
// widget is needed.
TEST(SetupGuidePanes, HeroIllustrationNumbers) {
  using Hero = VelmoraSetupTutorialHeroIllustration;
  const auto g = Hero::geometry({686.4, 302.1870422535211});
  // Uncapped, the size would be 686.4 * 0.0288, about 19.8; the cap brings it down to 12.
  EXPECT_DOUBLE_EQ(g.iconSize, 12);
  EXPECT_NEAR(g.iconSpacing, 6.6, 1e-9);
  ASSERT_EQ(g.icons.size(), 20u);
  EXPECT_NEAR(g.icons[1].left() - g.icons[0].right(), 6.6, 1e-9);
  // Icon 4 lies directly below icon 0, so the icons run row by row, four to a row, and twenty of
  // them fill five rows.
  EXPECT_NEAR(g.icons[4].top() - g.icons[0].bottom(), 6.6, 1e-9);
  // The first and last icons are opposite corners of the grid, so the body holds all those between
  // them as well.
  EXPECT_TRUE(g.phoneBody.contains(g.icons.front()) && g.phoneBody.contains(g.icons.back()));
  // The cap holds down to 12 / 0.0288 (about 416.7) wide.
  EXPECT_DOUBLE_EQ(Hero::geometry({417, 300}).iconSize, 12);
  // 417 * 0.0288 is about 12.01 and still capped, while 416 * 0.0288 is about 11.98 and falls
  // below the cap.
  EXPECT_LT(Hero::geometry({416, 300}).iconSize, 12);
  // The stand is never shorter than 8, and reaches below the body.
  const auto low = Hero::geometry({686.4, 40});
  EXPECT_DOUBLE_EQ(low.stand.height(), 8);
  EXPECT_GT(low.stand.bottom(), low.macBody.bottom());
  // Icon 13 (index 12) is green again and icon 20 indigo, each 92 % opaque.
  EXPECT_EQ(Hero::iconColor(12), Hero::iconColor(0));
  // rgb() leaves the opacity out and reports it as full, so colours are compared here and the
  // alpha separately.
  EXPECT_EQ(Hero::iconColor(12).rgb(), QColor(52, 199, 89).rgb());
  EXPECT_EQ(Hero::iconColor(19).rgb(), QColor(88, 86, 214).rgb());
  // The tolerance leaves room for an alpha kept in steps of 1/255, about 0.004.
  EXPECT_NEAR(Hero::iconColor(19).alphaF(), 0.92, 0.005);
}

TEST(SetupGuidePanes, VerificationHeroBadgeAndChecklistRow) {
  VelmoraSetupTutorialVerificationHero hero(false);
  EXPECT_STREQ(hero.symbol(), "checklist");
  EXPECT_EQ(hero.caption(), "Final Checks");
  EXPECT_EQ(hero.accessibleName(), "Setup checks incomplete");
  // One call has to change symbol, caption and accessible name together, otherwise a screen reader
  // would hear a state other than the one drawn.
  hero.setReady(true);
  EXPECT_STREQ(hero.symbol(), "checkmark.circle.fill");
  EXPECT_EQ(hero.caption(), "Ready to Go");
  EXPECT_EQ(hero.accessibleName(), "Setup checks complete");

  VelmoraSetupTutorialDebugBadge badge(VelmoraSetupTutorialSlide::welcome);
  // Slides are counted from one for the reader: the first of the four shows 1/4, the last 4/4.
  EXPECT_EQ(badge.text(), "TUT 1/4");
  badge.setSlide(VelmoraSetupTutorialSlide::verification);
  EXPECT_EQ(badge.text(), "TUT 4/4");
  EXPECT_EQ(badge.accessibleName(), "Setup tutorial diagnostic indicator step 4");
  EXPECT_EQ(badge.objectName(), "setup-tutorial-slide-indicator");

  bool on = false;
  // The row is given a getter and a setter for its value. The variable is declared before the row,
  // so it is still there for as long as the row can call them.
  VelmoraSetupChecklistRow row(VelmoraSetupChecklistItem::iphoneNearby, {[&] { return on; }, [&](bool v) { on = v; }});
  row.show();
  settle();
  QCheckBox* box = row.checkBox();
  EXPECT_EQ(box->objectName(), "setup-tutorial-check-iphoneNearby");
  EXPECT_EQ(box->accessibleName(), "iPhone is nearby");
  // Aimed 8 pixels from the left, at the indicator. A check box reacts only on its indicator and
  // label, so a click in the middle of a wide row could miss both.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_TRUE(on);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_FALSE(on);
  // The name must not change with the tick, since it is what the box is looked up by.
  EXPECT_EQ(box->objectName(), "setup-tutorial-check-iphoneNearby");
}

// Both panes carry the same link ID, so only the presence of an address can decide between still
// and player.
TEST(SetupGuidePanes, VideoPaneChoosesByAddress) {
  VelmoraSetupTutorialVideoPane placeholder({"no-video", "T", std::nullopt}, "Bluetooth connection guide",
                                            {"Open it", "Pair"});
  placeholder.show();
  settle();
  EXPECT_EQ(placeholder.player(), nullptr);
  QStringList texts;
  // The steps are joined into one label, numbered from one with a line break between them, so the
  // check looks for a single text and not one for each step.
  for (auto* l : placeholder.findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains("Bluetooth connection guide"));
  EXPECT_TRUE(texts.contains("1. Open it\n2. Pair")) << texts.join('|').toStdString();

  VelmoraSetupTutorialVideoPane video({"no-video", "T", first}, "Bluetooth connection guide", {});
  video.show();
  settle();
  ASSERT_NE(video.player(), nullptr);
  EXPECT_EQ(video.layout()->contentsMargins(), QMargins(34, 22, 34, 22));
}

// Drives the view without its window controller. The callback only records the reasons, so the
// view stays open after a close request and can be asked again.
TEST(SetupGuideView, KeysButtonsAndTicks) {
  std::vector<std::string> reasons;
  VelmoraSetupTutorialView view([&](const std::string& reason) { reasons.push_back(reason); });
  view.resize(view.sizeHint());
  view.show();
  // Qt acts on shortcuts only in the active window, so the keys below have to wait for activation.
  QApplication::setActiveWindow(&view);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  EXPECT_EQ(view.sizeHint(), QSize(686, 703));
  EXPECT_FALSE(view.backButton()->isVisible());
  // The media widget differs from slide to slide, so it is fetched anew after each move. The cast
  // gives null when another kind is shown.
  EXPECT_NE(dynamic_cast<VelmoraSetupTutorialHeroIllustration*>(view.media()), nullptr);
  QTest::keyClick(&view, Qt::Key_Return);
  EXPECT_EQ(view.model().selectedSlide(), VelmoraSetupTutorialSlide::bluetooth);
  EXPECT_TRUE(view.backButton()->isVisible());
  EXPECT_NE(dynamic_cast<VelmoraSetupTutorialVideoPane*>(view.media()), nullptr);
  // Two more presses pass the iPhone slide and end on the checks.
  QTest::keyClick(&view, Qt::Key_Return);
  QTest::keyClick(&view, Qt::Key_Return);
  ASSERT_EQ(view.model().selectedSlide(), VelmoraSetupTutorialSlide::verification);
  EXPECT_EQ(view.primaryButton()->text(), "Ready to Go");
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  EXPECT_TRUE(view.hintLine()->isVisible());
  QTest::keyClick(&view, Qt::Key_Return);  // disabled: nothing
  EXPECT_TRUE(reasons.empty());

  auto boxes = view.findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 3);
  // The boxes start unticked, so one click on each ticks all three, which is what enables the
  // button.
  for (auto* box : boxes) box->click();
  EXPECT_TRUE(view.primaryButton()->isEnabled());
  EXPECT_EQ(view.primaryButton()->toolTip(), "Ready to Go");
  EXPECT_FALSE(view.hintLine()->isVisible());
  auto* hero = dynamic_cast<VelmoraSetupTutorialVerificationHero*>(view.media());
  ASSERT_NE(hero, nullptr);
  EXPECT_TRUE(hero->isReady());
  // Taking back a single tick must close the gate again. The same box is ticked once more below,
  // because the final Return needs an enabled button.
  boxes[0]->click();
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  EXPECT_TRUE(view.hintLine()->isVisible());
  boxes[0]->click();

  // Escape reports not-now even with every box ticked. The list at the end also shows that the
  // Return pressed while the button was disabled added nothing.
  QTest::keyClick(&view, Qt::Key_Escape);
  QTest::keyClick(&view, Qt::Key_Return);
  EXPECT_EQ(reasons, (std::vector<std::string>{"not-now", "ready-to-go"}));
}

// Takes one controller through each way its window can end: by the guide's button, by the user and
// by the controller's own release. The controller is held by pointer so that the last case can be
// brought about within the test.
TEST(SetupGuideWindow, OneWindowPerControllerStartingAfreshEachTime) {
  LogCapture log;
  auto controller = std::make_unique<VelmoraSetupTutorialWindowController>();
  // Closing before anything was shown is allowed: it is logged and creates no window.
  controller->close("not-now");
  const LogLine tutorialWindow{.category = "EasyMode", .tag = "SetupTutorialWindow"};
  EXPECT_TRUE(log.has({.tag = tutorialWindow.tag, .fields = {{"reason", "not-now"}, {"branch", "no-window"}}}));
  EXPECT_EQ(controller->window(), nullptr);
  controller->show();
  QWidget* window = controller->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Velmora Setup");
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  // windowType() masks out the hint bits, so the type can be compared exactly while the
  // stay-on-top hint is tested as a flag.
  EXPECT_EQ(window->windowType(), Qt::Tool);
  EXPECT_EQ(window->parentWidget(), nullptr);
  EXPECT_EQ(window->minimumSize(), QSize(686, 703));
  EXPECT_GE(window->width(), 686);
  EXPECT_GE(window->height(), 703);
  EXPECT_TRUE(window->isVisible());
  // Lightness runs from 0 to 255, so below 80 is dark whichever palette the platform supplies.
  EXPECT_EQ(window->palette().color(QPalette::Window).lightness() < 80, true) << "always dark";

  // Moves the guide away from its starting state, so a second show that rebuilt it would be
  // noticed by the slide having gone back to welcome.
  controller->guide()->model().moveForward();
  controller->guide()->model().setChecklistItem(VelmoraSetupChecklistItem::bluetoothOn, true);
  controller->show();
  EXPECT_EQ(controller->window(), window);
  EXPECT_EQ(controller->guide()->model().selectedSlide(), VelmoraSetupTutorialSlide::bluetooth);

  // The guide's own Not Now closes it; the next show starts again.
  QPointer<QWidget> closed(window);
  controller->guide()->notNowButton()->click();
  // The controller forgets the window at once, while the widget itself may still await deletion.
  // That is why its QPointer is checked only after events have run.
  EXPECT_EQ(controller->window(), nullptr);
  settle();
  EXPECT_TRUE(closed.isNull());
  controller->show();
  ASSERT_NE(controller->window(), nullptr);
  // Slide and ticks belong to the guide inside the window, so a new window starts with neither
  // carried over.
  EXPECT_EQ(controller->guide()->model().selectedSlide(), VelmoraSetupTutorialSlide::welcome);
  EXPECT_EQ(controller->guide()->model().completedCount(), 0);

  // Closed by the user, then asked to close: nothing left to close.
  controller->window()->close();
  // A close that did not come through the controller must still reach it, or the next show would
  // find a window that is gone.
  EXPECT_EQ(controller->window(), nullptr);
  log.clear();
  controller->close("ready-to-go");
  EXPECT_TRUE(log.has({.category = tutorialWindow.category,
                       .tag = tutorialWindow.tag,
                       .fields = {{"reason", "ready-to-go"}, {"branch", "no-window"}}}));
  // Null is not the window being tracked, so the call ends in the untracked branch.
  controller->windowClosing(nullptr);
  EXPECT_TRUE(log.has(
      {.category = tutorialWindow.category, .tag = tutorialWindow.tag, .fields = {{"branch", "untracked-window"}}}));

  // Released with its window open: the window closes, and its guide's
  // callback no longer reaches anything.
  controller->show();
  QPointer<QWidget> open(controller->window());
  // A raw pointer that is valid only while the window lives, so it is used below only if the
  // QPointer still holds.
  auto* guide = controller->guide();
  controller.reset();
  // Holds whether the window is already deleted or only hidden and waiting for deletion; the last
  // check, after events have run, requires it to be gone.
  EXPECT_FALSE(open && open->isVisible());
  if (open) guide->model().notNow();
  settle();
  EXPECT_TRUE(open.isNull());
}
