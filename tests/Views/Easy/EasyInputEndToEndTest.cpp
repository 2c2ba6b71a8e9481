// A person operates the phone from velmora's Easy window: the real velmora
// on Xvfb with openbox, started on the loopback Bluetooth stack with a
// paired phone; the python phone of tests/peers/ mirrors a live picture to
// it through Bonjour (its PIN read off the screen), and a second python
// phone connects the HID channels and prints every report it reads. The
// mouse and keyboard are the X server's, driven with xdotool. Velmora runs
// under a 1 GiB address-space limit throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "Views/Easy/EasyDesktopFrames.h"
#include "Views/Easy/XWindowGeometry.h"
#include "support/AvahiService.h"
#include "support/MirrorPhone.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"
#include "support/VideoStreams.h"

using namespace velmora::test;

namespace {

constexpr const char* phoneAddress = "AA:BB:CC:DD:EE:01";

// One report as the phone read it.
struct PhoneReport {
  std::vector<int> bytes;  // from the 0xA1 header on
  int id() const { return bytes.size() > 1 ? bytes[1] : -1; }
  bool keyboard() const { return id() == 0x01 && bytes.size() >= 10; }
  int modifiers() const { return bytes[2]; }
  bool holds(int usage) const {
    for (std::size_t i = 4; i < 10 && i < bytes.size(); ++i)
      if (bytes[i] == usage) return true;
    return false;
  }
  bool noKeys() const {
    for (std::size_t i = 2; i < 10 && i < bytes.size(); ++i)
      if (bytes[i] != 0) return false;
    return true;
  }
  // Nothing held, pressed or moved: what the phone is sent as a release.
  bool idle() const {
    return std::all_of(bytes.begin() + std::min<std::ptrdiff_t>(2, std::ptrdiff_t(bytes.size())), bytes.end(),
                       [](int b) { return b == 0; });
  }
  bool absolute() const { return id() == 0x0B && bytes.size() >= 7; }
  int buttons() const { return bytes.size() > 2 ? bytes[2] : 0; }
  int x() const { return bytes[3] | bytes[4] << 8; }
  int y() const { return bytes[5] | bytes[6] << 8; }
  bool relative() const { return id() == 0x0A && bytes.size() >= 7; }
  int wheel() const { return static_cast<std::int8_t>(bytes[6]); }
};

std::string reportsText(const std::vector<PhoneReport>& reports) {
  std::string out;
  for (const auto& r : reports) {
    for (int b : r.bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
    out += ' ';
  }
  return out;
}

class EasyInputEndToEnd : public ::testing::Test {
 protected:
  AvahiService avahi_;
  VelmoraDesktopSession session_{"1400x1000x24"};
  TempDir work_{"velmora-input"};
  // AF_UNIX names are short: the folder's path must leave room for them.
  TempDir bluetooth_{"vbt"};
  std::unique_ptr<ServiceProcess> airplay_, hid_;
  std::optional<Frame> window_;
  std::vector<PhoneReport> reports_;
  // What the user changed in an earlier session, stored before velmora starts.
  nlohmann::json preferences_ = nlohmann::json::object();
  // Where velmora's standard error goes, for suites that read its log lines.
  std::optional<std::filesystem::path> stderrLog_;

  void SetUp() override {
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"tesseract", "xdotool", "ffmpeg", "import", "xmessage"})
      ASSERT_TRUE(programAvailable(tool)) << tool << " is not installed";
    ASSERT_TRUE(session_.storeReturningUser("dark"));
    ASSERT_TRUE(session_.storePreferences(preferences_));
    // Under a 1 GiB address-space limit, as a small machine or a container
    // may set: the live session with its picture and input fits in it.
    std::vector<std::string> argv{"prlimit",
                                  "--as=1073741824",
                                  "--",
                                  binaryPath("/src/velmora"),
                                  "--bluetooth-loopback",
                                  bluetooth_.path().string(),
                                  "--paired",
                                  phoneAddress};
    if (stderrLog_)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" 2>\"$log\"", "sh", stderrLog_->string()});
    ASSERT_TRUE(session_.launch(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));

    // A live picture: the phone's stream plays over and over until the test ends.
    VideoStreamOptions options;
    options.width = 390;
    options.height = 844;
    options.frames = 60;
    options.keyframeInterval = 30;
    const auto streamFile = makeMirrorStreamFile(work_.path(), options, "live");
    ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    airplay_ = startMirrorPhone(avahi_, {.work = work_.path(),
                                         .pinCommand = screenPinCommand(work_.path()),
                                         .stream = streamFile,
                                         .width = 390,
                                         .height = 844,
                                         .extra = {{"repeatUntilHold", true}}});
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "pin.txt"); }, std::chrono::seconds(90)))
        << "no PIN read off the screen; the reader's looks:\n"
        << readFile(work_ / "pin-reads.log");
    writeFile(work_ / "pin-checked", "");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "sent"); }, std::chrono::seconds(90)))
        << "the phone's picture was never sent";

    // Live video asks the link to connect; the phone opens its channels as
    // soon as velmora listens, and reads the empty keyboard report first.
    hid_ = std::make_unique<ServiceProcess>(std::vector<std::string>{python(), sourcePath("tests/peers/hid_phone.py"),
                                                                     bluetooth_.path().string(), phoneAddress, "watch"},
                                            ServiceProcess::Options{});
    const auto first = hid_->readLine(std::chrono::seconds(150));
    ASSERT_TRUE(first) << "the phone never connected";
    ASSERT_EQ(nlohmann::json::parse(*first)["event"], "initialReport") << *first;
    window_ = frameOf(session_.window());
    ASSERT_TRUE(window_);
    runCommand({"xdotool", "windowactivate", "--sync", session_.window()});
  }

  void TearDown() override {
    writeFile(work_ / "done", "");
    if (hid_) hid_->stop();
    if (airplay_) airplay_->waitForExit(std::chrono::seconds(30));
  }

  // Reads reports until `done` holds for what arrived since `from`; false
  // when the phone went quiet first.
  bool readUntil(std::size_t from, const std::function<bool(const std::vector<PhoneReport>&)>& done) {
    while (true) {
      std::vector<PhoneReport> since(reports_.begin() + std::ptrdiff_t(from), reports_.end());
      if (done(since)) return true;
      const auto line = hid_->readLine(std::chrono::seconds(30));
      if (!line) return false;
      const auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object() || event.value("event", "") != "report") continue;
      PhoneReport r;
      const std::string hex = event["hex"];
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) r.bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
      reports_.push_back(r);
    }
  }
  // The wheel steps the phone read since `from`.
  int wheelSince(std::size_t from) const {
    int wheel = 0;
    for (std::size_t i = from; i < reports_.size(); ++i)
      if (reports_[i].relative()) wheel += reports_[i].wheel();
    return wheel;
  }
  // One wheel notch away from the user; the steps the phone scrolled.
  int turnTheWheelOnce() {
    const std::size_t from = reports_.size();
    runCommand({"xdotool", "click", "4"});
    EXPECT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
      return std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.relative() && x.wheel() != 0; });
    })) << reportsText(reports_);
    return wheelSince(from);
  }
  // A point of the window as a share of its width and height, on the screen.
  std::pair<std::string, std::string> at(double u, double v) const {
    return {std::to_string(window_->x + int(window_->width * u)),
            std::to_string(window_->y + int(window_->height * v))};
  }
  // The keys typed last arrive with everything released after them.
  static bool released(const std::vector<PhoneReport>& r, int usage) {
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].keyboard() && r[i].holds(usage))
        for (std::size_t j = i + 1; j < r.size(); ++j)
          if (r[j].keyboard() && r[j].noKeys()) return true;
    return false;
  }
};

