// The HTTP reply reader against a python server that frames its chunks as
// the test asks.
#include <gtest/gtest.h>

#include <QObject>

#include "Platform/Network/HttpExchange.h"
#include "support/ManualEventLoop.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Serves one chunked reply: the head, then PIECES sent one at a time with a
// pause between them, so that the reader gets them in separate reads.
const char* const chunkServer = "import socket, sys, time\n"
                                "pieces = [bytes.fromhex(p) for p in sys.argv[1:]]\n"
                                "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
                                "print(s.getsockname()[1], flush=True)\n"
                                "c, _ = s.accept()\n"
                                "data = b''\n"
                                "while b'\\r\\n\\r\\n' not in data: data += c.recv(4096)\n"
                                "c.sendall(b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n')\n"
                                "for p in pieces:\n"
                                "    time.sleep(0.2); c.sendall(p)\n"
                                "time.sleep(5)\n";

std::string hexOf(const std::string& text) { return toHex(bytesFromString(text)); }

std::expected<HttpExchange::Response, HttpExchange::Error> exchange(const std::vector<std::string>& pieces) {
  std::vector<std::string> argv{python(), "-c", chunkServer};
  for (const auto& p : pieces) argv.push_back(hexOf(p));
  ServiceProcess server(argv, {});
  auto port = server.readLine(10s);
  EXPECT_TRUE(port);
  ManualEventLoop loop;
  QObject owner;
  std::optional<std::expected<HttpExchange::Response, HttpExchange::Error>> result;
  HttpExchange::Request request;
  request.url = QUrl(QString("http://127.0.0.1:%1/").arg(QString::fromStdString(port.value_or("1"))));
  HttpExchange::start(owner, loop.main, request, [&](auto r) { result = std::move(r); });
  loop.runUntil([&] { return result.has_value(); }, 30s, 100ms, true);
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::unexpected(HttpExchange::Error{}));
}

}  // namespace

// A chunk-size line over 1,024 bytes is refused whether it came in one read
// or cut across two; a short one still reads.
TEST(HttpExchange, AnOverlongChunkLineIsRefusedHoweverItArrives) {
  const std::string longLine = std::string(1100, '0') + "1\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  for (const Case& c : std::vector<Case>{{"one read", {longLine + "A\r\n0\r\n\r\n"}},
                                         {"cut", {longLine.substr(0, 600), longLine.substr(600) + "A\r\n0\r\n\r\n"}}}) {
    SCOPED_TRACE(c.name);
    auto result = exchange(c.pieces);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "malformed chunk");
  }
  auto fine = exchange({"1\r\nA\r\n0\r\n\r\n"});
  ASSERT_TRUE(fine) << fine.error().description;
  EXPECT_EQ(stringFromBytes(fine->body), "A");
}

namespace {

// Prints its port, then "PATH OPEN" for each request, OPEN being the
// connections it has open at that moment. MODE: "close" replies and closes,
// "keep" replies and keeps the connection until the client closes it,
// "hold" never replies.
const char* const turnServer =
    "import socket, sys, threading\n"
    "mode = sys.argv[1]\n"
    "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(64)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "lock = threading.Lock(); count = [0]\n"
    "def serve(c):\n"
    "    with lock: count[0] += 1\n"
    "    data = b''\n"
    "    while b'\\r\\n\\r\\n' not in data:\n"
    "        d = c.recv(4096)\n"
    "        if not d: break\n"
    "        data += d\n"
    "    with lock: print(data.split(b' ')[1].decode(), count[0], flush=True)\n"
    "    if mode != 'hold':\n"
    "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok')\n"
    "    if mode == 'close':\n"
    "        with lock: count[0] -= 1\n"
    "        c.close(); return\n"
    "    while c.recv(4096): pass\n"
    "    with lock: count[0] -= 1\n"
    "    c.close()\n"
    "while True:\n"
    "    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()\n";

HttpExchange::Request turnRequest(const std::string& port, const std::string& path,
                                  const std::string& host = "127.0.0.1") {
  HttpExchange::Request request;
  request.url = QUrl(QString::fromStdString("http://" + host + ":" + port + path));
  request.oneConnectionAtATime = true;
  request.idleTimeout = std::chrono::hours(1);  // the turns, not the deadlines, are under test
  return request;
}

// The server's next line, with the loop running meanwhile.
std::string lineWhileRunning(ManualEventLoop& loop, ServiceProcess& server) {
  std::optional<std::string> line;
  loop.runUntil([&] { return (line = server.readLine(10ms)).has_value(); }, 600s, 100ms);
  return line.value_or("");
}

}  // namespace

