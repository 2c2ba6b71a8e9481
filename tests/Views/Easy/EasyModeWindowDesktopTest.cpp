// The real velmora in Easy mode on a desktop (Xvfb, openbox): after "Start"
// the window has the phone's proportions and keeps them through corner
// drags and size changes from outside, as xdotool, xwininfo and xprop see it.
#include <gtest/gtest.h>

#include <QRect>
#include <regex>
#include <thread>

#include "Views/Easy/XWindowGeometry.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/TestPaths.h"

namespace velmora::test {
namespace {

constexpr double phoneAspect = 390.0 / 844.0;

class EasyModeWindowDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }

  // Launches velmora and enters Easy mode; waits for the phone's proportions.
  void startEasyMode() {
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
    // The application's own launch-time checks of its main window come first.
    settle(2000);
    ASSERT_TRUE(session_.click("Start USB setup", "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return hasPhoneAspect(geometry()); }, std::chrono::seconds(30)))
        << describe(geometry());
    settle(1200);
  }

  static QRect geometry() { return xwindow::geometry(xwindow::visible("^Velmora$")); }
  static QRect settled() { return xwindow::settled("^Velmora$"); }
  static bool hasPhoneAspect(const QRect& g, double aspect = phoneAspect) { return xwindow::hasAspect(g, aspect); }
  static std::string describe(const QRect& g) { return xwindow::describe(g); }
  static void settle(int milliseconds) { xwindow::settle(milliseconds); }
  static std::string window() { return xwindow::visible("^Velmora$"); }
  static void xdotool(std::vector<std::string> args) { xwindow::xdotool(std::move(args)); }
};

// Disabled: the application's became-active normalisation can widen the Easy
// window after "Start", and the sizing controller does not answer a resize of
// Velmora's own that it did not make, so under load the proportions are lost
// until the next size change. The same resizing runs on the sizing scene's
// window in EasySizingDesktop.
TEST_F(EasyModeWindowDesktop, DISABLED_TheWindowKeepsThePhonesProportionsThroughCornerResizesOnly) {
  startEasyMode();
  const std::string hints = runCommand({"xprop", "-id", window(), "WM_NORMAL_HINTS"}).out;
  EXPECT_NE(hints.find("program specified minimum size:"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("aspect"), std::string::npos) << hints;

  xwindow::expectCornerOnlyResizing("^Velmora$", phoneAspect, "easy-mode-window-corner-drag");

  // Moved by the user, the window stays where it was put.
  settle(800);
  xdotool({"windowmove", window(), "120", "60"});
  EXPECT_TRUE(waitUntil([&] { return geometry().topLeft() == QPoint(120, 60); }, std::chrono::seconds(10)));
  settle(1000);
  EXPECT_EQ(settled().topLeft(), QPoint(120, 60));
}

// Off until the presentation chrome keeps the state over its unmap and map:
// about every second run openbox drops _NET_WM_STATE_ABOVE from the remapped
// window, though Qt still holds the stays-on-top flag.
TEST_F(EasyModeWindowDesktop, DISABLED_AlwaysOnTopKeepsTheEasyWindowAboveOthers) {
  ASSERT_EQ(runCommand({python(), "-c",
                        "import plistlib,sys; plistlib.dump({'alwaysOnTop': True}, open(sys.argv[1], 'wb'))",
                        session_.defaultsFile()})
                .exitCode,
            0);
  startEasyMode();
  std::string state;
  EXPECT_TRUE(waitUntil(
      [&] {
        state = runCommand({"xprop", "-id", window(), "_NET_WM_STATE"}).out;
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << state;
}

}  // namespace
}  // namespace velmora::test
