/*
 * Tests the two sockets that carry one JSON object per line: WDAInputSocket, which connects out to
 * a server, and KeyboardExtSocket, which listens for an extension. The other end is a Python
 * process that reports on its output when it was connected or closed and which lines it received.
 * State callbacks arrive on another thread and are gathered in Changes, which is therefore
 * declared before the socket and destroyed after it. Retry timing is checked with a manual clock,
 * so the tests must let real time pass for network events and advance simulated time separately.
 */
#include <gtest/gtest.h>

#include <QTcpServer>

#include "WDA/KeyboardExtSocket.h"
#include "WDA/WDAInputSocket.h"
#include "support/LogCapture.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Json = nlohmann::json;

namespace {

// Runs a peer script as a child process. The server script prints its port first, so the
// constructor waits for that line; the client script is given an address instead, and port stays
// 0.
struct LinePeer {
  std::unique_ptr<ServiceProcess> process;
  std::uint16_t port = 0;
  explicit LinePeer(std::vector<std::string> args = {}, const std::string& script = "line_server.py") {
    std::vector<std::string> argv = {python(), sourcePath("tests/peers/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    if (script == "line_server.py") port = static_cast<std::uint16_t>(std::stoi(process->readLine().value_or("0")));
  }
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process->readLine(timeout).value_or("<none>");
  }
};

// Every change the socket reports, with the clock reading when it came.
struct Changes {
  // The mutex is needed because the socket's thread appends while the test thread reads.
  std::mutex mutex;
  std::vector<std::pair<bool, TimePoint>> seen;
  // The returned callback holds a plain pointer to this object, so the object must stay in place
  // for as long as the socket may call it.
  std::function<void(bool)> recorder(std::shared_ptr<TimeSource> time) {
    return [this, time](bool v) {
      std::lock_guard lock(mutex);
      seen.emplace_back(v, time->now());
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// Binding to port 0 lets the system choose a free port. The server closes when it goes out of
// scope, leaving a number on which nothing listens, so that a connection attempt fails.
std::uint16_t closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// The predicate is never true, so this waits the full time. It precedes checks that something did
// not happen.
void settle(std::chrono::milliseconds ms = std::chrono::milliseconds(300)) {
  waitUntil([] { return false; }, ms);
}

}  // namespace

TEST(WDAInputSocket, MessageLines) {
  // Exactly one line feed, at the end, even for text holding line feeds.
  EXPECT_EQ(WDAInputSocket::line({{"type", "keys"}, {"value", {"a\nb"}}}),
            "{\"type\":\"keys\",\"value\":[\"a\\nb\"]}\n");
  // A whole number is written without a fraction, 200.0 as 200, while 100.5 keeps its own.
  EXPECT_EQ(WDAInputSocket::line({{"type", "tap"}, {"x", 100.5}, {"y", 200.0}}),
            "{\"type\":\"tap\",\"x\":100.5,\"y\":200}\n");
  // JSON cannot express infinity, so no line is produced at all.
  EXPECT_FALSE(WDAInputSocket::line({{"type", "tap"}, {"x", INFINITY}, {"y", 1.0}}));
}

// Covers the full exchange with a live server, from a tap sent too early to the close.
TEST(WDAInputSocketPeer, LinesAsTheServerParsesThem) {
  LinePeer peer;
  auto time = TimeSource::system();
  Changes changes;  // outlives the socket, whose thread calls it
  WDAInputSocket socket("127.0.0.1", peer.port);
  socket.setOnStateChange(changes.recorder(time));
  // Were this tap queued instead of dropped, it would be the first line the server reads, and the
  // comparison with the 100.5 tap below would fail.
  socket.sendTap(1, 1);  // before the connection is ready: lost
  socket.connect();
  socket.connect();  // no second connection
  ASSERT_TRUE(waitUntil([&] { return socket.isConnected(); }));
  EXPECT_EQ(peer.line(), "connected");
  socket.sendTap(100.5, 200);
  // Six code points give five entries, because the combining accent stays with its e.
  socket.sendKeys("he\u0301llo");
  // Frequency and modifier flags appear in the message only when they are passed; the call above
  // must produce neither key.
  socket.sendKeys("\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EB\U0001F1F7", 3, 16);
  socket.sendTypeKey("XCUIKeyboardKeyLeftArrow", 2);
  socket.sendSwipe(1, 2, 3.25, 4, 280);
  socket.sendButtonPress("home");
  std::vector<Json> expected = {
      {{"type", "tap"}, {"x", 100.5}, {"y", 200}},
      {{"type", "keys"}, {"value", {"h", "e\u0301", "l", "l", "o"}}},
      {{"type", "keys"},
       {"value", {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F1EB\U0001F1F7"}},
       {"frequency", 3},
       {"modifierFlags", 16}},
      {{"type", "typeKey"}, {"key", "XCUIKeyboardKeyLeftArrow"}, {"modifierFlags", 2}},
      {{"type", "swipe"}, {"fromX", 1}, {"fromY", 2}, {"toX", 3.25}, {"toY", 4}, {"duration", 280}},
      {{"type", "button"}, {"name", "home"}},
  };
  for (const auto& e : expected) EXPECT_EQ(Json::parse(peer.line()), e);  // exact key sets
  socket.disconnect();
  EXPECT_EQ(peer.line(), "closed");
  EXPECT_TRUE(waitUntil([&] { return changes.size() == 2u; }));  // true, then false for the disconnect
}

TEST(WDAInputSocketPeer, AServerRestartGivesFalseThenTrueTwoSecondsLater) {
  // The server closes the connection after one line and then listens again, which plays the part
  // of a restart.
  LinePeer peer({"--drop-after", "1"});
  auto time = std::make_shared<ManualTimeSource>();
  Changes changes;
  WDAInputSocket socket("127.0.0.1", peer.port, time);
  socket.setOnStateChange(changes.recorder(time));
  socket.connect();
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 1; }));
  EXPECT_EQ(peer.line(), "connected");
  socket.sendTap(1, 2);
  EXPECT_EQ(Json::parse(peer.line())["type"], "tap");
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
  // The clock may move only once the server listens again. An earlier retry could be refused and
  // would arm another wait.
  EXPECT_EQ(peer.line(), "relistening");
  socket.sendTap(9, 9);  // during the wait: lost
  // 1900 ms is just short of the 2 s retry delay, so no third change may appear; the 100 ms
  // further down complete it.
  time->advance(std::chrono::milliseconds(1900));
  settle();
  EXPECT_EQ(changes.size(), 2u);
  time->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 3; }));
  EXPECT_EQ(peer.line(), "connected");
  socket.sendTap(3, 4);
  EXPECT_EQ(Json::parse(peer.line()), (Json{{"type", "tap"}, {"x", 3}, {"y", 4}}));
  std::lock_guard lock(changes.mutex);
  EXPECT_TRUE(changes.seen[0].first);
  EXPECT_FALSE(changes.seen[1].first);
  EXPECT_TRUE(changes.seen[2].first);
  // Both readings come from the manual clock, so the difference is exactly 2 s however long the
  // test really took.
  EXPECT_EQ(changes.seen[2].second - changes.seen[1].second, std::chrono::seconds(2));
}

