// Velmora's windows on a real X server (Xvfb), measured by the X tools and
// photographed: the screenshots stay in the build folder for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support/TestPaths.h"
#include "support/TestSupport.h"

namespace {

struct Shot {
  int width = 0, height = 0;
  std::string decorations, png;
};

}  // namespace

TEST(XvfbScreenshots, DashboardAndPhonePresentationWindows) {
  ASSERT_TRUE(velmora::test::programAvailable("xvfb-run"));
  const std::filesystem::path folder = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(folder);
  auto result = velmora::test::runCommand({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                           velmora::test::binaryPath("/tests/velmora-window-shots"), folder.string()},
                                          {}, std::chrono::seconds(120), {{"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  std::map<std::string, Shot> shots;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, name;
    Shot shot;
    if (fields >> kind >> name >> shot.width >> shot.height >> shot.decorations >> shot.png && kind == "window")
      shots[name] = shot;
  }
  ASSERT_EQ(shots.size(), 5u) << result.out;

  // The dashboard keeps its launch size and its decorations.
  EXPECT_EQ(shots["dashboard"].width, 1040);
  EXPECT_EQ(shots["dashboard"].height, 700);
  EXPECT_NE(shots["dashboard"].decorations, "0x0");
  // The same kind of window in the phone presentation: no decorations.
  EXPECT_EQ(shots["easy"].decorations, "0x0");
  // A phone-presentation window keeping 390:844 at a height of 729 points.
  EXPECT_EQ(shots["phone"].height, 729);
  EXPECT_NEAR(shots["phone"].width, 729 * 390.0 / 844.0, 1.0);
  EXPECT_EQ(shots["phone"].decorations, "0x0");
  // The Bluetooth panel at its first size (taller where its cards need it), decorated, dark and light.
  for (const char* name : {"bluetooth-panel-dark", "bluetooth-panel-light"}) {
    EXPECT_EQ(shots[name].width, 500) << name;
    EXPECT_GE(shots[name].height, 390) << name;
    EXPECT_NE(shots[name].decorations, "0x0") << name;
  }
  auto pixel = [](const std::string& png) {
    return velmora::test::runCommand({"convert", png, "-crop", "1x1+4+380", "-format", "%[fx:int(255*r)]", "info:"})
        .out;
  };
  EXPECT_NE(pixel(shots["bluetooth-panel-dark"].png), pixel(shots["bluetooth-panel-light"].png));

  // The home page in both layouts and appearances, and the popover.
  std::map<std::string, Shot> pages;
  std::istringstream pageLines(result.out);
  for (std::string line; std::getline(pageLines, line);) {
    std::istringstream fields(line);
    std::string kind, name;
    Shot shot;
    if (fields >> kind >> name >> shot.width >> shot.height >> shot.png && kind == "page") pages[name] = shot;
  }
  for (const char* name : {"home-regular-dark", "home-regular-light", "home-compact-dark", "home-compact-light"}) {
    ASSERT_TRUE(pages.count(name)) << result.out;
    EXPECT_TRUE(std::filesystem::exists(pages[name].png)) << name;
  }
  EXPECT_EQ(pages["popover"].width, 480);
  for (const char* panel :
       {"general", "connection", "keyboardMouse", "videoMirroring", "toolbar", "updates", "experiments"})
    for (const char* layout : {"regular", "compact"})
      for (const char* mode : {"dark", "light"}) {
        const std::string name = std::string("settings-") + panel + "-" + layout + "-" + mode;
        ASSERT_TRUE(pages.count(name)) << result.out;
        EXPECT_TRUE(std::filesystem::exists(pages[name].png)) << name;
      }
  // The light and dark pages differ in their background.
  auto corner = [](const std::string& png) {
    return velmora::test::runCommand({"convert", png, "-crop", "1x1+1030+690", "-format", "%[fx:int(255*r)]", "info:"})
        .out;
  };
  EXPECT_NE(corner(pages["home-regular-dark"].png), corner(pages["home-regular-light"].png));

  for (const auto& [name, shot] : shots) {
    ASSERT_TRUE(std::filesystem::exists(shot.png)) << name;
    auto size = velmora::test::runCommand({"identify", "-format", "%w %h", shot.png});
    ASSERT_EQ(size.exitCode, 0) << size.err;
    EXPECT_EQ(size.out, std::to_string(shot.width) + " " + std::to_string(shot.height)) << name;
  }
}
