// The real velmora in Easy mode on Xvfb with openbox, its waiting screen's
// controls pressed as a screen-reader user finds them: the AirPlay refresh
// brings up a receiver whose control port answers curl's GET /info (the body
// read by python3's plistlib) and which a namespace-confined avahi-daemon
// resolves; the Bluetooth button opens the input connection window.
// Velmora's system bus is the private one of that avahi-daemon, so nothing
// is published in the host's network namespace.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Views/Easy/EasyDesktopFrames.h"
#include "support/AvahiService.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/VelmoraDesktopSession.h"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

class EasyVideoSourceDesktop : public ::testing::Test {
 protected:
  AvahiService avahi_;
  VelmoraDesktopSession session_{"1400x1000x24"};
  TempDir scratch_{"velmora-info"};

  void SetUp() override {
    ASSERT_TRUE(avahi_.ready()) << avahi_.failure();
    ASSERT_TRUE(session_.ready()) << session_.failure();
    for (const char* tool : {"xdotool", "ss", "curl"})
      ASSERT_TRUE(programAvailable(tool)) << tool << " is not installed";
    ASSERT_TRUE(session_.storeReturningUser("dark"));
    ASSERT_TRUE(session_.launch({velmora::test::binaryPath("/src/velmora")},
                                {{"DBUS_SYSTEM_BUS_ADDRESS", AvahiService::busAddress()}}));
    ASSERT_TRUE(session_.click("Start AirPlay mirroring", "push button")) << session_.lastMiss();
    ASSERT_TRUE(session_.find("id:easy-video-source-refresh-airPlay", "push button", 30)) << session_.lastMiss();
  }

  // The TCP ports velmora's process listens on, as ss reports them.
  std::set<int> listeningPorts() const {
    std::set<int> ports;
    const auto r = runCommand({"ss", "-Hltnp"});
    const std::string owner = "pid=" + std::to_string(session_.process()->pid()) + ",";
    const std::regex port(R"(\S+:(\d+)\s+\S+:\*)");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line.find(owner) != std::string::npos && std::regex_search(line, m, port)) ports.insert(std::stoi(m[1]));
    }
    return ports;
  }

  // The listening port whose GET /info answers 200, with the raw reply; 0 when none does.
  std::pair<int, std::string> controlPort() const {
    for (int port : listeningPorts()) {
      const auto r =
          runCommand({"curl", "-s", "-i", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/info"});
      if (r.exitCode == 0 && r.out.starts_with("HTTP/1.1 200 OK\r\n")) return {port, r.out};
    }
    return {0, {}};
  }
};

TEST_F(EasyVideoSourceDesktop, RefreshBringsUpAReceiverThatAnswersInfoAndIsAdvertised) {
  ASSERT_TRUE(session_.click("id:easy-video-source-refresh-airPlay", "push button")) << session_.lastMiss();
  std::pair<int, std::string> found;
  ASSERT_TRUE(waitUntil([&] { return (found = controlPort()).first != 0; }, std::chrono::seconds(30)))
      << "listening: " << json(listeningPorts()).dump();
  const auto& [port, reply] = found;
  EXPECT_NE(reply.find("Content-Type: application/x-apple-binary-plist\r\n"), std::string::npos) << reply;
  ASSERT_NE(reply.find("\r\n\r\nbplist00"), std::string::npos) << reply;

  // The body as python3's plistlib reads it.
  const auto body = scratch_ / "info.plist";
  ASSERT_EQ(runCommand({"curl", "-s", "--max-time", "5", "-o", body.string(),
                        "http://127.0.0.1:" + std::to_string(port) + "/info"})
                .exitCode,
            0);
  const auto decoded = runCommand({python(), "-c",
                                   "import json, plistlib, sys\n"
                                   "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                   "d['pk'] = d['pk'].hex()\n"
                                   "print(json.dumps(d))",
                                   body.string()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  const json info = json::parse(decoded.out);
  std::vector<std::string> keys;
  for (const auto& [key, _] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceID", "displays", "features", "keepAliveLowPower",
                                            "keepAliveSendStatsAsBody", "macAddress", "model", "name", "pi", "pk",
                                            "sourceVersion", "statusFlags", "vv"}));
  EXPECT_EQ(info["name"], "Velmora");
  EXPECT_EQ(info["model"], "AppleTV5,3");
  EXPECT_EQ(info["statusFlags"], 68);
  EXPECT_EQ(info["vv"], 2);
  EXPECT_EQ(info["sourceVersion"], "220.68");
  EXPECT_EQ(info["pk"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["macAddress"], info["deviceID"]);
  ASSERT_EQ(info["displays"].size(), 1u);
  EXPECT_EQ(info["displays"][0]["uuid"], info["pi"]);

  // Both services resolve in the namespace, on that control port.
  for (const char* type : {"_airplay._tcp", "_raop._tcp"}) {
    std::optional<AvahiService::Resolved> service;
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& s : avahi_.browse(type))
            if (s.port == port) return (service = s).has_value();
          return false;
        },
        std::chrono::seconds(30)))
        << type;
    if (std::string(type) == "_airplay._tcp") {
      EXPECT_EQ(service->name, "Velmora");
      EXPECT_EQ(service->txt["deviceid"], info["deviceID"].get<std::string>());
    }
  }
}

TEST_F(EasyVideoSourceDesktop, BluetoothButtonOpensTheConnectBluetoothInputWindow) {
  ASSERT_TRUE(visibleWindow("Connect Bluetooth Input").empty());
  // The button takes a click once it shows enabled; the click goes to its
  // place in the window as the X server has it, once both hold still.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto button = session_.find("id:easy-bluetooth-button", "push button");
        return button && (*button)["enabled"].get<bool>();
      },
      std::chrono::seconds(60)))
      << session_.lastMiss();
  ASSERT_TRUE(session_.clickInWindow("id:easy-bluetooth-button", "push button")) << session_.lastMiss();
  EXPECT_TRUE(waitUntil([&] { return !visibleWindow("Connect Bluetooth Input").empty(); }, std::chrono::seconds(20)));
}

}  // namespace
