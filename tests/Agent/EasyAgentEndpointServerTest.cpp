#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "Agent/EasyAgentEndpointServer.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* token = "tEsT-token_0123456789abcdefghijklmnopqrstu";

// Runs `work` (a blocking peer) on a thread while this, the main thread,
// serves the server's routing.
template <class F>
auto whileServing(F work) {
  auto result = std::async(std::launch::async, std::move(work));
  while (result.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
  return result.get();
}

QImage testFrame() {
  QImage frame(117, 253, QImage::Format_RGB32);
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) frame.setPixel(x, y, qRgb(x * 2, y, (x * y) % 256));
  return frame;
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// True once the server has closed the connection (end of stream or reset).
bool closedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Keys and values in order, as the peer reports objects.
json pairs(std::vector<std::pair<std::string, json>> items) {
  json out = json::array();
  for (auto& [key, value] : items) out.push_back(json::array({key, value}));
  return out;
}

}  // namespace

class EasyAgentEndpointServerPeers : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    server->stop("test finished");
    network.drain();
    QCoreApplication::processEvents();
    server.reset();
  }

  void start(bool withProviders = true) {
    server = EasyAgentEndpointServer::create(token, network, MainQueue::shared());
    if (withProviders) {
      server->start(
          0,
          [this] {
            EasyAgentStatusSnapshot status;
            status.activeVideoSource = "airPlay";
            status.streamHealth = "live";
            status.framePresent = frame.has_value();
            if (frame) status.frameWidth = frame->width(), status.frameHeight = frame->height();
            status.input.pointerSurfaceWidth = 390;
            status.input.pointerSurfaceHeight = 844;
            status.input.pointerSurfaceOrientation = "portrait";
            return status;
          },
          [this] { return frame; },
          [this](EasyAgentEndpointCommand command, EasyAgentEndpointServer::CommandCompletion done) {
            commands.push_back(command);
            done(nextResult);
          });
    } else {
      server->start(0, nullptr, nullptr, nullptr);
    }
    ASSERT_TRUE(test::waitUntil([&] { return server->isListening(); }));
    port = *server->listeningPort();
  }

  json run(const std::vector<json>& cases) {
    auto result = whileServing([&] {
      return test::runCommand({test::python(), test::sourcePath("tests/peers/agent_client.py"), std::to_string(port)},
                              json(cases).dump());
    });
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  }

  static json get(const std::string& path, std::optional<std::string> authorization = std::string("Bearer ") + token) {
    json headers = json::object();
    if (authorization) headers["Authorization"] = *authorization;
    return {{"http", {{"method", "GET"}, {"path", path}, {"headers", headers}}}};
  }
  static json post(const std::string& path, const std::string& body) {
    return {{"http",
             {{"method", "POST"},
              {"path", path},
              {"headers", {{"Authorization", std::string("Bearer ") + token}}},
              {"body", body}}}};
  }
  static json raw(std::vector<json> chunks, bool halfClose = false) {
    return json{{"raw", json(chunks)}, {"halfClose", halfClose}};
  }
  std::string rawHead(const std::string& requestLine, const std::string& extra = "") const {
    return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n" +
           extra;
  }

  SerialQueue network{"agent-endpoint-test"};
  std::shared_ptr<EasyAgentEndpointServer> server;
  std::uint16_t port = 0;
  std::optional<QImage> frame;
  std::vector<EasyAgentEndpointCommand> commands;
  EasyAgentCommandResult nextResult{true, "Click scheduled", {{"holdMs", "50"}}};
};

TEST_F(EasyAgentEndpointServerPeers, TokenIsCheckedOnEveryRouteFirst) {
  std::vector<json> cases;
  for (const char* path : {"/agent/v1/status", "/agent/v1/frame/latest.png", "/agent/v1/nothing", "/"}) {
    cases.push_back(get(path, std::nullopt));
    cases.push_back(get(path, std::string("Bearer ") + token + "x"));
  }
  cases.push_back(get("/agent/v1/status", std::string("bearer ") + token));
  json results = run(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i]["status"], 401) << cases[i].dump();
    EXPECT_EQ(results[i]["body"], R"({"error":"Authentication required"})");
    EXPECT_EQ(results[i]["headers"].back(), json({"WWW-Authenticate", "Bearer"}));
  }
  EXPECT_EQ(results.back()["status"], 200);
}

