#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include "WDA/CoordinateMapper.h"
#include "WDA/InputTranslator.h"
#include "WDA/KeyboardExtSocket.h"
#include "WDA/KeyboardMapper.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "WDAStandIn.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test;
using Json = nlohmann::json;

namespace {

// Rig uses this size for both the phone and the view, so the coordinates put into a translator
// come out unchanged.
const QSizeF kPhone(390, 844);

// The translator over the stand-in, with or without its input socket.
struct Rig {
  // The input port is offered in both modes; withSocket only decides whether this side connects to
  // it. The peer must be declared before the client, whose initializer needs its URL.
  Peer peer{"wda_server.py", {"--input"}};
  std::shared_ptr<WDAClient> client = std::make_shared<WDAClient>(peer.url());
  std::shared_ptr<WDAInputSocket> socket;
  std::shared_ptr<KeyboardExtSocket> keyboard;
  std::unique_ptr<ServiceProcess> extension;

  explicit Rig(bool withSocket) {
    // Setting the session by hand gives the request paths their /session/S1 prefix, and the first
    // report is then the test's own action.
    client->injectSessionID("S1");
    if (withSocket) {
      socket = std::make_shared<WDAInputSocket>("127.0.0.1", peer.inputPort);
      socket->connect();
      // The route depends on the connection being up, so a test must not send input before this
      // holds.
      EXPECT_TRUE(waitUntil([&] { return socket->isConnected(); }));
    }
  }
  // This body runs before the members are destroyed, so the socket is closed while the server
  // process still exists.
  ~Rig() {
    if (socket) socket->disconnect();
  }
  // Here the roles are reversed: this side listens and the Python process connects to it. Call it
  // before translator(), which passes on whatever keyboard pointer is set at that moment. A failed
  // assertion leaves only this helper, not the test that called it.
  void connectKeyboardExtension() {
    keyboard = std::make_shared<KeyboardExtSocket>();
    auto port = keyboard->startListening();
    ASSERT_TRUE(port);
    extension =
        std::make_unique<ServiceProcess>(std::vector<std::string>{python(), sourcePath("tests/peers/line_client.py"),
                                                                  "127.0.0.1", std::to_string(*port)},
                                         ServiceProcess::Options{});
    // Both ends are awaited: the peer's line shows that it has connected, the wait below that this
    // side has noticed.
    ASSERT_EQ(extension->readLine().value_or(""), "connected");
    ASSERT_TRUE(waitUntil([&] { return keyboard->isConnected(); }));
  }
  // A translator whose view shows the phone at its own size.
  InputTranslator translator(double sensitivity = 8) {
    return InputTranslator(client, CoordinateMapper{kPhone, kPhone}, socket, keyboard, sensitivity);
  }
  // The next request; HTTP bodies are reduced to what the action sent.
  Json next() { return peer.request(); }
};

// Socket messages arrive in the same queue as HTTP requests, marked by the method SOCKET, so
// next() serves both routes.
Json socketLine(Json body) { return {{"method", "SOCKET"}, {"path", "input"}, {"body", std::move(body)}}; }
Json keys(const std::string& key, int flags) {
  return {{"keys", Json::array({{{"key", key}, {"modifierFlags", flags}}})}};
}

}  // namespace

TEST(CoordinateMapper, LetterboxEdgesAndScale) {
  // The picture is scaled to fit and centred. In a 195×500 view the scale is 0.5 and the picture
  // is 422 high, which leaves 78, or 39 above and below. The view point (10, 39) is then (10 /
  // 0.5, 0 / 0.5) = (20, 0).
  struct Case {
    QSizeF view;
    QPointF point;
    std::optional<QPointF> phone;
  } cases[] = {
      // A 780×844 view letterboxes the phone 195 points on each side.
      {{780, 844}, {390, 422}, QPointF(195, 422)},
      {{780, 844}, {100, 422}, std::nullopt},  // in the bar beside the picture
      {{780, 844}, {195, 0}, QPointF(0, 0)},   // the picture's edges count
      {{780, 844}, {585, 844}, QPointF(390, 844)},
      {{780, 844}, {585.5, 10}, std::nullopt},
      // Half size: every view point is two phone points.
      {{195, 422}, {97.5, 211}, QPointF(195, 422)},
      {{195, 500}, {10, 39}, QPointF(20, 0)},  // bars of 39 above and below
      {{195, 500}, {10, 38}, std::nullopt},
      {{0, 0}, {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto phone = CoordinateMapper{kPhone, c.view}.viewToPhone(c.point);
    // Must stop the test on a mismatch, because the comparisons below read both optionals.
    ASSERT_EQ(phone.has_value(), c.phone.has_value()) << c.view.width() << " " << c.point.x() << "," << c.point.y();
    if (phone) {
      EXPECT_DOUBLE_EQ(phone->x(), c.phone->x());
      EXPECT_DOUBLE_EQ(phone->y(), c.phone->y());
    }
  }
}

// Return and Enter arrive as "\r" but go out as "\n". For ordinary keys the typed text counts, not
// the key code: Key_A with "å" gives "å". Escape and a bare Shift give nothing.
TEST(KeyboardMapper, SpecialKeysAndText) {
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Return, "\r"), "\n");
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Enter, "\r"), "\n");
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Tab, "\t"), "\t");
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Backspace, "\b"), "\b");
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Escape, "\x1b"), std::nullopt);
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_A, QString::fromUtf8("å")), "å");
  EXPECT_EQ(KeyboardMapper::iosKeySequence(Qt::Key_Shift, ""), std::nullopt);
}

