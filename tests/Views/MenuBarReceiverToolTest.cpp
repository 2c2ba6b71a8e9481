// The menu-bar popover of the receiver tool on a desktop with a real tray:
// a python3 phone mirrors an ffmpeg-made stream, the tray icon is clicked
// through the X server, the popover's thumbnail must show that picture, and
// "Show Velmora" must bring a main window to the front.
#include <gtest/gtest.h>

#include <QRect>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VideoStreams.h"
#include "support/XDesktop.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

constexpr int kStoredWidth = 400;

std::vector<json> eventsIn(const std::filesystem::path& file) {
  std::vector<json> events;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto event = json::parse(line, nullptr, false); !event.is_discarded()) events.push_back(event);
  return events;
}

std::optional<json> lastEvent(const std::filesystem::path& file, const std::string& name) {
  std::optional<json> found;
  for (auto& event : eventsIn(file))
    if (event.value("event", "") == name) found = event;
  return found;
}

// The share of strongly coloured pixels in a region of a screenshot: the
// test pattern is bright bars of colour, the popover's own chrome is grey.
double colouredShare(const std::string& png, const json& rect) {
  const std::string crop = std::to_string(rect[2].get<int>()) + "x" + std::to_string(rect[3].get<int>()) + "+" +
                           std::to_string(rect[0].get<int>()) + "+" + std::to_string(rect[1].get<int>());
  auto r = runCommand({"convert", png, "-crop", crop, "+repage", "-colorspace", "HSL", "-channel", "G", "-separate",
                       "-threshold", "50%", "-format", "%[fx:mean]", "info:"});
  return r.exitCode == 0 ? std::stod(r.out) : -1;
}

// The tray icon: the tool's one small mapped window, inside trayer.
std::string trayIcon() {
  auto found = searchVisibleWindows({"--classname", "airplay-receiver-tool"});
  std::istringstream ids(found.out);
  for (std::string id; ids >> id;) {
    auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", id}).out;
    auto at = geometry.find("WIDTH=");
    if (at != std::string::npos && std::stoi(geometry.substr(at + 6)) <= 32) return id;
  }
  return {};
}

}  // namespace

TEST(MenuBarReceiverTool, ThumbnailShowsTheMirroredPictureAndShowVelmoraRaisesAMainWindow) {
  XDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  TempDir dir("velmora-menu-bar");
  const std::filesystem::path folder = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(folder);

  auto stream =
      makeVideoStream(dir.path(), {.codec = "h264", .width = 360, .height = 640, .frames = 30, .keyframeInterval = 30});
  ASSERT_EQ(stream.samples.size(), 30u);
  writeMirrorStreamFile(dir / "h264.stream", stream.configurationRecord, stream.samples);
  json config;
  config["streams"] =
      json::array({{{"codec", "h264"}, {"file", (dir / "h264.stream").string()}, {"width", 360}, {"height", 640}}});
  config["toolArguments"] = {"--menu-bar", "--thumbnail-width", std::to_string(kStoredWidth)};
  config["eventsFile"] = (dir / "events.jsonl").string();
  config["holdUntilFile"] = (dir / "done").string();
  writeFile(dir / "session.json", config.dump());

  // No session bus: the tray icon goes to trayer over XEmbed.
  ServiceProcess::Options options;
  options.environment = {{"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  ServiceProcess phone(
      {python(), sourcePath("tests/peers/airplay_phone.py"), "session",
       velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool", (dir / "session.json").string()},
      options);
  const auto events = dir / "events.jsonl";
  auto frames = [&] {
    int count = 0;
    for (const auto& event : eventsIn(events)) count += event.value("event", "") == "frame";
    return count;
  };
  ASSERT_TRUE(waitUntil([&] { return frames() > 0; }, std::chrono::seconds(120))) << "no frame";

  std::string icon;
  ASSERT_TRUE(waitUntil([&] { return !(icon = trayIcon()).empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(runCommand({"xdotool", "mousemove", "--window", icon, "11", "11", "click", "1"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return lastEvent(events, "popover").has_value(); }, std::chrono::seconds(30)));
  const json popover = *lastEvent(events, "popover");

  // As wide as the stored width, by the X server's account.
  auto popup = searchVisibleWindows({"--name", "^Velmora Menu Bar$"});
  ASSERT_EQ(popup.exitCode, 0);
  std::string popupId = popup.out.substr(0, popup.out.find('\n'));
  auto info = runCommand({"xwininfo", "-id", popupId}).out;
  EXPECT_NE(info.find("  Width: " + std::to_string(kStoredWidth) + "\n"), std::string::npos) << info;
  EXPECT_EQ(popover["frame"][2], kStoredWidth);

  // The thumbnail (everything above the button row) shows the test pattern;
  // the popover takes the picture's height once it comes.
  const std::string shot = (folder / "menu-bar-airplay.png").string();
  double share = 0;
  json button;
  EXPECT_TRUE(waitUntil(
      [&] {
        const json latest = *lastEvent(events, "popover");
        button = latest["showVelmora"];
        json thumbnail = {latest["frame"][0], latest["frame"][1], latest["frame"][2],
                          button[1].get<int>() - latest["frame"][1].get<int>() - 8};
        runCommand({"import", "-window", "root", shot});
        share = colouredShare(shot, thumbnail);
        return share > 0.3;
      },
      std::chrono::seconds(20)))
      << "coloured share " << share << " in " << shot;
  button = (*lastEvent(events, "popover"))["showVelmora"];

  // "Show Velmora" with no main window opens one and brings it to the front.
  const int x = button[0].get<int>() + button[2].get<int>() / 2, y = button[1].get<int>() + button[3].get<int>() / 2;
  ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode, 0);
  std::string activeName;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto active = desktop.activeWindow();
        if (!active || *active == 0) return false;
        activeName = runCommand({"xdotool", "getwindowname", std::to_string(*active)}).out;
        return activeName == "Velmora\n";
      },
      std::chrono::seconds(30)))
      << activeName;
  runCommand({"import", "-window", "root", (folder / "menu-bar-show-velmora.png").string()});

  writeFile(dir / "done", "");
  auto result = phone.readLine(std::chrono::seconds(60));
  ASSERT_TRUE(result);
  json session = json::parse(*result);
  EXPECT_FALSE(session.contains("error")) << session["error"];
  EXPECT_EQ(session["exit"], 0);
  EXPECT_EQ(phone.waitForExit(std::chrono::seconds(30)), 0);
}

namespace {

// A window's rectangle on the screen, by the X server's account.
QRect xWindowRect(const std::string& window) {
  const std::string info = runCommand({"xwininfo", "-id", window}).out;
  auto field = [&](const std::string& name) {
    const auto at = info.find(name + ":");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + name.size() + 1));
  };
  return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

}  // namespace

