// The Easy window's sizing controller over a plain frameless window on a
// desktop (Xvfb, openbox), driven as a user does with xdotool and read back
// with xwininfo and xprop: the phone's aspect from the start, corner-only
// resizing, the wait after a move, rotations, the minimum and the level.
#include <gtest/gtest.h>

#include <QRect>
#include <fstream>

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

  QRect geometry() const {
    const auto info = runCommand({"xwininfo", "-id", visibleWindow("^Velmora View Host$")}).out;
    auto field = [&](const char* name) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
  }

  static bool hasPhoneAspect(const QRect& g, double aspect = phoneAspect) {
    return g.width() > 0 && std::abs(g.width() - aspect * g.height()) <= 1.0;
  }
  static std::string describe(const QRect& g) {
    return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
           std::to_string(g.height());
  }
  // Waits until the geometry holds still, then returns it.
  QRect settled() const {
    QRect last = geometry();
    waitUntil(
        [&] {
          settle(300);
          const QRect now = geometry();
          const bool still = now == last;
          last = now;
          return still;
        },
        std::chrono::seconds(10));
    return last;
  }
  bool logged(const std::string& text) const {
    std::ifstream in(errors_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  }
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(runCommand(args).exitCode, 0);
  }
};

TEST_F(EasySizingDesktop, ResizingWorksFromTheCornersOnlyAndKeepsThePhonesAspect) {
  startScene();
  EXPECT_NE(runCommand({"xprop", "-id", window_, "WM_NORMAL_HINTS"}).out.find("minimum size: 260 by"),
            std::string::npos);
  const QRect start = geometry();
  EXPECT_FALSE(runCommand({"xprop", "-id", window_, "WM_NORMAL_HINTS"}).out.find("aspect") != std::string::npos);

  // A drag from the bottom-right cut corner, +40 and +10: the width leads, the top-left stays.
  const int x = start.x() + start.width() - 3, y = start.y() + start.height() - 3;
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "mousedown", "1"});
  for (int step = 1; step <= 4; ++step)
    xdotool({"mousemove", std::to_string(x + 10 * step), std::to_string(y + 5 * step / 2), "sleep", "0.1"});
  xdotool({"mouseup", "1"});
  QRect dragged = settled();
  shoot(window_, "easy-sizing-corner-drag");
  EXPECT_NEAR(dragged.width(), start.width() + 40, 2) << describe(dragged);
  EXPECT_TRUE(hasPhoneAspect(dragged)) << describe(dragged);
  EXPECT_EQ(dragged.topLeft(), start.topLeft());

  // A size change from outside with the pointer 20 px from the left edge at mid height: refused.
  settle(800);
  xdotool({"mousemove", std::to_string(dragged.x() + 20), std::to_string(dragged.y() + dragged.height() / 2)});
  xdotool({"windowsize", window_, std::to_string(dragged.width() + 60), std::to_string(dragged.height() + 10)});
  settle(500);
  const QRect refused = settled();
  EXPECT_EQ(refused.size(), dragged.size()) << describe(refused);

  // The same with the pointer in a corner: the phone's aspect, the width leading.
  settle(800);
  xdotool({"mousemove", std::to_string(refused.x() + refused.width() - 2),
           std::to_string(refused.y() + refused.height() - 2)});
  xdotool({"windowsize", window_, std::to_string(refused.width() + 60), std::to_string(refused.height() + 10)});
  settle(500);
  const QRect cornered = settled();
  EXPECT_NEAR(cornered.width(), refused.width() + 60, 2) << describe(cornered);
  EXPECT_TRUE(hasPhoneAspect(cornered)) << describe(cornered);
}

TEST_F(EasySizingDesktop, AutomaticChangesWaitAfterTheUserMovesTheWindow) {
  startScene();
  command("size-after-move 300 650");
  settle(300);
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

  xdotool({"windowmove", window_, "150", "120"});
  settle(1500);
  command("rotate 180");
  ASSERT_TRUE(waitUntil([&] { return geometry().height() > geometry().width(); }, std::chrono::seconds(10)));
  const QRect turnedBack = settled();
  EXPECT_EQ(turnedBack.topLeft(), QPoint(150, 120)) << describe(turnedBack);
  EXPECT_TRUE(hasPhoneAspect(turnedBack)) << describe(turnedBack);
}

TEST_F(EasySizingDesktop, AlwaysOnTopKeepsTheWindowAboveOthers) {
  const auto defaults = home_ / "defaults.plist";
  ASSERT_EQ(runCommand({python(), "-c",
                        "import plistlib,sys; plistlib.dump({'alwaysOnTop': True}, open(sys.argv[1], 'wb'))",
                        defaults.string()})
                .exitCode,
            0);
  startScene({{"VELMORA_DEFAULTS_FILE", defaults.string()}});
  EXPECT_TRUE(waitUntil(
      [&] {
        return runCommand({"xprop", "-id", visibleWindow("^Velmora View Host$"), "_NET_WM_STATE"})
                   .out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmora::test
