// The pairing tutorial in the real velmora, tried as a new user would on a
// desktop with a window manager: the welcome card, the step to the picture
// (passed by a loopback phone's first frame or by its Continue), the
// spotlight that lets only Connect Keyboard through, the Bluetooth panel's
// own spotlight, Escape; then the launch after the pairing restart and the
// one after that. The stored phase is read back with python3's plistlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/AvahiService.h"
#include "support/BlueZMock.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"
#include "support/XDesktop.h"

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
    ASSERT_TRUE(session_.clickInWindow("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 30)) << session_.lastMiss();
  }
  // Quits as a user does and waits for the process to end.
  void quit() {
    session_.key("ctrl+q");
    ASSERT_TRUE(waitUntil([&] { return !session_.process()->running(); }, std::chrono::seconds(20)));
  }
  static bool bluetoothPanelShown() {
    return searchVisibleWindows({"--name", "^Connect Bluetooth Input"}).exitCode == 0;
  }
  // The picture step's lit card, and the way on from it.
  bool pictureStepShown(int seconds = 30) {
    return session_.find("See your iPhone's screen", "label", seconds).has_value() &&
           session_.find("Continue to keyboard setup", "push button", 5).has_value();
  }
  // The keyboard step, lit or waiting for its button: its title is a label
  // on the card, or the name of the painted wait.
  bool keyboardStepShown() {
    for (const char* role : {"label", "filler", "panel"})
      if (session_.find("Connect keyboard input", role, 2)) return true;
    return false;
  }
  void continueToKeyboard() {
    ASSERT_TRUE(pictureStepShown()) << session_.lastMiss();
    ASSERT_TRUE(session_.clickInWindow("Continue to keyboard setup", "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return keyboardStepShown(); }, std::chrono::seconds(30))) << session_.lastMiss();
  }
  static bool onboardingShown() { return searchVisibleWindows({"--name", "^Velmora Onboarding$"}).exitCode == 0; }
  static int visibleWindowCount() {
    std::istringstream ids(searchVisibleWindows({"--name", "."}).out);
    int n = 0;
    for (std::string id; std::getline(ids, id);) n += !id.empty();
    return n;
  }
  // For review; taken once the window holds still.
  void shoot(const std::string& name) {
    session_.settled();
    runCommand({"import", "-window", "root", (shots_ / (name + ".png")).string()}, {}, std::chrono::seconds(30));
  }
};

TEST_F(InteractiveTutorialDesktop, NewUserFollowsTheSpotlightThenEscapes) {
  storePhase("");
  startEasy();
  ASSERT_TRUE(session_.find("Let's do it", "push button", 30)) << session_.lastMiss();
  shoot("easy-desktop-tutorial-welcome");
  // The card tells the way to the picture first, the PIN in it, and shows its Skip.
  EXPECT_TRUE(session_.find("Skip tutorial", "push button", 5)) << session_.lastMiss();
  const auto texts = atspiTexts("Velmora");
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [](const std::string& t) {
                            return t.find("PIN") != std::string::npos &&
                                   t.find("Screen Mirroring") != std::string::npos;
                          }))
      << texts.size() << " texts";
  ASSERT_TRUE(session_.clickInWindow("Let's do it", "push button")) << session_.lastMiss();
  // A loaded machine can take a while to take the card away.
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Let's do it", "push button", 1); }, std::chrono::seconds(30)));

  // The picture first: the AirPlay card lit with the way to the PIN; no
  // phone here, so its Continue goes on to the keyboard.
  ASSERT_TRUE(pictureStepShown()) << session_.lastMiss();
  shoot("easy-desktop-tutorial-picture-step");
  ASSERT_NO_FATAL_FAILURE(continueToKeyboard());
  EXPECT_FALSE(session_.find("See your iPhone's screen", "label", 2));

  // A dimmed control does nothing; the lit one opens the Bluetooth panel.
  // Clicks are handled in turn: once the second one has opened its panel,
  // the first has been handled too, and it opened nothing.
  shoot("easy-desktop-tutorial-spotlight");
  const int windows = visibleWindowCount();
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.clickInWindow("id:easy-bluetooth-button", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil(bluetoothPanelShown, std::chrono::seconds(30)));
  ASSERT_TRUE(session_.find("Prepare Bluetooth", "push button", 30));
  EXPECT_EQ(visibleWindowCount(), windows + 1) << "the dimmed control opened a window";
  shoot("easy-desktop-tutorial-bluetooth-panel");

  // Escape ends the tutorial and reaches no window: the panel stays open,
  // and the Easy controls answer again (the key is handled before the click).
  ASSERT_TRUE(session_.key("Escape"));
  const int before = visibleWindowCount();
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  EXPECT_TRUE(waitUntil([&] { return visibleWindowCount() > before; }, std::chrono::seconds(30)));
  EXPECT_TRUE(bluetoothPanelShown());
  EXPECT_EQ(session_.stored("interactiveTutorialPhase"), "null");
}

