// The headless tool as another process drives it.
#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "Bluetooth/HIDReports.h"
#include "support/BlueZMock.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/XDesktop.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

std::string tool() { return velmora::test::binaryDir() + "/tests/tools/bluetooth-hid-tool"; }

// The limit only bounds a hang: tshark's decode is slow on a busy machine.
json next(ServiceProcess& process, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto line = process.readLine(limit);
  // A null result means no line came within the limit. readUntil takes it as the end of the
  // output, and a direct comparison with an expected object fails on it.
  if (!line) return json();
  // The false argument turns parse exceptions off, so a line that is not JSON becomes a discarded
  // value, which equals no expected object.
  return json::parse(*line, nullptr, false);
}

}  // namespace

TEST(BluetoothHIDTool, LoopbackPublishesTheRecordAndStopsOnSigterm) {
  TempDir folder("velmora-bt-tool");
  ServiceProcess::Options options;
  // The middle line is not JSON. Two publications around it show that the tool reports the bad
  // line and goes on to the command after it.
  options.standardInput = "{\"command\":\"publish\"}\nnonsense\n{\"command\":\"publish\"}\n";
  ServiceProcess process({tool(), "--loopback", folder.path().string(), "--paired", "AA:BB:CC:DD:EE:FF"}, options);
  EXPECT_EQ(next(process), (json{{"backend", "loopback"}, {"folder", folder.path().string()}}));
  // The error is written at once, each publication when the stack has answered.
  std::multiset<std::string> events;
  // Arrival order is not fixed, so the three lines are compared as a collection. It has to be a
  // multiset because the two publications print the same text, which a set would fold into one.
  // dump() writes object keys in sorted order, which is why "event" comes first in the expected
  // strings.
  for (int i = 0; i < 3; ++i) events.insert(next(process).dump());
  EXPECT_EQ(events, (std::multiset<std::string>{R"({"event":"error","message":"not a command"})",
                                                R"({"event":"published","published":true})",
                                                R"({"event":"published","published":true})"}));
  EXPECT_NE(readFile(folder / "velmora-sdp-record.xml").find("<attribute id=\"0x0206\">"), std::string::npos);
  // The signal must lead to an orderly stop: a final "stopped" line and exit code 0. A process
  // killed by the default SIGTERM action would give neither.
  velmora::test::signalProcess(process.pid(), SIGTERM);
  EXPECT_EQ(next(process), (json{{"event", "stopped"}}));
  EXPECT_EQ(process.waitForExit(), 0);
}

TEST(BluetoothHIDTool, BlueZPairingBecomesANotificationLine) {
  BlueZMock mock;
  if (!mock.ready()) VELMORA_SKIP_UNLESS_CI() << mock.failure();
  // Adapter and device are in the mock before the tool starts, so the later pairing is a change to
  // a device that was already there.
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora test"}).exitCode, 0);
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", "11:22:33:44:55:66", "iPhone"}).exitCode, 0);
  ServiceProcess process({tool(), "--bluez"}, {});
  // There is no loopback folder with this backend, so the greeting carries null in its place.
  EXPECT_EQ(next(process), (json{{"backend", "bluez"}, {"folder", nullptr}}));
  // The tool reads the objects before it can see them change.
  ASSERT_TRUE(
      waitUntil([&] { return mock.methodCalls("/org/bluez", "RegisterAgent").find("Velmora") != std::string::npos; }));
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.PairDevice", {"hci0", "11:22:33:44:55:66", "5898764"}).exitCode, 0);
  json event = next(process);
  EXPECT_EQ(event["event"], "notification");
  EXPECT_EQ(event["name"], "VelmoraEasyBluetoothPairingCompleted");
  EXPECT_EQ(event["address"], "11:22:33:44:55:66");
  // The peer is the device's object path: the adapter's path, then "dev_" and the address with its
  // colons turned into underscores.
  EXPECT_EQ(event["peer"], "/org/bluez/hci0/dev_11_22_33_44_55_66");
  velmora::test::signalProcess(process.pid(), SIGTERM);
  EXPECT_EQ(next(process), (json{{"event", "stopped"}}));
}

