// The real velmora's diagnostics window on a desktop: opened with
// Ctrl+Alt+D through the X server, its buttons found over AT-SPI by name
// and pressed, the report read back from the clipboard with xclip, while a
// slow usbmuxd stand-in holds the device listing (and so the refresh) back.
#include <gtest/gtest.h>

#include <QDateTime>
#include <nlohmann/json.hpp>
#include <thread>

#include "App/AppState.h"
#include "App/Diagnostics/DiagnosticsViewModel.h"
#include "Device/UsbmuxdStandIn.h"
#include "Device/WDABuildCache.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;

namespace {

class DiagnosticsWindow : public ::testing::Test {
 protected:
  XDesktop desktop_{"1600x1000x24"};
  AccessibilityBus accessibility_;
  TempDir home_{"velmora-diagnostics-window"};
  // Gives the test process the same data home as velmora, so that a path worked out here from this
  // variable agrees with the one in velmora's report. It reads home_ and so has to be declared
  // after it.
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", (home_ / "data").string()};
  std::unique_ptr<UsbmuxdStandIn> usbmuxd_;
  std::unique_ptr<ServiceProcess> velmora_;
  std::string mainWindow_;
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    ASSERT_TRUE(accessibility_.ready()) << accessibility_.failure();
    // The three-second delay of each listing is what makes a running refresh observable from
    // outside.
    usbmuxd_ = std::make_unique<UsbmuxdStandIn>(std::vector<std::string>{"--list-delay", "3"});
    std::filesystem::create_directories(shots_);
    for (const char* sub : {"runtime", "config", "data", "cache"}) {
      std::filesystem::create_directories(home_ / sub);
      // The runtime directory is expected to be open to its owner alone, so the mode is set
      // explicitly instead of being left to the umask.
      std::filesystem::permissions(home_ / sub, std::filesystem::perms::owner_all);
    }
    ServiceProcess::Options options;
    options.captureStdout = false;
    // The xcb platform keeps velmora on the X display even if the session offers Wayland, and the
    // accessibility setting makes Qt publish its widgets without a screen reader running.
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                           {"HOME", home_.path().string()},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_DATA_HOME", (home_ / "data").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"VELMORA_DEFAULTS_FILE", (home_ / "config" / "defaults.plist").string()}};
    velmora_ =
        std::make_unique<ServiceProcess>(std::vector<std::string>{velmora::test::binaryPath("/src/velmora")}, options);
    // The title is a pattern, and its end mark keeps "Velmora Diagnostics" from matching.
    mainWindow_ = waitForWindow("^Velmora$");
    ASSERT_FALSE(mainWindow_.empty());
  }

  static std::string waitForWindow(const std::string& title) {
    std::string id;
    waitUntil(
        [&] {
          auto found = searchVisibleWindows({"--name", title});
          // Takes the first line when several windows match: "123\n456\n" gives "123". A failed
          // search leaves the id empty, so the wait goes on, and after a timeout the caller gets
          // an empty string.
          id = found.exitCode == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
          return !id.empty();
        },
        std::chrono::seconds(60));
    return id;
  }

  std::optional<json> find(const std::string& name, int seconds = 20) {
    // The script is told how long to look, and the process gets 30 seconds more, so the script can
    // normally end by its own limit and report that nothing was found.
    auto r = runCommand(
        {python(), sourcePath("tests/peers/atspi_rect.py"), "Velmora", name, "push button", std::to_string(seconds)},
        {}, std::chrono::seconds(seconds + 30));
    if (r.exitCode != 0) return std::nullopt;
    return json::parse(r.out);
  }

  bool press(const std::string& name) {
    auto rect = find(name);
    if (!rect) return false;
    // Aims at the middle of the button: x 100 and width 80 give 140. The position is relative to
    // the screen, so the mousemove below names no window.
    const int x = (*rect)["x"].get<int>() + (*rect)["width"].get<int>() / 2;
    const int y = (*rect)["y"].get<int>() + (*rect)["height"].get<int>() / 2;
    return runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode == 0;
  }

  bool refreshEnabled() {
    auto rect = find("Refresh");
    // False both for a disabled button and for one that find() doesn't return.
    return rect && (*rect)["enabled"].get<bool>();
  }

  void screenshot(const std::string& window, const std::string& name) {
    // The result is ignored: a screenshot that fails doesn't fail the test.
    runCommand({"import", "-window", window, (shots_ / name).string()});
  }

