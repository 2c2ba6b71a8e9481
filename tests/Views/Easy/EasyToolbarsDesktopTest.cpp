// The real velmora in Easy mode on a desktop (Xvfb, openbox): the command
// toolbar centred 8 px below the Easy window and the automation toolbar above
// it, both following the window as xdotool moves, minimises and restores it,
// the toolbar's padding dragging the window, and "Move Toolbar Above" from
// the overflow menu (opened with the pointer, chosen with the keyboard)
// swapping the two; with no phone, the commands for it disabled.
#include <gtest/gtest.h>

#include <QRect>
#include <filesystem>

#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/XWindowGeometry.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

namespace velmora::test {
namespace {

constexpr const char* mainToolbar = "Velmora Easy Toolbar";
constexpr const char* automationToolbar = "Velmora Automation Toolbar";

class EasyToolbarsDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;
  std::string host_;

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }

  void startEasyMode() {
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
    ASSERT_TRUE(session_.settled());
    ASSERT_TRUE(session_.click("Start USB setup", "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([] { return !visibleWindow(mainToolbar).empty(); }, std::chrono::seconds(30)))
        << "no visible " << mainToolbar;
    // Easy mode remakes the native window: the one from launch may be gone.
    ASSERT_TRUE(waitUntil([&] { return !(host_ = xwindow::visible("^Velmora$")).empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(windowHoldsStill(host_, std::chrono::seconds(30)));
    // Room above and below for both toolbars.
    xwindow::xdotool({"windowmove", easyWindow(), "500", "200"});
    ASSERT_TRUE(waitUntil([&] { return xwindow::geometry(easyWindow()).topLeft() == QPoint(500, 200); },
                          std::chrono::seconds(10)));
  }
  // The Easy window, as found once Easy mode is up (Velmora may open
  // another main window while this one is minimised).
  std::string easyWindow() {
    if (host_.empty()) host_ = xwindow::visible("^Velmora$");
    return host_;
  }
  // The Easy window's whole frame, title bar included.
  QRect hostFrame() {
    const auto f = frameOf(easyWindow());
    if (!f) return {};
    return QRect(f->frameX(), f->y - f->top, f->width + f->left + f->right, f->height + f->top + f->bottom);
  }
  static QRect toolbar(const char* title) {
    const std::string id = visibleWindow(title);
    return id.empty() ? QRect() : xwindow::geometry(id);
  }
  // Centred on the host, 8 px off the side it is anchored to.
  static bool placed(const QRect& panel, const QRect& host, bool below) {
    if (panel.isEmpty() || host.isEmpty()) return false;
    const bool centred = std::abs(panel.center().x() - host.center().x()) <= 2;
    const int gap = below ? panel.top() - (host.top() + host.height()) : host.top() - (panel.top() + panel.height());
    return centred && std::abs(gap - 8) <= 2;
  }
  bool bothPlaced(bool mainBelow, int seconds = 15) {
    return waitUntil(
        [&] {
          const QRect host = hostFrame();
          return placed(toolbar(mainToolbar), host, mainBelow) && placed(toolbar(automationToolbar), host, !mainBelow);
        },
        std::chrono::seconds(seconds));
  }
  // Clicks a control of a toolbar once both toolbars have followed the host,
  // this one holds still where the X server has it and the control, enabled,
  // holds its place inside it: a toolbar that is still following a move of
  // the host takes the click somewhere else.
  bool clickOnToolbar(const char* title, const std::string& name, int button) {
    if (!bothPlaced(true)) return false;
    const std::string bar = visibleWindow(title);
    if (bar.empty() || !windowHoldsStill(bar, std::chrono::seconds(30))) return false;
    const auto control = steadyControl([&] { return session_.find(name, "push button"); });
    if (!control || !(*control)["enabled"].get<bool>()) return false;
    const int x = (*control)["x"].get<int>() + (*control)["width"].get<int>() / 2;
    const int y = (*control)["y"].get<int>() + (*control)["height"].get<int>() / 2;
    if (!xwindow::geometry(bar).contains(x, y)) return false;
    return runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)})
               .exitCode == 0;
  }
  std::string describe() {
    const QRect h = hostFrame(), m = toolbar(mainToolbar), a = toolbar(automationToolbar);
    auto r = [](const QRect& q) {
      return std::to_string(q.x()) + "," + std::to_string(q.y()) + " " + std::to_string(q.width()) + "x" +
             std::to_string(q.height());
    };
    return "host " + r(h) + " main " + r(m) + " automation " + r(a);
  }
  // The window's mean brightness, 0 to 1, as ImageMagick measures it.
  static double meanLevel(const std::string& window) {
    const TempDir dir("velmora-toolbar-level");
    const std::string file = (dir / "toolbar.png").string();
    runCommand({"import", "-window", window, file}, {}, std::chrono::seconds(30));
    const auto r = runCommand({"convert", file, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
    try {
      return std::stod(r.out);
    } catch (...) {
      return -1;
    }
  }
  static std::filesystem::path shoot(const std::string& name) {
    const auto dir = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
    std::filesystem::create_directories(dir);
    const auto file = dir / (name + ".png");
    runCommand({"import", "-window", "root", file.string()}, {}, std::chrono::seconds(30));
    return file;
  }
};

TEST_F(EasyToolbarsDesktop, BothToolbarsFollowTheEasyWindowAndTheToolbarDragsIt) {
  startEasyMode();
  ASSERT_TRUE(bothPlaced(true)) << describe();
  EXPECT_EQ(toolbar(mainToolbar).size(), QSize(284, 44));
  EXPECT_EQ(toolbar(automationToolbar).size(), QSize(284, 44));
  shoot("easy-toolbars-below-and-above");

  // Moved from outside: both follow.
  xwindow::xdotool({"windowmove", easyWindow(), "300", "220"});
  ASSERT_TRUE(
      waitUntil([&] { return std::abs(xwindow::geometry(easyWindow()).x() - 300) <= 12; }, std::chrono::seconds(10)));
  EXPECT_TRUE(bothPlaced(true)) << describe();

  // A drag on the toolbar's left padding moves the window by the pointer's movement.
  ASSERT_TRUE(windowHoldsStill(easyWindow(), std::chrono::seconds(30)));
  const QRect before = hostFrame();
  const QRect bar = toolbar(mainToolbar);
  const int x = bar.left() + 6, y = bar.top() + bar.height() / 2;
  xwindow::xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  xwindow::xdotool({"mousedown", "1"});
  for (int step = 1; step <= 4; ++step) {
    xwindow::xdotool({"mousemove", std::to_string(x + 15 * step), std::to_string(y + 10 * step)});
    xwindow::settle(80);
  }
  xwindow::xdotool({"mouseup", "1"});
  EXPECT_TRUE(
      waitUntil([&] { return hostFrame().topLeft() - before.topLeft() == QPoint(60, 40); }, std::chrono::seconds(10)))
      << "before " << before.x() << "," << before.y() << " now " << describe();
  EXPECT_TRUE(bothPlaced(true)) << describe();

  // Minimised, both go with it.
  xwindow::xdotool({"windowminimize", easyWindow()});
  EXPECT_TRUE(waitUntil([] { return visibleWindow(mainToolbar).empty() && visibleWindow(automationToolbar).empty(); },
                        std::chrono::seconds(10)))
      << describe();
}

// A minimise is no leaving: restored, the window has the size the user gave
// it, and both toolbars come back.
TEST_F(EasyToolbarsDesktop, MinimisedTheyGoRestoredTheyReturnAndTheWindowKeepsItsSize) {
  startEasyMode();
  ASSERT_TRUE(bothPlaced(true)) << describe();
  const std::string host = easyWindow();
  // The user makes the window larger, with the pointer in its corner.
  const QRect launch = xwindow::geometry(host);
  xwindow::xdotool({"mousemove", std::to_string(launch.right() - 1), std::to_string(launch.bottom() - 1)});
  xwindow::xdotool({"windowsize", host, std::to_string(launch.width() + 60), std::to_string(launch.height() + 130)});
  QRect user;
  ASSERT_TRUE(waitUntil([&] { return (user = xwindow::settled("^Velmora$")).width() >= launch.width() + 40; },
                        std::chrono::seconds(20)))
      << "launch " << xwindow::describe(launch) << " now " << xwindow::describe(user);
  ASSERT_TRUE(bothPlaced(true)) << describe();

  xwindow::xdotool({"windowminimize", host});
  EXPECT_TRUE(waitUntil([] { return visibleWindow(mainToolbar).empty() && visibleWindow(automationToolbar).empty(); },
                        std::chrono::seconds(10)))
      << describe();
  xwindow::xdotool({"windowactivate", host});
  EXPECT_TRUE(waitUntil([] { return !visibleWindow(mainToolbar).empty(); }, std::chrono::seconds(20)))
      << runCommand({"xwininfo", "-id", host}).out;
  EXPECT_TRUE(bothPlaced(true)) << describe();
  const QRect restored = xwindow::settled("^Velmora$");
  EXPECT_EQ(restored.size(), user.size())
      << "user " << xwindow::describe(user) << " restored " << xwindow::describe(restored);
  shoot("easy-restored-after-minimise");
}

TEST_F(EasyToolbarsDesktop, MoveToolbarAboveFromTheOverflowMenuSwapsTheTwo) {
  startEasyMode();
  ASSERT_TRUE(bothPlaced(true)) << describe();
  // The overflow button is the row's last: open its menu with the pointer.
  const QRect bar = toolbar(mainToolbar);
  const auto menusBefore = xwindow::popups();
  xwindow::xdotool({"mousemove", std::to_string(bar.right() - 20 - 14), std::to_string(bar.center().y())});
  xwindow::xdotool({"click", "1"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(menusBefore); }, std::chrono::seconds(30))) << "no menu";
  // A screen reader reads the open menu's items.
  EXPECT_TRUE(session_.find("Move Toolbar Above", "menu item", 10)) << session_.lastMiss();
  // Its first item is "Move Toolbar Above".
  xwindow::xdotool({"key", "Down"});
  xwindow::xdotool({"key", "Return"});
  EXPECT_TRUE(bothPlaced(false)) << describe();
  EXPECT_EQ(session_.stored("easyFloatingToolbarAnchor"), "\"above\"");
  shoot("easy-toolbars-swapped");

  // Theme, the menu's second item: the toolbar turns from black to white.
  const double darkLevel = meanLevel(visibleWindow(mainToolbar));
  const QRect moved = toolbar(mainToolbar);
  const auto menusBeforeTheme = xwindow::popups();
  xwindow::xdotool({"mousemove", std::to_string(moved.right() - 20 - 14), std::to_string(moved.center().y())});
  xwindow::xdotool({"click", "1"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(menusBeforeTheme); }, std::chrono::seconds(30)))
      << "no menu";
  xwindow::xdotool({"key", "Down"});
  xwindow::xdotool({"key", "Down"});
  xwindow::xdotool({"key", "Return"});
  EXPECT_TRUE(waitUntil([&] { return session_.stored("appAppearanceMode") == "\"light\""; }, std::chrono::seconds(10)));
  double lightLevel = 0;
  EXPECT_TRUE(waitUntil([&] { return (lightLevel = meanLevel(visibleWindow(mainToolbar))) > darkLevel + 0.3; },
                        std::chrono::seconds(10)))
      << "dark " << darkLevel << " light " << lightLevel;
  shoot("easy-toolbars-light");
}

// No phone is there: what would be sent to it, from the row or the overflow
// menu, is disabled and says why; what works without one stays enabled.
TEST_F(EasyToolbarsDesktop, WithNoPhoneTheCommandsForItAreDisabledAndSayWhy) {
  startEasyMode();
  ASSERT_TRUE(bothPlaced(true)) << describe();
  auto enabled = [&](const std::string& name, const char* role) -> std::optional<bool> {
    const auto control = session_.find(name, role, 10);
    if (!control) return std::nullopt;
    if (!(*control)["enabled"].get<bool>()) {
      EXPECT_NE((*control)["description"].get<std::string>().find("connected over Bluetooth"), std::string::npos)
          << name;
    }
    return (*control)["enabled"].get<bool>();
  };
  for (const char* name : {"Volume Down", "Volume Up", "Mute", "iPhone Home"})
    EXPECT_EQ(enabled(name, "push button"), false) << name << " " << session_.lastMiss();
  for (const char* name : {"Dashboard", "Show Cursor"})
    EXPECT_EQ(enabled(name, "push button"), true) << name << " " << session_.lastMiss();

  const QRect bar = toolbar(mainToolbar);
  const auto menusBefore = xwindow::popups();
  xwindow::xdotool({"mousemove", std::to_string(bar.right() - 20 - 14), std::to_string(bar.center().y())});
  xwindow::xdotool({"click", "1"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(menusBefore); }, std::chrono::seconds(30))) << "no menu";
  for (const char* name : {"Search", "Unlock", "Screenshot", "Disconnect"}) {
    const auto item = session_.find(name, "menu item", 10);
    ASSERT_TRUE(item) << name << " " << session_.lastMiss();
    EXPECT_FALSE((*item)["enabled"].get<bool>()) << name;
  }
  for (const char* name : {"Move Toolbar Above", "Theme", "Rotate Screen", "Show Shortcuts"}) {
    const auto item = session_.find(name, "menu item", 10);
    ASSERT_TRUE(item) << name << " " << session_.lastMiss();
    EXPECT_TRUE((*item)["enabled"].get<bool>()) << name;
  }
  shoot("easy-toolbar-menu-without-phone");
  xwindow::xdotool({"key", "Escape"});
}

TEST_F(EasyToolbarsDesktop, AlwaysOnTopKeepsBothToolbarsAbove) {
  ASSERT_EQ(
      runCommand({python(), "-c", "import plistlib,sys; plistlib.dump({'alwaysOnTop': True}, open(sys.argv[1], 'wb'))",
                  session_.defaultsFile()})
          .exitCode,
      0);
  startEasyMode();
  ASSERT_TRUE(bothPlaced(true)) << describe();
  for (const char* title : {mainToolbar, automationToolbar}) {
    std::string state;
    EXPECT_TRUE(waitUntil(
        [&] {
          state = runCommand({"xprop", "-id", visibleWindow(title), "_NET_WM_STATE"}).out;
          return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << title << ": " << state;
  }
}

TEST_F(EasyToolbarsDesktop, AgentToggleListensOnLoopbackAndItsMenuCopiesTheToken) {
  ASSERT_TRUE(programAvailable("xclip")) << "xclip is not installed";
  startEasyMode();
  auto listening = [] { return runCommand({"ss", "-ltn"}).out.find("127.0.0.1:9610") != std::string::npos; };
  EXPECT_FALSE(listening());
  ASSERT_TRUE(clickOnToolbar(automationToolbar, "Automation off \u2014 right-click to copy access token", 1))
      << session_.lastMiss() << describe();
  EXPECT_TRUE(waitUntil(listening, std::chrono::seconds(15))) << runCommand({"ss", "-ltn"}).out;
  // The toggle's context menu, opened with the pointer and chosen with the keyboard.
  const auto menusBefore = xwindow::popups();
  ASSERT_TRUE(clickOnToolbar(automationToolbar, "Automation on \u2014 right-click to copy access token", 3))
      << session_.lastMiss() << describe();
  ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(menusBefore); }, std::chrono::seconds(30))) << "no menu";
  xwindow::xdotool({"key", "Down"});
  xwindow::xdotool({"key", "Return"});
  std::string token;
  EXPECT_TRUE(waitUntil(
      [&] {
        token = runCommand({"xclip", "-o", "-selection", "clipboard"}, {}, std::chrono::seconds(10)).out;
        return token.size() >= 16;
      },
      std::chrono::seconds(10)));
  auto status = [](const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:9610/agent/v1/status");
    return runCommand(argv).out;
  };
  EXPECT_EQ(status({}), "401");
  EXPECT_EQ(status({"-H", "Authorization: Bearer " + token}), "200");
}

}  // namespace
}  // namespace velmora::test