TEST_F(EasyInputEndToEnd, ClicksTypingWheelAndDragsOverThePictureReachThePhone) {
  // A click at the picture's centre: the button goes down near the middle
  // of the phone (absolute pointer, 0...32767 on each axis), then up.
  std::size_t from = reports_.size();
  auto [cx, cy] = at(0.5, 0.5);
  runCommand({"xdotool", "mousemove", cx, cy, "click", "1"});
  const auto downAndUp = [](const std::vector<PhoneReport>& r) {
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].absolute() && (r[i].buttons() & 1))
        for (std::size_t j = i + 1; j < r.size(); ++j)
          if (r[j].absolute() && r[j].buttons() == 0) return true;
    return false;
  };
  ASSERT_TRUE(readUntil(from, downAndUp)) << reportsText(reports_);
  for (const PhoneReport& r : std::vector<PhoneReport>(reports_.begin() + std::ptrdiff_t(from), reports_.end()))
    if (r.absolute() && (r.buttons() & 1)) {
      EXPECT_NEAR(r.x(), 16384, 32768 * 0.15) << reportsText(reports_);
      EXPECT_NEAR(r.y(), 16384, 32768 * 0.15) << reportsText(reports_);
      break;
    }

  // What the user sees while operating the phone.
  const auto shots = std::filesystem::path(binaryDir()) / "screenshots";
  std::filesystem::create_directories(shots);
  runCommand({"import", "-window", "root", (shots / "easy-input-live.png").string()}, {}, std::chrono::seconds(30));

  // Typed text with a shifted letter and a digit: a (4), Shift with b (5),
  // 1 (30), and every key released at the end.
  from = reports_.size();
  runCommand({"xdotool", "type", "--delay", "60", "aB1"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) { return released(r, 30); }))
      << reportsText(reports_);
  const std::vector<PhoneReport> typed(reports_.begin() + std::ptrdiff_t(from), reports_.end());
  auto any = [&](auto predicate) { return std::any_of(typed.begin(), typed.end(), predicate); };
  EXPECT_TRUE(any([](const PhoneReport& r) { return r.keyboard() && r.holds(4) && r.modifiers() == 0; }))
      << reportsText(typed);
  EXPECT_TRUE(any([](const PhoneReport& r) { return r.keyboard() && r.holds(5) && (r.modifiers() & 0x02); }))
      << reportsText(typed);
  EXPECT_TRUE(any([](const PhoneReport& r) { return r.keyboard() && r.holds(30) && r.modifiers() == 0; }))
      << reportsText(typed);
  EXPECT_TRUE(typed.back().keyboard() && typed.back().noKeys()) << reportsText(typed);

  // A wheel turn away from the user scrolls the phone's content.
  const int wheel = turnTheWheelOnce();
  // One notch at the default sensitivity is one step, up the page.
  EXPECT_EQ(wheel, 1) << reportsText(reports_);

  // A drag from the upper to the lower part of the picture: the button is
  // held while the phone's point moves down its screen, then let go.
  from = reports_.size();
  auto [x0, y0] = at(0.5, 0.35);
  runCommand({"xdotool", "mousemove", x0, y0, "mousedown", "1"});
  for (double v = 0.4; v <= 0.651; v += 0.05) {
    auto [x, y] = at(0.5, v);
    runCommand({"xdotool", "mousemove", x, y});
  }
  runCommand({"xdotool", "mouseup", "1"});
  const auto dragged = [](const std::vector<PhoneReport>& r) {
    std::optional<int> firstY;
    bool moved = false;
    for (const PhoneReport& x : r) {
      if (!x.absolute()) continue;
      if (x.buttons() & 1) {
        if (!firstY) firstY = x.y();
        else if (x.y() > *firstY + 32768 * 0.15) moved = true;
      } else if (moved) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(readUntil(from, dragged)) << reportsText(
      std::vector<PhoneReport>(reports_.begin() + std::ptrdiff_t(from), reports_.end()));
}

TEST_F(EasyInputEndToEnd, NothingReachesThePhoneFromOutsideTheWindowOrWhileAnotherWindowHasTheKeys) {
  // A marker typed into the Easy window: the phone reads it, then all keys up.
  const auto marker = [&](int usage, const char* key) {
    runCommand({"xdotool", "windowactivate", "--sync", session_.window()});
    runCommand({"xdotool", "key", key});
    EXPECT_TRUE(readUntil(reports_.size(), [&](const std::vector<PhoneReport>& r) { return released(r, usage); }))
        << reportsText(reports_);
  };
  marker(29, "z");
  const std::size_t from = reports_.size();

  // A click on the desktop beside the window, then keys typed into another
  // application's window. When the Easy window loses the keyboard the phone
  // is told that nothing is held; beyond that, the next thing it reads is
  // the marker typed once the Easy window is back.
  runCommand({"xdotool", "mousemove", std::to_string(std::max(5, window_->frameX() - 40)), "20", "click", "1"});
  ServiceProcess other({"xmessage", "-title", "velmora-other", "-geometry", "300x100+20+20", "another application"},
                       ServiceProcess::Options{.environment = {}, .captureStdout = false});
  std::string otherWindow;
  ASSERT_TRUE(
      waitUntil([&] { return !(otherWindow = visibleWindow("velmora-other")).empty(); }, std::chrono::seconds(30)));
  runCommand({"xdotool", "windowactivate", "--sync", otherWindow});
  runCommand({"xdotool", "type", "--delay", "60", "qq"});
  marker(27, "x");
  const std::vector<PhoneReport> after(reports_.begin() + std::ptrdiff_t(from), reports_.end());
  const auto markerAt = std::find_if(after.begin(), after.end(), [](const PhoneReport& r) { return r.holds(27); });
  ASSERT_NE(markerAt, after.end());
  for (auto r = after.begin(); r != markerAt; ++r)
    EXPECT_TRUE(r->idle()) << "before the marker: " << reportsText(after);
  for (const PhoneReport& r : after) EXPECT_FALSE(r.keyboard() && r.holds(20)) << reportsText(after);
}

// A user who switched the pointer experiment off and raised the scroll
// sensitivity to its top: the phone's pointer moves by relative reports
// and one wheel notch scrolls further.
class EasyInputEndToEndRelative : public EasyInputEndToEnd {
 protected:
  EasyInputEndToEndRelative() {
    preferences_ = {{"easyPointerSpikeEnabled", false},
                    {"easyPointerDefaultsMigrated", true},
                    {"easyPerformanceDefaultsVersion", 2},
                    {"scrollSensitivity", 20.0}};
  }
};

TEST_F(EasyInputEndToEndRelative, ThePointerMovesByRelativeReportsAndTheWheelFollowsTheSensitivity) {
  auto [cx, cy] = at(0.5, 0.5);
  runCommand({"xdotool", "mousemove", cx, cy});
  std::size_t from = reports_.size();
  runCommand({"xdotool", "mousemove_relative", "--sync", "40", "0"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    int dx = 0;
    for (const PhoneReport& x : r)
      if (x.relative()) dx += static_cast<std::int8_t>(x.bytes[3]);
    return dx > 0;
  })) << reportsText(reports_);
  for (std::size_t i = from; i < reports_.size(); ++i) EXPECT_FALSE(reports_[i].absolute()) << reportsText(reports_);

  from = reports_.size();
  runCommand({"xdotool", "click", "1"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].relative() && (r[i].buttons() & 1))
        for (std::size_t j = i + 1; j < r.size(); ++j)
          if (r[j].relative() && r[j].buttons() == 0) return true;
    return false;
  })) << reportsText(reports_);

  const int wheel = turnTheWheelOnce();
  EXPECT_GE(std::abs(wheel), 2) << reportsText(reports_);
}