// A token wrongly sent in the query is refused and kept out of the log.
TEST_F(EasyAgentEndpointServerPeers, AQueryIsKeptOutOfTheLog) {
  test::LogCapture logs;
  json results = run({get(std::string("/agent/v1/status?token=") + token, std::nullopt)});
  EXPECT_EQ(results[0]["status"], 401);
  EXPECT_TRUE(logs.has({.category = "Agent",
                        .tag = "AgentEndpoint",
                        .fields = {{"path", "/agent/v1/status?<redacted>"}, {"reason", "unauthorized"}}}))
      << logs.dump();
  EXPECT_EQ(logs.count(token), 0u);
}

TEST_F(EasyAgentEndpointServerPeers, RoutesMatchExactly) {
  json results = run({
      get("/agent/v1/status?verbose=1"),
      {{"http",
        {{"method", "POST"},
         {"path", "/agent/v1/status"},
         {"headers", {{"Authorization", std::string("Bearer ") + token}}},
         {"body", "{}"}}}},
      get("/agent/v1/mouse/move"),
      get("/agent/v1/status/"),
      get("/agent/v1/Status"),
      get("/agent/v1/frame/latest.jpg"),
  });
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0]["status"], 200);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(results[i]["status"], 404) << i;
    EXPECT_EQ(results[i]["body"], R"({"error":"Unknown endpoint"})");
  }
  EXPECT_EQ(results[5]["status"], 409);
  EXPECT_EQ(results[5]["body"], R"({"error":"No active Easy Mode frame is available"})");
}

TEST_F(EasyAgentEndpointServerPeers, WithoutProvidersEveryAuthorizedRouteIs503) {
  TearDown();
  start(false);
  json results = run({get("/agent/v1/status"), get("/agent/v1/nothing"), get("/agent/v1/status", std::nullopt)});
  EXPECT_EQ(results[0]["status"], 503);
  EXPECT_EQ(results[0]["body"], R"({"error":"Agent endpoint server is not ready"})");
  EXPECT_EQ(results[1]["status"], 503);
  EXPECT_EQ(results[2]["status"], 401);
}

TEST_F(EasyAgentEndpointServerPeers, StatusReplyByteForByte) {
  json results = run({raw({rawHead("GET /agent/v1/status HTTP/1.1", "\r\n")})});
  const json& r = results[0];
  ASSERT_EQ(r["status"], 200);
  EXPECT_EQ(r["reason"], "OK");
  EXPECT_EQ(r["headers"], pairs({{"Connection", "close"},
                                 {"Content-Length", std::to_string(r["bodyBytes"].get<int>())},
                                 {"Content-Type", "application/json; charset=utf-8"}}));
  // Keys sorted at every level, absent optionals left out.
  const json& body = r["json"];
  EXPECT_EQ(body[0][0], "easyMode");
  EXPECT_EQ(body[1][0], "server");
  std::vector<std::string> easyKeys;
  for (const auto& pair : body[0][1]) easyKeys.push_back(pair[0]);
  EXPECT_EQ(easyKeys, (std::vector<std::string>{"activeVideoIsLive", "activeVideoSource", "framePresent", "input",
                                                "streamHealth"}));
  EXPECT_EQ(body[1][1],
            pairs({{"host", "127.0.0.1"}, {"lastEvent", "Agent API ready"}, {"listening", true}, {"port", port}}));
}

