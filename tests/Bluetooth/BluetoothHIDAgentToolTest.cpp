// The agent and replay commands of the headless tool, driven by a python3
// phone that times the reports by its own clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"
#include "support/TestSupport.h"

using namespace velmora::test;
using json = nlohmann::json;

TEST(BluetoothHIDTool, AgentTypingAndReplayedReportsReachThePhoneInOrder) {
  TempDir folder("velmora-bt-agent");
  const json commands = json::array({
      {{"cmd", "agent"}, {"op", "agentTypeText"}, {"text", "Ab"}, {"requestID", "py-1"}},
      {{"command", "agent"}, {"op", "agentPressKey"}, {"hidUsage", 0}, {"modifiers", 0}, {"holdMilliseconds", 50}},
      {{"command", "replay"}, {"op", "automationReplayPointer"}, {"phase", "Down"}, {"x", 1}, {"y", 2}},
      {{"command", "replay"}, {"op", "automationReplayMouseWheel"}, {"wheel", 300}},
  });
  writeFile(folder / "commands.json", commands.dump());
  const std::string tool = velmora::test::binaryDir() + "/tests/tools/bluetooth-hid-tool";
  auto run = runCommand({python(), sourcePath("tests/peers/hid_agent_phone.py"), tool, folder.path().string(),
                         "AA:BB:CC:DD:EE:FF", (folder / "commands.json").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json out = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << run.out;

  const json& results = out["results"];
  ASSERT_EQ(results.size(), 4u) << results;
  EXPECT_EQ(results[0],
            (json{{"event", "result"},
                  {"op", "agentTypeText"},
                  {"accepted", true},
                  {"message", "Typing scheduled"},
                  {"details",
                   {{"requestedCharacters", "2"}, {"scheduledCharacters", "2"}, {"unsupportedCharacters", "0"}}}}));
  EXPECT_EQ(results[1]["message"], "HID usage cannot be zero");
  EXPECT_EQ(results[2]["message"], "Unsupported pointer phase");
  EXPECT_EQ(results[3]["event"], "error");  // a wheel beyond a signed byte

  // Shift-A, its release, b, its release, in that order by the phone's
  // clock. Their spacing (30 and 80 ms) is checked on the manual clock:
  // a busy machine delays a report's arrival, not its schedule.
  const std::vector<std::string> expected = {"a101020004000000000000", "a101000000000000000000",
                                             "a101000005000000000000", "a101000000000000000000"};
  const json& reports = out["reports"];
  ASSERT_EQ(reports.size(), expected.size()) << reports;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reports[i]["hex"], expected[i]) << i;
    if (i > 0) {
      EXPECT_GE(reports[i]["ms"].get<double>(), reports[i - 1]["ms"].get<double>()) << i;
    }
  }
}
