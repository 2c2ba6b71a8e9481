// A new user mirrors a phone into the real velmora: Xvfb, openbox and
// xcompmgr; velmora put in Easy mode over AT-SPI; the python phone of
// tests/peers/ finds the receiver through Bonjour (an avahi-daemon confined
// to the test's namespace), reads the PIN off the screen with tesseract,
// pairs, verifies and streams a red-and-blue H.264 picture made by ffmpeg.
// The screenshots go to build/screenshots/. The PIN reader is also tried
// on the panel alone, with PINs chosen to catch its misreads.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/XWindowGeometry.h"
#include "Views/ViewHostDesktop.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"

using namespace velmora::test;

namespace {

struct Rgb {
  int r = -1, g = -1, b = -1;
};

Rgb pixel(const std::filesystem::path& image, int x, int y) {
  const std::string at = std::to_string(x) + "," + std::to_string(y);
  auto r = runCommand({"convert", image.string(), "-format",
                       "%[fx:int(255*p{" + at + "}.r)] %[fx:int(255*p{" + at + "}.g)] %[fx:int(255*p{" + at + "}.b)]",
                       "info:"});
  Rgb c;
  std::istringstream(r.out) >> c.r >> c.g >> c.b;
  return c;
}

// One row of a screenshot, left to right.
std::vector<Rgb> row(const std::filesystem::path& image, int x, int y, int width) {
  auto r = runCommand({"convert", image.string(), "-crop",
                       std::to_string(width) + "x1+" + std::to_string(x) + "+" + std::to_string(y), "+repage", "-depth",
                       "8", "txt:-"});
  std::vector<Rgb> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto open = line.find(": (");
    if (open == std::string::npos) continue;
    Rgb c;
    char comma;
    std::istringstream(line.substr(open + 3)) >> c.r >> comma >> c.g >> comma >> c.b;
    out.push_back(c);
  }
  return out;
}

// Pixels that are neither the red nor the blue half but a mix of both.
int mixed(const std::vector<Rgb>& pixels) {
  int n = 0;
  for (const Rgb& c : pixels) n += c.r > 40 && c.b > 40;
  return n;
}


