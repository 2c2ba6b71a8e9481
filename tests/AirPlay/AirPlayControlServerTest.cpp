/*
 * Drives a real control server over loopback TCP and checks what it answers, when it drops a
 * connection and which client holds its one slot. The first fixture sends traffic through curl or
 * a scripted Python client; the second opens raw sockets and moves a manual clock, so deadlines of
 * minutes pass at once. In both, the server is created, started, stopped and reset on its serial
 * queue, and its callbacks copy what they see into members under a mutex for the test thread to
 * read. Tests therefore wait for an event or drain the queue before they count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "AirPlay/AirPlayControlServer.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Event = AirPlayControlServer::Event;
using json = nlohmann::json;

namespace {

class ControlServerTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const AirPlayControlRequest&, AirPlayControlServer::Respond)>;

  // Answers 200 with the method and path as headers and the body echoed.
  static void echo(const AirPlayControlRequest& request, AirPlayControlServer::Respond respond) {
    // Sets neither CSeq nor Server, so where a test finds one of these in an echoed reply, the
    // server itself added it.
    respond({200, "OK", {{"X-Method", request.method}, {"X-Path", request.path}}, request.body});
  }

  void SetUp() override { startServer(); }

  // The server goes first, on its queue, because its callbacks capture this fixture and must not
  // run once the members are destroyed.
  void TearDown() override {
    queue.sync([&] {
      if (server) server->stop("test finished");
      server.reset();
    });
    // Destroying a joinable std::thread ends the process, so the reply threads are joined here.
    // This is done outside queue.sync, so a thread whose late reply needs the queue can still
    // finish.
    for (auto& t : threads) t.join();
  }

  // Returns once the server has reported its port. If Ready never comes, the fatal assertion
  // leaves port at 0, and gtest skips the test body because SetUp failed.
  void startServer() {
    queue.sync([&] {
      server = AirPlayControlServer::create(
          queue,
          [this](const Event& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
          },
          [this](const AirPlayControlRequest& request, const AirPlayControlServer::Endpoint& endpoint,
                 AirPlayControlServer::Respond respond) {
            {
              // This scope ends before the handler runs. The mutex is not recursive, so a handler
              // whose reply raised an event on the same thread would otherwise block in the event
              // callback.
              std::lock_guard lock(mutex);
              requests.push_back(request);
              endpoints.push_back(endpoint);
            }
            // Reads the member at the time of the request, so a test can put in its own handler
            // after SetUp, as long as no client is connected yet.
            handler(request, std::move(respond));
          });
      server->start();
    });
    ASSERT_TRUE(waitFor([](const Event& e) { return std::holds_alternative<Event::Ready>(e.value); }));
    std::lock_guard lock(mutex);
    // Keeps the port of the last Ready in the history, since each match overwrites the one before.
    for (const auto& e : events)
      if (auto* ready = std::get_if<Event::Ready>(&e.value)) port = ready->port;
  }

  // Searches the whole history since SetUp and consumes nothing, so an event that arrived before
  // the call also satisfies it. The predicate runs with the mutex held and must not take it again.
  bool waitFor(const std::function<bool(const Event&)>& match) {
    return waitUntil([&] {
      std::lock_guard lock(mutex);
      return std::any_of(events.begin(), events.end(), match);
    });
  }
  // Takes the bare state, such as "peer closed", while countOf needs the full text,
  // "clientState(peer closed)".
  bool waitForState(const std::string& state) {
    return waitFor([&](const Event& e) {
      auto* s = std::get_if<Event::ClientState>(&e.value);
      return s && s->state == state;
    });
  }

  std::vector<std::string> eventTexts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(toString(e));
    return out;
  }
  // Takes the mutex through eventTexts, so the caller must not hold it. Only whole texts are
  // counted, not prefixes.
  std::size_t countOf(const std::string& text) {
    auto texts = eventTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  // Feeds the script to the client on standard input and parses its standard output, which holds
  // one result per "read" step. A failed client is recorded and gives an empty array, so callers
  // assert the number of results before they index into it.
  json runClient(const json& actions) {
    CommandResult r = runCommand({python(), sourcePath("tests/peers/control_client.py"), std::to_string(port)},
                                 actions.dump(), std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0 ? json::parse(r.out) : json::array();
  }

  CommandResult curl(std::vector<std::string> args) {
    // With -i the status line and headers come out ahead of the body, which is what the tests
    // match against; --max-time ends a transfer the server never answers.
    args.insert(args.begin(), {"curl", "-s", "-i", "--max-time", "10"});
    return runCommand(args);
  }

  // Declared before the server, so it is destroyed after it.
  SerialQueue queue{"com.tamsel.Velmora.test.control"};
  std::shared_ptr<AirPlayControlServer> server;
  Handler handler = echo;
  std::uint16_t port = 0;
  // Guards events, requests and endpoints, which the server's callbacks fill while the test thread
  // reads.
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<AirPlayControlRequest> requests;
  std::vector<AirPlayControlServer::Endpoint> endpoints;
  std::vector<std::thread> threads;
};

// Ends with the blank line and names no Content-Length, so the request is complete without a body
// and several can be joined into one pipelined send.
std::string request(const std::string& cseq, const std::string& cseqName = "CSeq") {
  return "OPTIONS * RTSP/1.0\r\n" + cseqName + ": " + cseq + "\r\n\r\n";
}

}  // namespace

TEST_F(ControlServerTest, CurlRtspOptionsGetsItsCSeqBack) {
  // curl fails the transfer when the reply's CSeq does not match its request's.
  CommandResult r = curl({"--request", "OPTIONS", "rtsp://127.0.0.1:" + std::to_string(port) + "/"});
  // A fatal check, because the output examined below means nothing if the transfer failed.
  ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("RTSP/1.0 200 OK\r\n")) << r.out;
  EXPECT_NE(r.out.find("Server: AirTunes/220.68\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Method: OPTIONS\r\n"), std::string::npos) << r.out;
  // curl picks the number itself, so only the presence of the header is checked here.
  EXPECT_NE(r.out.find("\r\nCSeq: "), std::string::npos) << r.out;
  std::lock_guard lock(mutex);
  // Endpoints are recorded per request, so one entry also shows that curl's single request reached
  // the handler once.
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].host, "127.0.0.1");
  EXPECT_NE(endpoints[0].port, 0);
}

// Same port and same handler as the RTSP test, but the status line now follows the request's
// protocol, HTTP/1.1.
TEST_F(ControlServerTest, CurlHttpPostGetsHttpReply) {
  CommandResult r = curl({"--data-binary", "hello", "-H", "Content-Type: application/octet-stream",
                          "http://127.0.0.1:" + std::to_string(port) + "/pair-setup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  // Matching the blank line together with the body proves that nothing comes between the headers
  // and the five echoed bytes, nor after them.
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nhello")) << r.out;
  EXPECT_NE(r.out.find("X-Path: /pair-setup\r\n"), std::string::npos) << r.out;
}

TEST_F(ControlServerTest, PipelinedAndSplitRequests) {
  // 56 bytes: a 22-byte start line, 9 bytes of cseq, 19 of Content-Length, the blank line and the
  // body. The cuts at 10 and 50 fall inside the path ("POST /spli") and just before the blank
  // line, so the last piece is "\r\nbody". The pauses between the sends keep TCP from joining the
  // pieces into one read.
  std::string split = "POST /split RTSP/1.0\r\ncseq: 3\r\nContent-Length: 4\r\n\r\nbody";
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", request("1") + request("2")}},
      {{"op", "read"}, {"c", "a"}, {"replies", 2}},
      {{"op", "send"}, {"c", "a"}, {"data", split.substr(0, 10)}},
      {{"op", "sleep"}, {"seconds", 0.05}},
      {{"op", "send"}, {"c", "a"}, {"data", split.substr(10, 40)}},
      {{"op", "sleep"}, {"seconds", 0.05}},
      {{"op", "send"}, {"c", "a"}, {"data", split.substr(50)}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
  }));
  // Two results for two reads: the pipelined pair first, then the request sent in three pieces.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0]["replies"].size(), 2u);
  EXPECT_EQ(results[0]["replies"][0]["headers"]["CSeq"], "1");
  EXPECT_EQ(results[0]["replies"][1]["headers"]["CSeq"], "2");
  ASSERT_EQ(results[1]["replies"].size(), 1u);
  // A lower-case request header is answered with "CSeq".
  EXPECT_EQ(results[1]["replies"][0]["headers"]["CSeq"], "3");
  EXPECT_EQ(results[1]["replies"][0]["body"], "body");
  std::lock_guard lock(mutex);
  // Three dispatches for five requests' worth of sends and pieces would be wrong in either
  // direction: a piece must not be dispatched early, nor a pipelined request lost.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/split");
}

TEST_F(ControlServerTest, GarbageIsAnswered400AndTakesTheRestOfItsChunk) {
  // The valid request behind the garbage is thrown away with it, so the second reply belongs to
  // CSeq 6 and not 5. The pause matters: if the GET arrived in the same chunk, it would be
  // discarded too.
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", "garbage\r\n\r\n" + request("5")}},
      {{"op", "sleep"}, {"seconds", 0.1}},
      {{"op", "send"}, {"c", "a"}, {"data", "GET /next HTTP/1.1\r\nCSeq: 6\r\n\r\n"}},
      {{"op", "read"}, {"c", "a"}, {"replies", 2}},
  }));
  ASSERT_EQ(results.size(), 1u);
  const json& replies = results[0]["replies"];
  ASSERT_EQ(replies.size(), 2u);
  // The malformed line names no protocol to follow, and the error goes out as RTSP/1.0. It has no
  // CSeq either, since none was read.
  EXPECT_EQ(replies[0]["status"], "RTSP/1.0 400 Bad Request");
  EXPECT_FALSE(replies[0]["headers"].contains("CSeq"));
  EXPECT_EQ(replies[0]["body"], "Malformed AirPlay control request");
  EXPECT_EQ(replies[1]["status"], "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[1]["headers"]["CSeq"], "6");
  // Bad input costs the client its chunk but not its connection.
  EXPECT_FALSE(results[0]["closed"]);
  // 11 bytes of garbage and 31 of the request, so the trace must report 42: the whole chunk was in
  // the buffer when parsing failed.
  std::size_t garbageBytes = std::string("garbage\r\n\r\n").size() + request("5").size();
  EXPECT_EQ(countOf("trace(parse-failed bufferedBytes=" + std::to_string(garbageBytes) +
                    " error=malformedStartLine(\"garbage\"))"),
            1u);
}

// 1048577 is one byte over 1 MiB. No body is sent, so the refusal comes from the header alone, and
// the next request on the same connection is answered as usual.
TEST_F(ControlServerTest, ContentLengthOverTheLimitIsAnswered400) {
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", "POST /x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1048577\r\n\r\n"}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
      {{"op", "send"}, {"c", "a"}, {"data", request("2")}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
  }));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["replies"][0]["status"], "RTSP/1.0 400 Bad Request");
  EXPECT_EQ(results[1]["replies"][0]["headers"]["CSeq"], "2");
}

TEST_F(ControlServerTest, ABufferOfOneMebibyteStaysAndOneMoreByteDropsTheClient) {
  // The bytes hold no line end, so they never form a request and simply pile up in the buffer:
  // 1048576 of them are kept, and byte 1048577 closes the connection. Neither read expects a
  // reply; they are there for the "closed" flag they report.
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"repeat", "a"}, {"count", 1048576}},
      // Gives the server time to take all of it before we look.
      {{"op", "read"}, {"c", "a"}, {"replies", 1}, {"timeout", 0.5}},
      {{"op", "send"}, {"c", "a"}, {"data", "a"}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}, {"timeout", 5}},
  }));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]["closed"]);
  EXPECT_TRUE(results[1]["closed"]);
  EXPECT_TRUE(waitForState("rejected: control request too large"));
}

TEST_F(ControlServerTest, ARequestLargerThanTheBufferNeverCompletes) {
  // The declared body is at the Content-Length limit and passes on its own, but the 47 bytes of
  // this head count against the same buffer: 47 + 1048576 is over 1048576. The client is dropped
  // without a 400 and the handler is never called.
  std::string head = "POST /big RTSP/1.0\r\nContent-Length: 1048576\r\n\r\n";
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", head}},
      {{"op", "send"}, {"c", "a"}, {"repeat", "b"}, {"count", 1048576}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}, {"timeout", 5}},
  }));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["closed"]);
  EXPECT_TRUE(results[0]["replies"].empty());
  EXPECT_TRUE(waitForState("rejected: control request too large"));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(requests.empty());
}

// A second connection is served beside the first without the owner hearing
// of it, and takes the slot once the first has gone.
TEST_F(ControlServerTest, ASecondClientWaitsBesideTheFirstAndTakesTheSlotWhenItGoes) {
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", request("1")}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
      {{"op", "connect"}, {"c", "b"}},
      {{"op", "send"}, {"c", "b"}, {"data", request("2")}},
      {{"op", "read"}, {"c", "b"}, {"replies", 1}},
      {{"op", "close"}, {"c", "a"}},
      {{"op", "send"}, {"c", "b"}, {"data", request("3")}},
      {{"op", "read"}, {"c", "b"}, {"replies", 1}},
  }));
  ASSERT_EQ(results.size(), 3u);
  // The second client's first read, taken while the first client still held the slot: it is
  // answered although no event has announced it.
  ASSERT_EQ(results[1]["replies"].size(), 1u);
  EXPECT_EQ(results[1]["replies"][0]["headers"]["CSeq"], "2");
  // One closing comes from the script's "close" step, the other when the client process ends and
  // takes the second connection with it.
  EXPECT_TRUE(waitUntil([&] { return countOf("clientState(peer closed)") == 2u; }));
  EXPECT_EQ(countOf("clientState(ready)"), 2u);
  auto texts = eventTexts();
  auto closed = std::find(texts.begin(), texts.end(), "clientState(peer closed)");
  // The search starts at the first closing, so a second "ready" reported before it would not be
  // found and the test would fail.
  auto second = std::find(closed, texts.end(), "clientState(ready)");
  EXPECT_NE(second, texts.end());
}

TEST_F(ControlServerTest, EndOfStreamDispatchesTheLastRequestFirst) {
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", request("4")}},
      {{"op", "shutdown"}, {"c", "a"}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
  }));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["closed"]);
  ASSERT_TRUE(waitForState("peer closed"));
  auto texts = eventTexts();
  // Looks for the trace of the request being handled. If there is none, the iterator is the end of
  // the list and the comparison below fails.
  auto response = std::find_if(texts.begin(), texts.end(), [](auto& t) { return t.starts_with("trace(request"); });
  auto closed = std::find(texts.begin(), texts.end(), "clientState(peer closed)");
  EXPECT_LT(response, closed);
}

TEST_F(ControlServerTest, LateRepliesFromAnotherThreadAreSentOnlyWhileTheClientIsThere) {
  // Guards pending, which the handler fills from the server's side and the test body reads later.
  std::mutex stash;
  std::vector<AirPlayControlServer::Respond> pending;
  handler = [&](const AirPlayControlRequest& request, AirPlayControlServer::Respond respond) {
    if (request.path == "/later") {
      // The CSeq is copied into the thread, because the request is only a reference that may be
      // gone when the thread wakes 100 ms later.
      threads.emplace_back([respond, cseq = request.headerValue("CSeq")] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        respond({200, "OK", {{"X-Later", *cseq}}, {}});
      });
    } else {
      std::lock_guard lock(stash);
      pending.push_back(std::move(respond));
    }
  };
  json results = runClient(json::array({
      {{"op", "connect"}, {"c", "a"}},
      {{"op", "send"}, {"c", "a"}, {"data", "GET /later RTSP/1.0\r\nCSeq: 8\r\n\r\nGET /never RTSP/1.0\r\n\r\n"}},
      {{"op", "read"}, {"c", "a"}, {"replies", 1}},
  }));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]["replies"].size(), 1u);
  EXPECT_EQ(results[0]["replies"][0]["headers"]["X-Later"], "8");
  EXPECT_EQ(results[0]["replies"][0]["headers"]["CSeq"], "8");

  queue.sync([&] { server->stop("test"); });
  // Counted after the stop, so the events of stopping are already included and any growth must
  // come from the late reply.
  std::size_t before = eventTexts().size();
  std::lock_guard lock(stash);
  ASSERT_EQ(pending.size(), 1u);
  pending[0]({200, "OK", {}, {}});
  // Lets work that the late reply may have queued run first; without it the count could be
  // compared too early.
  queue.drain();
  EXPECT_EQ(eventTexts().size(), before);
}

TEST_F(ControlServerTest, StartAndStopAreIdempotent) {
  queue.sync([&] { server->start(); });
  queue.drain();
  // The whole history is compared, so a second "ready" from the repeated start would show.
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{"ready(port: " + std::to_string(port) + ")"}));
  queue.sync([&] {
    server->stop("first");
    server->stop("second");
  });
  // A repeated stop does no harm but still reports: each of the two calls adds its own "stopped".
  EXPECT_EQ(countOf("stopped"), 2u);
  queue.sync([&] { server->start(); });
  // Starting again after a stop works and gives a new "ready" as the last event, with no further
  // "stopped".
  EXPECT_TRUE(waitUntil([&] { return countOf("stopped") == 2 && eventTexts().back().starts_with("ready("); }));
}

// ---- Quiet connections, on the injected clock: how long one keeps the slot.

namespace {

// Holds its connections open itself, in this process, so it decides exactly which are quiet, which
// host each comes from and how much time passes between two steps.
class ControlServerIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.sync([&] {
      server = AirPlayControlServer::create(
          queue,
          [this](const Event& event) {
            std::lock_guard lock(mutex);
            states.push_back(toString(event));
          },
          [this](const AirPlayControlRequest&, const AirPlayControlServer::Endpoint& endpoint,
                 AirPlayControlServer::Respond r) {
            {
              std::lock_guard lock(mutex);
              lastConnection = endpoint.connection;
            }
            // Outside the lock for the same reason as in the first fixture: an event raised by the
            // reply would need the mutex.
            r({200, "OK", {}, {}});
          });
      server->start();
    });
    ASSERT_TRUE(waitUntil([&] { return port() != 0; }));
  }
  void TearDown() override {
    // The server stops before the sockets are closed, so the fixture's own clean-up is not seen as
    // clients leaving.
    queue.sync([&] {
      server->stop("test finished");
      server.reset();
    });
    for (int fd : sockets) ::close(fd);
  }
  std::uint16_t port() {
    std::lock_guard lock(mutex);
    for (const auto& s : states)
      if (s.starts_with("ready(port: ")) return static_cast<std::uint16_t>(std::stoi(s.substr(12)));
    return 0;
  }
  std::size_t countOf(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(states.begin(), states.end(), text));
  }
  // A connection the server has taken up (its clientReady counted), or,
  // without `expectReady`, one that ask() shows served or closedByServer refused.
  int connectClient(bool expectReady = true, const char* host = "127.0.0.1") {
    // Taken before connecting, so that the wait below looks for one "ready" more than there was.
    const std::size_t before = countOf("clientState(ready)");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &source.sin_addr);
    // Binding to a chosen 127.x.x.x address with port 0 makes one machine look like several hosts
    // to the server, which counts connections per host. Linux accepts the whole 127 block as
    // loopback.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes this from the listen queue, so success does not yet mean that the
    // server has taken up the connection.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
    if (expectReady) {
      EXPECT_TRUE(waitUntil([&] { return countOf("clientState(ready)") == before + 1; }));
    }
    queue.drain();  // its timers are armed before the clock moves
    return fd;
  }
  static int localPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  // The server has closed `fd` (end of stream or reset).
  static bool closedByServer(int fd) {
    return waitUntil([&] {
      char byte;
      pollfd p{fd, POLLIN, 0};
      // recv gives 0 at end of stream and -1 after a reset. A leftover reply byte gives 1: it is
      // consumed and the next round tries again.
      return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    });
  }
  // Moves only the manual clock; timeouts in poll and waitUntil still run on real time.
  void advance(std::chrono::seconds by) { time->advance(by); }
  // An OPTIONS on `fd` is answered; the server's number for the connection.
  std::uint64_t ask(int fd) {
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(::send(fd, options.data(), options.size(), MSG_NOSIGNAL), ssize_t(options.size()));
    pollfd answered{fd, POLLIN, 0};
    char reply[512];
    // The minute is real time and only keeps a silent server from hanging the test. The 0 returned
    // on failure is why callers compare with 0 to ask whether a connection is served.
    if (::poll(&answered, 1, 60000) != 1 || ::recv(fd, reply, sizeof reply, 0) <= 0) {
      ADD_FAILURE() << "no reply";
      return 0;
    }
    // Lets the server finish what it does after replying before a test moves the clock.
    queue.drain();
    std::lock_guard lock(mutex);
    // Belongs to this socket because tests ask one connection at a time; a request in flight
    // elsewhere could overwrite it.
    return lastConnection;
  }

  // Declared before the queue, which is constructed with it.
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  SerialQueue queue{"com.tamsel.Velmora.test.control-idle", time};
  std::shared_ptr<AirPlayControlServer> server;
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<int> sockets;
  std::uint64_t lastConnection = 0;
};

// Compared as whole strings, so a changed wording in the server makes these counts fail. They tell
// apart a holder that lost its slot to a claim, one closed for being quiet, and one whose deadline
// ran out while another waited.
const std::string replaced = "clientState(cancelled: idle control connection replaced)";
const std::string idleClosed = "clientState(cancelled: idle control connection without a verified pairing)";
const std::string late = "clientState(cancelled: control connection did not verify in time)";

}  // namespace

// A stranger that opens a connection every ten seconds and never pairs: the
// phone, waiting beside its connection, takes the slot at the stranger's
// deadline ahead of the stranger's next one, and once shown a PIN keeps it
// against knocks every second.
TEST_F(ControlServerIdleTest, AStrangersChainOfConnectionsGivesWayToThePhoneAndKnocksNeverDisplaceAPhoneShownAPIN) {
  int stranger = connectClient(true, "127.0.0.2");
  advance(std::chrono::seconds(3));
  int phone = connectClient(false, "127.0.0.1");
  const std::uint64_t phoneConnection = ask(phone);
  EXPECT_NE(phoneConnection, 0u);
  advance(std::chrono::seconds(6));
  int next = connectClient(false, "127.0.0.2");
  EXPECT_NE(ask(next), 0u);
  // Both candidates have been answered, yet only the stranger was ever announced.
  EXPECT_EQ(countOf("clientState(ready)"), 1u);
  // 3 + 6 + 1 makes ten seconds for the stranger, seven for the phone and one for the newcomer, so
  // only the stranger's deadline is reached.
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(closedByServer(stranger));
  EXPECT_TRUE(waitUntil([&] { return countOf("clientState(ready)") == 2u; }));
  EXPECT_EQ(countOf(late), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(states.back(), "clientState(ready)");
    // The local port tells the phone's connection from the others and proves that the longest
    // waiting candidate got the slot.
    EXPECT_EQ(states[states.size() - 2], "clientReady(127.0.0.1:" + std::to_string(localPort(phone)) + ")");
  }

  queue.sync([&] { server->markClientAwaitingPIN(phoneConnection); });
  // Sixty seconds pass, beyond both the ten-second deadline and the thirty quiet seconds, so it is
  // the PIN mark that keeps the phone in its slot.
  for (int second = 0; second < 60; ++second) {
    int knock = connectClient(false, second % 2 ? "127.0.0.3" : "127.0.0.2");
    ask(knock);
    advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(ask(phone), phoneConnection);
  EXPECT_EQ(countOf("clientState(ready)"), 2u);
}

// Past a host's cap a newcomer takes the place of that host's own oldest;
// past the total, of the busiest host's; a verified holder is never counted
// or displaced.
TEST_F(ControlServerIdleTest, CapsReplaceTheNewcomersOwnHostFirstThenTheBusiestHost) {
  int holder = connectClient(true, "127.0.0.1");
  const std::uint64_t holderConnection = ask(holder);
  queue.sync([&] { server->markClientVerified(holderConnection); });
  std::vector<int> own;
  // One connection more than the host's cap. The clock stands still throughout this test, so
  // whatever is closed was closed by a cap and not by a deadline.
  for (std::size_t i = 0; i < AirPlayControlServer::maximumUnverifiedPerHost + 1; ++i) {
    own.push_back(connectClient(false, "127.0.0.2"));
    EXPECT_NE(ask(own.back()), 0u);
  }
  EXPECT_TRUE(closedByServer(own.front()));
  for (std::size_t i = 1; i < own.size(); ++i) EXPECT_NE(ask(own[i]), 0u);

  // Fill the total from other hosts, two each: 127.0.0.2 stays the busiest.
  std::vector<int> others;
  for (std::size_t i = AirPlayControlServer::maximumUnverifiedPerHost;
       i < AirPlayControlServer::maximumUnverifiedConnections; ++i) {
    others.push_back(connectClient(false, i % 2 ? "127.0.0.4" : "127.0.0.3"));
    EXPECT_NE(ask(others.back()), 0u);
  }
  int fresh = connectClient(false, "127.0.0.9");
  EXPECT_NE(ask(fresh), 0u);
  // The newcomer's host has no connection of its own to give up, so the busiest host loses its
  // oldest, which is own[1] now that own[0] is gone.
  EXPECT_TRUE(closedByServer(own[1]));
  for (int fd : others) EXPECT_NE(ask(fd), 0u);
  EXPECT_NE(ask(holder), 0u);
  EXPECT_EQ(countOf("clientState(ready)"), 1u);
}

// A candidate that needs a PIN may claim an unverified holder's slot, not
// one that was shown a PIN, nor a verified one; an unverified holder with
// none waiting is closed only when it stays quiet thirty seconds.
TEST_F(ControlServerIdleTest, ACandidateClaimsOnlyTheSlotOfAHolderThatWasNeitherShownAPINNorVerified) {
  int first = connectClient(true, "127.0.0.2");
  const std::uint64_t firstConnection = ask(first);
  int second = connectClient(false, "127.0.0.1");
  const std::uint64_t secondConnection = ask(second);
  bool claimed = false;
  queue.sync([&] { claimed = server->claimSlot(secondConnection); });
  EXPECT_TRUE(claimed);
  // The loser is reported as cancelled although its connection stays open.
  EXPECT_EQ(countOf(replaced), 1u);
  EXPECT_EQ(countOf("clientState(ready)"), 2u);
  EXPECT_EQ(ask(first), firstConnection);  // waits as a candidate now

  queue.sync([&] {
    server->markClientAwaitingPIN(secondConnection);
    claimed = server->claimSlot(firstConnection);
  });
  EXPECT_FALSE(claimed);
  // The clock has not moved before this, so the first client's ten seconds end here whether they
  // count from its connection or from losing the slot.
  advance(std::chrono::seconds(10));
  EXPECT_TRUE(closedByServer(first));
  EXPECT_EQ(countOf("clientState(ready)"), 2u);
  EXPECT_EQ(ask(second), secondConnection);

  queue.sync([&] { server->markClientVerified(secondConnection); });
  int third = connectClient(false, "127.0.0.3");
  const std::uint64_t thirdConnection = ask(third);
  queue.sync([&] { claimed = server->claimSlot(thirdConnection); });
  EXPECT_FALSE(claimed);
}

TEST_F(ControlServerIdleTest, AnUnverifiedHolderWithNoneWaitingStaysPastItsDeadlineUntilThirtyQuietSeconds) {
  int holder = connectClient();
  // Well past the ten-second deadline, which closes a holder only when another connection is
  // waiting.
  advance(std::chrono::seconds(29));
  queue.drain();
  EXPECT_EQ(countOf(idleClosed), 0u);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(closedByServer(holder));
  EXPECT_EQ(countOf(idleClosed), 1u);
}

// However long a verified phone is quiet, a newcomer only gets a slot of its
// own beside it, for ten seconds, and takes the phone's place only once it
// has verified; a third connection is refused. The owner hears of neither
// until one verifies.
TEST_F(ControlServerIdleTest, AVerifiedQuietClientKeepsTheSlotAndANewcomerPairsBesideItUntilItsDeadline) {
  int phone = connectClient();
  const std::uint64_t phoneConnection = ask(phone);
  queue.sync([&] { server->markClientVerified(phoneConnection); });
  advance(std::chrono::hours(1));
  queue.drain();
  EXPECT_EQ(countOf(idleClosed), 0u);

  int stranger = connectClient(false);
  EXPECT_NE(ask(stranger), phoneConnection);  // served, beside the phone
  int third = connectClient(false, "127.0.0.3");
  EXPECT_NE(ask(third), 0u);  // candidates wait side by side
  advance(std::chrono::seconds(9));
  queue.drain();
  // Asked after nine seconds and still closed at ten: a request does not extend a candidate's
  // deadline.
  EXPECT_NE(ask(stranger), 0u);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(closedByServer(stranger));
  EXPECT_TRUE(closedByServer(third));
  EXPECT_EQ(ask(phone), phoneConnection);
  EXPECT_EQ(countOf("clientState(ready)"), 1u);
  EXPECT_EQ(countOf(replaced), 0u);

  // The phone come back on a new connection verifies there: the old one goes.
  int back = connectClient(false);
  const std::uint64_t backConnection = ask(back);
  // Verifying moves the slot by itself, without claimSlot, even from a verified holder.
  queue.sync([&] { server->markClientVerified(backConnection); });
  EXPECT_TRUE(closedByServer(phone));
  EXPECT_EQ(ask(back), backConnection);
  EXPECT_EQ(countOf("clientState(ready)"), 2u);
  EXPECT_EQ(countOf(replaced), 0u);
}

TEST_F(ControlServerIdleTest, AClientShownAPINWaitsFiveMinutesForItsUserAndItsNextRequestEndsTheWait) {
  int phone = connectClient();
  const std::uint64_t phoneConnection = ask(phone);
  queue.sync([&] { server->markClientAwaitingPIN(phoneConnection); });
  // One second short of the five minutes, then exactly on them, to pin the limit from both sides.
  advance(std::chrono::seconds(299));
  queue.drain();
  EXPECT_EQ(countOf(idleClosed), 0u);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(closedByServer(phone));
  EXPECT_EQ(countOf(idleClosed), 1u);

  // The PIN typed: the steps after it come at the phone's pace, not a person's.
  int typed = connectClient();
  const std::uint64_t typedConnection = ask(typed);
  queue.sync([&] { server->markClientAwaitingPIN(typedConnection); });
  const std::string options = request("1");
  ASSERT_EQ(::send(typed, options.data(), options.size(), 0), ssize_t(options.size()));
  pollfd answered{typed, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 60000), 1);
  char reply[512];
  ASSERT_GT(::recv(typed, reply, sizeof reply, 0), 0);
  queue.drain();
  // The request cancelled the long wait, so thirty quiet seconds are enough again, where the first
  // phone was still there after 299.
  advance(std::chrono::seconds(30));
  EXPECT_TRUE(closedByServer(typed));
  EXPECT_EQ(countOf(idleClosed), 2u);
}
