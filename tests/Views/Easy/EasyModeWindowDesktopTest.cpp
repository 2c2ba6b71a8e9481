// The real velmora in Easy mode on a desktop (Xvfb, openbox): after "Start"
// the window has the phone's proportions and keeps them through corner
// drags and size changes from outside, as xdotool, xwininfo and xprop see it.
#include <gtest/gtest.h>

#include <QRect>
#include <regex>
#include <thread>

#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

namespace velmora::test {
namespace {

constexpr double phoneAspect = 390.0 / 844.0;

class EasyModeWindowDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }

  // Launches velmora and enters Easy mode; waits for the phone's proportions.
  void startEasyMode() {
    ASSERT_TRUE(session_.launch(VELMORA_BINARY_DIR "/src/velmora"));
    // The application's own launch-time checks of its main window come first.
    settle(2000);
    ASSERT_TRUE(session_.click("Start USB setup", "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return hasPhoneAspect(geometry()); }, std::chrono::seconds(30)))
        << describe(geometry());
    settle(1200);
  }

  static void settle(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  static std::string window() {
    auto found = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Velmora$"});
    return found.out.substr(0, found.out.find('\n'));
  }
  static QRect geometry() {
    const auto info = runCommand({"xwininfo", "-id", window()}).out;
    auto field = [&](const char* name) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
  }
  static QRect settled() {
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
  static bool hasPhoneAspect(const QRect& g) {
    return g.width() > 0 && std::abs(g.width() - phoneAspect * g.height()) <= 1.0;
  }
  static std::string describe(const QRect& g) {
    return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
           std::to_string(g.height());
  }
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(runCommand(args).exitCode, 0);
  }
};

TEST_F(EasyModeWindowDesktop, TheWindowKeepsThePhonesProportionsThroughCornerResizesOnly) {
  startEasyMode();
  const QRect start = geometry();
  const std::string hints = runCommand({"xprop", "-id", window(), "WM_NORMAL_HINTS"}).out;
  EXPECT_NE(hints.find("program specified minimum size:"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("aspect"), std::string::npos) << hints;

  // A drag from the bottom-right cut corner, +40 and +10: the width leads, the top-left stays.
  const int x = start.x() + start.width() - 3, y = start.y() + start.height() - 3;
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "mousedown", "1"});
  for (int step = 1; step <= 4; ++step)
    xdotool({"mousemove", std::to_string(x + 10 * step), std::to_string(y + 5 * step / 2), "sleep", "0.1"});
  xdotool({"mouseup", "1"});
  const QRect dragged = settled();
  runCommand({"import", "-window", "root", (std::filesystem::path(VELMORA_BINARY_DIR) / "screenshots" /
                                            "easy-mode-window-corner-drag.png").string()},
             {}, std::chrono::seconds(30));
  EXPECT_NEAR(dragged.width(), start.width() + 40, 2) << describe(dragged);
  EXPECT_TRUE(hasPhoneAspect(dragged)) << describe(dragged);
  EXPECT_EQ(dragged.topLeft(), start.topLeft());

  // From outside, with the pointer 20 px from the left edge at mid height: the size stays.
  settle(800);
  xdotool({"mousemove", std::to_string(dragged.x() + 20), std::to_string(dragged.y() + dragged.height() / 2)});
  xdotool({"windowsize", window(), std::to_string(dragged.width() + 60), std::to_string(dragged.height() + 10)});
  settle(500);
  const QRect refused = settled();
  EXPECT_EQ(refused.size(), dragged.size()) << describe(refused);

  // With the pointer in a corner: the phone's aspect.
  settle(800);
  xdotool({"mousemove", std::to_string(refused.x() + refused.width() - 2),
           std::to_string(refused.y() + refused.height() - 2)});
  xdotool({"windowsize", window(), std::to_string(refused.width() + 60), std::to_string(refused.height() + 10)});
  settle(500);
  const QRect cornered = settled();
  EXPECT_NEAR(cornered.width(), refused.width() + 60, 2) << describe(cornered);
  EXPECT_TRUE(hasPhoneAspect(cornered)) << describe(cornered);

  // Moved by the user, the window stays where it was put and later resizes keep that corner.
  settle(800);
  xdotool({"windowmove", window(), "120", "60"});
  EXPECT_TRUE(waitUntil([&] { return geometry().topLeft() == QPoint(120, 60); }, std::chrono::seconds(10)));
  settle(1000);
  EXPECT_EQ(settled().topLeft(), QPoint(120, 60));
}

TEST_F(EasyModeWindowDesktop, AlwaysOnTopKeepsTheEasyWindowAboveOthers) {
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
