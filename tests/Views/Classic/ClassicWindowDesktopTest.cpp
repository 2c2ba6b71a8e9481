// The classic main window of classic-path-tool on a desktop, used as a
// person uses it: controls found over AT-SPI by name and clicked through
// the X server. The phone is made of real programs: the fake developer
// tools, the real idevice_id and iproxy through the usbmuxd stand-in, the
// automation-server stand-in and ffmpeg serving MJPEG for the phone's
// port 9100. Screenshots go to build/screenshots/ for review.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Device/FakeDeveloperTools.h"
#include "Device/UsbmuxdStandIn.h"
#include "WDA/WDAStandIn.h"
#include "support/ManualEventLoop.h"
#include "support/TestPaths.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kShots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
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
    // The build lasts until releaseBuild() (at most two minutes), so that it
    // can be looked at however slowly the machine runs.
    tools.script("xcrun", "if [ \"$2\" = build-for-testing ]; then i=0\n"
                          "  while [ ! -e '" +
                              (resources / "build-released").string() +
                              "' ] && [ $i -lt 1200 ]; do i=$((i + 1)); sleep 0.1; done\nfi\n" +
                              kFakeXcrunBuildAndServe);
    tools.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
    tools.answer("security", 0, "  1) 1111 \"Apple Development: Jane (TEAMBBBBBB)\"\n");
    std::filesystem::create_symlink("/usr/bin/idevice_id", tools.path() / "idevice_id");
    std::filesystem::create_directories(resources / "WebDriverAgent/WebDriverAgent.xcodeproj");
  }
  void releaseBuild() const { writeFile(resources / "build-released", ""); }
};

// A text member, or "" when there is none (a null line, another type).
std::string text(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

// The tool's window and what it prints, each line with its arrival time
// (read as it comes, while the test waits on other peers).
class ClassicWindow {
 public:
  using Clock = std::chrono::steady_clock;
  ClassicWindow(VelmoraDesktopSession& session, const DeveloperSide& developer, const std::string& ports,
                std::vector<std::string> extra = {})
      : session_(session) {
    std::vector<std::string> argv{velmora::test::binaryDir() + "/tests/tools/classic-path-tool",
                                  "--developer-tools",
                                  developer.tools.path().string(),
                                  "--resources",
                                  developer.resources.path().string(),
                                  "window",
                                  "--local-ports",
                                  ports};
    argv.insert(argv.end(), extra.begin(), extra.end());
    launched_ = session.launch(argv, {}, true);
    if (launched_) reader_ = std::thread([this] { read(); });
  }
  ~ClassicWindow() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool launched() const { return launched_; }
  int pid() const { return session_.process()->pid(); }

  // Waits for a line after `from` that satisfies `match`; its index, or none after `timeout`.
  std::optional<std::size_t> waitFor(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                                     std::size_t from = 0) {
    std::optional<std::size_t> found;
    waitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t i = from; i < lines_.size(); ++i)
            if (match(lines_[i].first)) return (found = i).has_value();
          return false;
        },
        timeout);
    return found;
  }
  std::optional<std::size_t> waitForField(const std::string& field, const std::string& value,
                                          std::chrono::milliseconds timeout = 60s, std::size_t from = 0) {
    return waitFor([&](const Json& l) { return text(l, field) == value; }, timeout, from);
  }
  Json line(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return lines_.at(i).first;
  }
  Clock::time_point time(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return lines_.at(i).second;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::vector<Json> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (std::size_t i = from; i < lines_.size(); ++i) out.push_back(lines_[i].first);
    return out;
  }

  void shot(const std::string& name) const {
    std::filesystem::create_directories(kShots);
    runCommand({"import", "-window", session_.window(), (kShots / name).string()});
  }

 private:
  void read() {
    while (!stopping_) {
      auto text = session_.process()->readLine(200ms);
      if (!text) continue;
      auto parsed = Json::parse(*text, nullptr, false);
      if (parsed.is_discarded()) continue;
      const auto at = Clock::now();
      if (onLine) onLine(parsed);
      std::lock_guard lock(mutex_);
      lines_.emplace_back(std::move(parsed), at);
    }
  }

 public:
  // Runs on the reader's thread for each line, before it is kept; set before the first click.
  std::function<void(const Json&)> onLine;

 private:
  VelmoraDesktopSession& session_;
  bool launched_ = false;
  mutable std::mutex mutex_;
  std::vector<std::pair<Json, Clock::time_point>> lines_;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
};

