// Agent commands on a live loopback HID link, on the injected clock: what
// the phone reads and when.
#include <gtest/gtest.h>

#include <future>

#include "Agent/EasyAgentEndpointCommandExecutor.h"
#include "Agent/EasyAgentEndpointServer.h"
#include "Bluetooth/HIDLinkFixtures.h"
#include "Platform/Queues/SerialQueue.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

namespace {

class AgentCommandsOnTheLink : public HIDLink {
 public:
  void SetUp() override {
    HIDLink::SetUp();
    connectLive(control, interrupt, easyWindow);
    controller->bindPointerSurface({390, 844}, "test");
    controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "test");
    pump();
    interrupt.drain();
  }
  std::vector<Bytes8> sent() {
    pump();
    return interrupt.drain();
  }
  void run(const EasyAgentEndpointCommand& command) {
    result.reset();
    EasyAgentEndpointCommandExecutor::run(command, *controller, main, [this](EasyAgentCommandResult r) { result = r; });
    pump();
  }

  PhoneEnd control, interrupt;
  std::optional<EasyAgentCommandResult> result;
};

}  // namespace

// The whole way: an HTTP client, the server, the parser, the executor and
// the controller, with routing on the link's main queue.
TEST_F(AgentCommandsOnTheLink, ANormalizedClickThroughTheServerPressesAndReleasesAtThePhonePoint) {
  SerialQueue network("agent-endpoint-link-test");
  auto server = EasyAgentEndpointServer::create("token-token-token-token", network, main);
  server->start(
      0,
      [this] {
        EasyAgentStatusSnapshot status;
        status.input = controller->easyAgentInputStatusSnapshot();
        return status;
      },
      [] { return std::nullopt; },
      [this](EasyAgentEndpointCommand command, EasyAgentEndpointServer::CommandCompletion done) {
        EasyAgentEndpointCommandExecutor::run(command, *controller, main, std::move(done));
      });
  ASSERT_TRUE(waitUntil([&] {
    main.runPending();
    return server->isListening();
  }));
  auto reply = std::async(std::launch::async, [port = *server->listeningPort()] {
    return runCommand({"curl", "-sS", "-H", "Authorization: Bearer token-token-token-token", "--data",
                       R"({"coordinateSpace":"normalized","x":0.5,"y":0.5,"holdMs":80})",
                       "http://127.0.0.1:" + std::to_string(port) + "/agent/v1/mouse/click"});
  });
  while (reply.wait_for(5ms) != std::future_status::ready) pump();
  const auto curl = reply.get();
  EXPECT_NE(curl.out.find(R"("result":{"accepted":true,"details":{"holdMs":"80"},"message":"Click scheduled"})"),
            std::string::npos)
      << curl.out << curl.err;
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(1, {195, 422})}));
  advance(79ms);
  EXPECT_TRUE(sent().empty());
  advance(1ms);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(0, {195, 422})}));
  server->stop("test finished");
  network.drain();
  pump();
  server.reset();
}

TEST_F(AgentCommandsOnTheLink, ADragPacesItsStepsEvenlyOnTheClock) {
  std::vector<QPointF> points;
  for (int i = 0; i < 12; ++i) points.emplace_back(10 + 10 * i, 400);
  run({EasyAgentEndpointCommand::Drag{points, 350}, "drag-1"});
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(1, points[0])}));
  const auto interval = std::chrono::nanoseconds(31818181);
  for (int i = 1; i < 12; ++i) {
    time->advance(interval - 1ns);
    EXPECT_TRUE(sent().empty()) << i;
    time->advance(1ns);
    EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(i < 11 ? 1 : 0, points[i])})) << i;
    EXPECT_EQ(result.has_value(), i == 11) << i;
  }
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->accepted);
  EXPECT_EQ(result->message, "Drag completed");
  EXPECT_EQ(result->details, (std::map<std::string, std::string>{{"durationMs", "350"}, {"points", "12"}}));

  // Durations are clamped to 0 ... 10 s; at 0 every step follows at once.
  run({EasyAgentEndpointCommand::Drag{{points[0], points[1], points[2]}, -5}, "drag-2"});
  EXPECT_EQ(sent(),
            (std::vector<Bytes8>{absoluteAt(1, points[0]), absoluteAt(1, points[1]), absoluteAt(0, points[2])}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->details.at("durationMs"), "0");
  run({EasyAgentEndpointCommand::Drag{{points[0], points[1]}, 20000}, "drag-3"});
  time->advance(10000ms - 1ns);
  EXPECT_EQ(sent().size(), 1u);
  time->advance(1ns);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(0, points[1])}));
  EXPECT_EQ(result->details.at("durationMs"), "10000");
}

TEST_F(AgentCommandsOnTheLink, RefusalsPassThroughAndARefusedDragStepEndsTheDrag) {
  run({EasyAgentEndpointCommand::Drag{{{10, 10}}, 350}, "short"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "Drag requires at least two points");

  const std::vector<QPointF> points{{10, 10}, {20, 10}, {30, 10}, {40, 10}};
  run({EasyAgentEndpointCommand::Drag{points, 300}, "gate-closes"});
  time->advance(100ms);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(1, points[0]), absoluteAt(1, points[1])}));
  controller->setMirrorInputForwardingEnabled(false, "user closed the gate");
  sent();
  time->advance(100ms);
  pump();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->accepted);
  EXPECT_EQ(result->message, "Bluetooth HID input is not ready");
  time->advance(1000ms);
  EXPECT_TRUE(sent().empty());

  // With the gate closed every command is refused and nothing is sent.
  run({EasyAgentEndpointCommand::Click{{10, 10}, 50}, "click"});
  EXPECT_EQ(result->message, "Bluetooth HID input is not ready");
  run({EasyAgentEndpointCommand::Drag{points, 300}, "drag"});
  EXPECT_EQ(result->message, "Bluetooth HID input is not ready");
  time->advance(1000ms);
  EXPECT_TRUE(sent().empty());
}