TEST_F(EasyAgentEndpointServerPeers, BadInputIsRefusedAndTheNextClientServed) {
  const std::string status = rawHead("GET /agent/v1/status HTTP/1.1");
  const std::string type = rawHead("POST /agent/v1/keyboard/type HTTP/1.1");
  // Pads a typing command so that the whole request is `total` bytes.
  auto sized = [&](std::size_t total) {
    std::string head = type + "Content-Length: ";
    const std::string prefix = R"({"text":"x")";
    std::size_t digits = std::to_string(total).size();
    std::size_t body = total - head.size() - digits - 4;
    return json{head + std::to_string(body) + "\r\n\r\n" + prefix,
                json{{"repeat", " "}, {"count", body - prefix.size() - 1}}, "}"};
  };
  std::vector<json> cases = {
      raw({"GET\r\n\r\n"}),
      raw({"GET /agent/v1/status HTTP/1.1\r\n\r\n"}),
      raw({status, json{{"repeat", "X-Pad: 0123456789\r\n"}, {"count", 2000}}}),
      raw({status + "X-Name: caf\xc3\xa9\r\n\r\n"}),
      raw({status + "Content-Length: -4\r\n\r\n"}),
      raw({status + "Content-Length: 99999999999999999999\r\n\r\n"}),
      raw({type + "Content-Length: 12\r\n\r\n", R"({"text")", R"(:"a"})"}),
      raw(sized(1048576)),
      raw(sized(1048577)),
      raw({status + "\r\n" + status + "\r\n"}),
      raw({status + "\r\n"}, true),
      raw({"GET /agent/v1/status HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer " + std::string(token) +
           "\r\n\r\n"}),
      raw({"GET /agent/v1/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(token) +
           "\r\n\r\n"}),
      get("/agent/v1/status"),
  };
  json results = run(cases);
  ASSERT_EQ(results.size(), cases.size());
  const std::pair<int, const char*> expected[] = {
      {400, R"({"error":"Malformed HTTP request"})"},
      {403, R"({"error":"Host not allowed"})"},
      {400, R"({"error":"Malformed HTTP request"})"},
      {400, R"({"error":"Malformed HTTP request"})"},
      {400, R"({"error":"Malformed HTTP request"})"},
      {413, R"({"error":"Request too large"})"},
      {200, nullptr},
      {200, nullptr},
      {413, R"({"error":"Request too large"})"},
      {200, nullptr},
      {200, nullptr},
      {403, R"({"error":"Host not allowed"})"},
      {200, nullptr},
      {200, nullptr},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["status"], expected[i].first) << i << " " << results[i].dump().substr(0, 300);
    if (expected[i].second) {
      EXPECT_EQ(results[i]["body"], expected[i].second) << i;
    }
  }
  EXPECT_EQ(results[2]["reason"], "Bad Request");
  EXPECT_EQ(results[11]["reason"], "Forbidden");
  // The split body was routed once, whole; the second request on a connection got no reply of its own.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<EasyAgentEndpointCommand::TypeText>(commands[0].payload).text, "a");
  EXPECT_EQ(results[9]["json"].size(), 2u);
}

TEST_F(EasyAgentEndpointServerPeers, CommandRepliesCarryTheWholeResponse) {
  nextResult = {false, "Bluetooth HID input is not ready", {}};
  json results = run({
      post("/agent/v1/mouse/click", R"({"coordinateSpace":"normalized","x":0.5,"y":0.5,"requestID":"r-1"})"),
      post("/agent/v1/mouse/click", R"({"coordinateSpace":"normalized","x":2,"y":0.5})"),
      post("/agent/v1/mouse/click", R"({"coordinateSpace":)"),
  });
  EXPECT_EQ(results[0]["status"], 409);
  EXPECT_EQ(
      results[0]["body"],
      R"({"command":"mouse.click","requestID":"r-1","result":{"accepted":false,"details":{},"message":"Bluetooth HID input is not ready"}})");
  EXPECT_EQ(results[1]["status"], 400);
  EXPECT_EQ(results[1]["body"], R"({"error":"Normalized coordinates must be between 0 and 1"})");
  EXPECT_EQ(results[2]["status"], 400);
  EXPECT_EQ(results[2]["body"], R"({"error":"Invalid command body"})");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<EasyAgentEndpointCommand::Click>(commands[0].payload).point, QPointF(195, 422));
  ASSERT_TRUE(test::waitUntil([&] { return server->lastEventText() == "Agent mouse.click: rejected"; }));
  EXPECT_EQ(server->badgeText(), "Agent API 127.0.0.1:" + std::to_string(port) + " - Agent mouse.click: rejected");
}

TEST_F(EasyAgentEndpointServerPeers, FramesAsJpegAndPng) {
  frame = testFrame();
  test::TempDir dir;
  for (const char* name : {"latest.jpg", "latest.jpeg", "latest.png"}) {
    auto result = whileServing([&] {
      return test::runCommand({"curl", "-sS", "-D", (dir / "head").string(), "-o", (dir / name).string(), "-H",
                               std::string("Authorization: Bearer ") + token,
                               "http://127.0.0.1:" + std::to_string(port) + "/agent/v1/frame/" + name});
    });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string head = test::readFile(dir / "head");
    EXPECT_EQ(head.substr(0, head.find("Connection")), "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n") << name;
    EXPECT_NE(head.find(std::string("Content-Type: ") + (name[7] == 'p' ? "image/png" : "image/jpeg")),
              std::string::npos);
  }
  auto identify = test::runCommand({"identify", "-format", "%m %w %h %Q", (dir / "latest.jpg").string()});
  EXPECT_EQ(identify.out, "JPEG 117 253 82");
  auto pngcheck = test::runCommand({"pngcheck", (dir / "latest.png").string()});
  EXPECT_EQ(pngcheck.exitCode, 0) << pngcheck.out;
  QImage png(QString::fromStdString((dir / "latest.png").string()));
  EXPECT_EQ(png.convertToFormat(QImage::Format_RGB32), *frame);
}

