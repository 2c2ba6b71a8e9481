// The real velmora on Xvfb with openbox, for a user who has been through
// the pairing tutorial and turned on "easyHideLocalCursor": in Easy mode the pointer disappears over the phone
// surface while the window is active, and comes back when it leaves the
// surface or another window takes the focus. The X server's own cursor
// image (XFixes) says what the user sees.
#include <gtest/gtest.h>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/XDesktop.h"

using namespace velmora::test;

namespace {

class EasyLocalCursorDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_{"1200x1000x24"};

  static std::string pointer() { return runCommand({velmora::test::binaryPath("/tests/tools/x-cursor-probe")}).out; }
  static bool shows(const std::string& state) {
    return waitUntil([&] { return pointer().rfind(state, 0) == 0; }, std::chrono::seconds(15));
  }
};

TEST_F(EasyLocalCursorDesktop, PointerHiddenOverThePhoneSurfaceOfTheActiveWindow) {
  ASSERT_TRUE(session_.ready()) << session_.failure();
  std::filesystem::create_directories(session_.home() / "config");
  ASSERT_EQ(runCommand({python(), "-c",
                        "import plistlib, sys\nplistlib.dump({'easyHideLocalCursor': True, "
                        "'interactiveTutorialPhase': 'completed'}, open(sys.argv[1], 'wb'))",
                        session_.defaultsFile()})
                .exitCode,
            0);
  ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  std::string window;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto found = searchVisibleWindows({"--name", "^Velmora$"});
        window = found.out.substr(0, found.out.find('\n'));
        return !window.empty() &&
               runCommand({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).out.find("= 0, 0, 0, 0") != std::string::npos;
      },
      std::chrono::seconds(30)));
  runCommand({"xdotool", "windowmove", window, "100", "80"});
  ASSERT_TRUE(waitUntil(
      [&] {
        return runCommand({"xdotool", "getwindowgeometry", window}).out.find("Position: 100,80") != std::string::npos;
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(windowHoldsStill(window));
  runCommand({"xdotool", "mousemove", "1100", "900"});
  ASSERT_TRUE(shows("visible")) << pointer();

  runCommand({"xdotool", "windowactivate", "--sync", window});
  // Onto the surface, below the move handle: hidden.
  runCommand({"xdotool", "mousemove", "--window", window, "120", "300"});
  EXPECT_TRUE(shows("blank")) << pointer();
  runCommand({"xdotool", "mousemove", "--window", window, "150", "320"});
  EXPECT_TRUE(shows("blank")) << pointer();
  // Off the surface: back.
  runCommand({"xdotool", "mousemove", "1100", "900"});
  EXPECT_TRUE(shows("visible")) << pointer();

  // Another window takes the focus with the pointer still over the surface.
  runCommand({"xdotool", "mousemove", "--window", window, "120", "300"});
  ASSERT_TRUE(shows("blank")) << pointer();
  ServiceProcess other({"xmessage", "-name", "velmora-other", "-geometry", "200x100+900+100", "other window"}, {});
  std::string otherWindow;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto found = searchVisibleWindows({"--name", "^velmora-other$"});
        otherWindow = found.out.substr(0, found.out.find('\n'));
        return !otherWindow.empty();
      },
      std::chrono::seconds(20)));
  runCommand({"xdotool", "windowactivate", "--sync", otherWindow});
  EXPECT_TRUE(shows("visible")) << pointer();
  // Back to velmora with the pointer still inside: hidden again.
  runCommand({"xdotool", "windowactivate", "--sync", window});
  EXPECT_TRUE(shows("blank")) << pointer();
}

}  // namespace
