// The real velmora on a composited desktop (Xvfb, openbox, xcompmgr, which
// fills the bare root with its grey): "Start" pressed through AT-SPI brings up the Easy page
// in a frameless window whose corners outside the phone outline stay
// unpainted, with the dark border inside the outline and the white grip at
// the top centre. Screenshots of both appearances go to build/screenshots/.
#include <gtest/gtest.h>

#include <regex>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/XDesktop.h"

using namespace velmora::test;

namespace {

struct Rgb {
  int r = -1, g = -1, b = -1;
  int brightness() const { return (r + g + b) / 3; }
};

// One pixel as ImageMagick reads it.
Rgb pixel(const std::filesystem::path& image, int x, int y) {
  auto r = runCommand({"convert", image.string(), "-format",
                       "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)] %[fx:int(255*p{" +
                           std::to_string(x) + "," + std::to_string(y) + "}.g)] %[fx:int(255*p{" + std::to_string(x) +
                           "," + std::to_string(y) + "}.b)]",
                       "info:"});
  Rgb c;
  std::istringstream(r.out) >> c.r >> c.g >> c.b;
  return c;
}

// xcompmgr's fill where no window is.
bool isBackdrop(Rgb c) { return c.r == 128 && c.g == 128 && c.b == 128; }

std::map<std::string, int> geometry(const std::string& window) {
  std::map<std::string, int> values;
  auto out = runCommand({"xdotool", "getwindowgeometry", "--shell", window}).out;
  static const std::regex field(R"((X|Y|WIDTH|HEIGHT)=(-?\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), field), end; it != end; ++it)
    values[(*it)[1]] = std::stoi((*it)[2]);
  return values;
}

class EasyModeDesktop : public ::testing::TestWithParam<std::string> {
 protected:
  VelmoraDesktopSession session_{"1200x1000x24"};
  std::unique_ptr<ServiceProcess> compositor_;
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    ASSERT_TRUE(programAvailable("xcompmgr")) << "xcompmgr is not installed";
    std::filesystem::create_directories(shots_);
    ServiceProcess::Options quiet;
    quiet.captureStdout = false;
    compositor_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"xcompmgr"}, quiet);
    // Composited once the bare root reads as xcompmgr's grey.
    TempDir probe("velmora-compositor");
    const auto root = (probe / "root.png").string();
    ASSERT_TRUE(waitUntil(
        [&] {
          return compositor_->running() &&
                 runCommand({"import", "-window", "root", root}, {}, std::chrono::seconds(30)).exitCode == 0 &&
                 isBackdrop(pixel(root, 5, 995));
        },
        std::chrono::seconds(30)))
        << "xcompmgr did not take over the screen";
    // The appearance is stored before velmora starts, as a returning user has it.
    ASSERT_TRUE(session_.storeReturningUser(GetParam()));
    ASSERT_TRUE(session_.launch(velmora::test::binaryPath("/src/velmora")));
  }

  std::string easyWindow() {
    auto found = searchVisibleWindows({"--name", "^Velmora$"});
    return found.out.substr(0, found.out.find('\n'));
  }
};

TEST_P(EasyModeDesktop, StartShowsTheFramelessPhoneSurface) {
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  std::string window, extents;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = easyWindow();
        extents = window.empty() ? "" : runCommand({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).out;
        return extents.find("= 0, 0, 0, 0") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << extents;
  // The home page's controls are gone; the move handle is there by its name.
  EXPECT_TRUE(session_.find("Move Velmora window", "panel", 20) || session_.find("Move Velmora window", "filler", 5))
      << session_.lastMiss();
  runCommand({"xdotool", "windowmove", window, "100", "80"});
  ASSERT_TRUE(waitUntil([&] { return geometry(window)["X"] == 100; }, std::chrono::seconds(10)));
  ASSERT_TRUE(windowHoldsStill(window));
  auto g = geometry(window);
  const int x = g["X"], y = g["Y"], w = g["WIDTH"], h = g["HEIGHT"];
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 100);
  const auto shot = shots_ / ("easy-mode-" + GetParam() + ".png");
  ASSERT_EQ(runCommand({"import", "-window", "root", shot.string()}, {}, std::chrono::seconds(30)).exitCode, 0);

  // The phone surface fills the window at the phone's proportions; its
  // outline's corner radius is the short side x 55/430.
  const int surfaceWidth = std::min(w, int(h * 390.0 / 844.0 + 0.5));
  const int radius = int(surfaceWidth * 55.0 / 430.0);
  ASSERT_GT(radius, 10);
  // Corners outside the outline: the backdrop shows through.
  for (auto [cx, cy] : {std::pair{x + 2, y + 2}, std::pair{x + surfaceWidth - 3, y + 2}, std::pair{x + 2, y + h - 3},
                        std::pair{x + surfaceWidth - 3, y + h - 3}})
    EXPECT_TRUE(isBackdrop(pixel(shot, cx, cy))) << "corner " << cx << "," << cy;
  // Inside the outline the surface is painted: no backdrop in the middle.
  const Rgb middle = pixel(shot, x + surfaceWidth / 2, y + h / 2);
  EXPECT_FALSE(isBackdrop(middle));
  // The dark border lies on the outline's straight edge, inside it.
  const Rgb edge = pixel(shot, x, y + h / 2);
  EXPECT_FALSE(isBackdrop(edge));
  EXPECT_LT(edge.brightness(), 80) << edge.r << "," << edge.g << "," << edge.b;
  if (GetParam() == "light") EXPECT_GT(middle.brightness(), 180);
  else EXPECT_LT(middle.brightness(), 40);
  // The white grip at the top centre.
  const Rgb grip = pixel(shot, x + surfaceWidth / 2, y + 12);
  EXPECT_GT(grip.brightness(), 170) << grip.r << "," << grip.g << "," << grip.b;
}

INSTANTIATE_TEST_SUITE_P(Appearances, EasyModeDesktop, ::testing::Values("dark", "light"));

}  // namespace
