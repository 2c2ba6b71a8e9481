// The real velmora on screens of 1366x768, 1920x1080 and 2560x1440 at scale
// 2 (Xvfb, openbox), with the python phone mirroring a red-and-blue picture
// of an iPhone's proportions: once the picture is up the Easy window is the
// picture, with no black band under or over it, as a screenshot shows.
#include <gtest/gtest.h>

#include <QRect>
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

struct FitScreen {
  int width, height, scale;
  std::string name() const {
    return std::to_string(width) + "x" + std::to_string(height) + "_scale" + std::to_string(scale);
  }
};

// One column of a screenshot, top to bottom, as "r g b" triples.
std::vector<std::array<int, 3>> screenColumn(const std::filesystem::path& image, int x, int y, int height) {
  const auto r = runCommand({"convert", image.string(), "-crop",
                             "1x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y),
                             "+repage", "-depth", "8", "txt:-"});
  std::vector<std::array<int, 3>> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find(": (");
    if (open == std::string::npos) continue;
    std::array<int, 3> c{};
    char comma;
    std::istringstream(line.substr(open + 3)) >> c[0] >> comma >> c[1] >> comma >> c[2];
    out.push_back(c);
  }
  return out;
}

class EasyPictureFitDesktop : public ::testing::TestWithParam<FitScreen> {
 protected:
  FitScreen screen_ = GetParam();
  AvahiService avahi_;
  VelmoraDesktopSession session_{std::to_string(screen_.width) + "x" + std::to_string(screen_.height) + "x24"};
  TempDir work_{"velmora-fit"};
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::path log_ = session_.home() / "velmora.log";

  void TearDown() override {
    if (!HasFailure()) return;
    std::error_code ignored;
    std::filesystem::copy_file(log_, shots_ / ("easy-picture-fit-" + screen_.name() + ".log"),
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

  void SetUp() override {
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"xdotool", "ffmpeg", "import", "convert"})
      ASSERT_TRUE(programAvailable(tool)) << tool << " is not installed";
    std::filesystem::create_directories(shots_);
    ASSERT_TRUE(session_.storeReturningUser("dark"));
    ASSERT_TRUE(session_.launch(
        {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", velmora::test::binaryPath("/src/velmora"), log_.string()},
        {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}, {"QT_SCALE_FACTOR", std::to_string(screen_.scale)}}));
    ASSERT_TRUE(session_.settled());
  }
};

TEST_P(EasyPictureFitDesktop, TheWindowIsThePicture) {
  // An iPhone's proportions (1170x2532 halved twice, rounded to even): red left, blue right.
  VideoStreamOptions options;
  options.width = 292;
  options.height = 632;
  options.frames = 20;
  options.keyframeInterval = 10;
  options.lavfiSource = "color=c=red:s=146x632:r=30[a];color=c=blue:s=146x632:r=30[b];[a][b]hstack";
  const auto streamFile = makeMirrorStreamFile(work_.path(), options, "fit");

  // Found over AT-SPI, clicked where it says.
  const auto start = session_.find("Start AirPlay mirroring", "push button", 30);
  ASSERT_TRUE(start) << session_.lastMiss();
  const int s = screen_.scale;
  xwindow::xdotool({"mousemove", std::to_string((*start)["x"].get<int>() + (*start)["width"].get<int>() / 2),
                    std::to_string((*start)["y"].get<int>() + (*start)["height"].get<int>() / 2), "click", "1"});
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();
  const auto phone = startMirrorPhone(avahi_, {.work = work_.path(),
                                               .pinCommand = accessiblePinCommand(),
                                               .stream = streamFile,
                                               .width = options.width,
                                               .height = options.height,
                                               .holdUntil = "looked"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(120)));

  // Down the middle of the window, just left and right of its centre: red
  // and blue from its top to its bottom, the rounded corners aside.
  const auto shot = shots_ / ("easy-picture-fit-" + screen_.name() + ".png");
  int blackTop = -1, blackBottom = -1;
  QRect window;
  const bool fits = waitUntil(
      [&] {
        window = xwindow::settled("^Velmora$");
        if (window.isEmpty() ||
            runCommand({"import", "-window", "root", shot.string()}, {}, std::chrono::seconds(30)).exitCode != 0)
          return false;
        const auto left = screenColumn(shot, window.center().x() - 6 * s, window.y(), window.height());
        const auto right = screenColumn(shot, window.center().x() + 6 * s, window.y(), window.height());
        if (left.size() != std::size_t(window.height()) || right.size() != left.size()) return false;
        auto coloured = [&](std::size_t i) {
          return left[i][0] > 150 && left[i][2] < 90 && right[i][2] > 150 && right[i][0] < 90;
        };
        std::size_t first = 0, last = left.size();
        while (first < left.size() && !coloured(first)) ++first;
        while (last > first && !coloured(last - 1)) --last;
        blackTop = int(first), blackBottom = int(left.size() - last);
        return blackTop <= 2 * s && blackBottom <= 2 * s;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(fits) << "window " << xwindow::describe(window) << ": " << blackTop << " px over the picture, "
                    << blackBottom << " px under it; " << shot.string();
  writeFile(work_ / "looked", "");
  phone->waitForExit(std::chrono::seconds(30));
  // Quit from the keyboard, it ends cleanly, its screen reader elements with it.
  xwindow::xdotool({"windowactivate", "--sync", xwindow::visible("^Velmora$")});
  session_.key("ctrl+q");
  EXPECT_EQ(session_.process()->waitForExit(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, EasyPictureFitDesktop,
                         ::testing::Values(FitScreen{1366, 768, 1}, FitScreen{1920, 1080, 1}, FitScreen{2560, 1440, 2}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace
}  // namespace velmora::test