// A user with the movement clutch on and live movement off (relative
// pointer): the pointer moves only while the right button is held, and the
// right button itself never reaches the phone.
class EasyInputEndToEndClutch : public EasyInputEndToEnd {
 protected:
  EasyInputEndToEndClutch() {
    preferences_ = {{"easyPointerSpikeEnabled", false},
                    {"easyPointerDefaultsMigrated", true},
                    {"easyPerformanceDefaultsVersion", 2},
                    {"easyMouseClutchMode", true},
                    {"easyLiveMouse", false}};
  }
  int dxSince(std::size_t from) const {
    int dx = 0;
    for (std::size_t i = from; i < reports_.size(); ++i)
      if (reports_[i].relative()) dx += static_cast<std::int8_t>(reports_[i].bytes[3]);
    return dx;
  }
};

TEST_F(EasyInputEndToEndClutch, ThePointerMovesOnlyWhileTheRightButtonIsHeld) {
  auto [cx, cy] = at(0.5, 0.5);
  runCommand({"xdotool", "mousemove", cx, cy});
  // Without the button: the next thing the phone reads is the marker.
  std::size_t from = reports_.size();
  runCommand({"xdotool", "mousemove_relative", "--sync", "40", "0"});
  runCommand({"xdotool", "key", "z"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) { return released(r, 29); }))
      << reportsText(reports_);
  EXPECT_EQ(dxSince(from), 0) << reportsText(reports_);

  // With the right button held the pointer follows; the button stays here.
  from = reports_.size();
  runCommand({"xdotool", "mousedown", "3"});
  for (double u = 0.45; u >= 0.349; u -= 0.05) {
    auto [x, y] = at(u, 0.5);
    runCommand({"xdotool", "mousemove", x, y});
  }
  runCommand({"xdotool", "mouseup", "3"});
  ASSERT_TRUE(readUntil(from, [&](const std::vector<PhoneReport>&) { return dxSince(from) < 0; }))
      << reportsText(reports_);
  for (std::size_t i = from; i < reports_.size(); ++i)
    if (reports_[i].relative()) {
      EXPECT_EQ(reports_[i].buttons(), 0) << reportsText(reports_);
    }
}