  // What velmora's report must be after its refresh here: the placeholders
  // of a machine without the developer tools, and the stand-in phone.
  static std::string expectedReport(const std::string& generatedLine) {
    DiagnosticsInfo info;
    info.devices = {{"Office iPhone", "00008110-000A1B2C3D4E5F60"}};
    info.cacheKey = "(unknown)";
    info.derivedDataPath = (WDABuildCache::cacheDirectory() / "DerivedData").string();
    info.wdaVersion = "(unknown)";
    // Skips the 11 characters before the time and takes the 19 that a "yyyy-MM-dd HH:mm:ss" stamp
    // fills.
    const auto at = QDateTime::fromString(QString::fromStdString(generatedLine.substr(11, 19)), "yyyy-MM-dd HH:mm:ss");
    // The parsed value counts as local time. Building it again from its date and time as UTC keeps
    // the figures, so 10:00:00 stays 10:00:00 whatever the machine's time zone.
    const QDateTime utc(at.date(), at.time(), Qt::UTC);
    NotificationCenter center;
    AppState state(center);
    UserDefaults defaults(std::filesystem::path(velmora::test::binaryDir()) / "unused-defaults.plist");
    DiagnosticsViewModel::Options options;
    // A defaults file of its own keeps the user's stored settings out of the expected text.
    options.defaults = &defaults;
    options.wallClock = [utc] { return std::chrono::system_clock::from_time_t(utc.toSecsSinceEpoch()); };
    return DiagnosticsViewModel(state, info, false, options).generateReport();
  }
};

TEST_F(DiagnosticsWindow, CtrlAltDOpensItAndItsButtonsWork) {
  // In its first second the delegate closes restored diagnostics windows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  runCommand({"xdotool", "mousemove", "--window", mainWindow_, "300", "300", "click", "1"});
  runCommand({"xdotool", "key", "--window", mainWindow_, "ctrl+alt+d"});
  const std::string window = waitForWindow("^Velmora Diagnostics$");
  ASSERT_FALSE(window.empty());
  auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", window}).out;
  // The same size that the offscreen tests give the view.
  EXPECT_NE(geometry.find("WIDTH=540\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=580\n"), std::string::npos) << geometry;

  // The device listing waits on the slow stand-in: the refresh is still running.
  EXPECT_FALSE(refreshEnabled());
  screenshot(window, "diagnostics-before-refresh.png");
  ASSERT_TRUE(waitUntil([&] { return refreshEnabled(); }, std::chrono::seconds(60)));
  screenshot(window, "diagnostics-after-refresh.png");
  // Scrolled down to the devices and the build cache.
  runCommand({"xdotool", "mousemove", "--window", window, "270", "400", "click", "--repeat", "12", "5"});
  screenshot(window, "diagnostics-after-refresh-devices.png");

  ASSERT_TRUE(press("Copy All"));
  std::string copied;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The clipboard changes some time after the click, so it is read repeatedly until the
        // report's first line appears.
        copied = runCommand({"xclip", "-o", "-selection", "clipboard"}, {}, std::chrono::seconds(10)).out;
        return copied.starts_with("Velmora Diagnostics Report\n");
      },
      std::chrono::seconds(20)));
  // Cuts out the second line. The title is 26 characters long, so its line break is at index 26
  // and the search for the next one starts at 27. A second line of 30 characters ends at 57, and
  // 57 - 26 - 1 gives 30.
  const std::string generated = copied.substr(copied.find('\n') + 1, copied.find('\n', 27) - copied.find('\n') - 1);
  // The time comes from the report itself, so the comparison covers the whole text without
  // depending on when the test runs.
  EXPECT_EQ(copied, expectedReport(generated));
  EXPECT_NE(copied.find("\nUSB Devices:\n  - Office iPhone (00008110-000A1B2C3D4E5F60)\n"), std::string::npos);
  // Paths are reported as they are; every other line has the plain words.
  const std::string path = "\nBuild Cache Path: " + (WDABuildCache::cacheDirectory() / "DerivedData").string() + "\n";
  EXPECT_NE(copied.find(path), std::string::npos) << path;
  std::string words = copied;
  words.erase(words.find(path), path.size());
  for (const char* word : {"WDA", "xcrun", "Xcode", "iproxy"}) EXPECT_EQ(words.find(word), std::string::npos) << word;

  ASSERT_TRUE(press("Refresh"));
  EXPECT_TRUE(waitUntil([&] { return !refreshEnabled(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(waitUntil([&] { return refreshEnabled(); }, std::chrono::seconds(60)));

  ASSERT_TRUE(press("Close"));
  // A search that exits with an error is taken to mean that no such window is visible. Both ways
  // of closing use this check.
  auto gone = [] { return searchVisibleWindows({"--name", "^Velmora Diagnostics$"}).exitCode != 0; };
  EXPECT_TRUE(waitUntil(gone, std::chrono::seconds(20)));

  // Opened again, Escape closes it too.
  runCommand({"xdotool", "key", "--window", mainWindow_, "ctrl+alt+d"});
  const std::string again = waitForWindow("^Velmora Diagnostics$");
  ASSERT_FALSE(again.empty());
  // Waits until the window is active, so that it has the focus when Escape arrives.
  runCommand({"xdotool", "windowactivate", "--sync", again});
  runCommand({"xdotool", "key", "--window", again, "Escape"});
  EXPECT_TRUE(waitUntil(gone, std::chrono::seconds(20)));
}

}  // namespace