TEST_F(EasyAgentEndpointServerPeers, SixteenClientsAtOnceAndLoopbackOnly) {
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(connectTo(port));
  // The seventeenth takes the place of the oldest that has sent nothing.
  const int extra = connectTo(port);
  EXPECT_TRUE(test::waitUntil([&] { return closedByServer(idle.front()); }, 5s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedByServer(idle[i])) << i;
  EXPECT_FALSE(closedByServer(extra));
  ::close(extra);
  for (int fd : idle) ::close(fd);

  json results = run({json{{"raw", json::array({"GET / HTTP/1.1\r\n\r\n"})}, {"host", "::1"}}});
  EXPECT_TRUE(results[0].contains("refused")) << results[0];
  auto ss = test::runCommand({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  EXPECT_EQ(ss.exitCode, 0);
  EXPECT_NE(ss.out.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << ss.out;
  EXPECT_EQ(std::count(ss.out.begin(), ss.out.end(), '\n'), 1) << ss.out;
}

TEST_F(EasyAgentEndpointServerPeers, StartingTwiceAndStoppingPublishTheirEvents) {
  server->start(
      0, [] { return EasyAgentStatusSnapshot{}; }, [] { return std::nullopt; },
      [](EasyAgentEndpointCommand, EasyAgentEndpointServer::CommandCompletion done) { done({}); });
  ASSERT_TRUE(test::waitUntil([&] { return server->lastEventText() == "Agent API already active"; }));
  EXPECT_EQ(server->listeningPort(), port);
  std::vector<std::string> events;
  QObject watching;
  QObject::connect(server.get(), &EasyAgentEndpointServer::changed, &watching,
                   [&] { events.push_back(server->lastEventText()); });
  server->stop("test");
  ASSERT_TRUE(test::waitUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"Agent API stopped", "Agent API stopped"}));
  EXPECT_EQ(server->badgeText(), "Agent API stopped");
  EXPECT_FALSE(server->isListening());
}

// The deadlines run on the network queue's clock, advanced by hand: the
// head must be in within two seconds of the acceptance, the body within ten.
TEST(EasyAgentEndpointServerDeadline, AHeadHasTwoSecondsAndTheWholeRequestTen) {
  test::LogCapture logs;
  auto time = std::make_shared<ManualTimeSource>();
  SerialQueue network("agent-endpoint-deadline", time);
  auto server = EasyAgentEndpointServer::create(token, network, MainQueue::shared());
  server->start(0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return server->isListening(); }));
  const int idle = connectTo(*server->listeningPort());
  const int partial = connectTo(*server->listeningPort());
  const int headOnly = connectTo(*server->listeningPort());
  const std::string line = "GET /agent/v1/status HTTP/1.1\r\n";
  const std::string head = "POST /agent/v1/mouse/click HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(::send(partial, line.data(), line.size(), 0), ssize_t(line.size()));
  ASSERT_EQ(::send(headOnly, head.data(), head.size(), 0), ssize_t(head.size()));
  // Both sends read; one timer serves every connection's deadline.
  const test::LogLine received{.tag = "AgentEndpoint", .keys = {"bytes", "buffered"}};
  ASSERT_TRUE(test::waitUntil([&] { return logs.countLines(received) == 2; }));
  network.drain();
  EXPECT_EQ(time->pendingTimerCount(), 1u);
  time->advance(1999ms);
  network.drain();
  for (int fd : {idle, partial, headOnly}) EXPECT_FALSE(closedByServer(fd)) << fd;
  time->advance(1ms);
  EXPECT_TRUE(test::waitUntil([&] { return closedByServer(idle) && closedByServer(partial); }, 2s));
  EXPECT_FALSE(closedByServer(headOnly));
  time->advance(7999ms);
  network.drain();
  EXPECT_FALSE(closedByServer(headOnly));
  time->advance(1ms);
  EXPECT_TRUE(test::waitUntil([&] { return closedByServer(headOnly); }, 2s));
  for (int fd : {idle, partial, headOnly}) ::close(fd);
  server->stop("test finished");
  network.drain();
  server.reset();
}
