/*
 * Drives the window root model through its public calls, posted notifications and shared app
 * state, and watches the page, signals and log lines that result. Roots made in one test share the
 * same state, defaults and notification center, so a posted notification reaches them all while
 * direct page changes stay with one root. Much of the file concerns the rule for leaving Easy mode
 * on a disconnect: a live session must first have been seen during the current visit.
 */
#include <gtest/gtest.h>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/VelmoraWindowRootModel.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/VelmoraNotifications.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using Mode = VelmoraLaunchMode;

class WindowRootModelTest : public ::testing::Test {
 protected:
  // The order of these members matters: the defaults file lies in the temporary folder and the
  // state takes the notification center, so each must be built after what it uses. Destruction
  // runs in reverse.
  test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
  NotificationCenter center_;
  AppState state_{center_};

  std::unique_ptr<VelmoraWindowRootModel> makeRoot() {
    return std::make_unique<VelmoraWindowRootModel>(state_, nullptr, defaults_, center_);
  }
};

TEST_F(WindowRootModelTest, PageTransitions) {
  auto root = makeRoot();
  EXPECT_EQ(root->selectedMode(), Mode::home);
  EXPECT_EQ(root->chromeStyle(), VelmoraWindowChromeStyle::standard);
  // Every change is recorded as a from and to pair. The eight steps below give seven pairs,
  // because asking for settings while already there emits nothing.
  std::vector<std::pair<Mode, Mode>> changes;
  QObject::connect(root.get(), &VelmoraWindowRootModel::selectedModeChanged,
                   [&](Mode from, Mode to) { changes.emplace_back(from, to); });

  root->startMirroringFromHome();
  EXPECT_EQ(root->chromeStyle(), VelmoraWindowChromeStyle::iPhoneMirroringPresentation);
  center_.post(NotificationName::velmoraOpenMainSettings);
  root->returnToHomeFromSettings();
  root->openSettingsInMainWindow();
  center_.post(NotificationName::velmoraOpenMainSettings);  // already there: no change
  root->returnToHomeFromSettings();
  root->startMirroringFromHome();
  root->setSelectedMode(Mode::home);  // Easy mode's dashboard command

  const std::vector<std::pair<Mode, Mode>> expected{{Mode::home, Mode::easy},     {Mode::easy, Mode::settings},
                                                    {Mode::settings, Mode::home}, {Mode::home, Mode::settings},
                                                    {Mode::settings, Mode::home}, {Mode::home, Mode::easy},
                                                    {Mode::easy, Mode::home}};
  EXPECT_EQ(changes, expected);
}

TEST_F(WindowRootModelTest, EachRootKeepsItsOwnPageAndTheNotificationReachesAll) {
  auto a = makeRoot(), b = makeRoot();
  EXPECT_NE(a->windowID(), b->windowID());
  // 36 characters is the length of a UUID in text form with hyphens and no braces. The next line
  // requires its letters to be upper case.
  EXPECT_EQ(a->windowID().size(), 36u);
  EXPECT_EQ(a->windowID(), QString::fromStdString(a->windowID()).toUpper().toStdString());
  a->openSettingsInMainWindow();
  EXPECT_EQ(a->selectedMode(), Mode::settings);
  EXPECT_EQ(b->selectedMode(), Mode::home);
  b->startMirroringFromHome();
  // One root is already in settings and the other is in Easy mode; both must end in settings.
  center_.post(NotificationName::velmoraOpenMainSettings);
  EXPECT_EQ(a->selectedMode(), Mode::settings);
  EXPECT_EQ(b->selectedMode(), Mode::settings);
}

TEST_F(WindowRootModelTest, DisconnectReturnsHomeOnlyAfterAnActiveRuntimeWasSeenThisVisit) {
  auto root = makeRoot();
  state_.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);  // already live before entering Easy mode
  root->startMirroringFromHome();
  EXPECT_FALSE(root->hasSeenActiveMirrorSession());
  state_.disconnect();  // too early: ignored
  EXPECT_EQ(root->selectedMode(), Mode::easy);

  // A change to a live connection during the visit is what marks the session as seen. The video
  // source set before entering did not count.
  state_.setConnectionState(ConnectionState::wifi("10.0.0.2", 8100));
  EXPECT_TRUE(root->hasSeenActiveMirrorSession());
  // Going inactive is retained in Easy mode.
  state_.setConnectionState(ConnectionState::disconnected());
  EXPECT_EQ(root->selectedMode(), Mode::easy);
  state_.disconnect();
  EXPECT_EQ(root->selectedMode(), Mode::home);  // before disconnect() returned
  EXPECT_FALSE(root->hasSeenActiveMirrorSession());
}

TEST_F(WindowRootModelTest, ReEnteringEasyModeForgetsTheLastVisit) {
  auto root = makeRoot();
  root->startMirroringFromHome();
  state_.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  ASSERT_TRUE(root->hasSeenActiveMirrorSession());
  root->setSelectedMode(Mode::home);
  state_.disconnect();  // on home: nothing changes
  EXPECT_EQ(root->selectedMode(), Mode::home);
  // Entering again clears the mark left by the first visit, so the disconnect that follows is
  // ignored and the page stays in Easy mode.
  root->startMirroringFromHome();
  EXPECT_FALSE(root->hasSeenActiveMirrorSession());
  state_.disconnect();
  EXPECT_EQ(root->selectedMode(), Mode::easy) << "a disconnect before any session leaves Easy mode";
}

TEST_F(WindowRootModelTest, AppearingReplacesALegacyToolbarStyle) {
  AppSettings settings(defaults_);
  // The old value is stored before the root exists, and the capture starts before the window
  // appears, so the replacement and its log line both fall inside the capture.
  settings.setEasyToolbarStyle("docked");
  auto root = makeRoot();
  test::LogCapture logs;
  root->appeared();
  EXPECT_EQ(settings.easyToolbarStyle(), "floating");
  const auto lines = logs.lines();
  // Gives the position of the first matching log line, or -1 when none matches.
  auto index = [&](const test::LogLine& wanted) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (wanted.matches(lines[i].category, lines[i].message)) return static_cast<long>(i);
    return -1L;
  };
  // The reset comes before the line that reports the window as it appeared.
  const long reset = index({.tag = "VelmoraWindowRoot", .fields = {{"requested", "docked"}, {"applied", "floating"}}});
  const long appeared = index({.tag = "VelmoraWindowRoot",
                               .fields = {{"windowID", root->windowID()},
                                          {"mode", "home"},
                                          {"windowPolicy", "disabled"},
                                          {"chromeStyle", "standard"},
                                          {"easyToolbarStyle", "floating"}}});
  // The reset line must be proved present first. With reset at -1, an appeared line at position 0
  // would satisfy the order check by itself.
  ASSERT_GE(reset, 0) << logs.dump();
  EXPECT_GT(appeared, reset);
}

TEST_F(WindowRootModelTest, ChromePreferencesAnnounceRealChangesOnly) {
  auto root = makeRoot();
  // Of the four writes below, two count: always-on-top turning true and the appearance becoming
  // light. Repeating the same value announces nothing, and the MJPEG quality is not a chrome
  // preference.
  int changes = 0;
  QObject::connect(root.get(), &VelmoraWindowRootModel::chromePreferencesChanged, [&] { ++changes; });
  AppSettings settings(defaults_);
  settings.setAlwaysOnTop(true);
  settings.setAlwaysOnTop(true);
  settings.setAppAppearanceMode("light");
  settings.setMjpegQuality(50);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(root->alwaysOnTop());
  EXPECT_EQ(root->appAppearanceMode(), "light");
}