// The first half uses a port where nothing listens, the second a live server; a disconnect must
// end retries in both.
TEST(WDAInputSocketPeer, AFailedAttemptRetriesQuietlyAndADisconnectedSocketStaysSo) {
  auto time = std::make_shared<ManualTimeSource>();
  std::uint16_t port = closedPort();
  {
    Changes changes;
    WDAInputSocket socket("127.0.0.1", port, time);
    socket.setOnStateChange(changes.recorder(time));
    socket.connect();
    // The failed attempt arms its retry and reports no change of state.
    ASSERT_TRUE(waitUntil([&] { return time->pendingTimerCount() == 1; }));
    EXPECT_EQ(changes.size(), 0u);
    socket.disconnect();
    // Ten seconds is well past the 2 s delay, so a retry timer left behind by the disconnect would
    // fire here.
    time->advance(std::chrono::seconds(10));
    settle();
    // No attempt after the disconnect, so no retry armed again.
    EXPECT_EQ(time->pendingTimerCount(), 0u);
    EXPECT_EQ(changes.size(), 0u);
  }

  LinePeer peer;
  Changes changes;
  WDAInputSocket socket("127.0.0.1", peer.port, time);
  socket.setOnStateChange(changes.recorder(time));
  socket.connect();
  ASSERT_TRUE(waitUntil([&] { return socket.isConnected(); }));
  EXPECT_EQ(peer.line(), "connected");
  socket.disconnect();
  EXPECT_EQ(peer.line(), "closed");
  // A requested disconnect must not be treated like a lost connection. If it armed a retry, this
  // would fire it and the peer would print "connected" again.
  time->advance(std::chrono::seconds(10));
  socket.sendTap(1, 1);
  EXPECT_EQ(peer.line(std::chrono::milliseconds(500)), "<none>");
  EXPECT_FALSE(socket.isConnected());
  EXPECT_EQ(changes.size(), 2u);
}

