// The real velmora in Easy mode on a desktop (Xvfb, openbox): after "Start"
// the window has the phone's proportions and keeps them through the
// application's own window checks, corner drags, size changes from outside
// and the phone's leaving; kept above other windows, it is placed as it is
// without that; all as xdotool, xwininfo and xprop see it.
#include <gtest/gtest.h>

#include <QRect>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "Views/Easy/XWindowGeometry.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"

namespace velmora::test {
namespace {

constexpr double phoneAspect = 390.0 / 844.0;

class EasyModeWindowDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;
  std::filesystem::path log_ = session_.home() / "velmora.log";

  void SetUp() override { ASSERT_TRUE(session_.ready()) << session_.failure(); }
  // A failure keeps velmora's log and the window tree beside the screenshots.
  void TearDown() override {
    if (!HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto base = std::filesystem::path(velmora::test::binaryDir()) / "screenshots" /
                      (std::string(info->test_suite_name()) + "." + info->name());
    std::error_code ignored;
    std::filesystem::copy_file(log_, base.string() + ".log", std::filesystem::copy_options::overwrite_existing,
                               ignored);
    writeFile(base.string() + ".tree.txt", runCommand({"xwininfo", "-root", "-tree"}).out);
  }

  // A returning user's velmora, its log in log_.
  void launch(bool alwaysOnTop = false, const std::map<std::string, std::string>& environment = {}) {
    ASSERT_EQ(runCommand({python(), "-c",
                          "import plistlib, sys\nplistlib.dump({'appAppearanceMode': 'dark', "
                          "'interactiveTutorialPhase': 'completed', 'alwaysOnTop': sys.argv[2] == '1'}, "
                          "open(sys.argv[1], 'wb'))",
                          session_.defaultsFile(), alwaysOnTop ? "1" : "0"})
                  .exitCode,
              0);
    ASSERT_TRUE(session_.launch(
        {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", velmora::test::binaryPath("/src/velmora"), log_.string()},
        environment));
  }

  // "Start" as soon as it can be found, while the launch steps may still
  // run; waits for the phone's proportions.
  void startEasyMode(const std::string& button = "Start USB setup") {
    ASSERT_TRUE(session_.click(button, "push button")) << session_.lastMiss();
    ASSERT_TRUE(waitUntil([&] { return hasPhoneAspect(geometry()); }, std::chrono::seconds(30)))
        << describe(geometry());
  }

  std::size_t logged(const std::string& text) const { return xwindow::logCount(log_, text); }
  // Whether the Easy window's last focus change in the log was a gain.
  bool velmoraHasFocus() const {
    std::ifstream in(log_);
    bool key = false;
    for (std::string line; std::getline(in, line);)
      if (line.find("EasySizing-windowDidBecomeKey-immediate") != std::string::npos) key = true;
      else if (line.find("EasySizing-windowDidResignKey-immediate") != std::string::npos) key = false;
    return key;
  }
  // Waits until the log holds the text more often than `before`.
  bool loggedMore(const std::string& text, std::size_t before) const {
    return waitUntil([&] { return logged(text) > before; }, std::chrono::seconds(20));
  }

  static QRect geometry() { return xwindow::geometry(xwindow::visible("^Velmora$")); }
  static QRect settled() { return xwindow::settled("^Velmora$"); }
  static bool hasPhoneAspect(const QRect& g, double aspect = phoneAspect) { return xwindow::hasAspect(g, aspect); }
  static std::string describe(const QRect& g) { return xwindow::describe(g); }
  static std::string window() { return xwindow::visible("^Velmora$"); }
  static void xdotool(std::vector<std::string> args) { xwindow::xdotool(std::move(args)); }
  static QRect screenArea() {
    std::smatch m;
    const std::string area = runCommand({"xprop", "-root", "_NET_WORKAREA"}).out;
    if (!std::regex_search(area, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) return {};
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  }
};

TEST_F(EasyModeWindowDesktop, TheWindowKeepsThePhonesProportionsThroughCornerResizesOnly) {
  launch();
  startEasyMode();
  settled();
  const std::string hints = xwindow::property(window(), "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("program specified minimum size:"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("aspect"), std::string::npos) << hints;

  xwindow::expectCornerOnlyResizing("^Velmora$", phoneAspect, "easy-mode-window-corner-drag", log_);

  // Moved by the user, the window stays where it was put.
  xdotool({"windowmove", xwindow::mapped("^Velmora$"), "120", "60"});
  EXPECT_TRUE(waitUntil([&] { return geometry().topLeft() == QPoint(120, 60); }, std::chrono::seconds(10)));
  EXPECT_EQ(settled().topLeft(), QPoint(120, 60));
}

// The application checks its main windows when it becomes active again; the
// Easy window's size is its sizing controller's alone.
TEST_F(EasyModeWindowDesktop, AfterStartTheWindowHasThePhonesProportionsWhateverTheFocusDoes) {
  launch();
  startEasyMode();
  const QRect started = settled();
  EXPECT_TRUE(hasPhoneAspect(started)) << describe(started);

  ServiceProcess::Options quiet;
  quiet.captureStdout = false;
  ServiceProcess other({"xmessage", "-geometry", "+40+40", "another program"}, quiet);
  std::string otherWindow;
  ASSERT_TRUE(
      waitUntil([&] { return !(otherWindow = xwindow::visible("^xmessage$")).empty(); }, std::chrono::seconds(20)));
  // The toolkit drops a focus loss that the focus's return follows before it
  // reads either: each change waits until velmora has seen it.
  auto focused = [&](bool key) {
    return waitUntil([&] { return velmoraHasFocus() == key; }, std::chrono::seconds(20));
  };
  // Who has the focus by the window manager's and the X server's account.
  const auto focusReport = [&] {
    return "active=" + runCommand({"xdotool", "getactivewindow"}).out +
           " focus=" + runCommand({"xdotool", "getwindowfocus", "-f"}).out +
           " velmora=" + xwindow::mapped("^Velmora$") + " other=" + otherWindow;
  };
  xdotool({"windowactivate", "--sync", xwindow::mapped("^Velmora$")});
  ASSERT_TRUE(focused(true)) << focusReport();
  for (int round = 0; round < 2; ++round) {
    xdotool({"windowactivate", "--sync", otherWindow});
    ASSERT_TRUE(focused(false)) << "round " << round << " " << focusReport();
    xdotool({"windowactivate", "--sync", xwindow::mapped("^Velmora$")});
    ASSERT_TRUE(focused(true)) << "round " << round << " " << focusReport();
    const QRect after = settled();
    EXPECT_EQ(after.size(), started.size()) << describe(after);
  }
  runCommand({"import", "-window", "root",
              (std::filesystem::path(velmora::test::binaryDir()) / "screenshots" / "easy-mode-window-after-start.png")
                  .string()},
             {}, std::chrono::seconds(30));
}

// An edge drag arrives while the pointer crosses the window, each step of
// which refreshes the page: the size stays the one the window had.
TEST_F(EasyModeWindowDesktop, AnEdgeDragWhileThePointerCrossesTheWindowLeavesItsSize) {
  launch();
  startEasyMode();
  const QRect start = settled();
  for (int round = 0; round < 3; ++round) {
    const std::size_t answers = logged(xwindow::resizeEnded);
    const int y = start.y() + start.height() / 2;
    for (int x : {start.x() + 150, start.x() + 90, start.x() + 40, start.x() + 20})
      xdotool({"mousemove", std::to_string(x), std::to_string(y + round * 7)});
    xdotool({"windowsize", xwindow::mapped("^Velmora$"), std::to_string(start.width() + 80 + 10 * round),
             std::to_string(start.height())});
    EXPECT_TRUE(loggedMore(xwindow::resizeEnded, answers)) << "round " << round;
    const QRect after = settled();
    EXPECT_EQ(after.size(), start.size()) << "round " << round << ": " << describe(after);
  }
}

// The above state comes from the window manager, which drops it when a
// window is mapped anew (the Easy chrome remakes it): asked for again after
// each map, it holds while another program takes the focus.
TEST_F(EasyModeWindowDesktop, AlwaysOnTopKeepsTheEasyWindowAboveOthers) {
  launch(true);
  startEasyMode();
  std::string state;
  EXPECT_TRUE(waitUntil(
      [&] {
        state = xwindow::property(window(), "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << state;

  ServiceProcess::Options quiet;
  quiet.captureStdout = false;
  const QRect easy = settled();
  ServiceProcess other(
      {"xmessage", "-geometry", "300x300+" + std::to_string(easy.x() + 20) + "+" + std::to_string(easy.y() + 20),
       "another program"},
      quiet);
  std::string otherWindow;
  ASSERT_TRUE(
      waitUntil([&] { return !(otherWindow = xwindow::visible("^xmessage$")).empty(); }, std::chrono::seconds(20)));
  xdotool({"windowactivate", "--sync", otherWindow});
  // Bottom to top, as the window manager stacks its clients.
  auto stackIndex = [](const std::string& id) {
    std::string list = runCommand({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
    std::vector<unsigned long> ids;
    const std::regex hex("0x[0-9a-f]+");
    for (std::sregex_iterator it(list.begin(), list.end(), hex), end; it != end; ++it)
      ids.push_back(std::stoul(it->str(), nullptr, 16));
    const auto found = std::find(ids.begin(), ids.end(), std::stoul(id));
    return found == ids.end() ? -1 : int(found - ids.begin());
  };
  int velmoraIndex = -1, otherIndex = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        velmoraIndex = stackIndex(window()), otherIndex = stackIndex(otherWindow);
        return velmoraIndex > otherIndex && otherIndex >= 0;
      },
      std::chrono::seconds(10)))
      << "velmora at " << velmoraIndex << ", the other program at " << otherIndex;
  runCommand(
      {"import", "-window", "root",
       (std::filesystem::path(velmora::test::binaryDir()) / "screenshots" / "easy-mode-window-on-top.png").string()},
      {}, std::chrono::seconds(30));
}

// Kept above others, the home window opens where it opens without that, and
// the Easy window after "Start" keeps its centre, clear of the screen's top.
TEST_F(EasyModeWindowDesktop, AlwaysOnTopPlacesTheWindowsAsWithoutIt) {
  std::optional<QRect> normalHome, normalEasy;
  for (const bool onTop : {false, true}) {
    SCOPED_TRACE(onTop ? "kept above others" : "normal level");
    launch(onTop);
    ASSERT_TRUE(loggedMore("[AppDelegate] main window reused reason=launch", 0));
    const QRect home = settled();
    startEasyMode();
    const QRect easy = settled();
    EXPECT_LE((easy.center() - home.center()).manhattanLength(), 4) << describe(easy) << " from " << describe(home);
    EXPECT_GT(easy.top(), screenArea().top() + 40) << describe(easy);
    if (normalHome) {
      EXPECT_EQ(home, *normalHome) << describe(home) << " instead of " << describe(*normalHome);
      EXPECT_EQ(easy, *normalEasy) << describe(easy) << " instead of " << describe(*normalEasy);
    }
    normalHome = home, normalEasy = easy;
    session_.key("ctrl+q");
    ASSERT_TRUE(waitUntil([&] { return window().empty(); }, std::chrono::seconds(20)));
    std::filesystem::remove(log_);
  }
}

// "Start" pressed over AT-SPI the moment it shows, while the launch checks
// are still to come: they find the window Start turned into the Easy one
// and build no second main window.
TEST_F(EasyModeWindowDesktop, StartPressedDuringLaunchLeavesOneMainWindow) {
  ServiceProcess press(
      {python(), sourcePath("tests/peers/atspi_press.py"), "Velmora", "Start AirPlay mirroring", "push button", "60"},
      {});
  launch();
  const auto pressed = press.readLine(std::chrono::seconds(70));
  ASSERT_TRUE(pressed && pressed->find("\"pressed\"") != std::string::npos) << pressed.value_or("no answer");
  ASSERT_TRUE(waitUntil([&] { return hasPhoneAspect(geometry()); }, std::chrono::seconds(30))) << describe(geometry());
  ASSERT_TRUE(loggedMore("[AppDelegate] main window", 0));
  settled();
  // Every main window velmora maps, whatever its size (a tray icon, were there one, is smaller).
  auto mainWindows = [] {
    std::vector<std::string> found;
    for (const std::string& id : visibleWindows({"--name", "^Velmora$"}))
      if (const QRect g = xwindow::geometry(id); g.width() >= 100 && g.height() >= 100) found.push_back(id);
    return found;
  };
  EXPECT_EQ(mainWindows().size(), 1u) << runCommand({"xwininfo", "-root", "-tree"}).out;
  EXPECT_EQ(logged("[AppDelegate] main window created"), 0u);
}

// The phone over AirPlay: a python sender that finds velmora through the
// test namespace's avahi-daemon, reads the PIN over AT-SPI, mirrors a picture
// whose proportions differ from the default phone's, then leaves.
class EasyModeWindowPhoneDesktop : public EasyModeWindowDesktop {
 protected:
  AvahiService avahi_;
  TempDir work_{"velmora-window-phone"};

  void SetUp() override {
    EasyModeWindowDesktop::SetUp();
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    for (const char* tool : {"xdotool", "ffmpeg"}) ASSERT_TRUE(programAvailable(tool)) << tool;
  }
};

TEST_F(EasyModeWindowPhoneDesktop, AfterThePhoneLeavesTheWindowKeepsTheSizeTheUserHad) {
  launch(false, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}});
  startEasyMode("Start AirPlay mirroring");
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();

  VideoStreamOptions options;
  options.width = 720;
  options.height = 1280;
  options.frames = 20;
  options.keyframeInterval = 10;
  const auto streamFile = makeMirrorStreamFile(work_.path(), options, "phone");
  const auto phone = startMirrorPhone(avahi_, {.work = work_.path(),
                                               .pinCommand = accessiblePinCommand(),
                                               .stream = streamFile,
                                               .width = 720,
                                               .height = 1280,
                                               .holdUntil = "leave"});

  // The picture is up: the waiting screen's AirPlay card is gone.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(120)));
  ASSERT_TRUE(loggedMore("[EasySizing] initial video sizing handled", 0));
  const QRect withPhone = settled();
  runCommand({"import", "-window", "root",
              (std::filesystem::path(velmora::test::binaryDir()) / "screenshots" / "easy-mode-window-with-phone.png")
                  .string()},
             {}, std::chrono::seconds(30));

  writeFile(work_ / "leave", "");
  std::string report;
  EXPECT_EQ(phone->waitForExit(std::chrono::seconds(60)), 0);
  while (auto line = phone->readLine(std::chrono::milliseconds(200))) report += *line;
  EXPECT_EQ(nlohmann::json::parse(report.empty() ? "{}" : report, nullptr, false).value("teardown", 0), 200) << report;
  // The waiting screen is back, with the window the user had.
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();
  const QRect after = settled();
  runCommand({"import", "-window", "root",
              (std::filesystem::path(velmora::test::binaryDir()) / "screenshots" / "easy-mode-window-phone-left.png")
                  .string()},
             {}, std::chrono::seconds(30));
  EXPECT_EQ(after.size(), withPhone.size()) << describe(after) << " after " << describe(withPhone);
}

}  // namespace
}  // namespace velmora::test