// Every (kind, phase) of the inputs a saved session holds.
std::vector<std::pair<std::string, std::string>> recordedInputs(const nlohmann::json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.is_object()) {
    if (value.contains("kind") && value.contains("phase") && value["kind"].is_string() && value["phase"].is_string())
      out.emplace_back(value["kind"], value["phase"]);
    for (const auto& [key, item] : value.items()) {
      auto inner = recordedInputs(item);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      auto inner = recordedInputs(item);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// The phone connected, the toolbar's commands for it are enabled: Home
// reaches the phone as a consumer press and its release.
TEST_F(EasyInputEndToEnd, TheToolbarsPhoneCommandsAreEnabledAndHomeReachesThePhone) {
  std::optional<nlohmann::json> home;
  ASSERT_TRUE(waitUntil(
      [&] {
        home = session_.find("iPhone Home", "push button", 5);
        return home && (*home)["enabled"].get<bool>();
      },
      std::chrono::seconds(30)))
      << session_.lastMiss() << (home ? home->dump() : "");
  EXPECT_EQ((*home)["description"].get<std::string>().find("Bluetooth"), std::string::npos) << home->dump();
  const std::size_t from = reports_.size();
  ASSERT_TRUE(session_.click("iPhone Home", "push button")) << session_.lastMiss();
  EXPECT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    for (std::size_t i = 0; i < r.size(); ++i)
      if (r[i].id() == 0x02 && !r[i].idle())
        for (std::size_t j = i + 1; j < r.size(); ++j)
          if (r[j].id() == 0x02 && r[j].idle()) return true;
    return false;
  })) << reportsText(reports_);
}

