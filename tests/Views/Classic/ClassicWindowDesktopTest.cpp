// The classic main window of classic-path-tool on a desktop, used as a
// person uses it: controls found over AT-SPI by name and clicked through
// the X server. The phone is made of real programs: the fake developer
// tools, the real idevice_id and iproxy through the usbmuxd stand-in, the
// automation-server stand-in and ffmpeg serving MJPEG for the phone's
// port 9100. Screenshots go to build/screenshots/ for review.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Device/FakeDeveloperTools.h"
#include "Device/UsbmuxdStandIn.h"
#include "WDA/WDAStandIn.h"
#include "support/ManualEventLoop.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kShots = std::filesystem::path(VELMORA_BINARY_DIR) / "screenshots";
const std::string kPasscode = "2580";

void writeDefaults(const std::string& file, int onboardingStep, bool autoUnlock) {
  auto r = runCommand({python(), "-c",
                       "import plistlib, sys\n"
                       "plistlib.dump({'onboardingStep': int(sys.argv[2]), 'autoUnlock': sys.argv[3] == '1'},"
                       " open(sys.argv[1], 'wb'))",
                       file, std::to_string(onboardingStep), autoUnlock ? "1" : "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

void writePhonePicture(const std::filesystem::path& file) {
  QImage image(390, 844, QImage::Format_RGB32);
  image.fill(QColor(40, 80, 220));
  QPainter p(&image);
  p.fillRect(0, 0, 390, 422, QColor(230, 200, 40));
  p.end();
  image.save(QString::fromStdString(file.string()), "PNG");
}

// The phone's developer side: the fake tools with the real device listing,
// and a resources folder holding the automation server's project.
struct DeveloperSide {
  FakeDeveloperTools tools;
  TempDir resources{"velmora-resources"};
  DeveloperSide() {
    tools.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
    tools.script("xcrun", kFakeXcrunBuildAndServe);
    tools.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
    tools.answer("security", 0, "  1) 1111 \"Apple Development: Jane (TEAMBBBBBB)\"\n");
    std::filesystem::create_symlink("/usr/bin/idevice_id", tools.path() / "idevice_id");
    std::filesystem::create_directories(resources / "WebDriverAgent/WebDriverAgent.xcodeproj");
  }
};

// The tool's window and what it prints, each line with its arrival time.
class ClassicWindow {
 public:
  ClassicWindow(VelmoraDesktopSession& session, const DeveloperSide& developer, const std::string& ports,
                std::vector<std::string> extra = {})
      : session_(session) {
    std::vector<std::string> argv{std::string(VELMORA_BINARY_DIR) + "/tests/tools/classic-path-tool",
                                  "--developer-tools", developer.tools.path().string(),
                                  "--resources",       developer.resources.path().string(),
                                  "window",            "--local-ports",
                                  ports};
    argv.insert(argv.end(), extra.begin(), extra.end());
    launched_ = session.launch(argv, {}, true);
  }
  bool launched() const { return launched_; }
  int pid() const { return session_.process()->pid(); }

  // Reads lines until one satisfies `match`; that line, or null after `timeout`.
  Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 60s,
               const std::function<void(const Json&)>& each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& line : lines_)
      if (match(line.first)) return line.first;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = session_.process()->readLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!text) break;
      auto line = Json::parse(*text, nullptr, false);
      if (line.is_discarded()) continue;
      lines_.emplace_back(line, std::chrono::steady_clock::now());
      if (each) each(line);
      if (match(line)) return line;
    }
    return Json();
  }
  Json waitForField(const std::string& field, const std::string& value, std::chrono::milliseconds timeout = 60s) {
    return waitFor([&](const Json& l) { return l.value(field, "") == value; }, timeout);
  }
  // The arrival time of the first line after `from` with `field` equal to `value`.
  std::optional<std::chrono::steady_clock::time_point> seen(const std::string& field, const std::string& value,
                                                            std::size_t from = 0) const {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].first.value(field, "") == value) return lines_[i].second;
    return std::nullopt;
  }
  std::size_t count() const { return lines_.size(); }
  void forget() { lines_.clear(); }

  void shot(const std::string& name) const {
    std::filesystem::create_directories(kShots);
    runCommand({"import", "-window", session_.window(), (kShots / name).string()});
  }

 private:
  VelmoraDesktopSession& session_;
  bool launched_ = false;
  std::vector<std::pair<Json, std::chrono::steady_clock::time_point>> lines_;
};

bool isUSB(const Json& line) { return line.value("connectionState", "").starts_with("usb("); }

