// The toolbars' sync on the Easy model: the contents and sizes it builds,
// its reactions to the stored toolbar preferences, the rotation step and
// the normalized order keys as the defaults file holds them.
#include <gtest/gtest.h>

#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "App/Easy/EasyToolbarPanelSync.h"
#include "App/Easy/EasyToolbarSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using test::RecordingToolbarPanel;
using C = EasyToolbarCommand;

namespace {

// Runs the sync on a real model with fake services and two recording panels in place of the
// toolbar windows. Tests change a setting, call settle() and read what each panel was given;
// clear() drops what came before the step of interest.
class EasyToolbarPanelSyncTest : public ::testing::Test, protected test::EasyModelGround {
 protected:
  void SetUp() override {
    model_ =
        std::make_unique<EasyModeModel>(appState_, fakes_.services(), EasyModeModel::ModeBinding{}, defaults_, main_);
    sync_ = std::make_unique<EasyToolbarPanelSync>(*model_, main, automation);
    sync_->addToolbarPreferenceWatches();
    model_->attachChangeObservers();
    // The toolbars are shown only while the page is visible, so every test starts from a visible
    // page.
    model_->updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
    settle();
  }
  void TearDown() override {
    // The sync refers to the model and must be destroyed first.
    sync_.reset();
    model_.reset();
  }
  void settle() {
    // One pass is not enough: handling a change may write a corrected setting, and that write
    // queues a further change. Ten passes let such chains run out.
    for (int i = 0; i < 10; ++i) main_.runPending();
  }
  void clear() {
    main->updates.clear();
    automation->updates.clear();
  }
  AppSettings& settings() { return model_->settings(); }
  // What python3's plistlib reads back from the defaults file for `key`.
  std::string storedWithPlistlib(const std::string& key) {
    auto r = test::runCommand({test::python(), "-c",
                               "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                               "print(d.get(sys.argv[2], '<absent>'))",
                               (dir_ / "defaults.plist").string(), key});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Cuts off the newline that print adds. A key that is not in the file comes back as
    // "<absent>", which keeps it apart from an empty value.
    return r.out.substr(0, r.out.find('\n'));
  }