class EasyMirroringEndToEnd : public ::testing::Test {
 protected:
  AvahiService avahi_;
  VelmoraDesktopSession session_{"1400x1000x24"};
  TempDir work_{"velmora-mirror"};
  std::unique_ptr<ServiceProcess> compositor_;
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  void SetUp() override {
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"xcompmgr", "tesseract", "xdotool", "ffmpeg", "import"})
      ASSERT_TRUE(programAvailable(tool)) << tool << " is not installed";
    std::filesystem::create_directories(shots_);
    ServiceProcess::Options quiet;
    quiet.captureStdout = false;
    compositor_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"xcompmgr"}, quiet);
    ASSERT_TRUE(session_.storeReturningUser("dark"));
    ASSERT_TRUE(session_.launch({velmora::test::binaryPath("/src/velmora")},
                                {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
  }
};

TEST_F(EasyMirroringEndToEnd, APhonePairsWithTheScreenPINAndItsPictureFillsTheEasyWindow) {
  // The phone's screen: left half red, right half blue.
  VideoStreamOptions options;
  options.width = 720;
  options.height = 1280;
  options.frames = 30;
  options.keyframeInterval = 10;
  options.lavfiSource = "color=c=red:s=360x1280:r=30[a];color=c=blue:s=360x1280:r=30[b];[a][b]hstack";
  const VideoStream stream = makeVideoStream(work_.path(), options, "red-blue");
  ASSERT_EQ(stream.width, 720);
  const auto streamFile = work_ / "red-blue.stream";
  writeMirrorStreamFile(streamFile, stream.configurationRecord, stream.samples);

  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();

  const auto phone = startMirrorPhone(avahi_, {.work = work_.path(),
                                               .pinCommand = screenPinCommand(work_.path()),
                                               .stream = streamFile,
                                               .width = 720,
                                               .height = 1280,
                                               .holdUntil = "looked"});

  // The PIN as tesseract read it is the one the panel's label gives a screen reader.
  if (!waitUntil([&] { return std::filesystem::exists(work_ / "pin.txt"); }, std::chrono::seconds(90))) {
    std::error_code ignored;
    std::filesystem::copy_file(work_ / "pin.png", shots_ / "mirror-pin-unread.png",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    FAIL() << "no PIN read off the screen (last look: " << (shots_ / "mirror-pin-unread.png").string()
           << "); the reader's looks:\n"
           << readFile(work_ / "pin-reads.log");
  }
  std::string pin = readFile(work_ / "pin.txt");
  pin.erase(pin.find_last_not_of("\n") + 1);
  if (!session_.find("AirPlay PIN " + pin, "label", 20)) {
    std::error_code ignored;
    for (const char* picture : {"pin.png", "pin-digits.png"})
      std::filesystem::copy_file(work_ / picture, shots_ / ("mirror-misread-" + std::string(picture)),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    ADD_FAILURE() << "read " << pin << " (pictures: " << (shots_ / "mirror-misread-pin.png").string() << "); "
                  << session_.lastMiss() << "; the reader's looks:\n"
                  << readFile(work_ / "pin-reads.log");
  }
  // The panel's whole frame is centred on the Easy window's, as the window manager placed both.
  {
    auto whole = [](const Frame& f) {
      return std::array<int, 4>{f.frameX(), f.y - f.top, f.width + f.left + f.right, f.height + f.top + f.bottom};
    };
    std::array<int, 4> host{}, panel{};
    const bool centred = waitUntil(
        [&] {
          const auto h = frameOf(session_.window()), p = frameOf(visibleWindow("AirPlay PIN"));
          if (!h || !p) return false;
          host = whole(*h), panel = whole(*p);
          return std::abs((host[0] + host[2] / 2) - (panel[0] + panel[2] / 2)) <= 3 &&
                 std::abs((host[1] + host[3] / 2) - (panel[1] + panel[3] / 2)) <= 3;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(centred) << "Easy window " << host[0] << "," << host[1] << " " << host[2] << "x" << host[3]
                         << ", PIN panel " << panel[0] << "," << panel[1] << " " << panel[2] << "x" << panel[3];
  }
  runCommand({"import", "-window", "root", (shots_ / "easy-mirroring-pin.png").string()}, {}, std::chrono::seconds(30));
  writeFile(work_ / "pin-checked", "");

  // The picture, once every frame is out.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(90)));
  EXPECT_TRUE(
      waitUntil([&] { return visibleWindow("AirPlay PIN").empty() && visibleWindow("Velmora AirPlay").empty(); },
                std::chrono::seconds(20)))
      << "the PIN or tutorial panel stays after video arrived";
  const auto shot = shots_ / "easy-mirroring-picture.png";
  Rgb left, right;
  const bool shown = waitUntil(
      [&] {
        const auto f = frameOf(session_.window());
        if (!f || runCommand({"import", "-window", "root", shot.string()}, {}, std::chrono::seconds(30)).exitCode != 0)
          return false;
        const int y = f->y + f->height / 2;
        left = pixel(shot, f->x + f->width / 4, y);
        right = pixel(shot, f->x + f->width * 3 / 4, y);
        return left.r > 180 && left.g < 70 && left.b < 70 && right.b > 180 && right.r < 70 && right.g < 70;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(shown) << "left " << left.r << "," << left.g << "," << left.b << " right " << right.r << "," << right.g
                     << "," << right.b;

  // Live video asks the HID link to connect: the card over the picture
  // shows the phase the link reports here, still looking for the iPhone.
  // A plain widget is a filler on the bus: that role is tried first, so
  // that the other one's wait does not eat into the phone's hold.
  const bool card = session_.find("id:easy-bluetooth-autoconnect-overlay", "filler", 30).has_value() ||
                    session_.find("id:easy-bluetooth-autoconnect-overlay", "panel", 5).has_value();
  EXPECT_TRUE(card) << session_.lastMiss();
  EXPECT_TRUE(session_.find("Bluetooth connecting", "filler", 5) || session_.find("Bluetooth connecting", "panel", 5))
      << session_.lastMiss();
  runCommand({"import", "-window", "root", (shots_ / "easy-mirroring-autoconnect.png").string()}, {},
             std::chrono::seconds(30));

  // Privacy Blur from the toolbar's overflow menu: the halves meet in a
  // gradient and both darken under the veil; pressed again, the edge is back.
  {
    // The stream has ended by now: once the idle card is up, the picture
    // under it stays as it is, so one reference shot serves the comparison.
    // The card comes a minute after the last frame, which may be only
    // seconds ago here.
    EXPECT_TRUE(session_.find("AirPlay is idle", "label", 120)) << session_.lastMiss();
    const auto f = frameOf(session_.window());
    ASSERT_TRUE(f);
    // Above the idle card in the middle.
    const int y = f->y + f->height * 3 / 10;
    const int span = 121;
    const int x0 = f->x + f->width / 2 - span / 2;
    const auto sharpShot = shots_ / "easy-mirroring-privacy-sharp.png";
    // The card fades in over the picture after it is on the bus: the
    // reference is the picture once the card's dim is whole.
    Rgb sharpLeft, sharpRight;
    const bool settled = waitUntil(
        [&] {
          if (runCommand({"import", "-window", "root", sharpShot.string()}, {}, std::chrono::seconds(30)).exitCode != 0)
            return false;
          sharpLeft = pixel(sharpShot, f->x + f->width / 4, y);
          sharpRight = pixel(sharpShot, f->x + f->width * 3 / 4, y);
          return std::abs(sharpLeft.r - left.r * 0.86) <= 6 && std::abs(sharpRight.b - right.b * 0.86) <= 6;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(settled) << "under the idle card " << sharpLeft.r << " " << sharpRight.b << ", live " << left.r << " "
                         << right.b;
    const int sharpMixed = mixed(row(sharpShot, x0, y, span));
    ASSERT_TRUE(sharpLeft.r > 150 && sharpRight.b > 150) << sharpLeft.r << " " << sharpRight.b;
    EXPECT_LE(sharpMixed, 6) << "the unblurred halves should meet in a hard edge";
    // The button is found by name, the item chosen with the keyboard: Privacy
    // Blur is the fifth, the fourth the keys reach, as Unlock waits for a
    // phone connected over Bluetooth.
    auto pressPrivacyBlur = [&] {
      const auto menusBefore = xwindow::popups();
      ASSERT_TRUE(session_.click("Show more Easy controls", "push button")) << session_.lastMiss();
      // The keys go to the menu once it is up: it takes the keyboard when mapped.
      ASSERT_TRUE(waitUntil([&] { return xwindow::popupMenuShown(menusBefore); }, std::chrono::seconds(30)))
          << "the menu did not open";
      for (int i = 0; i < 4; ++i) runCommand({"xdotool", "key", "Down"});
      runCommand({"xdotool", "key", "Return"});
    };
    const auto blurShot = shots_ / "easy-mirroring-privacy-blur.png";
    std::vector<Rgb> middle;
    Rgb dimLeft, dimRight;
    pressPrivacyBlur();
    const bool blurred = waitUntil(
        [&] {
          if (runCommand({"import", "-window", "root", blurShot.string()}, {}, std::chrono::seconds(30)).exitCode != 0)
            return false;
          middle = row(blurShot, x0, y, span);
          dimLeft = pixel(blurShot, f->x + f->width / 4, y);
          dimRight = pixel(blurShot, f->x + f->width * 3 / 4, y);
          // A pixel convert could not read is -1, not a dimmed one.
          return mixed(middle) >= 12 && dimLeft.r >= 0 && dimRight.b >= 0 && dimLeft.r < sharpLeft.r - 15 &&
                 dimRight.b < sharpRight.b - 15;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(blurred) << "mixed " << mixed(middle) << " left " << dimLeft.r << " right " << dimRight.b;
    ASSERT_EQ(middle.size(), std::size_t(span));
    // Red falls and blue rises across the middle, through many steps.
    EXPECT_GT(middle.front().r, middle.front().b + 100);
    EXPECT_GT(middle.back().b, middle.back().r + 100);
    std::set<int> steps;
    for (std::size_t i = 1; i < middle.size(); ++i) {
      EXPECT_LE(middle[i].r, middle[i - 1].r + 8) << "at " << i;
      EXPECT_GE(middle[i].b + 8, middle[i - 1].b) << "at " << i;
      steps.insert(middle[i].r / 16);
    }
    EXPECT_GE(steps.size(), 8u) << "red should pass through intermediate levels";
    // The veil: black at 0.14 over the blurred picture, far from the middle.
    EXPECT_NEAR(dimLeft.r, sharpLeft.r * 0.86, 12) << "unblurred " << sharpLeft.r;
    EXPECT_NEAR(dimRight.b, sharpRight.b * 0.86, 12) << "unblurred " << sharpRight.b;
    EXPECT_LT(dimLeft.g + dimLeft.b, 70);
    EXPECT_LT(dimRight.r + dimRight.g, 70);

    pressPrivacyBlur();
    const auto clearShot = shots_ / "easy-mirroring-privacy-blur-off.png";
    int clearMixed = -1;
    Rgb back;
    EXPECT_TRUE(waitUntil(
        [&] {
          if (runCommand({"import", "-window", "root", clearShot.string()}, {}, std::chrono::seconds(30)).exitCode != 0)
            return false;
          clearMixed = mixed(row(clearShot, x0, y, span));
          back = pixel(clearShot, f->x + f->width / 4, y);
          return clearMixed <= std::max(sharpMixed, 6) && back.r > sharpLeft.r - 8;
        },
        std::chrono::seconds(30)))
        << "mixed " << clearMixed << " left " << back.r;
  }

  // TEARDOWN brings the waiting screen back, saying the phone stopped.
  writeFile(work_ / "looked", "");
  const auto exit = phone->waitForExit(std::chrono::seconds(60));
  std::string report;
  while (auto line = phone->readLine(std::chrono::milliseconds(200))) report += *line;
  EXPECT_EQ(exit, 0) << report;
  const auto seen = nlohmann::json::parse(report.empty() ? "{}" : report, nullptr, false);
  EXPECT_FALSE(seen.contains("error")) << report;
  EXPECT_EQ(seen.value("teardown", 0), 200) << report;
  EXPECT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();
  EXPECT_TRUE(session_.find("The iPhone stopped mirroring.", "label", 30)) << session_.lastMiss();
}

// The phones' PIN reader on the panel alone, shown by velmora-view-host on
// a desktop: every digit in every place, in both schemes, and PINs that a
// read of the whole panel took for others or for nothing, every time; then
// on a picture of the panel it once misread in velmora (the digits laid out
// a few pixels lower), shown by ImageMagick's display.
class ScreenPINReader : public ViewHostDesktop {
 protected:
  void expectRead(const std::string& pin) {
    TempDir work("velmora-pin-reader");
    writeFile(work / "pin-checked", "");
    ServiceProcess reader({"/bin/sh", sourcePath("tests/peers/read_screen_pin.sh"), work.path().string()}, {});
    const auto line = reader.readLine(std::chrono::seconds(120));
    EXPECT_EQ(line.value_or("nothing"), pin) << "the reader's looks:\n" << readFile(work / "pin-reads.log");
  }
};

TEST_F(ScreenPINReader, ReadsEachDigitInEachPlaceAndThePINsOnceMisread) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> shows = {
      {"dark",
       {"0123", "1234", "2345", "3456", "4567", "5678", "6789", "7890", "8901", "9012", "1111", "8021", "5417", "0315",
        "5970", "5195"}},
      {"light", {"1111", "8021", "5417", "0315"}}};
  for (const auto& [scheme, pins] : shows) {
    std::vector<std::string> arguments = {"airplay-pin-panel", resources_.path().string(), scheme};
    arguments.insert(arguments.end(), pins.begin(), pins.end());
    start(arguments);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& pin : pins) {
      runCommand({"xdotool", "key", "--window", window_, "p"});
      expectRead(pin);
      runCommand({"xdotool", "key", "--window", window_, "h"});
      ASSERT_TRUE(waitUntil([&] { return visibleWindow("^AirPlay PIN$").empty(); }, std::chrono::seconds(20)));
    }
  }
  ServiceProcess picture({"display", "-title", "AirPlay PIN", sourcePath("tests/fixtures/pin-panel/5195-lower.png")},
                         {});
  expectRead("5195");
}

}  // namespace
