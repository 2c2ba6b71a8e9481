// The real velmora on a desktop, driven as a screen-reader user's tools see
// it: controls are found over AT-SPI by accessible name and role (a python3
// peer), clicked through the X server, and their effect read back from the
// defaults file with python3's plistlib or from the window manager.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

class VelmoraAtSpi : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_;

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
    resize(1200, 1300);
  }

  void resize(int width, int height) { session_.resize(width, height); }
  std::optional<json> find(const std::string& name, const std::string& role, int seconds = 20) {
    return session_.find(name, role, seconds);
  }
  bool click(const std::string& name, const std::string& role) { return session_.click(name, role); }
  std::string stored(const std::string& key) { return session_.stored(key); }
  const std::string& lastMiss() const { return session_.lastMiss(); }
  const std::string& window() const { return session_.window(); }
};

}  // namespace

TEST_F(VelmoraAtSpi, EachQuickSettingIsStoredWhereTheDefaultsFileKeepsIt) {
  struct Case {
    std::string name, role, key, expected;
  };
  // A segment of a choice is a radio button, checked once picked, its
  // neighbour then not.
  const std::vector<Case> cases = {
      {"Light", "radio button", "appAppearanceMode", "\"light\""},
      {"Dark", "radio button", "appAppearanceMode", "\"dark\""},
      {"Auto-connect Bluetooth", "check box", "bluetoothAutoConnect", "false"},
      {"Auto reconnect", "check box", "autoReconnect", "false"},
      {"Balanced", "radio button", "easyAirPlayQuality", "\"balanced\""},
      {"High", "radio button", "easyAirPlayQuality", "\"high\""},
      {"Live Mouse", "check box", "easyLiveMouse", "false"},
      {"Hide Desktop Cursor", "check box", "easyHideLocalCursor", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(click(c.name, c.role)) << lastMiss();
    std::string value;
    EXPECT_TRUE(waitUntil([&] { return (value = stored(c.key)) == c.expected; }, std::chrono::seconds(20))) << value;
    if (c.role != "radio button") continue;
    const std::string other = c.name == "Light"  ? "Dark"
                              : c.name == "Dark" ? "Light"
                              : c.name == "High" ? "Balanced"
                                                 : "High";
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto picked = find(c.name, c.role, 2), left = find(other, c.role, 2);
          return picked && left && (*picked)["checked"].get<bool>() && !(*left)["checked"].get<bool>();
        },
        std::chrono::seconds(20)));
  }
}

TEST_F(VelmoraAtSpi, WidthsOf859And860SwitchTheLayout) {
  // The sidebar, with its full-width Settings button, belongs to the regular
  // layout only; the compact header's is at most 130 wide.
  auto sidebarShows = [&] {
    const auto settings = find("Settings", "push button", 1);
    return settings && (*settings)["width"].get<int>() > 130;
  };
  resize(860, 900);
  EXPECT_TRUE(waitUntil(sidebarShows, std::chrono::seconds(30)));
  // No support address was built in: no link to one.
  EXPECT_FALSE(find("Email support", "push button", 1));
  resize(859, 900);
  EXPECT_TRUE(waitUntil([&] { return !sidebarShows(); }, std::chrono::seconds(30)));
  resize(860, 900);
  EXPECT_TRUE(waitUntil(sidebarShows, std::chrono::seconds(30)));
}

// Windows are read as windows and nothing else is: the lines between parts
// are separators, cards are groups named by their titles.
TEST_F(VelmoraAtSpi, WindowsAreFramesAndLinesAndCardsAreNot) {
  auto roles = [] {
    const json found =
        json::parse(runCommand({python(), sourcePath("tests/peers/atspi_roles.py"), "Velmora"}).out, nullptr, false);
    return found.is_array() ? found : json::array();
  };
  auto holds = [](const json& found, const std::string& role, const std::string& name, int depth) {
    for (const auto& o : found)
      if (o["role"] == role && o["name"] == name && (depth == 0 || o["depth"] == depth)) return true;
    return false;
  };
  // The Diagnostics window, whose shortcut is pressed until it stays (the
  // delegate closes restored ones in its first second), beside Settings.
  ASSERT_TRUE(click("Settings", "push button")) << lastMiss();
  ASSERT_TRUE(find("General", "push button")) << lastMiss();
  json found;
  EXPECT_TRUE(waitUntil(
      [&] {
        session_.key("ctrl+alt+d");
        found = roles();
        return holds(found, "frame", "Velmora Diagnostics", 1);
      },
      std::chrono::seconds(120)))
      << found.dump();
  EXPECT_TRUE(holds(found, "separator", "", 0)) << found.dump();
  for (const auto& o : found)
    if (o["role"] == "frame") {
      EXPECT_EQ(o["depth"], 1) << o.dump();
    }

  ASSERT_TRUE(click("Home", "push button")) << lastMiss();
  ASSERT_TRUE(click("Start AirPlay mirroring", "push button")) << lastMiss();
  EXPECT_TRUE(
      waitUntil([&] { return holds(found = roles(), "panel", "Welcome to Velmora", 0); }, std::chrono::seconds(60)))
      << found.dump();
}

class VelmoraAtSpiStart : public VelmoraAtSpi, public ::testing::WithParamInterface<std::string> {};

TEST_P(VelmoraAtSpiStart, ShowsEasyMode) {
  ASSERT_TRUE(click(GetParam(), "push button"));
  // Easy mode: the home page's actions leave and the window loses its frame.
  EXPECT_TRUE(waitUntil([&] { return !find(GetParam(), "push button", 1); }, std::chrono::seconds(30)));
  std::string extents;
  EXPECT_TRUE(waitUntil(
      [&] {
        extents = runCommand({"xprop", "-id", window(), "_NET_FRAME_EXTENTS"}).out;
        return extents.find("= 0, 0, 0, 0") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << extents;
}

INSTANTIATE_TEST_SUITE_P(EitherStart, VelmoraAtSpiStart,
                         ::testing::Values("Start USB setup", "Start AirPlay mirroring"));