bool isUSB(const Json& line) { return text(line, "connectionState").starts_with("usb("); }

// The next request of the stand-in other than picture polls and set-up.
Json nextAction(Peer& peer, std::chrono::milliseconds timeout = 10s) {
  for (Json r = peer.request(timeout); !r.is_null(); r = peer.request(timeout)) {
    const std::string path = text(r, "path");
    if (path == "/screenshot" || path == "/status" || path == "/session" || path.ends_with("/window/size") ||
        path.ends_with("/appium/settings"))
      continue;
    return r;
  }
  return Json();
}

bool isPasscode(const Json& request) {
  const auto& body = request["body"];
  return body.is_object() && body.value("value", Json()) == Json{"2", "5", "8", "0"};
}

// The local ends of the phone's four ports, free a moment ago.
std::string freshPorts() {
  std::string ports;
  for (int i = 0; i < 4; ++i) ports += (i ? "," : "") + std::to_string(closedLoopbackPort());
  return ports;
}

// The window's picture as the X server has it (null when it could not be taken).
QImage windowPicture(const std::string& window) {
  const TempDir dir("velmora-classic-look");
  const auto file = dir / "look.png";
  runCommand({"import", "-window", window, file.string()}, {}, 30s);
  return QImage(QString::fromStdString(file.string()));
}

// Waits until two looks in a row at the window agree (`same`) or differ:
// its paint is done, or a live stream keeps painting it.
bool looksAt(const std::string& window, bool same) {
  QImage last = windowPicture(window);
  return waitUntil(
      [&] {
        QImage now = windowPicture(window);
        const bool found = !now.isNull() && !last.isNull() && (now == last) == same;
        last = std::move(now);
        return found;
      },
      60s);
}

// What a stand-in printed and nobody read yet, for a failure's message.
std::string unread(ServiceProcess& peer) {
  std::string lines;
  while (auto line = peer.readLine(200ms)) lines += *line + "\n";
  return lines;
}

bool noIproxyUnder(int pid) {
  return waitUntil([&] { return runCommand({"pgrep", "-P", std::to_string(pid), "-x", "iproxy"}).out.empty(); }, 20s);
}

}  // namespace

