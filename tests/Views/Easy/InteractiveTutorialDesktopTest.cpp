// The pairing tutorial in the real velmora, tried as a new user would on a
// desktop with a window manager: the welcome card, the spotlight that lets
// only Connect Keyboard through, the Bluetooth panel's own spotlight, Escape;
// then the launch after the pairing restart and the one after that. The
// stored phase is read back with python3's plistlib.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/TestPaths.h"

using namespace velmora::test;

namespace {

class InteractiveTutorialDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_{"1400x1000x24"};
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    std::filesystem::create_directories(shots_);
  }
  // The defaults a user has before velmora starts; no phase for a new user.
  void storePhase(const std::string& phase) {
    std::filesystem::create_directories(std::filesystem::path(session_.defaultsFile()).parent_path());
    ASSERT_EQ(runCommand({python(), "-c",
                          "import plistlib, sys\nd = {'appAppearanceMode': 'dark'}\n"
                          "if sys.argv[2]: d['interactiveTutorialPhase'] = sys.argv[2]\n"
                          "plistlib.dump(d, open(sys.argv[1], 'wb'))",
                          session_.defaultsFile(), phase})
                  .exitCode,
              0);
  }
  void startEasy() {
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
    ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 30)) << session_.lastMiss();
  }
  // Quits as a user does and waits for the process to end.
  void quit() {
    session_.key("ctrl+q");
    ASSERT_TRUE(waitUntil([&] { return !session_.process()->running(); }, std::chrono::seconds(20)));
  }
  static int visibleWindowCount() {
    std::istringstream ids(runCommand({"xdotool", "search", "--onlyvisible", "--name", "."}).out);
    int n = 0;
    for (std::string id; std::getline(ids, id);) n += !id.empty();
    return n;
  }
  void shoot(const std::string& name) {
    runCommand({"import", "-window", "root", (shots_ / (name + ".png")).string()}, {}, std::chrono::seconds(30));
  }
};

TEST_F(InteractiveTutorialDesktop, NewUserFollowsTheSpotlightThenEscapes) {
  storePhase("");
  startEasy();
  ASSERT_TRUE(session_.find("Let's do it", "push button", 30)) << session_.lastMiss();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shoot("easy-desktop-tutorial-welcome");
  ASSERT_TRUE(session_.click("Let's do it", "push button"));
  // A loaded machine can take a while to take the card away.
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Let's do it", "push button", 1); }, std::chrono::seconds(20)));

  // A dimmed control does nothing; the lit one opens the Bluetooth panel.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  shoot("easy-desktop-tutorial-spotlight");
  const int windows = visibleWindowCount();
  ASSERT_TRUE(session_.click("id:setup-mouse-button", "push button"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(visibleWindowCount(), windows);
  ASSERT_TRUE(session_.click("id:easy-bluetooth-button", "push button"));
  ASSERT_TRUE(waitUntil(
      [] { return runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Connect Bluetooth Input"}).exitCode == 0; },
      std::chrono::seconds(20)));
  ASSERT_TRUE(session_.find("Prepare Bluetooth", "push button", 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  shoot("easy-desktop-tutorial-bluetooth-panel");

  // Escape ends the tutorial and reaches no window: the panel stays open.
  ASSERT_TRUE(session_.key("Escape"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Connect Bluetooth Input"}).exitCode, 0);
  EXPECT_EQ(session_.stored("interactiveTutorialPhase"), "null");
  // The Easy controls answer again.
  const int before = visibleWindowCount();
  ASSERT_TRUE(session_.click("id:setup-mouse-button", "push button"));
  EXPECT_TRUE(waitUntil([&] { return visibleWindowCount() > before; }, std::chrono::seconds(10)));
}

TEST_F(InteractiveTutorialDesktop, AfterThePairingRestartThenNeverAgain) {
  storePhase("bluetoothRestartPending");
  startEasy();
  ASSERT_TRUE(session_.find("Setup complete", "label", 30)) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Continue", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Continue", "push button", 1); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  shoot("easy-desktop-tutorial-mouse-spotlight");
  ASSERT_TRUE(session_.click("id:setup-mouse-button", "push button"));
  EXPECT_TRUE(waitUntil([&] { return session_.stored("interactiveTutorialPhase") == "\"completed\""; },
                        std::chrono::seconds(10)))
      << session_.stored("interactiveTutorialPhase");

  ASSERT_NO_FATAL_FAILURE(quit());
  startEasy();
  EXPECT_FALSE(session_.find("Let's do it", "push button", 5));
  EXPECT_FALSE(session_.find("Continue", "push button", 2));
  EXPECT_EQ(session_.stored("interactiveTutorialPhase"), "\"completed\"");
}

}  // namespace