// The welcome card by keyboard alone: its button has the focus, Tab goes
// round the card's own two buttons and no further, Return and Space press
// the one focused.
TEST_F(InteractiveTutorialDesktop, TheWelcomeCardIsAnsweredWithTheKeyboard) {
  struct Case {
    const char* keys;
    const char* phase;  // as stored once the card has gone
  };
  for (const Case& c : {Case{"Return", "null"}, Case{"Tab Tab Return", "null"}, Case{"Tab space", "\"completed\""}}) {
    SCOPED_TRACE(c.keys);
    storePhase("");
    startEasy();
    ASSERT_TRUE(session_.find("Let's do it", "push button", 30)) << session_.lastMiss();
    ASSERT_TRUE(session_.key(c.keys));
    EXPECT_TRUE(waitUntil([&] { return !session_.find("Let's do it", "push button", 1); }, std::chrono::seconds(30)))
        << "the keys did not answer the card";
    EXPECT_TRUE(
        waitUntil([&] { return session_.stored("interactiveTutorialPhase") == c.phase; }, std::chrono::seconds(20)))
        << session_.stored("interactiveTutorialPhase");
    ASSERT_NO_FATAL_FAILURE(quit());
  }
}

// A newcomer with no phone at hand leaves the tour wherever it stops: on
// the lit step in the Easy window; at Prepare Bluetooth on a stack that can
// never get ready (BlueZ answers, nothing can listen for the phone); at the
// selector that finds no phone, where the Easy window takes no clicks at all.
TEST_F(InteractiveTutorialDesktop, WithoutAPhoneSkipLeavesTheTourWhereverItStops) {
  enum class Stop { spotlight, prepare, selector };
  for (const Stop stop : {Stop::spotlight, Stop::selector, Stop::prepare}) {
    SCOPED_TRACE(int(stop));
    storePhase("");
    TempDir loopback{"velmora-tutorial-bt"};
    std::unique_ptr<BlueZMock> bluez;
    if (stop == Stop::prepare) {
      bluez = std::make_unique<BlueZMock>();
      ASSERT_TRUE(bluez->ready()) << bluez->failure();
      // Its bus stands in for the system bus only; the desktop's session bus stays.
      setenv("DBUS_SESSION_BUS_ADDRESS", session_.bus().address().c_str(), 1);
      ASSERT_EQ(bluez->call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora"}).exitCode, 0);
      ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", bluez->address()}}));
    } else {
      ASSERT_TRUE(session_.launch({binaryPath("/src/velmora"), "--bluetooth-loopback", loopback.path().string()}, {}));
    }
    ASSERT_TRUE(session_.clickInWindow("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.clickInWindow("Let's do it", "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return !session_.find("Let's do it", "push button", 1); }, std::chrono::seconds(30)));
    ASSERT_NO_FATAL_FAILURE(continueToKeyboard());
    if (stop != Stop::spotlight) {
      ASSERT_TRUE(session_.clickInWindow("id:easy-bluetooth-button", "push button")) << session_.lastMiss();
      ASSERT_TRUE(waitUntil(bluetoothPanelShown, std::chrono::seconds(30)));
      ASSERT_TRUE(session_.click("Prepare Bluetooth", "push button")) << session_.lastMiss();
    }
    if (stop == Stop::prepare) {
      ASSERT_TRUE(session_.find("Bluetooth cannot accept the iPhone", "label", 60)) << session_.lastMiss();
      shoot("easy-desktop-tutorial-no-phone-prepare");
    }
    if (stop == Stop::selector) {
      // Ready on the loopback stack: the spotlight moves on to Choose iPhone.
      ASSERT_TRUE(waitUntil([&] { return session_.click("Choose iPhone…", "push button") && onboardingShown(); },
                            std::chrono::seconds(30)));
      ASSERT_TRUE(session_.find("Read this first", "label", 30)) << session_.lastMiss();
      shoot("easy-desktop-tutorial-no-phone-selector");
    }
    ASSERT_TRUE(session_.click("Skip tutorial", "push button")) << session_.lastMiss();
    EXPECT_TRUE(waitUntil([&] { return session_.stored("interactiveTutorialPhase") == "\"completed\""; },
                          std::chrono::seconds(30)))
        << session_.stored("interactiveTutorialPhase");
    EXPECT_TRUE(waitUntil([] { return !onboardingShown(); }, std::chrono::seconds(30)));
    if (stop == Stop::spotlight) {
      // The Easy window answers again.
      const int before = visibleWindowCount();
      ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
      EXPECT_TRUE(waitUntil([&] { return visibleWindowCount() > before; }, std::chrono::seconds(30)));
    }
    // Ended here: a selector left open is modal and would take Ctrl+Q.
    session_.process()->stop();
  }
}

// A phone at hand: the picture step waits while the loopback phone finds
// the receiver through the test namespace's Avahi and reads the PIN over
// AT-SPI; its first frame passes the step without a click.
TEST_F(InteractiveTutorialDesktop, ThePhonesFirstFrameLeadsOnToTheKeyboard) {
  AvahiService avahi;
  ASSERT_TRUE(avahi.ready()) << avahi.failure();
  ASSERT_TRUE(programAvailable("ffmpeg"));
  TempDir work{"velmora-tutorial-phone"};
  storePhase("");
  ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
  ASSERT_TRUE(session_.clickInWindow("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.clickInWindow("Let's do it", "push button")) << session_.lastMiss();
  ASSERT_TRUE(pictureStepShown()) << session_.lastMiss();
  EXPECT_FALSE(keyboardStepShown());

  VideoStreamOptions options;
  options.width = 720;
  options.height = 1280;
  options.frames = 20;
  options.keyframeInterval = 10;
  const auto stream = makeMirrorStreamFile(work.path(), options, "phone");
  const auto phone = startMirrorPhone(avahi, {.work = work.path(),
                                              .pinCommand = accessiblePinCommand(),
                                              .stream = stream,
                                              .width = 720,
                                              .height = 1280,
                                              .holdUntil = "leave"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work / "sent"); }, std::chrono::seconds(120)));
  EXPECT_TRUE(waitUntil([&] { return keyboardStepShown(); }, std::chrono::seconds(60))) << session_.lastMiss();
  EXPECT_FALSE(session_.find("Continue to keyboard setup", "push button", 2));
  shoot("easy-desktop-tutorial-picture-passed");
  EXPECT_EQ(session_.stored("interactiveTutorialPhase"), "null");
  writeFile(work / "leave", "");
  phone->waitForExit(std::chrono::seconds(60));
  session_.process()->stop();
}

TEST_F(InteractiveTutorialDesktop, AfterThePairingRestartThenNeverAgain) {
  storePhase("bluetoothRestartPending");
  startEasy();
  ASSERT_TRUE(session_.find("Setup complete", "label", 30)) << session_.lastMiss();
  ASSERT_TRUE(session_.clickInWindow("Continue", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return !session_.find("Continue", "push button", 1); }, std::chrono::seconds(30)));
  shoot("easy-desktop-tutorial-mouse-spotlight");
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  EXPECT_TRUE(waitUntil([&] { return session_.stored("interactiveTutorialPhase") == "\"completed\""; },
                        std::chrono::seconds(30)))
      << session_.stored("interactiveTutorialPhase");

  ASSERT_NO_FATAL_FAILURE(quit());
  startEasy();
  EXPECT_FALSE(session_.find("Let's do it", "push button", 5));
  EXPECT_FALSE(session_.find("Continue", "push button", 2));
  EXPECT_EQ(session_.stored("interactiveTutorialPhase"), "\"completed\"");
}

}  // namespace
