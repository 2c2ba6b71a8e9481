// The Easy window's sizing controller over a plain frameless window on a
// desktop (Xvfb, openbox), driven as a user does with xdotool and read back
// with xwininfo and xprop: the phone's aspect from the start, corner-only
// resizing, the wait after a move, rotations, the minimum and the level.
#include <gtest/gtest.h>

#include <QRect>
#include <fstream>

#include "Views/Easy/XWindowGeometry.h"
#include "Views/ViewHostDesktop.h"

namespace velmora::test {
namespace {

constexpr double phoneAspect = 390.0 / 844.0;

class EasySizingDesktop : public ViewHostDesktop {
 protected:
  std::filesystem::path commands_ = home_ / "commands.txt";
  std::filesystem::path errors_ = home_ / "errors.log";

  void startScene(std::map<std::string, std::string> environment = {}) {
    std::ofstream(commands_).flush();
    start({"easy-sizing", resources_.path().string(), commands_.string(), "260"}, std::move(environment), errors_);
    ASSERT_TRUE(waitUntil([&] { return hasPhoneAspect(geometry()); }, std::chrono::seconds(20)))
        << describe(geometry());
    // The controller's own changes are over and their grace has passed.
    settle(1000);
    window_ = visibleWindow("^Velmora View Host$");
  }

  void command(const std::string& line) { std::ofstream(commands_, std::ios::app) << line << "\n"; }


  // Waits until the geometry holds still, then returns it.
  bool logged(const std::string& text) const {
    std::ifstream in(errors_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  }
  static QRect geometry() { return xwindow::geometry(xwindow::visible("^Velmora View Host$")); }
  static QRect settled() { return xwindow::settled("^Velmora View Host$"); }
  static bool hasPhoneAspect(const QRect& g, double aspect = phoneAspect) { return xwindow::hasAspect(g, aspect); }
  static std::string describe(const QRect& g) { return xwindow::describe(g); }
  static void settle(int milliseconds) { xwindow::settle(milliseconds); }
  static void xdotool(std::vector<std::string> args) { xwindow::xdotool(std::move(args)); }
};

TEST_F(EasySizingDesktop, ResizingWorksFromTheCornersOnlyAndKeepsThePhonesAspect) {
  startScene();
  EXPECT_NE(runCommand({"xprop", "-id", window_, "WM_NORMAL_HINTS"}).out.find("minimum size: 260 by"),
            std::string::npos);
  EXPECT_FALSE(runCommand({"xprop", "-id", window_, "WM_NORMAL_HINTS"}).out.find("aspect") != std::string::npos);

  xwindow::expectCornerOnlyResizing("^Velmora View Host$", phoneAspect, "easy-sizing-corner-drag", errors_);
}

TEST_F(EasySizingDesktop, AutomaticChangesWaitAfterTheUserMovesTheWindow) {
  startScene();
  command("size-after-move 300 650");
  ASSERT_TRUE(waitUntil([&] { return logged("command size-after-move 300 650"); }, std::chrono::seconds(20)));
  xdotool({"windowmove", window_, "200", "100"});
  ASSERT_TRUE(waitUntil([&] { return geometry().size() == QSize(300, 650); }, std::chrono::seconds(15)))
      << describe(geometry());
  // The request right after the move was held back; the one 1.5 s later went through at the user's corner.
  EXPECT_TRUE(logged("apply skipped reason=scene-after-move source=aspect-enforce branch=user-window-move"));
  EXPECT_TRUE(logged("apply frame reason=scene-after-wait source=aspect-enforce"));
  EXPECT_EQ(geometry().topLeft(), QPoint(200, 100));
}

TEST_F(EasySizingDesktop, RotationKeepsTheCentreUntilTheUserMovesTheWindowThenItsTopLeft) {
  startScene();
  const QRect portrait = geometry();
  // The rotation comes with the first video frame.
  command("rotate 90");
  ASSERT_TRUE(waitUntil([&] { return geometry().width() > geometry().height(); }, std::chrono::seconds(10)));
  const QRect landscape = settled();
  shoot(window_, "easy-sizing-landscape");
  EXPECT_TRUE(hasPhoneAspect(landscape, 844.0 / 390.0)) << describe(landscape);
  EXPECT_LE((landscape.center() - portrait.center()).manhattanLength(), 3) << describe(landscape);

  // A move within half a second of Velmora's own frame change is taken for
  // the window manager's follow-up, so the user's comes after that.
  settle(1000);
  const char* userMove = "[EasySizing] automatic frame changes suppressed";
  const std::size_t moves = xwindow::logCount(errors_, userMove);
  xdotool({"windowmove", window_, "150", "120"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(errors_, userMove) > moves; }, std::chrono::seconds(20)))
      << "the move was not taken as the user's";
  // Automatic changes wait three quarters of a second after the user's move.
  settle(1000);
  command("rotate 180");
  ASSERT_TRUE(waitUntil([&] { return geometry().height() > geometry().width(); }, std::chrono::seconds(10)));
  const QRect turnedBack = settled();
  EXPECT_EQ(turnedBack.topLeft(), QPoint(150, 120)) << describe(turnedBack);
  EXPECT_TRUE(hasPhoneAspect(turnedBack)) << describe(turnedBack);
}

TEST_F(EasySizingDesktop, AlwaysOnTopKeepsTheWindowAboveOthers) {
  const auto defaults = home_ / "defaults.plist";
  ASSERT_EQ(
      runCommand({python(), "-c", "import plistlib,sys; plistlib.dump({'alwaysOnTop': True}, open(sys.argv[1], 'wb'))",
                  defaults.string()})
          .exitCode,
      0);
  startScene({{"VELMORA_DEFAULTS_FILE", defaults.string()}});
  EXPECT_TRUE(waitUntil(
      [&] {
        return xwindow::property(visibleWindow("^Velmora View Host$"), "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmora::test