namespace {

// Lines of one process until `done` holds for one of them.
std::vector<json> readUntil(ServiceProcess& process, const std::function<bool(const json&)>& done) {
  // The matching line is kept as the last element, so callers look at back() for it. Reading also
  // stops after 100 lines or when next() gives null. The result may then end in some other line or
  // be empty, so a caller has to check what it got. The time limit applies to each line, not to
  // the whole read.
  std::vector<json> lines;
  for (int i = 0; i < 100; ++i) {
    json line = next(process);
    if (line.is_null()) break;
    lines.push_back(line);
    if (done(line)) break;
  }
  return lines;
}

}  // namespace

TEST(BluetoothHIDTool, PhoneReceivesTheInitialReportAndControlRepliesAsTsharkReadsThem) {
  TempDir folder("velmora-bt-link");
  const std::string address = "AA:BB:CC:DD:EE:FF";
  // The phone side starts first and must say it is listening before the tool is launched, because
  // the tool's auto-connect runs as soon as it reads its input.
  ServiceProcess phone({python(), sourcePath("tests/peers/hid_phone.py"), folder.path().string(), address, "serve",
                        (folder / "control.pcap").string()},
                       {});
  ASSERT_EQ(next(phone), (json{{"event", "listening"}}));
  ServiceProcess::Options options;
  options.standardInput = "{\"command\":\"autoConnect\",\"source\":\"video path peer\"}\n";
  options.environment = {{"VELMORA_DEFAULTS_FILE", (folder / "defaults.plist").string()}};
  ServiceProcess link({tool(), "--loopback", folder.path().string(), "--paired", address}, options);
  // A line without a phase yields the null default here, which differs from "connected", so
  // unrelated events are simply passed over.
  auto events = readUntil(
      link, [](const json& e) { return e.value("event", "") == "overlay" && e.value("phase", json()) == "connected"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(
      events.back(),
      (json{{"event", "overlay"}, {"phase", "connected"}, {"message", "Bluetooth connected"}, {"detail", address}}));
  // These two events may stand anywhere before the overlay, so they are searched for instead of
  // being expected at an index.
  EXPECT_NE(std::find(events.begin(), events.end(), json{{"event", "connected"}, {"connected", true}}), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), json{{"event", "status"}, {"text", "Bluetooth is ready"}}),
            events.end());
  // Eleven bytes: the header a1, report ID 01 and nine zeros. The header's high digit is the DATA
  // type and its low digit the input report type, which the loop below checks through tshark.
  EXPECT_EQ(next(phone), (json{{"event", "initialReport"}, {"hex", "a101000000000000000000"}}));

  // request -> reply bytes, and tshark's transaction type / report type / result / protocol / report ID.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"41", "a101000000000000000000"},
      {"42", "00"},
      {"43", "00"},
      {"4901", "a101000000000000000000"},
      {"520100", "00"},
      {"60", "a001"},
      {"71", "00"},
      {"15", "00"},
      {"90", "00"},
  };
  // Replies are read in table order, one line per request. Comparing the echoed request as well
  // makes a lost or extra reply show up as a mismatch at the entry where it happened.
  for (auto& [request, reply] : expected) {
    json line = next(phone);
    ASSERT_EQ(line["event"], "reply");
    EXPECT_EQ(line["request"], request);
    EXPECT_EQ(line["reply"], reply) << request;
    ASSERT_FALSE(line["tshark"].empty()) << request;
    const std::string type = line["tshark"][0];
    // A reply of 00 is a lone header byte: the high digit 0 is the transaction type and the low
    // digit 0 the result. The other replies in the table begin with a, the DATA type, and carry a
    // payload.
    if (reply == "00") {
      EXPECT_EQ(type, "0x00") << request;  // HANDSHAKE
      EXPECT_EQ(line["tshark"][2], "0x00") << request;  // successful
    } else {
      EXPECT_EQ(type, "0x0a") << request;  // DATA
    }
    if (reply == "a001") {  // report protocol
      EXPECT_EQ(line["tshark"][3], "0x01");
    }
    // 22 hex digits are 11 bytes, the length of the full input report. That picks the answers to
    // 41 and 4901 and leaves out the two-byte a001, whose header has no report type to compare.
    if (reply.size() == 22) {
      EXPECT_EQ(line["tshark"][1], "0x01");  // input report
    }
  }
  EXPECT_EQ(next(phone), (json{{"event", "done"}}));
  velmora::test::signalProcess(link.pid(), SIGTERM);
  // Other events may still be queued ahead of the final line, so this reads up to it instead of
  // expecting it next.
  EXPECT_EQ(readUntil(link,
                      [](const json& e) {
                        return e == json{{"event", "stopped"}};
                      })
                .back(),
            (json{{"event", "stopped"}}));
}