// The next request of the stand-in other than picture polls and set-up.
Json nextAction(Peer& peer, std::chrono::milliseconds timeout = 10s) {
  for (Json r = peer.request(timeout); !r.is_null(); r = peer.request(timeout)) {
    const std::string path = r.value("path", "");
    if (path == "/screenshot" || path == "/status" || path == "/session" || path.ends_with("/window/size") ||
        path.ends_with("/appium/settings"))
      continue;
    return r;
  }
  return Json();
}

bool isPasscode(const Json& request) {
  return request["body"].value("value", Json()) == Json{"2", "5", "8", "0"};
}

bool noIproxyUnder(int pid) {
  return waitUntil([&] { return runCommand({"pgrep", "-P", std::to_string(pid), "-x", "iproxy"}).out.empty(); },
                   20s);
}

}  // namespace

TEST(ClassicWindowDesktop, ConnectMirrorTapHomeAndDisconnect) {
  VelmoraDesktopSession session("1400x1000x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  SecretService secrets(&session.bus());
  ASSERT_TRUE(secrets.ready()) << secrets.failure();
  auto stored = runCommand({"secret-tool", "store", "--label=Velmora passcode", "server", "com.tamsel.Velmora", "user",
                            "devicePasscode"},
                           kPasscode, 10s, secrets.environment());
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  writeDefaults(session.defaultsFile(), 1, true);

  DeveloperSide developer;
  TempDir media("velmora-classic-window");
  writePhonePicture(media / "phone.png");
  // Locked at the first connect and at the first Home, then at the second connect.
  Peer phone("wda_server.py", {"--input", "--png", (media / "phone.png").string(), "--locked", "true,false,true,false,true"});
  const int mjpegPort = closedLoopbackPort();
  ServiceProcess ffmpeg({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=390x844:rate=15", "-f",
                         "mpjpeg", "-listen", "1", "http://127.0.0.1:" + std::to_string(mjpegPort)},
                        {});
  UsbmuxdStandIn usbmuxd({"--forward", "8100=" + std::to_string(phone.port), "--forward",
                          "9100=" + std::to_string(mjpegPort), "--forward", "9300=" + std::to_string(phone.inputPort)});
  const std::string ports = std::to_string(closedLoopbackPort()) + "," + std::to_string(closedLoopbackPort()) + "," +
                            std::to_string(closedLoopbackPort()) + "," + std::to_string(closedLoopbackPort());
  ClassicWindow window(session, developer, ports);
  ASSERT_TRUE(window.launched()) << "the classic window did not come up";
  ASSERT_FALSE(window.waitForField("event", "ready").is_null());
  session.resize(900, 900);
  window.shot("classic-window-connection-screen.png");

  // Connect: the bring-up's phases in order, each shot as it shows.
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  std::vector<std::string> phases;
  auto connected = window.waitFor(isUSB, 90s, [&](const Json& l) {
    const std::string phase = l.value("phase", "");
    if (phases.empty() || phases.back() != phase) {
      phases.push_back(phase);
      window.shot("classic-window-phase-" + phase + ".png");
    }
  });
  ASSERT_FALSE(connected.is_null()) << "no connection; phases seen: " << Json(phases).dump();
  EXPECT_EQ(phases, (std::vector<std::string>{"idle", "detectingDevice", "startingTunnel", "buildingWDA",
                                              "launchingWDA", "waitingForWDA", "ready"}));

  // The connect-time unlock types the passcode once, through our own tunnel.
  Json typed;
  for (Json r = nextAction(phone, 20s); !r.is_null(); r = nextAction(phone, 20s))
    if (isPasscode(r)) {
      typed = r;
      break;
    }
  EXPECT_EQ(typed.value("method", ""), "SOCKET") << typed.dump();

  // Screenshots first, then MJPEG about 2.5 s later.
  ASSERT_FALSE(window.waitForField("activeVideoSource", "screenshot", 30s).is_null());
  ASSERT_FALSE(window.waitForField("activeVideoSource", "mjpeg", 30s).is_null());
  const auto shots = window.seen("activeVideoSource", "screenshot");
  const auto mjpeg = window.seen("activeVideoSource", "mjpeg");
  ASSERT_TRUE(shots && mjpeg);
  const double upgrade = std::chrono::duration<double>(*mjpeg - *shots).count();
  EXPECT_GT(upgrade, 2.0);
  EXPECT_LT(upgrade, 6.0);
  waitUntil([] { return false; }, 500ms);  // a few MJPEG frames
  window.shot("classic-window-mirror-mjpeg.png");

  // A click on the picture is a tap on the phone, over the input socket.
  auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", session.window()}).out;
  const auto field = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return std::stoi(geometry.substr(at + name.size() + 1));
  };
  runCommand({"xdotool", "mousemove", std::to_string(field("X") + field("WIDTH") / 2),
              std::to_string(field("Y") + field("HEIGHT") / 2), "click", "1"});
  Json tap = nextAction(phone);
  EXPECT_EQ(tap.value("method", ""), "SOCKET") << tap.dump();
  EXPECT_EQ(tap["body"].value("type", ""), "tap") << tap.dump();

  // Home twice: two presses, one unlock.
  ASSERT_TRUE(session.click("Home", "push button")) << session.lastMiss();
  ASSERT_TRUE(session.click("Home", "push button")) << session.lastMiss();
  int homePresses = 0, passcodes = 0;
  for (Json r = nextAction(phone, 6s); !r.is_null(); r = nextAction(phone, 6s)) {
    if (r.value("path", "").ends_with("/wda/pressButton")) ++homePresses;
    if (isPasscode(r)) ++passcodes;
  }
  EXPECT_EQ(passcodes, 1);
  EXPECT_GE(homePresses, 4);  // two of the toolbar's, two of the unlock's wake-up

  // Disconnect: back to the connection screen, no iproxy left.
  ASSERT_TRUE(session.click("Disconnect", "push button")) << session.lastMiss();
  EXPECT_FALSE(window.waitForField("connectionState", "disconnected", 20s).is_null());
  EXPECT_TRUE(session.find("Connect iPhone", "push button")) << session.lastMiss();
  EXPECT_TRUE(noIproxyUnder(window.pid()));
  window.shot("classic-window-after-disconnect.png");

  // Connect again and Disconnect while the unlock waits: no poller follows.
  window.forget();
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  ASSERT_FALSE(window.waitFor(isUSB, 90s).is_null());
  Json wake;
  for (wake = nextAction(phone, 20s); !wake.is_null(); wake = nextAction(phone, 20s))
    if (wake.value("path", "").ends_with("/wda/pressButton")) break;
  ASSERT_FALSE(wake.is_null()) << "the unlock did not start";
  ASSERT_TRUE(session.click("Disconnect", "push button")) << session.lastMiss();
  ASSERT_FALSE(window.waitForField("connectionState", "disconnected", 20s).is_null());
  const std::size_t after = window.count();
  window.waitFor([](const Json&) { return false; }, 5s);  // the unlock's remaining waits and the upgrade's
  EXPECT_FALSE(window.seen("activeVideoSource", "screenshot", after).has_value());
  EXPECT_FALSE(window.seen("activeVideoSource", "mjpeg", after).has_value());
  EXPECT_TRUE(noIproxyUnder(window.pid()));
}

