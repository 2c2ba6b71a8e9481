// The agent endpoint tool as another process, driven by outside clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/TestServices.h"
#include "support/TestSupport.h"
#include "support/TestPaths.h"

using namespace velmora::test;
using json = nlohmann::json;

namespace {

std::string tool() { return velmora::test::binaryDir() + "/tests/tools/agent-endpoint-tool"; }

json next(ServiceProcess& process) {
  auto line = process.readLine();
  return line ? json::parse(*line, nullptr, false) : json();
}

// Lines until one has `event` == "server" and `lastEvent` == text.
bool serverEvent(ServiceProcess& process, const std::string& text) {
  for (json event = next(process); !event.is_null(); event = next(process))
    if (event.value("event", "") == "server" && event.value("lastEvent", "") == text) return true;
  return false;
}

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

struct Tool {
  explicit Tool(std::vector<std::string> extra = {}) : process(arguments(std::move(extra)), {}) {
    json first = next(process);
    port = first.value("port", 0);
    token = first.value("token", "");
  }
  static std::vector<std::string> arguments(std::vector<std::string> extra) {
    extra.insert(extra.begin(), tool());
    return extra;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  CommandResult curl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"curl", "-sS", "-H", "Authorization: Bearer " + token});
    return runCommand(arguments);
  }
  ~Tool() {
    kill(process.pid(), SIGTERM);
    process.waitForExit();
  }
  ServiceProcess process;
  int port = 0;
  std::string token;
};

}  // namespace

TEST(AgentEndpointTool, ServesTheBuiltInFrameAndRefusesCommandsWithoutALink) {
  Tool agent;
  ASSERT_GT(agent.port, 0);
  EXPECT_EQ(agent.token.size(), 43u);
  TempDir dir;
  auto frame = agent.curl({"-o", (dir / "frame.jpg").string(), agent.url("/agent/v1/frame/latest.jpg")});
  ASSERT_EQ(frame.exitCode, 0) << frame.err;
  EXPECT_EQ(runCommand({"identify", "-format", "%m %w %h %Q", (dir / "frame.jpg").string()}).out, "JPEG 1170 2532 82");

  // python3's http.client reads the status reply; json keeps its key order.
  const std::string script = R"(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("GET", "/agent/v1/status", headers={"Authorization": "Bearer " + sys.argv[2]})
r = c.getresponse()
body = json.loads(r.read(), object_pairs_hook=lambda pairs: pairs)
easy = dict(body)["easyMode"]
print(r.status, [k for k, _ in body], [k for k, _ in easy][:4], dict(easy)["frameWidth"], dict(dict(easy)["input"])["pointerSurfaceWidth"])
)";
  auto status = runCommand({python(), "-c", script, std::to_string(agent.port), agent.token});
  EXPECT_EQ(status.out,
            "200 ['easyMode', 'server'] ['activeVideoIsLive', 'activeVideoSource', 'frameHeight', 'framePresent'] 1170 "
            "390\n")
      << status.err;

  auto click = agent.curl({"-w", " %{http_code}", "--data", R"({"coordinateSpace":"phone","x":1,"y":2,"requestID":"c1"})",
                           agent.url("/agent/v1/mouse/click")});
  EXPECT_EQ(click.out,
            R"({"command":"mouse.click","requestID":"c1","result":{"accepted":false,"details":{},"message":"Bluetooth HID input is not ready"}} 409)");
  EXPECT_TRUE(serverEvent(agent.process, "Agent mouse.click: rejected"));
}

TEST(AgentEndpointTool, WithoutAFrameTheFrameRoutesAnswer409) {
  Tool agent({"--no-frame"});
  auto png = agent.curl({"-w", " %{http_code}", agent.url("/agent/v1/frame/latest.png")});
  EXPECT_EQ(png.out, R"({"error":"No active Easy Mode frame is available"} 409)");
}

// Load on the status route: every request answered, and a second run leaves
// the process no larger than the first did (give or take a few pages that
// the allocator keeps for its threads).
TEST(AgentEndpointTool, WrkOnTheStatusRoute) {
  Tool agent;
  auto load = [&] {
    auto result = runCommand({"wrk", "-t2", "-c8", "-d10s", "-H", "Authorization: Bearer " + agent.token,
                              agent.url("/agent/v1/status")},
                             {}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.find("Socket errors"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Non-2xx"), std::string::npos) << result.out;
    std::smatch requests;
    EXPECT_TRUE(std::regex_search(result.out, requests, std::regex(R"((\d+) requests in)"))) << result.out;
    if (!requests.empty()) {
      EXPECT_GT(std::stol(requests[1]), 1000) << result.out;
    }
    return residentKilobytes(agent.process.pid());
  };
  const long first = load();
  const long second = load();
  EXPECT_GT(first, 0);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back in its quarantine, so the
  // resident size says nothing about the server there.
  return;
#endif
  EXPECT_LE(second, first + 64) << "resident kB after the first run " << first << ", after the second " << second;
}