TEST(BluetoothHIDTool, PrepareConnectForgetAndResetFromOutside) {
  TempDir folder("velmora-bt-link");
  ServiceProcess::Options options;
  options.standardInput =
      "{\"command\":\"prepare\"}\n{\"command\":\"connect\",\"address\":\"zz\"}\n{\"command\":\"forget\"}\n"
      "{\"command\":\"reset\"}\n{\"command\":\"autoConnect\",\"source\":\"toolbar\"}\n";
  ServiceProcess link({tool(), "--loopback", folder.path().string(), "--paired", "AA:BB:CC:DD:EE:FF"}, options);
  // Reading ends at the first failed phase. The connect to "zz" must therefore not produce one, or
  // back() would hold that event and not the auto-connect's.
  auto events = readUntil(link, [](const json& e) { return e.value("phase", json()) == "failed"; });
  ASSERT_FALSE(events.empty());
  // Shows that the reset ran, and that the commands after the unusable address were still carried
  // out.
  EXPECT_NE(std::find(events.begin(), events.end(), json{{"event", "status"}, {"text", "Bluetooth preparation reset"}}),
            events.end());
  // Forgotten before the auto-connect, which prepares again: nothing to connect.
  EXPECT_EQ(events.back(), (json{{"event", "overlay"},
                                 {"phase", "failed"},
                                 {"message", "Bluetooth unavailable"},
                                 {"detail", "No app-paired device"}}));
}

