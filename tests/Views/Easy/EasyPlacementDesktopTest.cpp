// The real velmora in Easy mode on a desktop (Xvfb, openbox) at scale 1 and
// at scale 2 (QT_SCALE_FACTOR; 1.5 too for AT-SPI's places), as the X server
// has its windows: the Easy window whole inside the screen, the two toolbars
// inside it too, centred beside the window and never over it, its controls
// on AT-SPI where they are drawn, menu items, a picker's rows and a log's
// characters too; and the toolbar's buttons reached from the Easy window
// with Tab and pressed with Space, the automation toolbar's after them.
#include <gtest/gtest.h>

#include <QRect>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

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

struct Screen {
  int width, height;
  double scale;
  // As QT_SCALE_FACTOR takes it: "2", "1.5".
  std::string factor() const {
    std::ostringstream out;
    out << scale;
    return out.str();
  }
  std::string name() const {
    std::string f = factor();
    if (const auto dot = f.find('.'); dot != std::string::npos) f[dot] = 'p';
    return std::to_string(width) + "x" + std::to_string(height) + "-scale" + f;
  }
};

class EasyPlacementDesktop : public ::testing::TestWithParam<Screen> {
 protected:
  Screen screen_ = GetParam();
  VelmoraDesktopSession session_{std::to_string(screen_.width) + "x" + std::to_string(screen_.height) + "x24"};
  std::filesystem::path log_ = session_.home() / "velmora.log";
  std::string host_;
  std::string homeFrame_;  // the window manager's frame around the home window

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }
  void TearDown() override {
    shoot(HasFailure() ? "failed" : "placed");
    if (!HasFailure()) return;
    std::error_code ignored;
    std::filesystem::copy_file(log_, shotBase() + ".log", std::filesystem::copy_options::overwrite_existing, ignored);
    writeFile(shotBase() + ".tree.txt", runCommand({"xwininfo", "-root", "-tree"}).out);
  }
  std::string shotBase() const {
    const auto dir = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
    std::filesystem::create_directories(dir);
    return (dir / ("easy-placement-" + screen_.name())).string();
  }
  void shoot(const std::string& what) {
    runCommand({"import", "-window", "root", shotBase() + "-" + what + ".png"}, {}, std::chrono::seconds(30));
  }

  // A returning user's velmora at the screen's scale, in Easy mode; `preferences`
  // are further entries of the defaults' dictionary, as python writes them.
  void startEasyMode(const std::string& preferences = "") {
    ASSERT_NO_FATAL_FAILURE(launchHome(preferences));
    // AT-SPI has the places the X server has, in device pixels.
    const auto start = steadyControl([&] { return session_.find("Start USB setup", "push button"); });
    ASSERT_TRUE(start) << session_.lastMiss();
    homeFrame_ = xwindow::parent(xwindow::mapped("^Velmora$"));
    ASSERT_FALSE(homeFrame_.empty());
    const int x = (*start)["x"].get<int>() + (*start)["width"].get<int>() / 2;
    const int y = (*start)["y"].get<int>() + (*start)["height"].get<int>() / 2;
    xwindow::xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(
        waitUntil([] { return !visibleWindow(mainToolbar).empty() && !visibleWindow(automationToolbar).empty(); },
                  std::chrono::seconds(30)))
        << "no toolbars";
    ASSERT_TRUE(waitUntil([&] { return !(host_ = xwindow::visible("^Velmora$")).empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(windowHoldsStill(host_, std::chrono::seconds(30)));
  }
  // The same user's velmora on its home page.
  void launchHome(const std::string& preferences = "") {
    ASSERT_EQ(runCommand({python(), "-c",
                          "import plistlib, sys\nplistlib.dump({'appAppearanceMode': 'dark', "
                          "'interactiveTutorialPhase': 'completed'" +
                              preferences + "}, open(sys.argv[1], 'wb'))",
                          session_.defaultsFile()})
                  .exitCode,
              0);
    ASSERT_TRUE(session_.launch(
        {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", velmora::test::binaryPath("/src/velmora"), log_.string()},
        {{"QT_SCALE_FACTOR", screen_.factor()}}));
    ASSERT_TRUE(session_.settled());
  }
  // The Easy window's whole frame, title bar included, in device pixels.
  QRect hostFrame() const {
    const auto f = frameOf(host_);
    if (!f) return {};
    return QRect(f->frameX(), f->y - f->top, f->width + f->left + f->right, f->height + f->top + f->bottom);
  }
  static QRect toolbar(const char* title) {
    const std::string id = visibleWindow(title);
    return id.empty() ? QRect() : xwindow::geometry(id);
  }
  // Where an AT-SPI look-up found its control.
  static QRect rectOf(const nlohmann::json& found) {
    return QRect(found["x"].get<int>(), found["y"].get<int>(), found["width"].get<int>(), found["height"].get<int>());
  }
  static std::string text(const QRect& q) {
    return std::to_string(q.x()) + "," + std::to_string(q.y()) + " " + std::to_string(q.width()) + "x" +
           std::to_string(q.height());
  }
  std::string describe() const {
    return "host " + text(hostFrame()) + " toolbar " + text(toolbar(mainToolbar)) + " automation " +
           text(toolbar(automationToolbar));
  }
  // Whole inside the screen, the toolbars centred on the window, 8 points
  // off its bottom and its top edges, clear of it.
  bool placed() const {
    const QRect screen(0, 0, screen_.width, screen_.height), host = hostFrame();
    const QRect below = toolbar(mainToolbar), above = toolbar(automationToolbar);
    if (host.isEmpty() || below.isEmpty() || above.isEmpty()) return false;
    const double s = screen_.scale;
    const int slack = int(std::ceil(2 * s));
    auto centred = [&](const QRect& bar) { return std::abs(bar.center().x() - host.center().x()) <= slack; };
    return screen.contains(host) && screen.contains(below) && screen.contains(above) && !below.intersects(host) &&
           !above.intersects(host) && centred(below) && centred(above) &&
           std::abs(below.top() - (host.top() + host.height()) - 8 * s) <= slack &&
           std::abs(host.top() - (above.top() + above.height()) - 8 * s) <= slack;
  }
};

TEST_P(EasyPlacementDesktop, WindowAndToolbarsLieInsideTheScreenTheToolbarsBesideTheWindow) {
  startEasyMode();
  EXPECT_TRUE(waitUntil([&] { return placed(); }, std::chrono::seconds(20))) << describe();
  // The home window became the Easy window in the frame it had: one mapped
  // anew would be framed and placed anew, and could be left at the corner.
  EXPECT_EQ(xwindow::parent(host_), homeFrame_);
  EXPECT_TRUE(waitUntil([&] { return frameOf(host_) && frameOf(host_)->top == 0; }, std::chrono::seconds(10)))
      << "the Easy window keeps a title bar";
  // The toolbars have their size in points at either scale.
  EXPECT_EQ(toolbar(mainToolbar).size(), QSize(284, 44) * screen_.scale) << describe();
  // A screen reader has a control where it is drawn, at its drawn size: the
  // toolbar's first button inside the toolbar's window, 28 points square.
  const auto dashboard = session_.find("Dashboard", "push button", 10);
  ASSERT_TRUE(dashboard) << session_.lastMiss();
  const QRect button = rectOf(*dashboard);
  EXPECT_TRUE(toolbar(mainToolbar).contains(button)) << text(button) << " in " << describe();
  EXPECT_NEAR(button.width(), 28 * screen_.scale, 1) << text(button);
  EXPECT_NEAR(button.height(), 28 * screen_.scale, 1) << text(button);
}

INSTANTIATE_TEST_SUITE_P(Screens, EasyPlacementDesktop,
                         ::testing::Values(Screen{1366, 768, 1}, Screen{1920, 1080, 1}, Screen{2560, 1440, 2}),
                         [](const auto& info) {
                           return info.param.name().replace(info.param.name().find('-'), 1, "_");
                         });

// A screen reader's places of what has no widget of its own, at either
// scale: an overflow menu item or a picker's row where its pop-up draws it,
// so that a press at its centre chooses it, and a log's characters inside
// the log.
class EasyAtSpiPlacesDesktop : public EasyPlacementDesktop {};

TEST_P(EasyAtSpiPlacesDesktop, AMenuItemIsWhereItsMenuDrawsIt) {
  startEasyMode();
  ASSERT_TRUE(waitUntil([&] { return placed(); }, std::chrono::seconds(20))) << describe();
  const auto menusBefore = xwindow::popups();
  const auto overflow = session_.find("Show more Easy controls", "push button", 10);
  ASSERT_TRUE(overflow) << session_.lastMiss();
  xwindow::xdotool({"mousemove", std::to_string((*overflow)["x"].get<int>() + (*overflow)["width"].get<int>() / 2),
                    std::to_string((*overflow)["y"].get<int>() + (*overflow)["height"].get<int>() / 2), "click", "1"});
  std::string menu;
  ASSERT_TRUE(waitUntil([&] { return !(menu = xwindow::newPopup(menusBefore)).empty(); }, std::chrono::seconds(30)))
      << "no menu";
  const auto item = session_.find("Move Toolbar Above", "menu item", 10);
  ASSERT_TRUE(item) << session_.lastMiss();
  const QRect drawn = xwindow::geometry(menu);
  const QRect place = rectOf(*item);
  EXPECT_TRUE(drawn.contains(place)) << text(place) << " outside the menu " << text(drawn);
  EXPECT_GT(place.width(), drawn.width() / 2) << text(place) << " in " << text(drawn);
  // Each item below the one before it, each its own.
  QRect above = place;
  for (const char* name : {"Theme", "Show Shortcuts"}) {
    const auto next = session_.find(name, "menu item", 10);
    ASSERT_TRUE(next) << session_.lastMiss();
    const QRect at = rectOf(*next);
    EXPECT_TRUE(drawn.contains(at)) << name << " " << text(at) << " outside the menu " << text(drawn);
    EXPECT_GE(at.top(), above.top() + above.height()) << name << " " << text(at) << " under " << text(above);
    above = at;
  }
  // Pressed at its centre, the item is the one chosen.
  xwindow::xdotool({"mousemove", std::to_string(place.center().x()), std::to_string(place.center().y())});
  xwindow::xdotool({"click", "1"});
  EXPECT_TRUE(
      waitUntil([&] { return session_.stored("easyFloatingToolbarAnchor") == "\"above\""; }, std::chrono::seconds(10)))
      << session_.stored("easyFloatingToolbarAnchor");
}

TEST_P(EasyAtSpiPlacesDesktop, TheLogsCharacterAtAPointIsDrawnThere) {
  ASSERT_NO_FATAL_FAILURE(launchHome());
  const auto press = [&](const nlohmann::json& c) {
    xwindow::xdotool({"mousemove", std::to_string(c["x"].get<int>() + c["width"].get<int>() / 2),
                      std::to_string(c["y"].get<int>() + c["height"].get<int>() / 2), "click", "1"});
  };
  const auto start = steadyControl([&] { return session_.find("Start AirPlay mirroring", "push button"); });
  ASSERT_TRUE(start) << session_.lastMiss();
  press(*start);
  // The Bluetooth panel from the waiting screen's last card, reached with Tab.
  ASSERT_TRUE(session_.find("id:easy-bluetooth-button", "push button", 30)) << session_.lastMiss();
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto keyboard = session_.find("id:easy-bluetooth-button", "push button", 10);
        if (keyboard && (*keyboard)["focused"].get<bool>()) return true;
        session_.key("Tab");
        return false;
      },
      std::chrono::seconds(60)))
      << "never focused";
  session_.key("space");
  const auto logs = steadyControl([&] { return session_.find("Show Advanced Logs", "check box", 30); });
  ASSERT_TRUE(logs) << session_.lastMiss();
  press(*logs);
  // A screen reader's mouse review: the character at a point of the log is
  // drawn there, inside the log.
  std::string said;
  nlohmann::json found;
  ASSERT_TRUE(waitUntil(
      [&] {
        said = runCommand(
                   {python(), sourcePath("tests/peers/atspi_character.py"), "Velmora", "Bluetooth log", "text", "20"},
                   {}, std::chrono::seconds(60))
                   .out;
        found = nlohmann::json::parse(said, nullptr, false);
        return !found.is_discarded() && found.contains("offset") && found["offset"].get<int>() >= 0;
      },
      std::chrono::seconds(30)))
      << said;
  const auto& r = found["rect"];
  const auto& c = found["character"];
  const QRect box(r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>());
  const QRect character(c[0].get<int>(), c[1].get<int>(), c[2].get<int>(), c[3].get<int>());
  const QPoint point(found["point"][0].get<int>(), found["point"][1].get<int>());
  EXPECT_TRUE(xwindow::geometry(xwindow::visible("^Connect Bluetooth Input$")).contains(box)) << text(box);
  EXPECT_TRUE(box.contains(character)) << "character " << text(character) << " log " << text(box);
  EXPECT_TRUE(character.adjusted(-1, -1, 1, 1).contains(point))
      << "character " << text(character) << " at " << point.x() << "," << point.y();
  EXPECT_GE(character.height(), 8 * screen_.scale) << text(character);
}

