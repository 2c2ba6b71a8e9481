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
