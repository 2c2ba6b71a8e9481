#include <gtest/gtest.h>

#include "Agent/EasyAgentEndpointCommand.h"

using namespace velmora;

namespace {

EasyAgentStatusSnapshot surface(double width, double height) {
  EasyAgentStatusSnapshot status;
  status.input.pointerSurfaceWidth = width;
  status.input.pointerSurfaceHeight = height;
  return status;
}

auto make(std::string_view path, std::string_view body, const EasyAgentStatusSnapshot& status = surface(390, 844)) {
  Bytes bytes = bytesFromString(body);
  return EasyAgentEndpointCommand::makeCommand(path, bytes, status);
}

template <typename T>
T payload(std::string_view path, std::string_view body, const EasyAgentStatusSnapshot& status = surface(390, 844)) {
  auto command = make(path, body, status);
  EXPECT_TRUE(command) << body << " "
                       << (command                   ? ""
                           : command.error().refusal ? command.error().refusal->message
                                                     : command.error().readerError);
  if (!command) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(command->payload)) << body;
  return std::holds_alternative<T>(command->payload) ? std::get<T>(command->payload) : T{};
}

constexpr const char* move = "/agent/v1/mouse/move";
constexpr const char* drag = "/agent/v1/mouse/drag";
constexpr const char* key = "/agent/v1/keyboard/key";

}  // namespace

TEST(EasyAgentEndpointCommand, PointsInBothSpaces) {
  auto p = payload<EasyAgentEndpointCommand::PointerMove>(move, R"({"coordinateSpace":"normalized","x":0.5,"y":0.25})");
  EXPECT_EQ(p.point, QPointF(195, 211));
  p = payload<EasyAgentEndpointCommand::PointerMove>(move, R"({"coordinateSpace":"normalized","x":1,"y":1})");
  EXPECT_EQ(p.point, QPointF(390, 844));
  p = payload<EasyAgentEndpointCommand::PointerMove>(move, R"({"coordinateSpace":"phone","x":-5,"y":900})",
                                                     surface(0, 0));
  EXPECT_EQ(p.point, QPointF(-5, 900));
  auto click = payload<EasyAgentEndpointCommand::Click>("/agent/v1/mouse/click",
                                                        R"({"coordinateSpace":"phone","x":1,"y":2,"holdMs":12.5})");
  EXPECT_EQ(click.holdMilliseconds, 13);
  click = payload<EasyAgentEndpointCommand::Click>("/agent/v1/mouse/click",
                                                   R"({"coordinateSpace":"phone","x":1,"y":2,"holdMs":"9"})");
  EXPECT_EQ(click.holdMilliseconds, 50);
  click = payload<EasyAgentEndpointCommand::Click>("/agent/v1/mouse/click",
                                                   R"({"coordinateSpace":"phone","x":1,"y":2,"holdMs":1e300})");
  EXPECT_EQ(click.holdMilliseconds, std::numeric_limits<int>::max());
}

TEST(EasyAgentEndpointCommand, Refusals) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* message;
    EasyAgentStatusSnapshot status_ = surface(390, 844);
  };
  const std::string points241 = [] {
    std::string s = R"({"coordinateSpace":"phone","from":{"x":0,"y":0},"to":{"x":1,"y":1},"points":[)";
    for (int i = 0; i < 241; ++i) s += std::string(i ? "," : "") + R"({"x":1,"y":1})";
    return s + "]}";
  }();
  const Case cases[] = {
      {move, "", 400, "JSON body is required"},
      {move, "[]", 400, "JSON body must be an object"},
      {move, R"({"x":0.5,"y":0.5})", 400, "coordinateSpace is required"},
      {move, R"({"coordinateSpace":"Normalized","x":0.5,"y":0.5})", 400, "coordinateSpace must be normalized or phone"},
      {move, R"({"coordinateSpace":"phone","x":"1","y":2})", 400, "Point requires numeric x and y"},
      {move, R"({"coordinateSpace":"normalized","x":1.01,"y":0})", 400,
       "Normalized coordinates must be between 0 and 1"},
      {move, R"({"coordinateSpace":"normalized","x":0.5,"y":0.5})", 409, "Pointer surface is not ready",
       surface(0, 844)},
      {drag, R"({"coordinateSpace":"phone","points":[{"x":1,"y":1}]})", 400,
       "Drag points must include at least two points"},
      {drag, points241.c_str(), 400, "Drag points exceed maximum step count"},
      {drag, R"({"coordinateSpace":"phone","points":"x"})", 400, "Drag requires points or from/to"},
      {"/agent/v1/mouse/scroll", R"({"deltaY":"3"})", 400, "mouse.scroll requires numeric deltaY"},
      {"/agent/v1/keyboard/type", R"({"text":5})", 400, "keyboard.type requires text"},
      {key, R"({"modifiers":["FN"],"key":"a"})", 400, "Unsupported modifier: fn"},
      {key, R"({"modifiers":["fn"]})", 400, "Unsupported modifier: fn"},
      {key, R"({"hidUsage":300})", 400, "keyboard.key requires key or hidUsage"},
      {key, R"({"key":"!"})", 400, "Unsupported key"},
      {"/agent/v1/mouse/nope", "{}", 404, "Unknown command endpoint"},
  };
  for (const auto& c : cases) {
    auto result = make(c.path, c.body, c.status_);
    ASSERT_FALSE(result) << c.body;
    ASSERT_TRUE(result.error().refusal) << c.body;
    EXPECT_EQ(result.error().refusal->statusCode, c.status) << c.body;
    EXPECT_EQ(result.error().refusal->message, c.message) << c.body;
  }
  // Not JSON at all, a fragment, or nested past any command: the reader's error.
  for (std::string body : {std::string("{"), std::string("5"), std::string(5000, '[') + std::string(5000, ']')}) {
    auto result = make(move, body);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().refusal) << body.substr(0, 10);
  }
}