TEST(ClassicWindowDesktop, ConnectMirrorTapHomeAndDisconnect) {
  VelmoraDesktopSession session("1400x1000x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  SecretService secrets(&session.bus());
  ASSERT_TRUE(secrets.ready()) << secrets.failure();
  auto stored = runCommand({"secret-tool", "store", "--label=Velmora passcode", "server", "com.tamsel.Velmora", "user",
                            "devicePasscode", "type", "plaintext"},
                           kPasscode, 10s, secrets.environment());
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  writeDefaults(session.defaultsFile(), 0, true);

  DeveloperSide developer;
  TempDir media("velmora-classic-window");
  writePhonePicture(media / "phone.png");
  // Locked at the first connect; at the first Home's unlock, which leaves it
  // locked, and at the second Home's, which opens it; then at the second connect.
  Peer phone("wda_server.py",
             {"--input", "--png", (media / "phone.png").string(), "--locked", "true,false,true,true,true,false,true"});
  const int mjpegPort = closedLoopbackPort();
  ServiceProcess ffmpeg({"ffmpeg", "-v", "quiet", "-re", "-f", "lavfi", "-i", "testsrc=size=390x844:rate=15", "-f",
                         "mpjpeg", "-listen", "1", "http://127.0.0.1:" + std::to_string(mjpegPort)},
                        {});
  UsbmuxdStandIn usbmuxd({"--forward", "8100=" + std::to_string(phone.port), "--forward",
                          "9100=" + std::to_string(mjpegPort), "--forward", "9300=" + std::to_string(phone.inputPort)});
  ClassicWindow window(session, developer, freshPorts());
  ASSERT_TRUE(window.launched()) << "the classic window did not come up";
  ASSERT_TRUE(window.waitForField("event", "ready"));
  session.resize(900, 900);
  window.shot("classic-window-welcome.png");
  ASSERT_TRUE(session.click("Get Started", "push button")) << session.lastMiss();
  ASSERT_TRUE(session.find("Connect iPhone", "push button")) << session.lastMiss();
  EXPECT_EQ(session.stored("onboardingStep"), "1");
  window.shot("classic-window-connection-screen.png");

  // Connect: the bring-up's phases in order, each shot as it shows.
  std::vector<std::string> phases;
  window.onLine = [&](const Json& l) {
    const std::string phase = text(l, "phase");
    if (phase.empty() || (!phases.empty() && phases.back() == phase)) return;
    phases.push_back(phase);
    // The later phases pass before a shot could show them (the view-host
    // scenes photograph every checklist state).
    if (phase != "detectingDevice" && phase != "startingTunnel" && phase != "buildingWDA") return;
    std::this_thread::sleep_for(150ms);  // the checklist's repaint
    window.shot("classic-window-phase-" + phase + ".png");
  };
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  // While the server builds, the checklist reads as a screen reader hears it.
  ASSERT_TRUE(window.waitForField("phase", "buildingWDA", 60s));
  for (const auto& [row, state] : std::vector<std::pair<std::string, std::string>>{
           {"Prepare iPhone control", "in progress"}, {"Detect iPhone", "done"}}) {
    auto found = session.find(row, "label");
    ASSERT_TRUE(found) << row << ": " << session.lastMiss();
    EXPECT_EQ((*found)["description"], state) << row;
  }
  developer.releaseBuild();
  ASSERT_TRUE(window.waitFor(isUSB, 90s)) << "no connection; phases seen: " << Json(phases).dump();
  EXPECT_EQ(phases, (std::vector<std::string>{"detectingDevice", "startingTunnel", "buildingWDA", "launchingWDA",
                                              "waitingForWDA", "ready"}));

  // The connect-time unlock types the passcode once, through our own tunnel.
  Json typed;
  for (Json r = nextAction(phone, 20s); !r.is_null(); r = nextAction(phone, 20s))
    if (isPasscode(r)) {
      typed = r;
      break;
    }
  EXPECT_EQ(text(typed, "method"), "SOCKET") << typed.dump();

  // Screenshots first, then MJPEG about 2.5 s later.
  auto shots = window.waitForField("activeVideoSource", "screenshot", 30s);
  auto mjpeg = window.waitForField("activeVideoSource", "mjpeg", 30s);
  ASSERT_TRUE(shots && mjpeg);
  const double upgrade = std::chrono::duration<double>(window.time(*mjpeg) - window.time(*shots)).count();
  EXPECT_GT(upgrade, 2.0);
  EXPECT_LT(upgrade, 6.0);
  // The phone's screenshots are one still picture; MJPEG's test pattern moves.
  EXPECT_TRUE(looksAt(session.window(), false)) << "no moving MJPEG picture in the window";
  window.shot("classic-window-mirror-mjpeg.png");

  // A click on the picture is a tap on the phone, over the input socket.
  auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", session.window()}).out;
  const auto field = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return std::stoi(geometry.substr(at + name.size() + 1));
  };
  runCommand({"xdotool", "mousemove", std::to_string(field("X") + field("WIDTH") / 2),
              std::to_string(field("Y") + field("HEIGHT") / 2), "click", "1"});
  Json tap;
  for (tap = nextAction(phone); !tap.is_null() && text(tap, "path") == "/session/S1/wda/locked";
       tap = nextAction(phone)) {
  }  // the connect-time unlock's last look
  EXPECT_EQ(text(tap, "method"), "SOCKET") << tap.dump();
  EXPECT_EQ(text(tap["body"], "type"), "tap") << tap.dump();

  // Home twice in quick succession. The second press comes while the first's
  // unlock runs or after it; either way it waits its turn, and as the first
  // leaves the phone locked it unlocks once more: two unlocks, one after the other.
  auto home = session.find("Home", "push button");
  ASSERT_TRUE(home) << session.lastMiss();
  runCommand({"xdotool", "mousemove", std::to_string((*home)["x"].get<int>() + (*home)["width"].get<int>() / 2),
              std::to_string((*home)["y"].get<int>() + (*home)["height"].get<int>() / 2), "click", "--repeat", "2",
              "--delay", "300", "1"});
  int homePresses = 0, passcodes = 0, looksBetween = 0;
  std::vector<std::string> seen;
  // The unlock's steps wait on the lock queries and the tunnel check; a
  // loaded machine can leave seconds between them.
  for (Json r = nextAction(phone, 15s); !r.is_null(); r = nextAction(phone, 15s)) {
    seen.push_back(text(r, "method") + " " + text(r, "path"));
    if (text(r, "path").ends_with("/wda/pressButton")) ++homePresses;
    if (passcodes == 1 && text(r, "path").ends_with("/wda/locked")) ++looksBetween;
    if (isPasscode(r) && ++passcodes == 2) break;
  }
  // The second unlock's last look.
  for (Json r = nextAction(phone, 15s); !r.is_null(); r = nextAction(phone, 15s))
    seen.push_back(text(r, "method") + " " + text(r, "path"));
  EXPECT_EQ(passcodes, 2) << Json(seen).dump();
  // The first's recheck and the second's own look come between the two passcodes.
  EXPECT_EQ(looksBetween, 2) << Json(seen).dump();
  // The toolbar's two and each unlock's two wake-ups. A press the tunnel
  // refused is sent once more, but a loaded machine's tunnel can refuse both
  // and the unlock goes on without it.
  EXPECT_GE(homePresses, 4) << Json(seen).dump();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /session/S1/wda/locked"), 4) << Json(seen).dump();

  // Disconnect: back to the connection screen, no iproxy left.
  ASSERT_TRUE(session.click("Disconnect", "push button")) << session.lastMiss();
  EXPECT_TRUE(window.waitForField("connectionState", "disconnected", 20s, *mjpeg));
  EXPECT_TRUE(session.find("Connect iPhone", "push button")) << session.lastMiss();
  EXPECT_TRUE(noIproxyUnder(window.pid()));
  window.shot("classic-window-after-disconnect.png");

  // Connect again and Disconnect while the unlock waits: no poller follows.
  const std::size_t second = window.count();
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  ASSERT_TRUE(window.waitFor(isUSB, 90s, second)) << "the phone saw:\n"
                                                  << unread(*phone.process) << "the multiplexer saw:\n"
                                                  << unread(*usbmuxd.peer);
  Json wake;
  for (wake = nextAction(phone, 20s); !wake.is_null(); wake = nextAction(phone, 20s))
    if (text(wake, "path").ends_with("/wda/pressButton")) break;
  ASSERT_FALSE(wake.is_null()) << "the unlock did not start";
  // From the click on: a loaded machine may have let the unlock end and the
  // screenshots start before it, which is not what follows the disconnect.
  const std::size_t disconnecting = window.count();
  ASSERT_TRUE(session.click("Disconnect", "push button")) << session.lastMiss();
  auto gone = window.waitForField("connectionState", "disconnected", 20s, disconnecting);
  ASSERT_TRUE(gone);
  // The connect's run (from its click on) ends once the unlock has stopped
  // or finished and its upgrade, if any, has looked: nothing of it acts after.
  auto ended = window.waitFor(
      [](const Json& l) { return text(l, "event") == "runFinished" && l.value("activeRuns", -1) == 0; }, 60s, second);
  ASSERT_TRUE(ended) << "the connect's run did not end";
  for (const auto& l : window.since(*gone)) {
    EXPECT_NE(text(l, "activeVideoSource"), "screenshot") << l.dump();
    EXPECT_NE(text(l, "activeVideoSource"), "mjpeg") << l.dump();
  }
  EXPECT_TRUE(noIproxyUnder(window.pid()));
}