TEST(BluetoothHIDTool, PanelShowsOnAnXServerAndReportsItsTexts) {
#ifndef VELMORA_TESTS_HAVE_VIEWS
  GTEST_SKIP() << "built without the views";
#endif
  XDesktop desktop;
  if (!desktop.ready()) VELMORA_SKIP_UNLESS_CI() << desktop.failure();
  TempDir folder("velmora-bt-panel");
  ServiceProcess::Options options;
  options.standardInput = "{\"command\":\"prepare\"}\n";
  options.environment = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", desktop.display()}};
  ServiceProcess link({tool(), "--loopback", folder.path().string(), "--paired", "AA:BB:CC:DD:EE:FF", "--panel"},
                      options);
  // The panel's last instruction, compared in full. Its arrival is what ends the read below, so a
  // change to this text in the panel has to be made here too.
  const std::string ready =
      "Now open Bluetooth Settings on the iPhone, select this computer, then choose the same iPhone here.";
  auto events =
      readUntil(link, [&](const json& e) { return e.value("event", "") == "panel" && e["instruction"] == ready; });
  std::vector<json> panel;
  std::copy_if(events.begin(), events.end(), std::back_inserter(panel),
               [](const json& e) { return e["event"] == "panel"; });
  // Two events at least, or front() and back() would be the same line and the change from the
  // first status to the last would go unchecked.
  ASSERT_GE(panel.size(), 2u);
  EXPECT_EQ(panel.front()["status"], "Ready to prepare Bluetooth");
  EXPECT_EQ(panel.back()["status"], "Bluetooth is ready");
  // No two panel events in a row say the same.
  for (std::size_t i = 1; i < panel.size(); ++i) EXPECT_NE(panel[i], panel[i - 1]);

  auto found = searchVisibleWindows({"--sync", "--name", "Connect Bluetooth Input"}, std::chrono::seconds(10));
  ASSERT_EQ(found.exitCode, 0) << found.err;
  // The search prints one window ID per line, and the first is used. Without a newline, find()
  // gives npos and substr() keeps the whole text.
  auto info = runCommand({"xwininfo", "-id", found.out.substr(0, found.out.find('\n'))});
  EXPECT_NE(info.out.find("Width: 500"), std::string::npos) << info.out;
  // 390 high, or taller where its cards need more at that width.
  std::smatch height;
  ASSERT_TRUE(std::regex_search(info.out, height, std::regex(R"(Height: ([0-9]+))"))) << info.out;
  EXPECT_GE(std::stoi(height[1]), 390) << info.out;
  velmora::test::signalProcess(link.pid(), SIGTERM);
  EXPECT_EQ(readUntil(link,
                      [](const json& e) {
                        return e == json{{"event", "stopped"}};
                      })
                .back(),
            (json{{"event", "stopped"}}));
}