  std::shared_ptr<RecordingToolbarPanel> main = std::make_shared<RecordingToolbarPanel>();
  std::shared_ptr<RecordingToolbarPanel> automation = std::make_shared<RecordingToolbarPanel>();
  std::unique_ptr<EasyModeModel> model_;
  std::unique_ptr<EasyToolbarPanelSync> sync_;
};

// The expected widths fit 36 per button plus 32, with the overflow menu counting as one more
// button: 6 visible and overflow give 7 * 36 + 32 = 284, and 3 without it give 140. With no button
// at all the width is 44, equal to the height, and not 32.
TEST_F(EasyToolbarPanelSyncTest, MainToolbarSizeFollowsTheCommandCounts) {
  struct Case {
    std::size_t visible;
    bool overflow;
    double width;
  } cases[] = {{6, true, 284}, {10, true, 428}, {1, true, 104}, {3, false, 140}, {0, false, 44}};
  for (const auto& c : cases)
    EXPECT_EQ(EasyToolbarPanelSync::floatingToolbarContentSize(c.visible, c.overflow), QSizeF(c.width, 44))
        << c.visible;

  // The same widths again, now reached through the stored limit, which also has to cut the visible
  // commands to that number.
  for (auto [limit, width] : {std::pair{6, 284.0}, {10, 428.0}, {1, 104.0}}) {
    settings().setEasyToolbarVisibleCommandLimit(limit);
    settle();
    sync_->syncFloatingToolbarPanel("test");
    EXPECT_EQ(main->updates.back().contentSize, QSizeF(width, 44)) << limit;
    EXPECT_EQ(main->lastContent().visibleCommands.size(), std::size_t(limit));
  }
}

TEST_F(EasyToolbarPanelSyncTest, MainSyncHandsTheLayoutAnchorFlagsAndWindowControlsToItsPanel) {
  settings().setAlwaysOnTop(true);
  settle();
  // Changing the setting may itself have synced the panel, so those updates are settled and
  // dropped before the sync under test.
  clear();
  sync_->syncFloatingToolbarPanel("deferred-appear");
  const auto& u = main->updates.back();
  EXPECT_TRUE(u.isVisible);
  EXPECT_TRUE(u.alwaysOnTop);
  EXPECT_EQ(u.anchor, "below");
  EXPECT_EQ(u.layoutLog,
            "visible=dashboard,volumeDown,volumeUp,mute,home,showCursor overflow=controlBarPosition,appearance,"
            "autoUnlock,rotateScreen,privacyBlur,search,switchApps,appSwitcher,screenshot,disconnect,showShortcuts "
            "visibleLimit=6 backgroundStyle=solid");
  EXPECT_EQ(main->lastContent().windowControlState, main->controls);
  // The content's window and drag callbacks reach the main panel with their reasons.
  const auto& content = main->lastContent();
  content.closeHostWindow();
  content.beginHostWindowDrag({});
  content.endHostWindowDrag({});
  // Only the last three calls are compared, as the panel may have recorded others before them.
  EXPECT_EQ(std::vector<std::string>(main->calls.end() - 3, main->calls.end()),
            (std::vector<std::string>{"close native-close-button", "begin floating-toolbar-drag-surface",
                                      "end floating-toolbar-drag-surface"}));

  // Hiding the page does not skip the update: both panels still get one, with isVisible false.
  model_->updateState([](EasyModeViewState& s) { s.isEasyModeVisible = false; });
  sync_->syncFloatingToolbarPanel("hidden");
  sync_->syncAutomationToolbarPanel("hidden");
  EXPECT_FALSE(main->updates.back().isVisible);
  EXPECT_FALSE(automation->updates.back().isVisible);
}

TEST_F(EasyToolbarPanelSyncTest, AutomationToolbarSitsOppositeTheMainOneAndNeverDrags) {
  // "left" is no valid anchor. It is treated like "below", the default for the main toolbar, so
  // the opposite is "above".
  for (auto [stored, expected] : {std::pair{"below", "above"}, {"above", "below"}, {"left", "above"}}) {
    EXPECT_EQ(EasyToolbarPanelSync::oppositeFloatingToolbarAnchor(stored), expected);
  }
  settings().setEasyFloatingToolbarAnchor("above");
  settle();
  clear();
  fakes_.recorder->recording = true;
  sync_->syncAutomationToolbarPanel("Easy active frame presentation changed");
  const auto& u = automation->updates.back();
  EXPECT_TRUE(u.isVisible);
  EXPECT_EQ(u.anchor, "below");
  EXPECT_FALSE(u.allowsDragging);
  EXPECT_EQ(u.contentSize, QSizeF(284, 44));
  // The log names both anchors, so a reader can see that the automation toolbar took the side the
  // main one left free.
  EXPECT_EQ(u.layoutLog, "mainAnchor=above automationAnchor=below agentEnabled=false agentListening=false");
  // Its refresh reaches the replay engine with the toolbar as the reason.
  std::get<EasyAutomationToolbarValue>(u.rootView).refreshSessions();
  EXPECT_EQ(fakes_.replay->calls.back(), "refresh automation-toolbar");
  // Syncing the automation toolbar must leave the main panel alone; its updates were cleared
  // above.
  EXPECT_TRUE(main->updates.empty());
}

// Covers two ways a bad value is met: through the preference watch, which writes a valid one back,
// and inside a sync that finds it before the watch has run.
TEST_F(EasyToolbarPanelSyncTest, InvalidStoredValuesAreWrittenBackAndTheWriteSyncs) {
  test::LogCapture log;
  clear();
  settings().setEasyToolbarStyle("classic");
  settle();
  EXPECT_EQ(settings().easyToolbarStyle(), "floating");
  EXPECT_TRUE(log.contains("[EasyToolbarStyle] alternate toolbar style disabled requested=classic applied=floating"));
  EXPECT_TRUE(log.contains("[EasyToolbarStyle] style preference changed style=floating visible=true"));
  // Two changes took place, "classic" and the "floating" written back, but each panel was synced
  // once. The rejected value causes no sync; the corrected one does.
  EXPECT_EQ(main->reasons(), (std::vector<std::string>{"toolbar-style-changed"}));
  EXPECT_EQ(automation->reasons(), (std::vector<std::string>{"toolbar-style-changed"}));

  // The limit is clamped to 1 through 10: 0 and -5 become 1, and 11 becomes 10.
  struct Case {
    long long stored, applied;
  } limits[] = {{0, 1}, {-5, 1}, {11, 10}};
  for (const auto& c : limits) {
    settings().setEasyToolbarVisibleCommandLimit(c.stored);
    settle();
    EXPECT_EQ(settings().easyToolbarVisibleCommandLimit(), c.applied) << c.stored;
  }
  clear();
  settings().setEasyToolbarBackgroundStyle("Glass");
  settle();
  EXPECT_EQ(settings().easyToolbarBackgroundStyle(), "solid");
  // Again a single sync, from the corrected value. The background style concerns the main toolbar
  // only, as the empty automation list below shows.
  EXPECT_EQ(main->reasons(), (std::vector<std::string>{"background-style-changed"}));
  settings().setEasyToolbarBackgroundStyle("minimal");
  settle();
  EXPECT_EQ(main->lastContent().backgroundStyle, "minimal");
  EXPECT_TRUE(automation->updates.empty());

  // A sync meeting a stored anchor outside the two uses "below" at once.
  clear();
  // Written straight to the defaults, with no settle before the sync, so the sync itself has to
  // cope with the bad value.
  defaults_.set("easyFloatingToolbarAnchor", PlistValue(std::string("left")));
  sync_->syncFloatingToolbarPanel("deferred-appear");
  // The first update already has the valid anchor, so the panel is never placed by the stored
  // "left".
  EXPECT_EQ(main->updates.front().anchor, "below");
  EXPECT_EQ(settings().easyFloatingToolbarAnchor(), "below");
  // A style outside the set stops the sync that meets it.
  clear();
  defaults_.set("easyToolbarStyle", PlistValue(std::string("top")));
  sync_->syncFloatingToolbarPanel("deferred-appear");
  // Unlike a bad anchor, a bad style is not replaced and carried on with: the sync ends before it
  // updates the panel.
  EXPECT_TRUE(main->updates.empty());
  EXPECT_TRUE(
      log.contains("[EasyToolbarStyle] sync sanitized style reason=deferred-appear requested=top applied=floating"));
}

// The rotation goes 0, 90, 270 and back to 0, leaving out 180. The state is read right after each
// command, without settling, so the step takes effect at once.
TEST_F(EasyToolbarPanelSyncTest, RotateScreenStepsZeroNinetyTwoSeventyAndResyncsTheMainToolbar) {
  test::LogCapture log;
  clear();
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    sync_->commandContext().performCommand(C::rotateScreen, "floating-toolbar-visible");
    seen.push_back(model_->state().phoneDisplayRotationDegrees);
  }
  EXPECT_EQ(seen, (std::vector<int>{90, 270, 0}));
  // Three steps, three syncs of the main toolbar, each with the same reason.
  EXPECT_EQ(main->reasons(), std::vector<std::string>(3, "display-rotation-changed"));
  EXPECT_TRUE(log.contains("from=0 to=90 orientationChanges=true"));
  // 90 and 270 both show the phone sideways, so this step turns the picture without changing its
  // orientation. The steps from and to 0 do change it.
  EXPECT_TRUE(log.contains("from=90 to=270 orientationChanges=false"));
  EXPECT_TRUE(log.contains("from=270 to=0 orientationChanges=true"));
}