TEST_F(EasyInputEndToEnd, ARecordingMadeWithTheToolbarHoldsTheUsersInputAndReplaysIt) {
  ASSERT_TRUE(session_.click("Record automation", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("Stop automation recording", "push button", 30)) << session_.lastMiss();
  runCommand({"xdotool", "windowactivate", "--sync", session_.window()});
  std::size_t from = reports_.size();
  runCommand({"xdotool", "key", "c"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) { return released(r, 6); }))
      << reportsText(reports_);
  from = reports_.size();
  auto [cx, cy] = at(0.5, 0.5);
  runCommand({"xdotool", "mousemove", cx, cy, "click", "1"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    return std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.absolute() && (x.buttons() & 1); }) &&
           r.back().absolute() && r.back().buttons() == 0;
  })) << reportsText(reports_);
  ASSERT_TRUE(session_.click("Stop automation recording", "push button")) << session_.lastMiss();

  // The session on disk, as the recorder left it.
  const auto folder = session_.home() / "data" / "Velmora" / "Automations";
  std::filesystem::path manifest;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
          if (std::filesystem::exists(entry.path() / "automation.json")) manifest = entry.path() / "automation.json";
        return !manifest.empty();
      },
      std::chrono::seconds(30)))
      << "no session saved under " << folder;
  const auto inputs = recordedInputs(nlohmann::json::parse(readFile(manifest), nullptr, false));
  auto holds = [&](const std::string& kind, const std::string& phase) {
    return std::find(inputs.begin(), inputs.end(), std::make_pair(kind, phase)) != inputs.end();
  };
  EXPECT_TRUE(holds("keyboardReport", "keyPress")) << readFile(manifest);
  EXPECT_TRUE(holds("pointer", "down")) << readFile(manifest);
  EXPECT_TRUE(holds("pointer", "up")) << readFile(manifest);

  // Played from the toolbar's menu ("Play Latest" comes first), the phone
  // reads the key and the click again.
  from = reports_.size();
  ASSERT_TRUE(session_.click("Play saved automation", "push button")) << session_.lastMiss();
  runCommand({"xdotool", "key", "Down", "Return"});
  EXPECT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    const bool key = std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.keyboard() && x.holds(6); });
    const bool click =
        std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.absolute() && (x.buttons() & 1); });
    return key && click;
  })) << reportsText(std::vector<PhoneReport>(reports_.begin() + std::ptrdiff_t(from), reports_.end()));
}