// A person types into the tool's window on a real X desktop; the phone's
// reports are read back by tshark through the descriptor Velmora published.
TEST(BluetoothHIDTool, TypingInTheWindowReachesThePhoneAndFocusLossReleasesIt) {
  // Checked before anything is started, so a machine lacking one of the programs leaves the test
  // without a desktop or processes.
  for (const char* program : {"xdotool", "xmessage", "tshark"})
    if (!programAvailable(program)) VELMORA_SKIP_UNLESS_CI() << program << " is not installed";
  XDesktop desktop;
  if (!desktop.ready()) VELMORA_SKIP_UNLESS_CI() << desktop.failure();
  TempDir folder("velmora-bt-window");
  const std::string address = "AA:BB:CC:DD:EE:FF";
  ServiceProcess::Options options;
  options.environment = {{"VELMORA_DEFAULTS_FILE", (folder / "defaults.plist").string()}, {"QT_QPA_PLATFORM", "xcb"}};
  ServiceProcess link({tool(), "--loopback", folder.path().string(), "--paired", address, "--window"}, options);
  // Prepared and shown, in either order.
  std::optional<json> shown;
  bool ready = false;
  // What matters is gathered in the two captured variables, so the returned lines are dropped. The
  // window event is kept whole because its ID is needed for xdotool.
  readUntil(link, [&](const json& e) {
    if (e.value("event", "") == "window") shown = e;
    if (e == json{{"event", "status"}, {"text", "Bluetooth is ready"}}) ready = true;
    return shown && ready;
  });
  ASSERT_TRUE(shown && ready);
  const std::string window = std::to_string((*shown)["id"].get<long long>());
  auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", window}).out;
  EXPECT_NE(geometry.find("WIDTH=390\nHEIGHT=844"), std::string::npos) << geometry;
  EXPECT_EQ(runCommand({"xdotool", "getwindowname", window}).out, "bluetooth-hid-tool\n");

  const auto capture = folder / "reports.pcap";
  // This comes after the tool is ready because the phone is handed the published record, which
  // must exist by then, to decode the reports with.
  ServiceProcess phone({python(), sourcePath("tests/peers/hid_phone.py"), folder.path().string(), address, "record",
                        (folder / "velmora-sdp-record.xml").string(), capture.string()},
                       {});
  ASSERT_EQ(next(phone), (json{{"event", "initialReport"}, {"hex", "a101000000000000000000"}}));
  // The phone's initial report and the tool's own connected event are both awaited before the
  // first key, so that the typing meets a link both ends know of.
  ASSERT_FALSE(readUntil(link, [](const json& e) {
                 return e == json{{"event", "connected"}, {"connected", true}};
               }).empty());

  ASSERT_EQ(runCommand({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
  ASSERT_EQ(runCommand({"xdotool", "type", "--delay", "60", "Ab1"}).exitCode, 0);
  // Shift pressed and released by itself must reach the phone too, as a report with a modifier and
  // no key, followed by an empty one.
  ASSERT_EQ(runCommand({"xdotool", "key", "--delay", "60", "shift"}).exitCode, 0);
  ServiceProcess other({"xmessage", "-name", "velmora-other-window", "another window"}, {{}, {}, false});
  auto found = searchVisibleWindows({"--sync", "--classname", "velmora-other-window"});
  ASSERT_EQ(found.exitCode, 0);
  // Activating the other window takes the focus from the tool's. No key is held at that point, yet
  // an empty report is expected for the IDs 01, 0a and 02.
  ASSERT_EQ(runCommand({"xdotool", "windowactivate", "--sync", found.out.substr(0, found.out.find('\n'))}).exitCode, 0);
  // All thirteen reports below, the releases included, reach the phone.
  std::size_t arrived = 0;
  // The phone prints a running count. Thirteen is 4 for A, 2 for b, 2 for 1, 2 for Shift alone and
  // 3 for the focus loss. Change the typed text or the expected table and this number has to
  // follow.
  while (arrived < 13) {
    json line = next(phone);
    if (line.value("event", "") != "arrived") break;
    arrived = line["count"].get<std::size_t>();
  }
  EXPECT_EQ(arrived, 13u);
  // The file's name is the capture's path plus ".stop". It is written after the count is reached,
  // so that the last releases are in the capture before the phone goes on to print its decoded
  // reports.
  writeFile(folder / "reports.pcap.stop", "");

  struct Seen {
    std::string reportID;
    std::vector<std::string> modifiers, keys;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // The first two characters of the tshark text are the report ID. The first line that is not a
  // report ends the list.
  for (json line = next(phone); line.value("event", "") == "report"; line = next(phone))
    seen.push_back({line["tshark"].get<std::string>().substr(0, 2), line["modifiers"], line["keys"]});
  const std::vector<std::string> none, shift{"LeftShift"};
  const std::vector<Seen> expected = {
      // xdotool lets Shift go before the letter.
      {"01", shift, none},       {"01", shift, {"a and A"}}, {"01", none, {"a and A"}}, {"01", none, none},  // A
      {"01", none, {"b and B"}}, {"01", none, none},                                             // b
      {"01", none, {"1 and !"}}, {"01", none, none},                                             // 1
      {"01", shift, none},       {"01", none, none},                                                   // Shift alone
      {"01", none, none},        {"0a", none, none},         {"02", none, none},  // focus left
  };
  EXPECT_EQ(seen.size(), expected.size());
  // Running to the shorter length keeps the indexes valid when the sizes differ, and still shows
  // where the two lists part.
  for (std::size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
    EXPECT_EQ(seen[i].reportID, expected[i].reportID) << i;
    EXPECT_EQ(seen[i].modifiers, expected[i].modifiers) << i;
    EXPECT_EQ(seen[i].keys, expected[i].keys) << i;
  }
  velmora::test::signalProcess(link.pid(), SIGTERM);
  EXPECT_EQ(readUntil(link,
                      [](const json& e) {
                        return e == json{{"event", "stopped"}};
                      })
                .back(),
            (json{{"event", "stopped"}}));
}

namespace {

// The tool's window on a real X desktop with a python3 phone recording
// pointer reports; each report as the phone's tshark read it.
struct PointerSession {
  XDesktop desktop;
  TempDir folder{"velmora-bt-pointer"};
  const std::string address = "AA:BB:CC:DD:EE:FF";
  // Declared after the desktop and the folder, so destroyed before them: both processes are gone
  // by the time the display and the files they use are torn down. They are pointers because they
  // are created in start(), not with the session.
  std::unique_ptr<ServiceProcess> link, phone;
  std::string window;

  // Shows the window; `beforePhone` runs before the phone connects.
  void start(bool absolute, const std::function<void()>& beforePhone = {}) {
    ServiceProcess::Options options;
    options.environment = {{"VELMORA_DEFAULTS_FILE", (folder / "defaults.plist").string()}, {"QT_QPA_PLATFORM", "xcb"}};
    std::vector<std::string> args{tool(), "--loopback", folder.path().string(), "--paired", address, "--window"};
    if (absolute) args.push_back("--absolute");
    link = std::make_unique<ServiceProcess>(args, options);
    std::optional<json> shown;
    bool ready = false;
    readUntil(*link, [&](const json& e) {
      if (e.value("event", "") == "window") shown = e;
      if (e == json{{"event", "status"}, {"text", "Bluetooth is ready"}}) ready = true;
      return shown && ready;
    });
    ASSERT_TRUE(shown && ready);
    window = std::to_string((*shown)["id"].get<long long>());
    ASSERT_EQ(runCommand({"xdotool", "windowactivate", "--sync", window}).exitCode, 0);
    // Runs with the window active but no phone connected, so pointer movement made here happens
    // before there is a link to report it on.
    if (beforePhone) beforePhone();
    // The argument types are spelled out because make_unique cannot deduce them from bare braces.
    phone = std::make_unique<ServiceProcess>(
        std::vector<std::string>{python(), sourcePath("tests/peers/hid_phone.py"), folder.path().string(), address,
                                 "pointer", (folder / "velmora-sdp-record.xml").string(),
                                 (folder / "pointer.pcap").string()},
        ServiceProcess::Options{});
    ASSERT_EQ(next(*phone), (json{{"event", "initialReport"}, {"hex", "a101000000000000000000"}}));
    ASSERT_FALSE(readUntil(*link, [](const json& e) {
                   return e == json{{"event", "connected"}, {"connected", true}};
                 }).empty());
  }
  void xdotool(std::vector<std::string> args) {
    // With the program name put in front, args[1] is the xdotool subcommand, which the failure
    // message shows. A failed ASSERT returns from this helper, not from the test that called it.
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(runCommand(args).exitCode, 0) << args[1];
  }
  // Window coordinates: the picture fills the 390 x 844 window.
  void moveTo(int x, int y) {
    xdotool({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
  }
  // Each report's bytes as it reached the phone.
  std::vector<HIDReports::Report> arrived;
  // Reads the phone's arrivals until `done` holds for them.
  void arrive(const std::function<bool(const std::vector<HIDReports::Report>&)>& done) {
    // The list grows over the whole session and `done` sees it from the start, so a second gesture
    // is awaited with releases(2), not releases(1) again. The condition is tested before reading,
    // so nothing blocks if it already holds.
    while (!done(arrived)) {
      const json line = next(*phone);
      ASSERT_TRUE(line.is_object() && line.value("event", "") == "arrived")
          << "after " << arrived.size() << " reports: " << line;
      arrived.push_back(bytes(line.value("hex", "")));
    }
  }
  // The reports as the phone's tshark reads them, once `done` holds for those that arrived.
  std::vector<json> reports(const std::function<bool(const std::vector<HIDReports::Report>&)>& done) {
    arrive(done);
    writeFile(folder / "pointer.pcap.stop", "");
    std::vector<json> seen;
    // Reports that arrived between `done` holding and the stop file still have arrival lines
    // queued. They are skipped here and not added to `arrived`.
    json line = next(*phone);
    while (line.is_object() && line.value("event", "") == "arrived") line = next(*phone);
    for (; line.is_object() && line.value("event", "") == "report"; line = next(*phone)) seen.push_back(line);
    velmora::test::signalProcess(link->pid(), SIGTERM);
    return seen;
  }
  static HIDReports::Report bytes(const std::string& hex) {
    HIDReports::Report out;
    // Two digits make a byte, so "a10b01" gives A1, 0B, 01. An odd digit at the end is ignored,
    // and an empty string gives an empty report.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
};

// Absolute reports whose buttons went from held to none, that many times.
auto releases(std::size_t count) {
  // The count is captured by value because the returned lambda outlives this call.
  return [count](const std::vector<HIDReports::Report>& reports) {
    std::size_t seen = 0;
    bool held = false;
    for (const auto& r : reports) {
      // Byte 1 is the report ID and byte 2 the buttons. Other reports are skipped without touching
      // `held`. Buttons 0, 1, 1, 0 count as one release: the leading 0 does not count, since
      // nothing was held before it.
      if (r.size() < 3 || r[1] != HIDReports::absolutePointerReportID) continue;
      if (held && r[2] == 0) ++seen;
      held = r[2] != 0;
    }
    return seen >= count;
  };
}

// Maps a window coordinate onto 0 to 32767. The centre, 195 of 390, gives 16383.5, which lround
// takes away from zero to 16384.
int logical(double point, double extent) { return static_cast<int>(std::lround(point / extent * 32767)); }
// Within one window pixel of a point of the 390 x 844 picture.
bool near(const json& r, double x, double y) {
  // One pixel is about 84 logical units across and 39 down. Integer division gives 84 and 38, and
  // the added 1 makes up for rounding, so the tolerances are 85 and 39. A report without a
  // position is never near.
  return r.contains("x") && std::abs(r["x"].get<int>() - logical(x, 390)) <= 32767 / 390 + 1 &&
         std::abs(r["y"].get<int>() - logical(y, 844)) <= 32767 / 844 + 1;
}

}  // namespace

TEST(BluetoothHIDTool, PointerClicksDragsAndWheelInTheWindowReachThePhoneAsAbsoluteReports) {
  for (const char* program : {"xdotool", "tshark"})
    if (!programAvailable(program)) VELMORA_SKIP_UNLESS_CI() << program << " is not installed";
  PointerSession s;
  if (!s.desktop.ready()) VELMORA_SKIP_UNLESS_CI() << s.desktop.failure();
  ASSERT_NO_FATAL_FAILURE(s.start(true));
  s.moveTo(195, 422);
  s.xdotool({"click", "1"});
  // Each gesture once the phone has the last one's release.
  ASSERT_NO_FATAL_FAILURE(s.arrive(releases(1)));
  // A 100-pixel drag, in steps.
  s.moveTo(145, 300);
  s.xdotool({"mousedown", "1"});
  // Ten moves of 10 pixels take the pointer from 145 to 245. A single jump would not give the run
  // of held moves that is checked further down.
  for (int x = 155; x <= 245; x += 10) s.moveTo(x, 300);
  s.xdotool({"mouseup", "1"});
  ASSERT_NO_FATAL_FAILURE(s.arrive(releases(2)));
  s.xdotool({"click", "4"});
  s.xdotool({"click", "5"});
  // The downward notch is the last gesture, so its exact bytes mark the point at which the phone
  // has received everything before it.
  const auto wheelDown = HIDReports::relativeMouse(0, 0, 0, 0, -1);
  const auto seen = s.reports(
      [&](const auto& reports) { return std::find(reports.begin(), reports.end(), wheelDown) != reports.end(); });
  ASSERT_FALSE(seen.empty());

  // The click: the pointer without buttons at the centre, logical
  // (16384, 16384), then the press, and the release (held 45 ms, which the
  // manual-clock tests check: a busy machine delays arrivals).
  auto at = [&](std::size_t from, auto&& match) {
    // Returns seen.size() when nothing matches, which is why its results are checked with
    // ASSERT_LT before being used as an index. Each later search starts from the previous hit, so
    // the gestures are found in their order.
    for (std::size_t i = from; i < seen.size(); ++i)
      if (match(seen[i])) return i;
    return seen.size();
  };
  auto absolute = [](const json& r) { return r.value("id", "") == "0b"; };
  auto down = [](const json& r) { return r.value("button1", false); };
  const std::size_t press = at(0, [&](const json& r) { return absolute(r) && down(r); });
  ASSERT_LT(press, seen.size());
  // A report must precede the press, as the next line reads the one before it.
  ASSERT_GT(press, 0u);
  EXPECT_TRUE(!down(seen[press - 1]) && near(seen[press - 1], 195, 422)) << seen[press - 1];
  EXPECT_TRUE(near(seen[press], 195, 422)) << seen[press];
  EXPECT_EQ(seen[press]["x"], 16384);
  const std::size_t release = at(press, [&](const json& r) { return absolute(r) && !down(r); });
  ASSERT_LT(release, seen.size());
  EXPECT_TRUE(near(seen[release], 195, 422)) << seen[release];

  // The drag: the press at its start, moves with the button held, the
  // release at its end.
  const std::size_t dragPress = at(release, [&](const json& r) { return absolute(r) && down(r); });
  ASSERT_LT(dragPress, seen.size());
  EXPECT_TRUE(near(seen[dragPress], 145, 300)) << seen[dragPress];
  const std::size_t dragRelease = at(dragPress, [&](const json& r) { return absolute(r) && !down(r); });
  ASSERT_LT(dragRelease, seen.size());
  // A difference of 3 or more means at least two reports lie between press and release.
  EXPECT_GT(dragRelease - dragPress, 2u);  // moves in between
  // Not strictly rising: a repeated position is accepted, a step back to the left is not.
  for (std::size_t i = dragPress + 1; i < dragRelease; ++i)
    EXPECT_GE(seen[i]["x"].get<int>(), seen[i - 1]["x"].get<int>()) << seen[i];
  EXPECT_TRUE(near(seen[dragRelease], 245, 300)) << seen[dragRelease];

  // The wheel: up, then down.
  std::vector<int> wheels;
  // The wheel travels in reports with ID 0a even in absolute mode. Those with no wheel movement
  // are left out, so the list holds just the two notches.
  for (auto& r : seen)
    if (r.value("id", "") == "0a" && r.value("wheel", 0) != 0) wheels.push_back(r["wheel"]);
  EXPECT_EQ(wheels, (std::vector<int>{1, -1}));
}

TEST(BluetoothHIDTool, PointerMovesInTheWindowReachThePhoneAsRelativeReports) {
  for (const char* program : {"xdotool", "tshark"})
    if (!programAvailable(program)) VELMORA_SKIP_UNLESS_CI() << program << " is not installed";
  PointerSession s;
  if (!s.desktop.ready()) VELMORA_SKIP_UNLESS_CI() << s.desktop.failure();
  // The pointer reaches the window before the phone is there.
  ASSERT_NO_FATAL_FAILURE(s.start(false, [&] { s.moveTo(150, 400); }));
  s.xdotool({"mousemove_relative", "--sync", "50", "0"});
  // The 50 pixels may be split over several reports, so their x bytes are added up. Each is read
  // as signed, so FF counts as -1. Going past 50 ends the wait too, and the exact check below then
  // catches it.
  const auto seen = s.reports([](const auto& reports) {
    int dx = 0;
    for (const auto& r : reports)
      if (r.size() > 3 && r[1] == HIDReports::relativeMouseReportID) dx += std::int8_t(r[3]);
    return dx >= 50;
  });
  int dx = 0, dy = 0;
  for (auto& r : seen) {
    EXPECT_EQ(r.value("id", ""), "0a") << r;
    dx += r.value("x", 0);
    dy += r.value("y", 0);
  }
  EXPECT_EQ(dx, 50);
  EXPECT_EQ(dy, 0);
}
