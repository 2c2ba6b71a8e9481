// The agent endpoint tool as another process, driven by outside clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "Agent/EasyAgentEndpointServer.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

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
    velmora::test::signalProcess(process.pid(), SIGTERM);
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

  auto click =
      agent.curl({"-w", " %{http_code}", "--data", R"({"coordinateSpace":"phone","x":1,"y":2,"requestID":"c1"})",
                  agent.url("/agent/v1/mouse/click")});
  EXPECT_EQ(
      click.out,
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
    auto result = runCommand(
        {"wrk", "-t2", "-c8", "-d10s", "-H", "Authorization: Bearer " + agent.token, agent.url("/agent/v1/status")}, {},
        std::chrono::seconds(60));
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

// keyboard.type takes at most 4096 characters (graphemes): one more is
// refused with the error record before anything is typed.
TEST(AgentEndpointTool, ATextLongerThanTheCapIsRefusedWith413) {
  Tool agent;
  TempDir dir;
  auto post = [&](const std::string& text) {
    writeFile(dir / "body.json", json{{"text", text}, {"requestID", "t1"}}.dump());
    return agent.curl({"-w", " %{http_code}", "--data-binary", "@" + (dir / "body.json").string(),
                       agent.url("/agent/v1/keyboard/type")});
  };
  EXPECT_EQ(post(std::string(4097, 'a')).out, R"({"error":"Text exceeds maximum character count"} 413)");
  // Graphemes, not bytes: 4096 accented letters of two code points each pass the cap.
  std::string accented;
  for (int i = 0; i < 4096; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(
      post(accented).out,
      R"({"command":"keyboard.type","requestID":"t1","result":{"accepted":false,"details":{},"message":"Bluetooth HID input is not ready"}} 409)");
}

// Sixteen connections that send nothing, opened again as soon as the server
// drops them, do not keep out a client that sends its whole request.
TEST(AgentEndpointTool, IdleConnectionsGiveWayToAClientWithARequest) {
  Tool agent;
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(agent.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(open());
  int dropped = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto status =
        agent.curl({"--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", agent.url("/agent/v1/status")});
    EXPECT_EQ(status.out, "200") << status.err;
    // Each one the server dropped is opened again at once.
    for (int& fd : idle) {
      char byte;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(fd);
        fd = open();
        ++dropped;
      }
    }
  }
  EXPECT_GE(dropped, 1);
  for (int fd : idle) ::close(fd);
}

// Sixteen clients that each send a byte of a head at a time, and connect
// again whenever the server drops them, do not keep out the token holder.
TEST(AgentEndpointTool, TricklingClientsDoNotKeepOutTheTokenHolder) {
  Tool agent;
  const std::string trickler = R"(
import select, signal, socket, sys, time
port, drops = int(sys.argv[1]), 0
def opened():
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    try: s.send(b"G")
    except OSError: pass
    return s
def report(*_):
    print("drops", drops, flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
clients = [opened() for _ in range(16)]
print("ready", flush=True)
due = time.monotonic()
while True:
    for s in select.select(clients, [], [], 0.05)[0]:
        try: data = s.recv(4096)
        except OSError: data = b""
        if not data:
            clients[clients.index(s)] = opened()
            s.close()
            drops += 1
    if time.monotonic() >= due:
        for s in clients:
            try: s.send(b"E")
            except OSError: pass
        due = time.monotonic() + 0.1
)";
  ServiceProcess tricklers({python(), "-c", trickler, std::to_string(agent.port)}, {});
  ASSERT_EQ(tricklers.readLine(), "ready");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto status =
        agent.curl({"--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", agent.url("/agent/v1/status")});
    EXPECT_EQ(status.out, "200") << status.err;
  }
  velmora::test::signalProcess(tricklers.pid(), SIGTERM);
  auto drops = tricklers.readLine();
  ASSERT_TRUE(drops && drops->starts_with("drops ")) << drops.value_or("");
  // The tricklers held every place: the first request at least took one.
  EXPECT_GE(std::stoi(drops->substr(6)), 1) << *drops;
  tricklers.waitForExit();
}

// Clients without the token that send a whole request, read the refusal and
// never close: the tool's descriptors stay within its bound of connections,
// and the token holder is still served beside them.
TEST(AgentEndpointTool, AnsweredClientsThatNeverCloseHoldNoDescriptors) {
  Tool agent;
  const auto descriptors = [&] {
    return std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(agent.process.pid()) + "/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  const std::string holder = R"(
import os, signal, socket, sys
port, pid = int(sys.argv[1]), sys.argv[2]
request = b"GET /agent/v1/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
held, most = [], 0
for _ in range(300):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    s.settimeout(20)
    s.recv(4096)  # the refusal; the socket stays open
    held.append(s)
    most = max(most, len(os.listdir("/proc/%s/fd" % pid)))
print(most, flush=True)
signal.pause()
)";
  ServiceProcess clients({python(), "-c", holder, std::to_string(agent.port), std::to_string(agent.process.pid())}, {});
  const auto most = clients.readLine(std::chrono::seconds(120));
  ASSERT_TRUE(most) << "the clients did not finish";
  auto status =
      agent.curl({"--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", agent.url("/agent/v1/status")});
  EXPECT_EQ(status.out, "200") << status.err;
  // The newcomer being judged, and a few the tool's threads may open meanwhile.
  EXPECT_LE(std::stol(*most), before + static_cast<long>(velmora::EasyAgentEndpointServer::maximumClients) + 4)
      << "descriptors before the clients: " << before;
  velmora::test::signalProcess(clients.pid(), SIGTERM);
  clients.waitForExit();
}

// Clients without the token, one connection after another, each with a
// whole request: past the first few, their lines are one in many, while the
// token holder's request is logged in full.
TEST(AgentEndpointTool, ClientsWithoutTheTokenWriteABoundedLog) {
  TempDir dir("velmora-agent-log");
  const auto logFile = dir / "tool.log";
  ServiceProcess process({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", tool(), logFile.string()}, {});
  json first = next(process);
  const int port = first.value("port", 0);
  const std::string token = first.value("token", "");
  ASSERT_NE(port, 0);
  const std::string strangers = R"(
import socket, sys
port, rounds = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /agent/v1/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
refused = 0
for _ in range(rounds):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    refused += reply.startswith(b"HTTP/1.1 401")
    s.close()
print(refused)
)";
  constexpr int kRounds = 2000;
  const auto before = std::filesystem::file_size(logFile);
  auto r = runCommand({python(), "-c", strangers, std::to_string(port), std::to_string(kRounds)}, {},
                      std::chrono::seconds(120));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(kRounds) + "\n");
  auto status = runCommand({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-o", "/dev/null", "-w",
                            "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/agent/v1/status"});
  EXPECT_EQ(status.out, "200") << status.err;
  velmora::test::signalProcess(process.pid(), SIGTERM);
  process.waitForExit();
  const std::string log = readFile(logFile);
  const double perConnection = static_cast<double>(log.size() - before) / kRounds;
  EXPECT_LE(perConnection, 100.0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // The token holder's request came after every stranger's.
  const auto lastRequest = log.rfind("[AgentEndpoint] request method=GET path=/agent/v1/status");
  const auto lastRouting = log.rfind("[AgentEndpoint] routing method=GET path=/agent/v1/status");
  EXPECT_NE(lastRequest, std::string::npos);
  EXPECT_NE(lastRouting, std::string::npos);
  EXPECT_NE(log.find("[AgentEndpoint] response status=200", lastRequest), std::string::npos);
}
