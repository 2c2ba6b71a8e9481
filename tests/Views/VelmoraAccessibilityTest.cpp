// The real velmora on a desktop, driven as a screen-reader user's tools see
// it: controls are found over AT-SPI by accessible name and role (a python3
// peer), clicked through the X server, and their effect read back from the
// defaults file with python3's plistlib or from the window manager.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

class VelmoraAtSpi : public ::testing::Test {
 protected:
  XDesktop desktop_{"1600x1400x24"};
  AccessibilityBus accessibility_;
  TempDir home_{"velmora-atspi"};
  std::unique_ptr<ServiceProcess> velmora_;
  std::string window_;
  std::string lastMiss_;

  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    ASSERT_TRUE(accessibility_.ready()) << accessibility_.failure();
    ServiceProcess::Options options;
    options.captureStdout = false;
    for (const char* sub : {"runtime", "config", "data", "cache"}) {
      std::filesystem::create_directories(home_ / sub);
      std::filesystem::permissions(home_ / sub, std::filesystem::perms::owner_all);
    }
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_DATA_HOME", (home_ / "data").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"VELMORA_DEFAULTS_FILE", defaultsFile()}};
    velmora_ = std::make_unique<ServiceProcess>(std::vector<std::string>{VELMORA_BINARY_DIR "/src/velmora"}, options);
    ASSERT_TRUE(waitUntil(
        [&] {
          auto found = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Velmora$"});
          window_ = found.out.substr(0, found.out.find('\n'));
          return found.exitCode == 0 && !window_.empty();
        },
        std::chrono::seconds(60)));
    resize(1200, 1300);
  }

  std::string defaultsFile() const { return (home_ / "config" / "defaults.plist").string(); }

  void resize(int width, int height) {
    runCommand({"xdotool", "windowmove", window_, "0", "0"});
    runCommand({"xdotool", "windowsize", window_, std::to_string(width), std::to_string(height)});
    waitUntil([&] {
      return runCommand({"xdotool", "getwindowgeometry", "--shell", window_}).out.find(
                 "WIDTH=" + std::to_string(width) + "\n") != std::string::npos;
    });
  }

  // The control's screen rectangle, by accessible name and role.
  std::optional<json> find(const std::string& name, const std::string& role, int seconds = 20) {
    auto r = runCommand({python(), sourcePath("tests/peers/atspi_rect.py"), "Velmora", name, role,
                         std::to_string(seconds)},
                        {}, std::chrono::seconds(seconds + 30));
    if (r.exitCode != 0) {
      lastMiss_ = r.out + r.err;
      return std::nullopt;
    }
    return json::parse(r.out);
  }

  bool click(const std::string& name, const std::string& role) {
    auto rect = find(name, role);
    if (!rect) return false;
    const int x = (*rect)["x"].get<int>() + (*rect)["width"].get<int>() / 2;
    const int y = (*rect)["y"].get<int>() + (*rect)["height"].get<int>() / 2;
    return runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode == 0;
  }

  // The stored value of a key, as python3's plistlib reads the file (JSON; "null" when absent).
  std::string stored(const std::string& key) {
    auto r = runCommand({python(), "-c",
                         "import json, plistlib, sys\n"
                         "try:\n    d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                         "except Exception:\n    d = {}\n"
                         "print(json.dumps(d.get(sys.argv[2])))",
                         defaultsFile(), key});
    return r.out.substr(0, r.out.find('\n'));
  }
};

}  // namespace

TEST_F(VelmoraAtSpi, EachQuickSettingIsStoredWhereTheDefaultsFileKeepsIt) {
  struct Case {
    std::string name, role, key, expected;
  };
  // Qt exports a checkable push button (a segment) as a check box.
  const std::vector<Case> cases = {
      {"Light", "check box", "appAppearanceMode", "\"light\""},
      {"Dark", "check box", "appAppearanceMode", "\"dark\""},
      {"Auto-connect Bluetooth", "check box", "bluetoothAutoConnect", "false"},
      {"Auto reconnect", "check box", "autoReconnect", "false"},
      {"Balanced", "check box", "easyAirPlayQuality", "\"balanced\""},
      {"High", "check box", "easyAirPlayQuality", "\"high\""},
      {"Live Mouse", "check box", "easyLiveMouse", "false"},
      {"Hide Mac Cursor", "check box", "easyHideLocalCursor", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(click(c.name, c.role)) << lastMiss_;
    std::string value;
    EXPECT_TRUE(waitUntil([&] { return (value = stored(c.key)) == c.expected; }, std::chrono::seconds(20))) << value;
  }
}

TEST_F(VelmoraAtSpi, WidthsOf859And860SwitchTheLayout) {
  // The sidebar with its support link belongs to the regular layout only.
  resize(860, 900);
  EXPECT_TRUE(find("Email support", "push button"));
  resize(859, 900);
  EXPECT_TRUE(waitUntil([&] { return !find("Email support", "push button", 1); }, std::chrono::seconds(30)));
  resize(860, 900);
  EXPECT_TRUE(find("Email support", "push button"));
}

class VelmoraAtSpiStart : public VelmoraAtSpi, public ::testing::WithParamInterface<std::string> {};

TEST_P(VelmoraAtSpiStart, ShowsEasyMode) {
  ASSERT_TRUE(click(GetParam(), "push button"));
  // Easy mode: the home page's actions leave and the window loses its frame.
  EXPECT_TRUE(waitUntil([&] { return !find(GetParam(), "push button", 1); }, std::chrono::seconds(30)));
  std::string extents;
  EXPECT_TRUE(waitUntil(
      [&] {
        extents = runCommand({"xprop", "-id", window_, "_NET_FRAME_EXTENTS"}).out;
        return extents.find("= 0, 0, 0, 0") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << extents;
}

INSTANTIATE_TEST_SUITE_P(EitherStart, VelmoraAtSpiStart,
                         ::testing::Values("Start USB setup", "Start AirPlay mirroring"));
