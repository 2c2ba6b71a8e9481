// The USB connection screen's panels and the update-required screen on a
// desktop (Xvfb, openbox) through velmora-view-host, used as a person
// would: controls found over AT-SPI by name, clicks through the X server,
// windows photographed into build/screenshots/ for review.
#include <gtest/gtest.h>

#include "Views/ViewHostDesktop.h"

using namespace velmora::test;

namespace {

// Starts the view host on one scene at a time and keeps what it tells on two channels: the lines
// read through host_, gathered in reports_, and the log in errors_, which hostLog() reads whole. A
// test picks a scene with startScene(), finds or clicks controls by accessible name, then looks
// for the effect on screen, in a reported line or in the log.
class ClassicLaunchPanelsDesktop : public ViewHostDesktop {
 protected:
  // Built from home_, which is ready by then because base class members are initialised before
  // those of this class.
  std::filesystem::path errors_ = home_ / "host.log";
  std::vector<std::string> reports_;

  void startScene(std::vector<std::string> arguments) {
    // The resource path goes in right after the scene name, so {"force-update", "text"} becomes
    // {"force-update", path, "text"}. The list must hold at least the scene name, since begin() +
    // 1 is not valid on an empty vector.
    arguments.insert(arguments.begin() + 1, resources_.path().string());
    start(arguments, {}, errors_);
  }
  // Whether the host reported `line` within the time given.
  bool reported(const std::string& line, std::chrono::seconds within = std::chrono::seconds(10)) {
    // Lines kept from earlier calls are searched before a new one is read, so a report that came
    // in during another wait still counts. The deadline is looked at between reads, so a wait may
    // run past it by about one read.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (std::find(reports_.begin(), reports_.end(), line) != reports_.end()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto next = host_->readLine(std::chrono::milliseconds(200))) reports_.push_back(*next);
    }
  }
  std::string hostLog() const { return readFile(errors_); }
};

}  // namespace

TEST_F(ClassicLaunchPanelsDesktop, TheChecklistWithTheTrustCardChecksAgainAndCancels) {
  // The trust card and the hint are both asked for, to see which of the two is shown.
  startScene({"auto-launch-progress", "waitingForWDA", "trust", "first-build",
              "hint=Trust the developer profile on your iPhone.", "elapsed=75"});
  ASSERT_TRUE(find("Check Again", "push button"));
  // A screen reader hears each row's state.
  for (const auto& [row, state] : std::vector<std::pair<std::string, std::string>>{
           {"Detect iPhone", "done"}, {"Install on iPhone", "done"}, {"Connect", "in progress"}}) {
    auto found = find(row, "label");
    ASSERT_TRUE(found) << row;
    // The state is the label's accessible description and not part of its name, so a row can be
    // found by its title alone.
    EXPECT_EQ((*found)["description"], state) << row;
  }
  EXPECT_FALSE(find("Trust the developer profile on your iPhone.", "label", 2)) << "the card hides the hint";
  shoot(window_, "classic-auto-launch-trust-desktop");
  ASSERT_TRUE(click("Check Again", "push button"));
  // This press is proved by the host's log, not by a reported line. Waiting for it also means the
  // click has been handled before the next checks look for the card.
  ASSERT_TRUE(waitUntil(
      [&] { return hostLog().find("retryPoll: re-polling for WDA readiness after trust") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_TRUE(find("Trust the developer profile on your iPhone.", "label")) << "the hint is back";
  EXPECT_FALSE(find("Check Again", "push button", 2)) << "the card is gone";
  shoot(window_, "classic-auto-launch-after-check-again-desktop");
  ASSERT_TRUE(click("Cancel", "push button"));
  EXPECT_TRUE(reported("cancel pressed"));
}

TEST_F(ClassicLaunchPanelsDesktop, TheWelcomeAndTheFailureBlockAnswerTheirButtons) {
  startScene({"onboarding-welcome"});
  EXPECT_TRUE(find("Your Apple account is ready", "label"));
  shoot(window_, "classic-onboarding-welcome-desktop");
  ASSERT_TRUE(click("Get Started", "push button"));
  EXPECT_TRUE(reported("get started pressed"));

  // reported() accepts a line from the whole list, so the first scene's lines are dropped before
  // the second scene starts.
  reports_.clear();
  startScene({"usb-launch-failure", "No signing certificate was found for this team.", "Open Developer Settings"});
  EXPECT_TRUE(find("No signing certificate was found for this team.", "label"));
  shoot(window_, "classic-usb-launch-failure-desktop");
  ASSERT_TRUE(click("Retry", "push button"));
  EXPECT_TRUE(reported("retry pressed"));
  ASSERT_TRUE(click("Open Developer Settings", "push button"));
  EXPECT_TRUE(reported("fix pressed"));
}

TEST_F(ClassicLaunchPanelsDesktop, TheUpdateScreenTakesEveryClickAndAnswersUpdateNow) {
  startScene({"force-update", "This version of Velmora is no longer supported."});
  EXPECT_TRUE(find("Update Required", "label"));
  EXPECT_TRUE(find("This version of Velmora is no longer supported.", "label"));
  // Where the covered button lies, a click reaches nothing.
  ASSERT_TRUE(click("Behind the update screen", "push button"));
  // A press that must not arrive can be shown only by silence, so this waits the full two seconds.
  // The Update Now press that follows shows that clicks do reach the host.
  EXPECT_FALSE(reported("behind pressed", std::chrono::seconds(2)));
  ASSERT_TRUE(click("Update Now", "push button"));
  EXPECT_TRUE(reported("update now pressed"));
  // The view host runs from the build folder: a copy built by hand.
  const std::string host =
      std::filesystem::canonical(velmora::test::binaryPath("/tests/tools/velmora-view-host")).string();
  // The path in the sentence is compared in its canonical form, with symbolic links resolved, so
  // the screen must name the host's real location.
  EXPECT_TRUE(find("This copy of Velmora was built or installed by hand (" + host +
                       "), not from your system's packages. To update it, build and install a newer version the same "
                       "way.",
                   "label"));
  shoot(window_, "classic-force-update-desktop");
}

TEST_F(ClassicLaunchPanelsDesktop, TheReconnectBannerOverTheContent) {
  startScene({"reconnect-banner", "USB disconnected — waiting for the cable…", "reconnecting"});
  EXPECT_TRUE(find("USB disconnected — waiting for the cable…", "label"));
  shoot(window_, "classic-reconnect-banner-desktop");
}