TEST(InputTranslatorStandIn, OverHTTPWithoutTheSocket) {
  Rig rig(false);
  auto translator = rig.translator();
  const std::string actions = "/session/S1/actions";

  translator.handleTap({195, 422});
  auto tap = rig.next();
  EXPECT_EQ(tap["path"], actions);
  EXPECT_EQ(tap["body"], WDAClient::tapActions(195, 422));

  // A drag with one point left on the picture sends nothing: the tap after
  // it is the next request.
  translator.handleDrag(std::vector<QPointF>{{10, 10}, {500, 10}, {-1, 3}}, 1);
  translator.handleTap({1, 2});
  EXPECT_EQ(rig.next()["body"], WDAClient::tapActions(1, 2));

  // Seconds become whole milliseconds with a floor of 180: 0.05 s would be 50 and is raised,
  // 1.2345 s becomes 1234.
  struct DragCase {
    double seconds;
    int ms;
  } drags[] = {{0.05, 180}, {1.2345, 1234}};
  for (const auto& d : drags) {
    translator.handleDrag(std::vector<QPointF>{{10, 10}, {20, 30}, {40, 50}}, d.seconds);
    EXPECT_EQ(rig.next()["body"], *WDAClient::dragActions({{10, 10}, {20, 30}, {40, 50}}, d.ms)) << d.seconds;
  }

  // Scroll: deltaY × sensitivity, 200 ms; horizontal scrolling changes nothing.
  translator.handleScroll({100, 300}, 50, 10);
  // With the default sensitivity of 8, a deltaY of 10 moves the finger 80 points, from 300 to 380;
  // the deltaX of 50 leaves x at 100.
  EXPECT_EQ(rig.next()["body"], WDAClient::swipeActions(100, 300, 100, 380, 200));
  translator.handleScroll({100, 300}, 0, -10);
  EXPECT_EQ(rig.next()["body"], WDAClient::swipeActions(100, 300, 100, 220, 200));

  // Pinch is always HTTP: fingers from ±50 to ±scale×100 around the centre.
  translator.handlePinch({195, 422}, 2);
  // The fingers start at 195 ± 50 and, at scale 2, end at 195 ± 200. The left one ends at -5: the
  // end points are not clamped to the screen.
  EXPECT_EQ(rig.next()["body"], WDAClient::pinchActions({145, 422}, {-5, 422}, {245, 422}, {395, 422}, 300));

  translator.handleKeyInput("CMD_ARROW_LEFT");
  EXPECT_EQ(rig.next()["body"], keys("XCUIKeyboardKeyLeftArrow", 16));
  translator.handleKeyInput("ARROW_SIDEWAYS");  // no direction: nothing
  translator.handleKeyInput("CMD_V");
  EXPECT_EQ(rig.next()["body"], keys("v", 16));
  translator.handleKeyInput("hi\n");
  // Plain text is sent as one entry per character, the newline included.
  EXPECT_EQ(rig.next()["body"], (Json{{"value", {"h", "i", "\n"}}}));

  translator.handleCommand("mute");  // not a button over HTTP
  translator.handleCommand("volumeUp");
  auto press = rig.next();
  EXPECT_EQ(press["path"], "/session/S1/wda/pressButton");
  EXPECT_EQ(press["body"], (Json{{"name", "volumeUp"}}));
}