// Exchanges to one server take turns in the order started, each connecting
// once the server closed the last one's connection, or once the close wait
// passed when the server keeps it; one whose owner went away while it
// waited gives up its place. "localhost" is the same server as 127.0.0.1.
TEST(HttpExchange, ExchangesToOneServerTakeTurnsInOrder) {
  for (const std::string mode : {"close", "keep"}) {
    SCOPED_TRACE(mode);
    ServiceProcess server({python(), "-c", turnServer, mode}, {});
    const std::string port = server.readLine(10s).value_or("1");
    ManualEventLoop loop;
    QObject owner;
    auto leaving = std::make_unique<QObject>();
    std::vector<std::string> answered;
    for (const std::string path : {"/0", "/1", "/2", "/3"})
      HttpExchange::start(
          path == "/2" ? *leaving : owner, loop.main, turnRequest(port, path, path == "/1" ? "localhost" : "127.0.0.1"),
          [&, path](auto r) { answered.push_back(path + (r ? " " + stringFromBytes(r->body) : " failed")); });
    leaving.reset();
    ASSERT_TRUE(loop.runUntil([&] { return answered.size() == 3; }, 60s, 10ms));
    EXPECT_EQ(answered, (std::vector<std::string>{"/0 ok", "/1 ok", "/3 ok"}));
    for (const char* path : {"/0", "/1", "/3"}) {
      auto line = server.readLine(10s).value_or("");
      EXPECT_EQ(line.substr(0, line.find(' ')), path);
      if (mode == "close") {
        EXPECT_EQ(line, std::string(path) + " 1");
      }
    }
    if (mode == "keep") {
      EXPECT_GE(loop.elapsed(), 2 * std::chrono::duration<double>(HttpExchange::serverCloseWait).count());
    }
  }
}

// Behind a server that never answers, the waiting line is bounded: one more
// fails at once. Once the owner is gone, the line is free again.
TEST(HttpExchange, TheLineToAStuckServerIsBoundedAndFreedWithItsOwner) {
  ServiceProcess server({python(), "-c", turnServer, "hold"}, {});
  const std::string port = server.readLine(10s).value_or("1");
  ManualEventLoop loop;
  auto owner = std::make_unique<QObject>();
  int reported = 0;
  std::optional<std::expected<HttpExchange::Response, HttpExchange::Error>> extra;
  for (std::size_t i = 0; i <= HttpExchange::maximumWaitingPerServer; ++i)
    HttpExchange::start(*owner, loop.main, turnRequest(port, "/held"), [&](auto) { ++reported; });
  EXPECT_EQ(lineWhileRunning(loop, server), "/held 1");
  HttpExchange::start(*owner, loop.main, turnRequest(port, "/extra"), [&](auto r) { extra = std::move(r); });
  loop.settle();
  ASSERT_TRUE(extra.has_value());
  ASSERT_FALSE(*extra);
  EXPECT_EQ(extra->error().description, "Too many requests are waiting for the server.");
  EXPECT_EQ(reported, 0);

  owner.reset();
  QObject next;
  HttpExchange::start(next, loop.main, turnRequest(port, "/next"), [](auto) {});
  auto line = lineWhileRunning(loop, server);
  EXPECT_EQ(line.substr(0, line.find(' ')), "/next");
}