// A replay from the toolbar holding a key when velmora gets SIGTERM: the
// phone reads every key let go before velmora exits.
TEST_F(EasyInputEndToEnd, AReplayEndedBySigtermLetsGoOfTheKeyItHolds) {
  const auto folder = session_.home() / "data" / "Velmora" / "Automations";
  std::filesystem::create_directories(folder / "held");
  // The newest by far, so that "Play Latest" is this one.
  const nlohmann::json held = {{"schemaVersion", 1},
                               {"id", "held"},
                               {"startedAt", 4.0e9},
                               {"endedAt", 4.0e9 + 60},
                               {"durationMilliseconds", 60000},
                               {"initialGeometry", nlohmann::json::object()},
                               {"events",
                                {{{"sequence", 1},
                                  {"elapsedMilliseconds", 10},
                                  {"timestamp", 4.0e9},
                                  {"kind", "keyboardReport"},
                                  {"phase", "keyPress"},
                                  {"reason", "Keyboard"},
                                  {"geometry", nlohmann::json::object()},
                                  {"input",
                                   {{"kind", "keyboardReport"},
                                    {"phase", "keyPress"},
                                    {"source", "Keyboard"},
                                    {"details", {{"modifiers", "0x00"}, {"keys", "[0x04]"}}}}}},
                                 {{"sequence", 2},
                                  {"elapsedMilliseconds", 60000},
                                  {"timestamp", 4.0e9 + 60},
                                  {"kind", "keyboardReport"},
                                  {"phase", "keyRelease"},
                                  {"reason", "Keyboard"},
                                  {"geometry", nlohmann::json::object()},
                                  {"input",
                                   {{"kind", "keyboardReport"},
                                    {"phase", "keyRelease"},
                                    {"source", "Keyboard"},
                                    {"details", {{"modifiers", "0x00"}, {"keys", "[]"}}}}}}}}};
  writeFile(folder / "held" / "automation.json", held.dump());
  // A recording's stop lists the sessions again.
  ASSERT_TRUE(session_.click("Record automation", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.click("Stop automation recording", "push button")) << session_.lastMiss();
  ASSERT_TRUE(session_.find("Record automation", "push button", 30)) << session_.lastMiss();

  std::size_t from = reports_.size();
  ASSERT_TRUE(session_.click("Play saved automation", "push button")) << session_.lastMiss();
  runCommand({"xdotool", "key", "Down", "Return"});
  ASSERT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    return std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.keyboard() && x.holds(4); });
  })) << reportsText(reports_);
  from = reports_.size();
  velmora::test::signalProcess(session_.process()->pid(), SIGTERM);
  EXPECT_TRUE(readUntil(from, [](const std::vector<PhoneReport>& r) {
    return std::any_of(r.begin(), r.end(), [](const PhoneReport& x) { return x.keyboard() && x.noKeys(); });
  })) << reportsText(std::vector<PhoneReport>(reports_.begin() + std::ptrdiff_t(from), reports_.end()));
  EXPECT_EQ(session_.process()->waitForExit(), 0);
}

// The toolbar's Unlock with the phone connected and a passcode saved in a
// keyring that cannot give it: velmora says why at once, or as soon as it
// stops waiting, and its windows answer meanwhile; never "no passcode saved".
class EasyUnlockKeyringEndToEnd : public EasyInputEndToEnd {
 protected:
  std::optional<SecretService> keyring_;
  std::filesystem::path log_ = work_ / "velmora.log";