TEST(InputTranslatorStandIn, OverTheSocketWhenConnected) {
  Rig rig(true);
  LogCapture logs;
  auto translator = rig.translator(100);  // clamped to 20

  translator.handleTap({195, 422});
  EXPECT_EQ(rig.next(), socketLine({{"type", "tap"}, {"x", 195}, {"y", 422}}));

  // Ten points travel as one swipe from the first to the last.
  std::vector<QPointF> points;
  // The points run from (10, 20) to (10 + 90, 20 + 45) = (100, 65). The 0.1 s drag is also raised
  // to the 180 ms floor.
  for (int i = 0; i < 10; ++i) points.emplace_back(10 + 10 * i, 20 + 5 * i);
  translator.handleDrag(points, 0.1);
  EXPECT_EQ(
      rig.next(),
      socketLine({{"duration", 180}, {"fromX", 10}, {"fromY", 20}, {"toX", 100}, {"toY", 65}, {"type", "swipe"}}));
  translator.handleDrag(QPointF(0, 0), QPointF(30, 40), 0.5);
  EXPECT_EQ(rig.next(),
            socketLine({{"duration", 500}, {"fromX", 0}, {"fromY", 0}, {"toX", 30}, {"toY", 40}, {"type", "swipe"}}));
  translator.handleScroll({100, 300}, 0, 1);
  // One unit of deltaY moves 20 points, from 300 to 320; without the clamp the result would be
  // 400.
  EXPECT_EQ(rig.next()["body"]["toY"], 320);

  // Modifier flags add up: Shift is 2 and Cmd 16, as the single-modifier cases show, and Opt
  // brings the remaining 8 of the 26.
  struct KeyCase {
    const char* key;
    Json line;
  } keyCases[] = {
      {"SHIFT_OPT_CMD_ARROW_DOWN", {{"key", "XCUIKeyboardKeyDownArrow"}, {"modifierFlags", 26}, {"type", "typeKey"}}},
      {"SHIFT_ARROW_UP", {{"key", "XCUIKeyboardKeyUpArrow"}, {"modifierFlags", 2}, {"type", "typeKey"}}},
      {"CMD_V", {{"key", "v"}, {"modifierFlags", 16}, {"type", "typeKey"}}},
      {"ok", {{"type", "keys"}, {"value", {"o", "k"}}}},
  };
  for (const auto& k : keyCases) {
    translator.handleKeyInput(k.key);
    EXPECT_EQ(rig.next(), socketLine(k.line)) << k.key;
  }

  translator.handleCommand("mute");  // any name goes as a button message
  EXPECT_EQ(rig.next(), socketLine({{"name", "mute"}, {"type", "button"}}));

  const auto lines = logs.messages("com.velmora.InputTranslator");
  // The route is logged once, although many inputs have gone over the socket by now.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Input routed via WebSocket"), 1);
}

TEST(InputTranslatorStandIn, TextAndPasteOverTheKeyboardExtension) {
  Rig rig(true);
  rig.connectKeyboardExtension();
  auto translator = rig.translator();
  translator.handleKeyInput("CMD_V");  // only the paste message
  translator.handleKeyInput("\x7f");
  translator.handleKeyInput("\b");
  // Text goes to the extension whole, as a single insert, where the socket route splits it into
  // characters.
  translator.handleKeyInput("héllo");
  translator.handleKeyInput("CMD_C");  // not paste: the socket takes it
  // If no line arrives, "null" is parsed instead, so the comparison fails cleanly rather than the
  // parser throwing on empty text.
  EXPECT_EQ(Json::parse(rig.extension->readLine().value_or("null")), (Json{{"type", "paste"}}));
  EXPECT_EQ(Json::parse(rig.extension->readLine().value_or("null")), (Json{{"count", 1}, {"type", "delete"}}));
  EXPECT_EQ(Json::parse(rig.extension->readLine().value_or("null")), (Json{{"count", 1}, {"type", "delete"}}));
  EXPECT_EQ(Json::parse(rig.extension->readLine().value_or("null")), (Json{{"text", "héllo"}, {"type", "insert"}}));
  // This is the first report from the server, so none of the inputs before CMD_C went to the
  // socket as well.
  EXPECT_EQ(rig.next(), socketLine({{"key", "c"}, {"modifierFlags", 16}, {"type", "typeKey"}}));
  // Rig's destructor disconnects only the input socket, so the listener is stopped here.
  rig.keyboard->stopListening();
}
