// The headless tool as another process drives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/BlueZMock.h"
#include "support/TestServices.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

std::string tool() { return std::string(VELMORA_BINARY_DIR) + "/tests/tools/bluetooth-hid-tool"; }

json next(ServiceProcess& process) {
  auto line = process.readLine();
  if (!line) return json();
  return json::parse(*line, nullptr, false);
}

}  // namespace

TEST(BluetoothHIDTool, LoopbackPublishesTheRecordAndStopsOnSigterm) {
  TempDir folder("velmora-bt-tool");
  ServiceProcess::Options options;
  options.standardInput = "{\"command\":\"publish\"}\nnonsense\n{\"command\":\"publish\"}\n";
  ServiceProcess process({tool(), "--loopback", folder.path().string(), "--paired", "AA:BB:CC:DD:EE:FF"}, options);
  EXPECT_EQ(next(process), (json{{"backend", "loopback"}, {"folder", folder.path().string()}}));
  // The error is written at once, each publication when the stack has answered.
  std::multiset<std::string> events;
  for (int i = 0; i < 3; ++i) events.insert(next(process).dump());
  EXPECT_EQ(events, (std::multiset<std::string>{R"({"event":"error","message":"not a command"})",
                                                R"({"event":"published","published":true})",
                                                R"({"event":"published","published":true})"}));
  EXPECT_NE(readFile(folder / "velmora-sdp-record.xml").find("<attribute id=\"0x0206\">"), std::string::npos);
  kill(process.pid(), SIGTERM);
  EXPECT_EQ(next(process), (json{{"event", "stopped"}}));
  EXPECT_EQ(process.waitForExit(), 0);
}

TEST(BluetoothHIDTool, BlueZPairingBecomesANotificationLine) {
  BlueZMock mock;
  if (!mock.ready()) GTEST_SKIP() << mock.failure();
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddAdapter", {"hci0", "Velmora test"}).exitCode, 0);
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.AddDevice", {"hci0", "11:22:33:44:55:66", "iPhone"}).exitCode, 0);
  ServiceProcess process({tool(), "--bluez"}, {});
  EXPECT_EQ(next(process), (json{{"backend", "bluez"}, {"folder", nullptr}}));
  // The tool reads the objects before it can see them change.
  ASSERT_TRUE(waitUntil([&] {
    return mock.methodCalls("/org/bluez", "RegisterAgent").find("Velmora") != std::string::npos;
  }));
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.PairDevice", {"hci0", "11:22:33:44:55:66", "5898764"}).exitCode, 0);
  json event = next(process);
  EXPECT_EQ(event["event"], "notification");
  EXPECT_EQ(event["name"], "VelmoraEasyBluetoothPairingCompleted");
  EXPECT_EQ(event["address"], "11:22:33:44:55:66");
  EXPECT_EQ(event["peer"], "/org/bluez/hci0/dev_11_22_33_44_55_66");
  kill(process.pid(), SIGTERM);
  EXPECT_EQ(next(process), (json{{"event", "stopped"}}));
}