  EasyUnlockKeyringEndToEnd() {
    preferences_["autoUnlock"] = true;
    stderrLog_ = log_;
  }
  // The keyring holds the passcode before velmora starts.
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << session_.failure();
    keyring_.emplace(&session_.bus());
    ASSERT_TRUE(keyring_->ready()) << keyring_->failure();
    const auto stored = runCommand({"secret-tool", "store", "--label=Velmora passcode", "server", "com.tamsel.Velmora",
                                    "user", "devicePasscode", "type", "plaintext"},
                                   "2468", std::chrono::seconds(10), keyring_->environment());
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    EasyInputEndToEnd::SetUp();
  }
  // Unlock is in the toolbar's overflow menu; like Home, it waits for the phone.
  bool pressUnlock() {
    return waitUntil(
               [&] {
                 const auto home = session_.find("iPhone Home", "push button", 5);
                 return home && (*home)["enabled"].get<bool>();
               },
               std::chrono::seconds(30)) &&
           session_.click("Show more Easy controls", "push button") && session_.click("Unlock", "menu item");
  }
  // The feedback beside the toolbar, as a screen reader finds it.
  bool shows(const std::string& sentence, int seconds = 20) {
    return session_.find(sentence, "frame", seconds).has_value();
  }
  std::size_t logged(const std::string& text) const { return xwindow::logCount(log_, text); }
  // Each press of Unlock is logged once the keyring has answered; `n` presses so far.
  bool unlockAnswered(std::size_t n) const {
    return waitUntil([&] { return logged("[EasyAutoUnlock] requested ") == n; }, std::chrono::seconds(60));
  }
};

TEST_F(EasyUnlockKeyringEndToEnd, ALockedKeyringIsToldWithoutAPromptToWaitOn) {
  const auto locked = runCommand(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default"},
      {}, std::chrono::seconds(10), keyring_->environment());
  ASSERT_EQ(locked.exitCode, 0) << locked.err;
  ASSERT_TRUE(pressUnlock()) << session_.lastMiss();
  ASSERT_TRUE(unlockAnswered(1)) << readFile(log_);
  EXPECT_EQ(logged("bluetoothConnected=true"), 1u) << readFile(log_);
  EXPECT_EQ(logged("[EasyAutoUnlock] feedback shown id=keyring-locked message=The keyring is locked: "
                   "unlock it and press Unlock again"),
            1u);
  // Nothing was asked of the keyring that would put up its unlock prompt.
  EXPECT_FALSE(session_.bus().hasOwner("org.gnome.keyring.SystemPrompter"));
  EXPECT_EQ(logged("reason=no-passcode"), 0u);
}

TEST_F(EasyUnlockKeyringEndToEnd, AStalledKeyringHoldsNoWindowAndTheSavedPasscodeIsNotReportedMissing) {
  keyring_->pause();
  ASSERT_TRUE(pressUnlock()) << session_.lastMiss();
  ASSERT_TRUE(shows("Reading the passcode from the keyring")) << session_.lastMiss();
  // While the read waits, the windows answer a screen reader: the toolbar's
  // buttons are found before the read has given up.
  const std::string gaveUp = "[EasyAutoUnlock] feedback shown id=keyring-timed-out";
  EXPECT_TRUE(session_.find("iPhone Home", "push button")) << session_.lastMiss();
  EXPECT_EQ(logged(gaveUp), 0u) << "the read was over before the toolbar answered";
  ASSERT_TRUE(unlockAnswered(1)) << readFile(log_);
  EXPECT_TRUE(waitUntil([&] { return logged(gaveUp + " message=The keyring did not answer: press Unlock again") == 1; },
                        std::chrono::seconds(10)));
  // Once it answers again, the passcode is there and goes to the phone.
  keyring_->resume();
  // The feedback, a popup, takes the next click while it shows.
  ASSERT_TRUE(waitUntil([&] { return logged("[EasyAutoUnlock] feedback dismissed id=keyring-timed-out") == 1; },
                        std::chrono::seconds(20)));
  ASSERT_TRUE(pressUnlock()) << session_.lastMiss();
  ASSERT_TRUE(unlockAnswered(2)) << readFile(log_);
  EXPECT_EQ(logged("reason=no-passcode"), 0u);
  EXPECT_EQ(logged("hasPasscode=true"), 1u) << readFile(log_);
}

}  // namespace