TEST(EasyAgentEndpointCommand, DragPoints) {
  auto d = payload<EasyAgentEndpointCommand::Drag>(
      drag, R"({"coordinateSpace":"phone","from":{"x":0,"y":0},"to":{"x":110,"y":0}})");
  ASSERT_EQ(d.points.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(d.points[i].x(), 10.0 * i);
  EXPECT_EQ(d.durationMilliseconds, 350);
  const std::pair<const char*, std::size_t> steps[] = {{"1", 2}, {"1000", 240}, {"\"5\"", 12}};
  for (auto [value, count] : steps) {
    d = payload<EasyAgentEndpointCommand::Drag>(
        drag, std::string(R"({"coordinateSpace":"normalized","from":{"x":0,"y":0},"to":{"x":1,"y":1},"steps":)") +
                  value + "}");
    ASSERT_EQ(d.points.size(), count) << value;
    EXPECT_EQ(d.points.back(), QPointF(390, 844));
  }
  // The array wins over from/to.
  d = payload<EasyAgentEndpointCommand::Drag>(
      drag,
      R"({"coordinateSpace":"phone","points":[{"x":1,"y":2},{"x":3,"y":4}],"from":{"x":0,"y":0},"to":{"x":9,"y":9}})");
  EXPECT_EQ(d.points, (std::vector<QPointF>{{1, 2}, {3, 4}}));
}

TEST(EasyAgentEndpointCommand, Keys) {
  struct Case {
    const char* body;
    std::uint8_t usage;
    std::uint8_t modifiers;
  };
  const Case cases[] = {
      {R"({"key":"A"})", 0x04, 0x02},
      {R"({"key":"  Enter "})", 0x28, 0},
      {R"({"key":" "})", 0x2C, 0},
      {R"({"hidUsage":0,"key":"tab"})", 0x2B, 0},
      {R"({"hidUsage":255})", 255, 0},
      {R"({"modifierByte":9,"modifiers":["bogus"],"key":"a"})", 0x04, 0x09},
      {R"({"modifierByte":256,"modifiers":["Shift","CMD"],"key":"a"})", 0x04, 0x0A},
      {R"({"modifiers":["ctrl","control","alt","meta"],"key":"PageDown"})", 0x4E, 0x0D},
  };
  for (const auto& c : cases) {
    auto k = payload<EasyAgentEndpointCommand::PressKey>(key, c.body);
    EXPECT_EQ(k.hidUsage, c.usage) << c.body;
    EXPECT_EQ(k.modifiers, c.modifiers) << c.body;
  }
}

TEST(EasyAgentEndpointCommand, RequestIdentifiers) {
  for (const char* id : {R"("")", "7", "null"}) {
    auto command = make("/agent/v1/mouse/scroll", std::string(R"({"deltaY":-3,"requestID":)") + id + "}");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->requestID.size(), 36u) << id;
    EXPECT_EQ(command->requestID.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(command->name(), "mouse.scroll");
  }
  auto command = make("/agent/v1/keyboard/type", R"({"text":"","requestID":"agent-1"})");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->requestID, "agent-1");
  EXPECT_EQ(std::get<EasyAgentEndpointCommand::TypeText>(command->payload).text, "");
}
