// The phone surface's overlays on Xvfb with openbox: screenshots of each
// card in both appearances, the cards' places read back by ImageMagick, the
// rotation warning dismissed over AT-SPI, the set-up card pressed as a
// button, and the pointer blanked over the surface of the active window.
#include <sstream>

#include "Views/ViewHostDesktop.h"
#include "support/TestPaths.h"

using namespace velmora;
using namespace velmora::test;

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

class EasyPhoneSurfaceOverlaysDesktop : public ViewHostDesktop {
 protected:
  // One column of a screenshot, top to bottom, through ImageMagick.
  static std::vector<Rgb> column(const std::filesystem::path& shot, int x) {
    const auto out = runCommand({"convert", shot.string(), "-crop", "1x844+" + std::to_string(x) + "+0", "+repage",
                                 "-depth", "8", "txt:-"},
                                {}, std::chrono::seconds(30))
                         .out;
    std::vector<Rgb> rows;
    std::istringstream lines(out);
    std::string line;
    const std::regex pixel(R"(^\d+,\d+: \((\d+),(\d+),(\d+))");
    std::smatch m;
    while (std::getline(lines, line))
      if (std::regex_search(line, m, pixel)) rows.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    return rows;
  }
  static bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 24; }
  // The runs of rows that differ from the picture at the reference row.
  static std::vector<std::pair<int, int>> cards(const std::vector<Rgb>& rows, int reference = 422) {
    std::vector<std::pair<int, int>> runs;
    if (rows.size() < 844) return runs;
    const Rgb picture = rows[std::size_t(reference)];
    for (int y = 0; y < int(rows.size()); ++y) {
      if (near(rows[std::size_t(y)], picture)) continue;
      if (!runs.empty() && runs.back().second == y - 1) runs.back().second = y;
      else runs.emplace_back(y, y);
    }
    return runs;
  }
  std::string nextLine() {
    auto line = host_->readLine(std::chrono::seconds(20));
    return line ? *line : std::string();
  }
};

TEST_F(EasyPhoneSurfaceOverlaysDesktop, CardsInBothAppearancesAtTheirPlaces) {
  for (const char* scheme : {"dark", "light"}) {
    for (const char* phase : {"connecting", "connected", "failed", "setupRequired"}) {
      SCOPED_TRACE(std::string(scheme) + " " + phase);
      start({"phone-surface-overlays", scheme, "cards", phase});
      // Measured once the cards have slid and faded in: two pictures in a row
      // agree but for the connecting card's spinner.
      const auto still = pictures(window_, std::string("easy-overlays-cards-") + scheme + "-" + phase, true, 400);
      ASSERT_TRUE(still.has_value()) << "the cards did not come to rest";
      const auto shot = *still;
      ASSERT_EQ(clientSize(window_), QSize(390, 844));
      // Left of the middle: the warning 12 from the top, the recovery card
      // 8 below it; in the middle: the auto-connect card 12 from the bottom.
      const auto top = cards(column(shot, 30));
      ASSERT_GE(top.size(), 2u);
      EXPECT_EQ(top[0].first, 12);
      EXPECT_EQ(top[1].first - top[0].second - 1, 8);
      const auto middle = cards(column(shot, 195));
      ASSERT_FALSE(middle.empty());
      EXPECT_EQ(middle.back().second, 844 - 12 - 1);
      // The veil darkens the blurred red: 0.86 of 255.
      const Rgb red = column(shot, 30)[422];
      EXPECT_NEAR(red.r, 219, 6);
      EXPECT_LE(red.b, 10);
    }
  }
}

