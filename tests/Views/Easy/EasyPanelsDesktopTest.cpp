// The real velmora in Easy mode on Xvfb with openbox: the waiting screen in
// both appearances (screenshots in build/screenshots/), and "Setup Mouse
// Control" opening the mouse-setup tutorial beside the Easy window, kept
// above it without taking the focus, following its moves, closed by the
// window manager and opened again; the AirPlay tutorial operated by keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora;
using namespace velmora::test;

namespace {

constexpr int screenWidth = 1400, screenHeight = 1000;

class EasyWaitingDesktop : public ::testing::TestWithParam<std::string> {
 protected:
  VelmoraDesktopSession session_{std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24"};
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::string easy_;
  std::filesystem::path log_ = session_.home() / "velmora.log";

  // A failure keeps velmora's log and the window tree beside the screenshots.
  void TearDown() override {
    if (!HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    std::error_code ignored;
    std::filesystem::copy_file(log_, shots_ / (name + ".log"), std::filesystem::copy_options::overwrite_existing,
                               ignored);
    writeFile(shots_ / (name + ".tree.txt"), runCommand({"xwininfo", "-root", "-tree"}).out);
  }

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"wmctrl", "xprop", "xwininfo", "xdotool"})
      ASSERT_TRUE(programAvailable(tool)) << tool << " is not installed";
    std::filesystem::create_directories(shots_);
    ASSERT_TRUE(session_.storeReturningUser(GetParam()));
    ASSERT_TRUE(session_.launch(
        {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", velmora::test::binaryPath("/src/velmora"), log_.string()}, {}));
    ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 30)) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return !(easy_ = visibleWindow("Velmora")).empty(); }, std::chrono::seconds(20)));
  }
};

TEST_P(EasyWaitingDesktop, WaitingScreenAndMouseSetupPanel) {
  // With room on its right for the tutorial, at the size Velmora gave it (a
  // size it did not ask for, away from a corner, it puts back). Its own
  // launch placement may still land after the first move on a loaded
  // machine, so the move is made again until the window holds it.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto f = frameOf(easy_);
        if (f && f->x == 100) return true;
        runCommand({"xdotool", "windowmove", easy_, "100", "80"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
      },
      std::chrono::seconds(30)))
      << runCommand({"xwininfo", "-id", easy_}).out;
  // The waiting screen's controls, found as a screen reader finds them.
  for (const char* id :
       {"id:easy-return-home-panel-button", "id:easy-video-source-airPlay", "id:easy-video-source-refresh-airPlay",
        "id:easy-video-source-action-usbNative", "id:easy-bluetooth-button"})
    EXPECT_TRUE(session_.find(id, "push button", 10)) << id << " " << session_.lastMiss();
  ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 10));
  const auto shot = shots_ / ("easy-waiting-" + GetParam() + ".png");
  ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}, {}, std::chrono::seconds(30)).exitCode, 0);

  // Setup Mouse Control: the tutorial 12 right of the Easy window, at the size computed from it.
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  std::string panel;
  ASSERT_TRUE(
      waitUntil([&] { return !(panel = visibleWindow("Velmora Mouse Setup")).empty(); }, std::chrono::seconds(20)));
  const Frame host = *frameOf(easy_);
  const QSizeF expected = EasyFloatingPanelPlacement::tutorialContentSize(
      QSizeF(host.width + host.left + host.right, host.height + host.top + host.bottom),
      QRectF(0, 0, screenWidth, screenHeight));
  std::optional<Frame> shown;
  ASSERT_TRUE(waitUntil(
      [&] {
        shown = frameOf(panel);
        return shown && std::abs(shown->frameX() - (host.frameRight() + 12)) <= 1;
      },
      std::chrono::seconds(10)))
      << "panel at " << (shown ? shown->frameX() : -1) << ", host right edge " << host.frameRight();
  EXPECT_NEAR(shown->width, expected.width(), 1.0);
  EXPECT_NEAR(shown->height, expected.height(), 1.0);
  // Above the others, shown without taking the input: the Easy window stays active.
  EXPECT_NE(runCommand({"xprop", "-id", panel, "_NET_WM_STATE"}).out.find("_NET_WM_STATE_ABOVE"), std::string::npos);
  const auto active = runCommand({"xdotool", "getactivewindow"}).out;
  EXPECT_EQ(active.substr(0, active.find('\n')), easy_);
  const auto panelShot = shots_ / ("easy-mouse-setup-" + GetParam() + ".png");
  runCommand({"import", "-window", "root", panelShot.string()}, {}, std::chrono::seconds(30));

  // It follows the Easy window's moves and keeps its size through a resize.
  runCommand({"xdotool", "windowmove", easy_, "40", "60"});
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto h = frameOf(easy_);
        const auto p = frameOf(panel);
        return h && p && h->x == 40 && std::abs(p->frameX() - (h->frameRight() + 12)) <= 1;
      },
      std::chrono::seconds(10)));
  // A drag from the Easy window's corner resizes it, as a person does it.
  {
    const auto h = frameOf(easy_);
    ASSERT_TRUE(h);
    const int x = h->x + h->width - 3, y = h->y + h->height - 3;
    runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "mousedown", "1"});
    for (int step = 1; step <= 4; ++step)
      runCommand(
          {"xdotool", "mousemove", std::to_string(x + 10 * step), std::to_string(y + 5 * step / 2), "sleep", "0.1"});
    runCommand({"xdotool", "mouseup", "1"});
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto h = frameOf(easy_);
        const auto p = frameOf(panel);
        return h && p && h->width != host.width && std::abs(p->frameX() - (h->frameRight() + 12)) <= 1;
      },
      std::chrono::seconds(10)));
  const Frame afterResize = *frameOf(panel);
  EXPECT_EQ(afterResize.width, shown->width);
  EXPECT_EQ(afterResize.height, shown->height);

  // The window manager's close takes it down; the button brings it back.
  // Clicked once two looks agree on the button's place: the page may still
  // be laid out anew after the resize.
  ASSERT_EQ(runCommand({"wmctrl", "-c", "Velmora Mouse Setup"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return visibleWindow("Velmora Mouse Setup").empty(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(session_.clickInWindow("id:setup-mouse-button", "push button")) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return !visibleWindow("Velmora Mouse Setup").empty(); }, std::chrono::seconds(20)));

  // Return to Home: the home page, in a decorated window again.
  ASSERT_TRUE(session_.clickInWindow("id:easy-return-home-panel-button", "push button")) << session_.lastMiss();
  EXPECT_TRUE(session_.find("Start AirPlay mirroring", "push button", 30)) << session_.lastMiss();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto extents = runCommand({"xprop", "-id", session_.window(), "_NET_FRAME_EXTENTS"}).out;
        return extents.find("_NET_FRAME_EXTENTS") != std::string::npos &&
               extents.find("= 0, 0, 0, 0") == std::string::npos && extents.find("not found") == std::string::npos;
      },
      std::chrono::seconds(20)));
}

