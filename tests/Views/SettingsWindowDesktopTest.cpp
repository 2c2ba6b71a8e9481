// A settings page that is not embedded, in its own window on a desktop
// (Xvfb, openbox): its window configurator sizes and centres the window once,
// as xwininfo, xprop and xdotool see it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

using namespace velmora::test;

namespace {

class SettingsWindowDesktop : public ::testing::Test {
 protected:
  XDesktop desktop_;
  TempDir home_{"velmora-settings-window"};
  std::unique_ptr<ServiceProcess> host_;
  std::string window_;
  std::vector<std::string> logLines_;

  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.failure(); }

  void start(std::vector<std::string> arguments) {
    ServiceProcess::Options options;
    std::filesystem::create_directories(home_ / "runtime");
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                           {"VELMORA_DEFAULTS_FILE", (home_ / "defaults.plist").string()}};
    arguments.insert(arguments.begin(), {velmora::test::binaryPath("/tests/tools/velmora-view-host"), "settings-window",
                                         home_.path().string()});
    host_ = std::make_unique<ServiceProcess>(arguments, options);
    for (;;) {
      auto line = host_->readLine(std::chrono::seconds(30));
      ASSERT_TRUE(line) << "no ready line";
      if (line->rfind("ready ", 0) == 0) {
        window_ = line->substr(6);
        break;
      }
      logLines_.push_back(*line);
    }
    // The first configuration ends with the inset; the window manager's moves after it.
    ASSERT_TRUE(readUntil("inset reported", 0));
    ASSERT_TRUE(windowHoldsStill(window_));
    drain();
  }

  void drain() {
    while (auto line = host_->readLine(std::chrono::milliseconds(300))) logLines_.push_back(*line);
  }

  // Reads the host's lines until more of them hold the text than `before`.
  bool readUntil(const std::string& text, int before) {
    while (count(text) <= before) {
      auto line = host_->readLine(std::chrono::seconds(30));
      if (!line) return false;
      logLines_.push_back(*line);
    }
    return true;
  }

  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : logLines_) n += line.find(text) != std::string::npos;
    return n;
  }

  // xwininfo's numbers for the content window.
  std::map<std::string, int> geometry() const {
    std::map<std::string, int> values;
    auto r = runCommand({"xwininfo", "-id", window_});
    std::smatch m;
    static const std::regex field(R"(\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+))");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_match(line, m, field)) values[m[1]] = std::stoi(m[2]);
    return values;
  }

  // The desktop's work area, as the window manager publishes it.
  static std::array<int, 4> workArea() {
    auto r = runCommand({"xprop", "-root", "_NET_WORKAREA"});
    std::array<int, 4> area{};
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"((\d+), (\d+), (\d+), (\d+))")))
      for (int i = 0; i < 4; ++i) area[i] = std::stoi(m[i + 1]);
    return area;
  }
};

}  // namespace

TEST_F(SettingsWindowDesktop, ASmallWindowGrowsToTheMinimumCentredOnceInTheUsableArea) {
  start({});
  auto g = geometry();
  EXPECT_EQ(g["Width"], 390);
  EXPECT_EQ(g["Height"], 520);
  const auto [ax, ay, aw, ah] = workArea();
  ASSERT_GT(aw, 0);
  const int ux = ax + 12, uy = ay + 12, uw = aw - 24, uh = ah - 24;
  // Centred as the window was when it was placed; its frame, drawn by the
  // window manager afterwards, may shift it by the title bar.
  EXPECT_NEAR(g["Absolute upper-left X"], ux + (uw - 390) / 2, 8);
  EXPECT_NEAR(g["Absolute upper-left Y"], uy + (uh - 520) / 2, 40);
  EXPECT_EQ(count("placement normalized"), 1);
  EXPECT_EQ(count("inset reported"), 1);
  // The window manager's title bar lies outside the content: nothing reaches in.
  EXPECT_EQ(count("buttonTopInset=0.000000 chromeTopInset=0.000000"), 1);

  // Another trigger (a move by the user) is not placed again: its configuration leaves the place.
  const int moves = count("inset unchanged reason=move");
  runCommand({"xdotool", "windowmove", window_, "5", "5"});
  ASSERT_TRUE(waitUntil([&] { return geometry()["Absolute upper-left X"] < ux; }, std::chrono::seconds(10)));
  ASSERT_TRUE(readUntil("inset unchanged reason=move", moves));
  drain();
  EXPECT_LT(geometry()["Absolute upper-left X"], ux);
  EXPECT_EQ(geometry()["Width"], 390);
  EXPECT_EQ(count("placement normalized"), 1);
  EXPECT_EQ(count("inset reported"), 1);
}

TEST_F(SettingsWindowDesktop, AMinimumJustBelowTheSettingsMinimumIsReset) {
  start({"389", "520"});
  auto hints = runCommand({"xprop", "-id", window_, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("program specified minimum size: 390 by 520"), std::string::npos) << hints.out;
  EXPECT_EQ(count("minSize applied"), 1);
}

TEST_F(SettingsWindowDesktop, AWindowLargerThanTheUsableAreaShrinksToItOnce) {
  start({"390", "520", "2400", "1500"});
  const auto [ax, ay, aw, ah] = workArea();
  ASSERT_GT(aw, 0);
  auto g = geometry();
  EXPECT_EQ(g["Width"], aw - 24);
  EXPECT_EQ(g["Height"], ah - 24);
  EXPECT_EQ(count("placement normalized"), 1);
  EXPECT_EQ(count("minSize applied"), 0);
}