TEST(ClassicWindowDesktop, AFailedLaunchShowsRetryAndTheLayoutsAt759And760) {
  VelmoraDesktopSession session("1400x1000x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  writeDefaults(session.defaultsFile(), 1, false);
  DeveloperSide developer;
  UsbmuxdStandIn usbmuxd({"--no-device"});
  const std::string ports = std::to_string(closedLoopbackPort()) + "," + std::to_string(closedLoopbackPort()) + "," +
                            std::to_string(closedLoopbackPort()) + "," + std::to_string(closedLoopbackPort());
  ClassicWindow window(session, developer, ports);
  ASSERT_TRUE(window.launched());
  ASSERT_FALSE(window.waitForField("event", "ready").is_null());
  for (int width : {759, 760}) {
    session.resize(width, 800);
    waitUntil([] { return false; }, 300ms);  // the relayout's paint
    window.shot("classic-window-connection-" + std::to_string(width) + ".png");
  }
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  ASSERT_FALSE(window.waitForField("phase", "failed", 60s).is_null());
  ASSERT_TRUE(session.find("Retry", "push button")) << session.lastMiss();
  window.shot("classic-window-error-retry.png");
  window.forget();
  ASSERT_TRUE(session.click("Retry", "push button")) << session.lastMiss();
  // Retry starts from idle and fails again with the same sentence.
  EXPECT_FALSE(window.waitForField("phase", "idle", 20s).is_null());
  EXPECT_FALSE(window.waitForField("phase", "failed", 60s).is_null());
  EXPECT_TRUE(session.find("Retry", "push button")) << session.lastMiss();
}