// A pop-up picker's list (named after its value), whose rows have no
// widget of their own either.
TEST_P(EasyAtSpiPlacesDesktop, APickersRowIsWhereItsListDrawsIt) {
  ASSERT_NO_FATAL_FAILURE(launchHome());
  ASSERT_TRUE(session_.click("Settings", "push button")) << session_.lastMiss();
  ASSERT_TRUE(steadyControl([&] { return session_.find("Toolbar", "push button"); })) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Toolbar", "push button")) << session_.lastMiss();
  const auto picker = steadyControl([&] { return session_.find("Below", "combo box"); });
  ASSERT_TRUE(picker) << session_.lastMiss();
  const auto before = xwindow::popups();
  ASSERT_TRUE(session_.click("Below", "combo box")) << session_.lastMiss();
  std::string list;
  ASSERT_TRUE(waitUntil([&] { return !(list = xwindow::newPopup(before)).empty(); }, std::chrono::seconds(20)))
      << "no pop-up";
  const auto row = session_.find("Above", "list item", 10);
  ASSERT_TRUE(row) << session_.lastMiss();
  const QRect drawn = xwindow::geometry(list);
  const QRect place = rectOf(*row);
  // The toolkit gives a row the list's width before the pop-up narrowed it.
  const QRect shown = place.intersected(drawn);
  EXPECT_TRUE(drawn.contains(place.topLeft())) << text(place) << " outside the list " << text(drawn);
  EXPECT_EQ(shown.height(), place.height()) << text(place) << " in " << text(drawn);
  EXPECT_LT(place.height(), drawn.height()) << text(place) << " in " << text(drawn);
  xwindow::xdotool({"mousemove", std::to_string(shown.center().x()), std::to_string(shown.center().y())});
  xwindow::xdotool({"click", "1"});
  EXPECT_TRUE(
      waitUntil([&] { return session_.stored("easyFloatingToolbarAnchor") == "\"above\""; }, std::chrono::seconds(10)))
      << session_.stored("easyFloatingToolbarAnchor");
}