TEST(ClassicWindowDesktop, AFailedLaunchShowsRetryAndTheLayoutsAt759And760) {
  VelmoraDesktopSession session("1400x1000x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  writeDefaults(session.defaultsFile(), 1, false);
  DeveloperSide developer;
  UsbmuxdStandIn usbmuxd({"--no-device"});
  ClassicWindow window(session, developer, freshPorts());
  ASSERT_TRUE(window.launched());
  ASSERT_TRUE(window.waitForField("event", "ready"));
  for (int width : {759, 760}) {
    session.resize(width, 800);
    EXPECT_TRUE(looksAt(session.window(), true)) << "the relayout's paint did not settle at " << width;
    window.shot("classic-window-connection-" + std::to_string(width) + ".png");
  }
  ASSERT_TRUE(session.click("Connect iPhone", "push button")) << session.lastMiss();
  auto failed = window.waitForField("phase", "failed", 60s);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(session.find("Retry", "push button")) << session.lastMiss();
  window.shot("classic-window-error-retry.png");
  const std::size_t retried = window.count();
  ASSERT_TRUE(session.click("Retry", "push button")) << session.lastMiss();
  // Retry starts from idle and fails again with the same sentence.
  EXPECT_TRUE(window.waitForField("phase", "idle", 20s, retried));
  EXPECT_TRUE(window.waitForField("phase", "failed", 60s, retried));
  EXPECT_TRUE(session.find("Retry", "push button")) << session.lastMiss();
}

TEST(ClassicWindowDesktop, TheUpdateScreenTakesEveryInput) {
  VelmoraDesktopSession session("1400x1000x24");
  ASSERT_TRUE(session.ready()) << session.failure();
  writeDefaults(session.defaultsFile(), 1, false);
  DeveloperSide developer;
  ServiceProcess document({python(), sourcePath("tests/peers/minimum_version_server.py"), "--status", "200", "--body",
                           R"({"minimumVersion":"42","message":"This version of Velmora is no longer supported."})"},
                          {});
  const std::string url = "http://127.0.0.1:" + document.readLine().value_or("0") + "/minimum.json";
  ClassicWindow window(session, developer, freshPorts(), {"--minimum-version", url, "--build-number", "41"});
  ASSERT_TRUE(window.launched());
  ASSERT_TRUE(window.waitForField("event", "ready"));
  session.resize(900, 800);
  ASSERT_TRUE(session.find("Update Now", "push button")) << session.lastMiss();
  EXPECT_TRUE(looksAt(session.window(), true)) << "the resize's paint did not settle";
  window.shot("classic-window-update-required.png");
  // A click where Connect iPhone lies reaches nothing below the screen.
  const std::size_t before = window.count();
  auto connect = session.find("Connect iPhone", "push button", 5);
  ASSERT_TRUE(connect) << session.lastMiss();
  const int x = (*connect)["x"].get<int>() + (*connect)["width"].get<int>() / 2;
  const int y = (*connect)["y"].get<int>() + (*connect)["height"].get<int>() / 2;
  runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  EXPECT_FALSE(window.waitForField("phase", "detectingDevice", 3s, before));
}