TEST_F(EasyPhoneSurfaceOverlaysDesktop, DismissingTheWarningMovesTheRecoveryCardUp) {
  start({"phone-surface-overlays", "dark", "cards", "setupRequired"});
  ASSERT_TRUE(click("Dismiss rotation warning", "push button"));
  EXPECT_EQ(nextLine(), "dismissed key=usb-native|axis-mismatch|frame=landscape displayed=portrait rotation=0");
  // The recovery card moves up once the window is drawn again, which a
  // loaded machine does late.
  std::vector<std::pair<int, int>> top;
  EXPECT_TRUE(waitUntil(
      [&] {
        top = cards(column(shoot(window_, "easy-overlays-warning-dismissed"), 30));
        return !top.empty() && top[0].first == 12;
      },
      std::chrono::seconds(30)))
      << (top.empty() ? std::string("no card") : "top card at " + std::to_string(top[0].first));
  // The set-up card is one button that opens the set-up guide.
  ASSERT_TRUE(click("Complete setup tutorial", "push button"));
  EXPECT_EQ(nextLine(), "tapped phase=setupRequired");
}

TEST_F(EasyPhoneSurfaceOverlaysDesktop, IdleCardWithAndWithoutAnAge) {
  for (const char* scheme : {"dark", "light"}) {
    for (const char* age : {"12.4", "none"}) {
      SCOPED_TRACE(std::string(scheme) + " " + age);
      start({"phone-surface-overlays", scheme, "idle", age});
      // Measured once the dim has faded in whole: two pictures in a row agree
      // and show the card on the dimmed picture. Two that agree can come
      // before the fade has begun too, when a busy machine paints nothing
      // between them.
      std::optional<std::filesystem::path> still;
      std::vector<std::pair<int, int>> runs;
      std::vector<Rgb> edge;
      waitUntil(
          [&] {
            still = pictures(window_, std::string("easy-overlays-idle-") + scheme + "-" + age, true);
            if (!still) return false;
            runs = cards(column(*still, 195), 100);
            edge = column(*still, 30);
            return !runs.empty() && edge.size() > 100 && std::abs(edge[100].r - 219) <= 6;
          },
          std::chrono::seconds(120));
      ASSERT_TRUE(still.has_value()) << "the idle card did not come to rest";
      // The card sits in the middle of the dimmed picture.
      ASSERT_FALSE(runs.empty()) << "no card on " << still->string();
      EXPECT_NEAR((runs.front().first + runs.back().second) / 2.0, 422, 2);
      EXPECT_GT(runs.back().second - runs.front().first, 60);
      ASSERT_GT(edge.size(), 100u);
      EXPECT_NEAR(edge[100].r, 219, 6);
    }
  }
}

TEST_F(EasyPhoneSurfaceOverlaysDesktop, PointerBlankedOverTheSurfaceOfTheActiveWindow) {
  const std::string probe = velmora::test::binaryPath("/tests/tools/x-cursor-probe");
  start({"phone-surface-overlays", "dark", "cursor"});
  runCommand({"xdotool", "windowmove", window_, "100", "100"});
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto info = runCommand({"xwininfo", "-id", window_}).out;
        return info.find("Absolute upper-left X:  100\n") != std::string::npos &&
               info.find("Absolute upper-left Y:  100\n") != std::string::npos;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(heldStill(window_));
  auto pointer = [&] { return runCommand({probe}).out; };
  // Outside the window the pointer shows.
  runCommand({"xdotool", "mousemove", "20", "20"});
  ASSERT_TRUE(waitUntil([&] { return pointer().rfind("visible", 0) == 0; }, std::chrono::seconds(10))) << pointer();
  runCommand({"xdotool", "windowactivate", "--sync", window_});
  runCommand({"xdotool", "mousemove", "--window", window_, "200", "400"});
  EXPECT_TRUE(waitUntil([&] { return pointer() == "blank\n"; }, std::chrono::seconds(10))) << pointer();
  shoot(window_, "easy-overlays-cursor-hidden");
  runCommand({"xdotool", "mousemove", "20", "20"});
  EXPECT_TRUE(waitUntil([&] { return pointer().rfind("visible", 0) == 0; }, std::chrono::seconds(10))) << pointer();
}

}  // namespace