// The AirPlay tutorial beside the Easy window, with no video to show, gives
// the phone's steps, the PIN among them, and is only as tall as they need;
// it answers the keyboard once clicked into: Tab reaches "I cannot find
// it", which shows its focus, and Space presses it.
TEST_P(EasyWaitingDesktop, AirPlayTutorialPanelIsOperatedByKeyboard) {
  ASSERT_TRUE(session_.clickInWindow("id:easy-video-source-airPlay", "push button")) << session_.lastMiss();
  std::string panel;
  ASSERT_TRUE(waitUntil([&] { return !(panel = visibleWindow("Velmora AirPlay")).empty(); }, std::chrono::seconds(20)));
  const auto cannotFind = session_.find("I cannot find it", "push button", 20);
  ASSERT_TRUE(cannotFind) << session_.lastMiss();
  for (const char* step : {"Tap Screen Mirroring.", "Type the PIN that Velmora shows."})
    EXPECT_TRUE(session_.find(step, "label", 10)) << step << " " << session_.lastMiss();
  {
    const auto host = frameOf(easy_), shown = frameOf(panel);
    ASSERT_TRUE(host && shown);
    EXPECT_LT(shown->height, host->height * 3 / 4) << "panel " << shown->height << " beside " << host->height;
    const int buttonBottom = (*cannotFind)["y"].get<int>() + (*cannotFind)["height"].get<int>();
    EXPECT_LE(buttonBottom, shown->y + shown->height) << "the panel cuts its own buttons";
  }
  const auto active = [] {
    const auto out = runCommand({"xdotool", "getactivewindow"}).out;
    return out.substr(0, out.find('\n'));
  };
  EXPECT_EQ(active(), easy_);
  // A click on its text, clear of its buttons.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto f = frameOf(panel);
        if (!f) return false;
        runCommand(
            {"xdotool", "mousemove", std::to_string(f->x + f->width / 2), std::to_string(f->y + 12), "click", "1"});
        return active() == panel;
      },
      std::chrono::seconds(20)))
      << "the panel never took the focus";
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto at = session_.find("I cannot find it", "push button", 2);
        if (at && (*at)["focused"].get<bool>()) return true;
        runCommand({"xdotool", "key", "Tab"});
        return false;
      },
      std::chrono::seconds(20)));
  runCommand({"import", "-window", "root", (shots_ / ("easy-airplay-tutorial-focus-" + GetParam() + ".png")).string()},
             {}, std::chrono::seconds(30));
  runCommand({"xdotool", "key", "space"});
  EXPECT_TRUE(waitUntil(
      [&] {
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
          if (line.find("[EasyConnectionTutorial] cannot find button tapped stage=airPlayStart") != std::string::npos)
            return true;
        return false;
      },
      std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Appearances, EasyWaitingDesktop, ::testing::Values("dark", "light"));

}  // namespace