// The waiting screen's input buttons may lie below its fold: reached with
// Tab, each is scrolled whole into the window.
TEST_P(EasyAtSpiPlacesDesktop, TabBringsEachInputButtonWholeIntoView) {
  ASSERT_NO_FATAL_FAILURE(launchHome());
  const auto start = steadyControl([&] { return session_.find("Start AirPlay mirroring", "push button"); });
  ASSERT_TRUE(start) << session_.lastMiss();
  xwindow::xdotool({"mousemove", std::to_string((*start)["x"].get<int>() + (*start)["width"].get<int>() / 2),
                    std::to_string((*start)["y"].get<int>() + (*start)["height"].get<int>() / 2), "click", "1"});
  ASSERT_TRUE(session_.find("id:setup-mouse-button", "push button", 30)) << session_.lastMiss();
  ASSERT_TRUE(waitUntil([&] { return !(host_ = xwindow::visible("^Velmora$")).empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(windowHoldsStill(host_, std::chrono::seconds(30)));
  const QRect window = xwindow::geometry(host_);
  for (const char* id : {"id:setup-mouse-button", "id:easy-bluetooth-button"}) {
    SCOPED_TRACE(id);
    std::optional<nlohmann::json> button;
    ASSERT_TRUE(waitUntil(
        [&] {
          button = session_.find(id, "push button", 10);
          if (button && (*button)["focused"].get<bool>()) return true;
          session_.key("Tab");
          return false;
        },
        std::chrono::seconds(60)))
        << "never focused";
    QRect place;
    EXPECT_TRUE(waitUntil(
        [&] {
          button = session_.find(id, "push button", 10);
          if (!button) return false;
          place = rectOf(*button);
          return window.contains(place);
        },
        std::chrono::seconds(10)))
        << text(place) << " outside the window " << text(window);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, EasyAtSpiPlacesDesktop,
                         ::testing::Values(Screen{1920, 1080, 1}, Screen{1920, 1080, 1.5}, Screen{2560, 1440, 2}),
                         [](const auto& info) {
                           return info.param.name().replace(info.param.name().find('-'), 1, "_");
                         });

// Tab from the Easy window enters the toolbar and goes from button to
// button, passing over those that wait for a phone, then the automation
// toolbar's; Space sends each button's command, as its log line shows.
class EasyToolbarKeyboardDesktop : public EasyPlacementDesktop {};

TEST_P(EasyToolbarKeyboardDesktop, TabReachesEachToolbarButtonAndSpacePressesIt) {
  startEasyMode();
  // The visible commands as the toolbar logged them when it appeared.
  std::vector<std::string> commands;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream in(log_);
        std::smatch m;
        for (std::string line; std::getline(in, line);)
          if (line.find("[EasyFloatingToolbarPanel] content appeared") != std::string::npos &&
              std::regex_search(line, m, std::regex(R"( visibleCommands=([A-Za-z,]+))"))) {
            std::istringstream list(m[1].str());
            commands.clear();
            for (std::string c; std::getline(list, c, ',');) commands.push_back(c);
            return true;
          }
        return false;
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(commands.size(), 6u);
  // With no phone, the commands sent to it are disabled and no Tab stop.
  const std::set<std::string> needPhone{"search",     "volumeDown", "volumeUp",   "mute",        "home",
                                        "autoUnlock", "screenshot", "switchApps", "appSwitcher", "disconnect"};
  std::erase_if(commands, [&](const std::string& c) { return needPhone.contains(c); });
  ASSERT_GE(commands.size(), 2u);

  const std::string entered = "[EasyFloatingToolbarPanel] keyboard focus moved title=Velmora Easy Toolbar to=toolbar";
  xwindow::xdotool({"windowactivate", "--sync", host_});
  for (int i = 0; i < 30 && !xwindow::logCount(log_, entered); ++i) {
    xwindow::xdotool({"key", "Tab"});
    waitUntil([&] { return xwindow::logCount(log_, entered) > 0; }, std::chrono::seconds(1));
  }
  ASSERT_EQ(xwindow::logCount(log_, entered), 1u);
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(log_, "control=easy-toolbar-command-" + commands[0]) > 0; },
                        std::chrono::seconds(5)));
  shoot("toolbar-focused");
  auto pressed = [&](const std::string& command) {
    return waitUntil(
        [&] {
          return xwindow::logCount(
                     log_, "[EasyToolbarCommand] selected source=floating-toolbar-visible command=" + command + " ") ==
                 1;
        },
        std::chrono::seconds(10));
  };
  // The first button leaves Easy mode: it is pressed last, reached back with Shift+Tab.
  for (std::size_t i = 1; i < commands.size(); ++i) {
    xwindow::xdotool({"key", "Tab"});
    xwindow::xdotool({"key", "space"});
    EXPECT_TRUE(pressed(commands[i])) << commands[i];
  }
  // Past the overflow menu Tab goes on to the automation toolbar, and past
  // its last button back to the Easy window.
  const std::string automation =
      "[EasyFloatingToolbarPanel] keyboard focus moved title=Velmora Automation Toolbar to=toolbar";
  xwindow::xdotool({"key", "Tab"});
  xwindow::xdotool({"key", "Tab"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(log_, automation) == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(xwindow::logCount(log_, automation + " control=easy-automation-record-toggle"), 1u);
  shoot("automation-focused");
  // Its agent toggle opens the token's menu from the keyboard.
  xwindow::xdotool({"key", "Tab"});
  xwindow::xdotool({"key", "Tab"});
  xwindow::xdotool({"key", "Menu"});
  ASSERT_TRUE(session_.find("Copy Automation Access Token", "menu item", 10)) << session_.lastMiss();
  xwindow::xdotool({"key", "Down"});
  xwindow::xdotool({"key", "Return"});
  EXPECT_TRUE(waitUntil([&] { return xwindow::logCount(log_, "[AgentEndpoint] access token copied") == 1; },
                        std::chrono::seconds(5)));
  const std::string left = "[EasyFloatingToolbarPanel] keyboard focus moved title=Velmora Automation Toolbar to=host";
  xwindow::xdotool({"key", "Tab"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(log_, left) == 1; }, std::chrono::seconds(5)));
  // Shift+Tab goes round the other way: the automation toolbar's last
  // button, then the Easy toolbar's overflow menu.
  xwindow::xdotool({"key", "shift+Tab"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(log_, automation) == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(xwindow::logCount(log_, automation + " control=easy-automation-agent-toggle"), 1u);
  for (int i = 0; i < 3; ++i) xwindow::xdotool({"key", "shift+Tab"});
  ASSERT_TRUE(waitUntil([&] { return xwindow::logCount(log_, entered) == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(xwindow::logCount(log_, entered + " control=easy-toolbar-overflow-menu"), 1u);
  for (std::size_t i = 0; i < commands.size(); ++i) xwindow::xdotool({"key", "shift+Tab"});
  xwindow::xdotool({"key", "space"});
  EXPECT_TRUE(pressed(commands[0])) << commands[0];
}

INSTANTIATE_TEST_SUITE_P(Screens, EasyToolbarKeyboardDesktop, ::testing::Values(Screen{1600, 1000, 1}),
                         [](const auto& info) {
                           return info.param.name().replace(info.param.name().find('-'), 1, "_");
                         });


}  // namespace
}  // namespace velmora::test
