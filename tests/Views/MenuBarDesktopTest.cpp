// The tray popover of the real velmora, opened from its icon in trayer: with a
// mirroring phone (found through the test namespace's avahi-daemon, its PIN
// read over AT-SPI) it shows a thumbnail, not a picture as tall as the
// screen; once the phone leaves, neither its picture nor a green dot stays,
// and it says the phone stopped. With no Avahi it says why no phone can come.
#include <gtest/gtest.h>

#include <QRect>
#include <sstream>

#include "Views/Easy/XWindowGeometry.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"
#include "support/XDesktop.h"

using namespace velmora::test;

namespace {

const std::string avahiSentence =
    "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start avahi-daemon";
const std::string stoppedSentence =
    "The iPhone stopped mirroring. To mirror again, open Screen Mirroring on the phone and choose this computer.";

// Velmora's tray icon: its one small mapped window, inside trayer.
std::string velmoraTrayIcon() {
  auto found = searchVisibleWindows({"--classname", "velmora"});
  std::istringstream ids(found.out);
  for (std::string id; ids >> id;) {
    const QRect g = xwindow::geometry(id);
    if (g.width() > 0 && g.width() <= 32 && g.height() <= 32) return id;
  }
  return {};
}

// The popover's window, opened from the icon when it is not open.
std::string openVelmoraPopover() {
  std::string popover = xwindow::visible("^Velmora Menu Bar$");
  if (!popover.empty()) return popover;
  std::string icon;
  if (!waitUntil([&] { return !(icon = velmoraTrayIcon()).empty(); }, std::chrono::seconds(30))) return {};
  runCommand({"xdotool", "mousemove", "--window", icon, "8", "8", "click", "1"});
  waitUntil([&] { return !(popover = xwindow::visible("^Velmora Menu Bar$")).empty(); }, std::chrono::seconds(20));
  return popover;
}

// The share of a screen region's pixels near a colour, from a shot of the whole screen.
double popoverShareNear(const std::string& shot, const QRect& r, const std::string& colour) {
  const std::string crop = std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) +
                           "+" + std::to_string(r.y());
  auto result = runCommand({"convert", shot, "-crop", crop, "+repage", "-fuzz", "12%", "-fill", "black", "+opaque",
                            colour, "-fill", "white", "-opaque", colour, "-format", "%[fx:mean]", "info:"});
  return result.exitCode == 0 && !result.out.empty() ? std::stod(result.out) : -1;
}

bool popoverHolds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class MenuBarDesktop : public ::testing::Test {
 protected:
  VelmoraDesktopSession session_{"1920x1080x24"};
  TempDir work_{"velmora-menu-bar-desktop"};
  std::filesystem::path shots_ = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"xdotool", "ffmpeg", "convert", "import"}) ASSERT_TRUE(programAvailable(tool)) << tool;
    std::filesystem::create_directories(shots_);
    ASSERT_TRUE(session_.storeReturningUser("dark"));
  }
  std::string shot(const std::string& name) {
    const std::string path = (shots_ / name).string();
    runCommand({"import", "-window", "root", path}, {}, std::chrono::seconds(30));
    return path;
  }
};

}  // namespace

TEST_F(MenuBarDesktop, WithAPhoneItIsAThumbnailAndOnceThePhoneLeavesNoPictureOrGreenDotStays) {
  AvahiService avahi;
  ASSERT_TRUE(avahi.ready()) << avahi.failure();
  ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")}, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("id:easy-video-source-airPlay", "push button", 30)) << session_.lastMiss();

  // The phone's screen is red from edge to edge.
  VideoStreamOptions options;
  options.width = 720;
  options.height = 1280;
  options.frames = 30;
  options.keyframeInterval = 10;
  options.lavfiSource = "color=c=red:s=720x1280:r=30";
  const auto streamFile = makeMirrorStreamFile(work_.path(), options, "red");
  const auto phone = startMirrorPhone(avahi, {.work = work_.path(),
                                              .pinCommand = accessiblePinCommand(),
                                              .stream = streamFile,
                                              .width = 720,
                                              .height = 1280,
                                              .holdUntil = "leave"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(120)));

  // A thumbnail of the red picture, well short of the screen's height.
  QRect frame;
  double red = 0;
  std::string withPhone;
  const bool thumbnail = waitUntil(
      [&] {
        const std::string popover = openVelmoraPopover();
        frame = xwindow::geometry(popover);
        if (frame.isEmpty()) return false;
        withPhone = shot("menu-bar-desktop-phone.png");
        red = popoverShareNear(withPhone, frame, "#ff0000");
        return red > 0.1;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(thumbnail) << "red share " << red << " in " << withPhone;
  EXPECT_LE(frame.height(), 1080 / 2) << xwindow::describe(frame);
  EXPECT_EQ(frame.width(), 480) << xwindow::describe(frame);

  // The phone leaves: the popover says so, without its picture or a green dot.
  writeFile(work_ / "leave", "");
  EXPECT_EQ(phone->waitForExit(std::chrono::seconds(60)), 0);
  std::vector<std::string> texts;
  const bool told = waitUntil(
      [&] {
        openVelmoraPopover();
        texts = atspiTexts("Velmora", "menu-bar-popover");
        return popoverHolds(texts, stoppedSentence);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(told) << ::testing::PrintToString(texts);
  std::string after;
  double redAfter = 1, greenAfter = 1;
  const bool cleared = waitUntil(
      [&] {
        frame = xwindow::geometry(openVelmoraPopover());
        if (frame.isEmpty()) return false;
        after = shot("menu-bar-desktop-phone-left.png");
        redAfter = popoverShareNear(after, frame, "#ff0000");
        greenAfter = popoverShareNear(after, frame, "#34c759");
        return redAfter == 0 && greenAfter == 0;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(cleared) << "red " << redAfter << ", green " << greenAfter << " in " << after;
  EXPECT_LE(frame.height(), 1080 / 3) << xwindow::describe(frame);
}

TEST_F(MenuBarDesktop, WithoutAvahiItSaysWhyNoPhoneCanCome) {
  TempDir nothing("velmora-no-system-bus");
  ASSERT_TRUE(session_.launch({binaryPath("/src/velmora")},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nothing / "system_bus_socket").string()}}));
  ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
  std::vector<std::string> texts;
  const bool told = waitUntil(
      [&] {
        openVelmoraPopover();
        texts = atspiTexts("Velmora", "menu-bar-popover");
        return popoverHolds(texts, avahiSentence);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(told) << ::testing::PrintToString(texts);
  EXPECT_TRUE(popoverHolds(texts, "Not Connected"));
  const std::string popover = openVelmoraPopover();
  ASSERT_FALSE(popover.empty());
  // Escape closes it: one pressed before its keyboard grab has landed is
  // pressed again.
  EXPECT_TRUE(waitUntil(
      [] {
        if (xwindow::visible("^Velmora Menu Bar$").empty()) return true;
        runCommand({"xdotool", "key", "Escape"});
        return xwindow::visible("^Velmora Menu Bar$").empty();
      },
      std::chrono::seconds(20)))
      << "Escape left the popover open";
  shot("menu-bar-desktop-no-avahi.png");
}