// Follows one listening socket from before any client connects to after it was stopped twice.
TEST(KeyboardExtSocketPeer, ServesOneExtensionOnLoopback) {
  LogCapture logs;
  Changes changes;  // outlives the server, whose thread calls it
  KeyboardExtSocket server;
  server.setOnStateChange(changes.recorder(TimeSource::system()));
  server.sendInsert("nobody");  // nothing connected: no output, no log
  auto port = server.startListening();
  ASSERT_TRUE(port);
  LinePeer first({"127.0.0.1", std::to_string(*port)}, "line_client.py");
  EXPECT_EQ(first.line(), "connected");
  ASSERT_TRUE(waitUntil([&] { return server.isConnected(); }));
  // The second client can connect but is closed at once, and the first keeps its place: the
  // messages below are all read from first.
  LinePeer second({"127.0.0.1", std::to_string(*port)}, "line_client.py");
  EXPECT_EQ(second.line(), "connected");
  EXPECT_EQ(second.line(), "closed");  // one extension at a time

  server.sendInsert("pass\nword\t1");
  server.sendDelete(1);
  server.sendPaste();
  EXPECT_EQ(Json::parse(first.line()), (Json{{"type", "insert"}, {"text", "pass\nword\t1"}}));
  EXPECT_EQ(Json::parse(first.line()), (Json{{"type", "delete"}, {"count", 1}}));
  EXPECT_EQ(Json::parse(first.line()), (Json{{"type", "paste"}}));
  server.stopListening();
  EXPECT_EQ(first.line(), "closed");
  // Two changes in total, the first client's arrival and the stop. The client turned away must not
  // have been reported.
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
  EXPECT_TRUE(logs.messages().empty());  // a stop logs nothing
  server.stopListening();  // not connected: reports nothing
  EXPECT_FALSE(server.isConnected());  // waits for the stop on the socket's queue
  EXPECT_EQ(changes.size(), 2u);
}

// A client whose process ends must be noticed without any call on the server, and must free the
// place for the next one.
TEST(KeyboardExtSocketPeer, AnExtensionThatLeavesIsReportedOnce) {
  Changes changes;  // outlives the server, whose thread calls it
  KeyboardExtSocket server;
  server.setOnStateChange(changes.recorder(TimeSource::system()));
  auto port = server.startListening();
  ASSERT_TRUE(port);
  {
    LinePeer client({"127.0.0.1", std::to_string(*port)}, "line_client.py");
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 1; }));
  }  // the client process ends
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
  {
    // The lock sits in its own block because size() and the recorder take the same mutex; holding
    // it further would block both.
    std::lock_guard lock(changes.mutex);
    EXPECT_FALSE(changes.seen[1].first) << "the second report is the extension leaving";
  }
  EXPECT_FALSE(server.isConnected());
  // Still listening: the next extension is served.
  LinePeer again({"127.0.0.1", std::to_string(*port)}, "line_client.py");
  ASSERT_TRUE(waitUntil([&] { return changes.size() == 3; }));
}