using EasyToolbarOrderKeysWithPlistlib = EasyToolbarPanelSyncTest;

TEST_F(EasyToolbarOrderKeysWithPlistlib, NormalizedKeysReadBackFromTheDefaultsFile) {
  // A fresh file gets the two newer keys; the combined one already matches.
  model_->normalizeEasyToolbarLayoutIfNeeded("deferred-appear");
  EXPECT_EQ(storedWithPlistlib("easyToolbarVisibleCommandOrder"), "dashboard,volumeDown,volumeUp,mute,home,showCursor");
  EXPECT_EQ(storedWithPlistlib("easyToolbarOverflowCommandOrder"),
            "controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,search,switchApps,appSwitcher,"
            "screenshot,disconnect,showShortcuts");
  EXPECT_EQ(storedWithPlistlib("easyToolbarCommandOrder"), "<absent>");

  // Repeats and a command in both lists: the visible row keeps its order.
  {
    test::LogCapture log;
    // Both lists are stored before settle(), so the normalization that follows sees the two
    // together.
    settings().setEasyToolbarVisibleCommandOrder("home,home,dashboard");
    settings().setEasyToolbarOverflowCommandOrder("dashboard,mute");
    settle();
    // Traced: the second "home" is dropped, leaving home and dashboard. The row is then filled up
    // to the limit of 6 from the default order, passing over mute because the overflow list claims
    // it, and controlBarPosition, the first default overflow command, takes the last place.
    EXPECT_EQ(storedWithPlistlib("easyToolbarVisibleCommandOrder"),
              "home,dashboard,volumeDown,volumeUp,showCursor,controlBarPosition");
    const std::string overflow = storedWithPlistlib("easyToolbarOverflowCommandOrder");
    // rfind from position 0 tests for a prefix. dashboard is gone from the overflow because the
    // visible row has it, so mute now comes first.
    EXPECT_EQ(overflow.rfind("mute,", 0), 0u) << overflow;
    // The combined key is the visible order followed by the overflow order, so it has to be
    // rewritten whenever either changes.
    EXPECT_EQ(storedWithPlistlib("easyToolbarCommandOrder"),
              "home,dashboard,volumeDown,volumeUp,showCursor,controlBarPosition," + overflow);
    EXPECT_TRUE(log.contains("[EasyToolbarLayout] normalizing reason=visible-order-changed"));
    const auto reasons = main->reasons();
    // Looks for the reason anywhere in the list, since storing two orders and their corrections
    // may cause more than one sync.
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "visible-order-changed"), reasons.end());
  }
  // Settled: a further normalization writes nothing.
  test::LogCapture quiet;
  model_->normalizeEasyToolbarLayoutIfNeeded("deferred-appear");
  // Normalizing must leave its own result unchanged. Otherwise each write would set off the next
  // one through the preference watches.
  EXPECT_FALSE(quiet.contains("[EasyToolbarLayout] normalizing"));
}

}  // namespace
