// The classic mirror window of classic-path-tool on a real X server: xdotool
// clicks, drags, scrolls and types on it, and the automation-server stand-in
// must see the actions at the mapped phone points, over the input socket
// while it is up and over HTTP when it is not. Screenshots of the window go
// to build/screenshots/ for review.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "WDA/WDAClient.h"
#include "WDA/WDAStandIn.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/XDesktop.h"

using namespace velmora::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kShots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

// Openbox without its mouse bindings, so that Alt with a drag reaches the
// window instead of moving it.
void writeWindowManagerConfig(const std::filesystem::path& config) {
  std::filesystem::create_directories(config / "openbox");
  writeFile(config / "openbox/rc.xml",
            R"(<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc">)"
            R"(<focus><focusNew>yes</focusNew></focus><mouse></mouse><keyboard></keyboard></openbox_config>)");
}

// A 390×844 phone picture: four coloured quarters.
void writePhonePicture(const std::filesystem::path& file) {
  QImage image(390, 844, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(0, 0, 195, 422, QColor(220, 40, 40));
  p.fillRect(195, 0, 195, 422, QColor(40, 180, 60));
  p.fillRect(0, 422, 195, 422, QColor(40, 80, 220));
  p.fillRect(195, 422, 195, 422, QColor(230, 200, 40));
  p.end();
  image.save(QString::fromStdString(file.string()), "PNG");
}

struct MirrorWindow {
  std::unique_ptr<ServiceProcess> tool;
  std::string window;
  MirrorWindow(const Peer& peer, int inputPort, const std::filesystem::path& home,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{velmora::test::binaryDir() + "/tests/tools/classic-path-tool", "mirror",
                                  peer.url().toString().toStdString(), "--input-port", std::to_string(inputPort)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ServiceProcess::Options options;
    options.environment = {{"QT_QPA_PLATFORM", "xcb"},
                           {"HOME", home.string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "cfg").string()},
                           {"XDG_RUNTIME_DIR", home.string()}};
    tool = std::make_unique<ServiceProcess>(argv, options);
    for (int i = 0; i < 20; ++i) {
      auto line = tool->readLine(30s);
      if (!line) break;
      auto event = Json::parse(*line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == "ready") {
        window = std::to_string(event["window"].get<unsigned long long>());
        break;
      }
    }
    if (!window.empty()) {
      runCommand({"xdotool", "windowactivate", "--sync", window});
      waitUntil([] { return false; }, 300ms);  // the first frames and the focus
    }
  }
  void xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    auto r = runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  void moveTo(int x, int y) const { xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)}); }
  void shot(const std::string& name) const {
    std::filesystem::create_directories(kShots);
    runCommand({"import", "-window", window, (kShots / name).string()});
  }
};

// The next action the stand-in saw, screenshot polls and session set-up left out.
Json nextAction(Peer& peer) {
  for (Json r = peer.request(10s); !r.is_null(); r = peer.request(10s)) {
    const std::string path = r["path"];
    if (path == "/screenshot" || path == "/session" || path.ends_with("/window/size")) continue;
    return r;
  }
  return Json();
}

Json socketLine(Json body) { return {{"method", "SOCKET"}, {"path", "input"}, {"body", std::move(body)}}; }

}  // namespace