// At its default width the popover opens over an advertising receiver with
// no phone yet: on a small screen it is compact, lies on the screen under
// the tray icon it came from (trayer at the top) without covering it, and
// says what it waits for; the X server places the popup where Velmora said.
TEST(MenuBarReceiverTool, WithNoPhoneThePopoverIsCompactUnderItsIconAndSaysWhatItWaitsFor) {
  for (const auto& [screenSpec, screen] :
       {std::pair{"1366x768x24", QRect(0, 0, 1366, 768)}, std::pair{"1440x900x24", QRect(0, 0, 1440, 900)}}) {
    SCOPED_TRACE(screenSpec);
    XDesktop desktop(screenSpec);
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    ServiceProcess::Options options;
    options.environment = {{"QT_QPA_PLATFORM", "xcb"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    ServiceProcess tool({velmora::test::binaryDir() + "/tests/tools/airplay-receiver-tool", "--menu-bar"}, options);
    std::optional<json> popover;
    std::string icon;
    ASSERT_TRUE(waitUntil([&] { return !(icon = trayIcon()).empty(); }, std::chrono::seconds(60)));
    ASSERT_EQ(runCommand({"xdotool", "mousemove", "--window", icon, "11", "11", "click", "1"}).exitCode, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
          auto line = tool.readLine(std::chrono::seconds(1));
          if (!line) return false;
          auto event = json::parse(*line, nullptr, false);
          if (!event.is_discarded() && event.value("event", "") == "popover") popover = event;
          return popover.has_value();
        },
        std::chrono::seconds(60)));
    auto rect = [](const json& r) { return QRect(r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()); };
    const QRect frame = rect((*popover)["frame"]);
    const QRect iconRect = xWindowRect(icon);
    EXPECT_EQ(frame.width(), 480);
    EXPECT_LE(frame.height(), 260) << popover->dump();
    EXPECT_TRUE(screen.contains(frame)) << popover->dump();
    EXPECT_TRUE(screen.contains(rect((*popover)["showVelmora"]))) << popover->dump();
    EXPECT_GT(frame.top(), iconRect.bottom()) << "covers its icon at " << iconRect.y() << ": " << popover->dump();
    EXPECT_LT(frame.top() - iconRect.bottom(), 16) << popover->dump();
    EXPECT_TRUE(frame.left() <= iconRect.center().x() && iconRect.center().x() <= frame.right()) << popover->dump();
    EXPECT_NE((*popover)["waiting"].get<std::string>().find("Screen Mirroring"), std::string::npos) << popover->dump();

    auto popup = searchVisibleWindows({"--name", "^Velmora Menu Bar$"});
    ASSERT_EQ(popup.exitCode, 0);
    EXPECT_EQ(xWindowRect(popup.out.substr(0, popup.out.find('\n'))), frame);
    const std::filesystem::path folder = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
    std::filesystem::create_directories(folder);
    runCommand(
        {"import", "-window", "root", (folder / ("menu-bar-waiting-" + std::string(screenSpec) + ".png")).string()});
  }
}
