#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

std::string toolPath() { return std::string(VELMORA_BINARY_DIR) + "/tests/tools/airplay-receiver-tool"; }

}  // namespace

TEST(AirPlayReceiverTool, AnswersOverLoopbackAndEndsCleanlyOnSigterm) {
  ServiceProcess tool({toolPath()}, ServiceProcess::Options{});
  auto first = tool.readLine();
  ASSERT_TRUE(first);
  json hello = json::parse(*first);
  ASSERT_TRUE(hello.contains("controlPort")) << *first;
  std::string port = std::to_string(hello["controlPort"].get<int>());

  CommandResult r = runCommand({"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:" + port + "/info?x=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nUnsupported AirPlay control request GET /info")) << r.out;

  kill(tool.pid(), SIGTERM);
  std::vector<json> events;
  while (auto line = tool.readLine()) events.push_back(json::parse(*line));
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_TRUE(event.contains("event")) << event.dump();
  EXPECT_EQ(events.back(), (json{{"event", "stopped"}}));
  EXPECT_EQ(tool.waitForExit(), 0);
}