TEST(ClassicMirrorDesktop, RealXInputReachesTheAutomationServer) {
  TempDir home("velmora-mirror-desktop");
  writeWindowManagerConfig(home / "wm");
  ScopedEnvironment wmConfig("XDG_CONFIG_HOME", (home / "wm").string());
  XDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  writePhonePicture(home / "phone.png");
  Peer peer("wda_server.py", {"--input", "--png", (home / "phone.png").string()});
  MirrorWindow mirror(peer, peer.inputPort, home.path());
  ASSERT_FALSE(mirror.window.empty()) << "the mirror window did not come up";

  // A click at the picture's centre is a tap at the phone's centre.
  mirror.moveTo(195, 422);
  mirror.xdotool({"click", "1"});
  EXPECT_EQ(nextAction(peer), socketLine({{"type", "tap"}, {"x", 195}, {"y", 422}}));
  mirror.shot("classic-mirror-picture.png");

  // A drag is one swipe from its first to its last point.
  mirror.moveTo(100, 600);
  mirror.xdotool({"mousedown", "1"});
  for (int y = 580; y >= 300; y -= 20) mirror.moveTo(100, y);
  mirror.xdotool({"mouseup", "1"});
  auto swipe = nextAction(peer);
  EXPECT_EQ(swipe["body"]["type"], "swipe");
  EXPECT_EQ(swipe["body"]["fromY"], 600);
  EXPECT_EQ(swipe["body"]["toY"], 300);
  EXPECT_GE(swipe["body"]["duration"].get<int>(), 180);

  // Wheel up and down: 80 points each way from the point under the mouse.
  mirror.moveTo(200, 400);
  mirror.xdotool({"click", "4"});
  EXPECT_EQ(nextAction(peer)["body"]["toY"], 480);
  mirror.xdotool({"click", "5"});
  EXPECT_EQ(nextAction(peer)["body"]["toY"], 320);

  // Alt with a drag of 100 points is a pinch of scale 2, always over HTTP.
  mirror.moveTo(195, 422);
  mirror.xdotool({"keydown", "alt"});
  mirror.xdotool({"mousedown", "1"});
  for (int x = 215; x <= 295; x += 20) mirror.moveTo(x, 422);
  mirror.xdotool({"mouseup", "1"});
  mirror.xdotool({"keyup", "alt"});
  auto pinch = nextAction(peer);
  EXPECT_EQ(pinch["path"], "/session/S1/actions");
  EXPECT_EQ(pinch["body"], velmora::WDAClient::pinchActions({145, 422}, {-5, 422}, {245, 422}, {395, 422}, 300));

  // Typed characters, one message each; Ctrl+Left is the arrow with flags 16.
  mirror.xdotool({"type", "--delay", "50", "ok"});
  EXPECT_EQ(nextAction(peer), socketLine({{"type", "keys"}, {"value", {"o"}}}));
  EXPECT_EQ(nextAction(peer), socketLine({{"type", "keys"}, {"value", {"k"}}}));
  mirror.xdotool({"key", "ctrl+Left"});
  EXPECT_EQ(nextAction(peer),
            socketLine({{"key", "XCUIKeyboardKeyLeftArrow"}, {"modifierFlags", 16}, {"type", "typeKey"}}));
  mirror.xdotool({"key", "ctrl+shift+h"});
  EXPECT_EQ(nextAction(peer), socketLine({{"name", "home"}, {"type", "button"}}));
}

TEST(ClassicMirrorDesktop, WithoutTheInputSocketADragGoesOverHTTPAndLiteDrawsTheSchematic) {
  TempDir home("velmora-mirror-desktop");
  writeWindowManagerConfig(home / "wm");
  ScopedEnvironment wmConfig("XDG_CONFIG_HOME", (home / "wm").string());
  XDesktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  Peer peer("wda_server.py", {"--source", sourcePath("tests/fixtures/accessibility/settings-page.xml")});
  const int nobody = [] {
    Peer probe("wda_server.py");  // a port that was free a moment ago
    return static_cast<int>(probe.port);
  }();
  MirrorWindow mirror(peer, nobody, home.path(), {"--lite"});
  ASSERT_FALSE(mirror.window.empty()) << "the mirror window did not come up";
  mirror.moveTo(100, 300);
  mirror.xdotool({"mousedown", "1"});
  for (int y = 320; y <= 400; y += 20) mirror.moveTo(100, y);
  mirror.xdotool({"mouseup", "1"});
  Json drag;
  for (drag = nextAction(peer); !drag.is_null() && drag["path"] == "/source"; drag = nextAction(peer)) {
  }
  EXPECT_EQ(drag["path"], "/session/S1/actions");
  const auto& moves = drag["body"]["actions"][0]["actions"];
  EXPECT_EQ(moves.front()["x"], 100);
  EXPECT_EQ(moves.back()["type"], "pointerUp");

  // The schematic at half size: the window shrunk to half the phone.
  mirror.xdotool({"windowsize", "--sync", mirror.window, "195", "422"});
  waitUntil([] { return false; }, 1500ms);  // a poll or two and a repaint
  mirror.shot("classic-mirror-lite-half.png");
  QImage lite(QString::fromStdString((kShots / "classic-mirror-lite-half.png").string()));
  ASSERT_FALSE(lite.isNull());
  // The Wi-Fi switch (value 1) is green at (348.5, 175.5) / 2.
  const QRgb pill = lite.pixel(174, 88);
  EXPECT_GT(qGreen(pill), 150) << std::hex << pill;
  EXPECT_LT(qRed(pill), 120);
}
