/*
 * Runs AirPlayMirrorDataServer on real loopback sockets against a python sender and compares the
 * exact sequence of events it reports. The server lives on a SerialQueue, so the tests start, stop
 * and query it inside queue.sync, while its callback writes into a mutex-guarded record that the
 * test thread polls. The sender runs in the background from a list of JSON steps; files it waits
 * for, and promises that hold the queue, fix the order between the two sides. Deadlines follow a
 * manual clock, so a test passes three seconds by advancing it. The last test needs no socket and
 * checks only how a peer's address is matched.
 */
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <future>
#include <mutex>
#include <sstream>

#include "AirPlay/AirPlayMirrorDataServer.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using Event = AirPlayMirrorDataServer::Event;
using Kind = AirPlayMirrorDataServer::Event::Kind;

namespace {

// The payload pattern of tests/peers/mirror_sender.py.
bool hasPattern(const Bytes& payload, int seed) {
  // The sum wraps to a byte and the pattern repeats every 256 bytes: with seed 2, byte 0 is 2,
  // byte 3 is 23 and byte 256 is 2 again. The first byte is thus the seed itself. An empty payload
  // matches any seed.
  for (std::size_t i = 0; i < payload.size(); ++i)
    if (payload[i] != static_cast<std::uint8_t>((i % 256) * 7 + seed)) return false;
  return true;
}

// Keeps the server's events in arrival order. The queue writes and the test thread reads, so each
// method takes the lock, and readers get copies that stay valid after it is released.
class Recorder {
 public:
  void record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // A summary per event: "ready", "state:TEXT", "packet:TYPE:BYTES", "failed:TEXT", "stopped".
  std::vector<std::string> summary() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      switch (e.kind) {
        case Kind::ready: out.push_back("ready"); break;
        case Kind::failed: out.push_back("failed:" + e.text); break;
        case Kind::clientState: out.push_back("state:" + e.text); break;
        // The size is that of the payload delivered, not a length read from the header. The packet
        // header is dereferenced for this kind alone.
        case Kind::packet:
          out.push_back("packet:" + std::to_string(e.packet->payloadType) + ":" + std::to_string(e.payload.size()));
          break;
        case Kind::stopped: out.push_back("stopped"); break;
        case Kind::probeSent:
        case Kind::probeResponse: out.push_back("probe"); break;  // never from this server
      }
    }
    return out;
  }
  // Polls for at least `times` entries equal to the whole text. Nothing is consumed, so an entry
  // recorded long ago also satisfies it: a second "ready" has to be awaited with times = 2, or
  // after clear().
  bool waitFor(const std::string& entry, std::size_t times = 1) const {
    return test::waitUntil([&] {
      auto s = summary();
      return static_cast<std::size_t>(std::count(s.begin(), s.end(), entry)) >= times;
    });
  }
  std::vector<Event> packets() const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.kind == Kind::packet) out.push_back(e);
    return out;
  }
  // Searches from the newest event, because a restarted server reports ready again, perhaps on
  // another port. Returns 0 when no ready was recorded.
  std::uint16_t lastReadyPort() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->kind == Kind::ready) return it->port;
    return 0;
  }
  // Needed before another server reports into the same recorder; otherwise waitFor("ready") would
  // be satisfied at once by the previous round.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// `extra` is spliced in before the closing brace, so it must begin with a comma: size 40 with an
// extra of , "declared": 100 sends 40 bytes under a header that announces 100. Nothing is escaped.
std::string packetStep(const std::string& conn, int type, std::size_t size, int seed, const std::string& extra = "") {
  return R"({"packet": ")" + conn + R"(", "type": )" + std::to_string(type) + R"(, "size": )" + std::to_string(size) +
         R"(, "seed": )" + std::to_string(seed) + extra + "}";
}

// The sender waits at this step until the test has seen what it needs.
std::string waitFileStep(const std::filesystem::path& path) {
  return R"({"wait_file": ")" + path.string() + R"(", "timeout": 20})";
}

// Bytes waiting unread in the kernel on the listening side of `port`, as ss reports them.
std::size_t unreadBytes(std::uint16_t port) {
  // -H drops the header line, and with a state filter ss leaves out the state column, so the first
  // field of each line is the receive queue. Filtering on the source port picks the server's end
  // of the loopback connection and not the sender's. No matching line gives 0.
  auto r = test::runCommand({"ss", "-Htn", "state", "established", "( sport = :" + std::to_string(port) + " )"});
  std::size_t total = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::size_t queued = 0;
    if (fields >> queued) total += queued;
  }
  return total;
}

class AirPlayMirrorDataServerTest : public ::testing::Test {
 protected:
  // Stopping happens on the queue, where the callback also runs, and the drain lets work still
  // queued finish while the members exist. The null check allows a second call, which the burst
  // test makes, and covers tests that dropped their server themselves.
  void TearDown() override {
    queue.sync([&] {
      if (server) server->stop("test finished");
      server.reset();
    });
    queue.drain();
  }

  // Blocks until the server reports ready, so it must be called from the test thread and not from
  // the queue. A server that does not get ready fails the expectation and normally yields port 0.
  std::uint16_t startServer(std::optional<NetworkHost> expectedHost) {
    queue.sync([&] {
      // A video packet stands for one that decrypted under the key, as the
      // video stream would find it.
      server = AirPlayMirrorDataServer::create(queue, std::move(expectedHost), [this](Event e) {
        // Only type 0 confirms; types 1, 2 and 5 leave the connection unproven. Confirming comes
        // before recording, so a test that has seen the packet in the recorder knows the
        // connection is already confirmed. The event is moved away on the next line and must be
        // examined first.
        if (e.kind == Event::Kind::packet && e.packet->payloadType == 0 && server) server->confirmConnection();
        recorder.record(std::move(e));
      });
      server->start();
    });
    EXPECT_TRUE(recorder.waitFor("ready"));
    return recorder.lastReadyPort();
  }

  // Runs the python sender with the given steps in the background.
  std::future<test::CommandResult> sender(std::uint16_t port, const std::vector<std::string>& steps) {
    std::string json = "[";
    for (std::size_t i = 0; i < steps.size(); ++i) json += (i ? ", " : "") + steps[i];
    json += "]";
    // The lambda copies the port and the joined steps, since the caller's vector may be gone
    // before the thread uses it. A future from std::async waits in its destructor, so a test that
    // returns early still waits for the sender to exit.
    return std::async(std::launch::async, [port, json] {
      return test::runCommand(
          {test::python(), test::sourcePath("tests/peers/mirror_sender.py"), std::to_string(port), json});
    });
  }

  // Waits for the sender to exit and returns its own account of the connections, such as
  // "connected a\ndone\n". The future can be read only once, so call this once per run.
  static std::string finished(std::future<test::CommandResult>& run) {
    auto r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // Members are destroyed in reverse order, so the recorder outlives the server and the queue
  // whose callbacks write into it.
  Recorder recorder;
  // Shared with the queue, so that advancing it here makes the queue's delayed work due.
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  SerialQueue queue{"mirror-data-test", clock};
  std::shared_ptr<AirPlayMirrorDataServer> server;
};

}  // namespace

// The two HTTP request lines add no event of their own, and the packets after them are still read
// at the right boundaries. A packet without payload is delivered like the others.
TEST_F(AirPlayMirrorDataServerTest, ReadsHeadersAndPayloadsFromTheExpectedHost) {
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  ASSERT_NE(port, 0);
  auto run = sender(
      port,
      {
          R"({"connect": "a"})",
          packetStep("a", 1, 40, 1, R"(, "option": 278, "source_size": [1170, 2532], "render_size": [390.5, 844])"),
          R"({"raw": "a", "text": "GET /stream.xml HTTP/1.1"})",
          R"({"raw": "a", "text": "POST /stream HTTP/1.1"})",
      // Written in pieces that cut through the header and the payload.
          packetStep("a", 0, 1000, 2, R"(, "flags": 16, "ntp": 6442450944, "split": [50, 128, 700])"),
          packetStep("a", 0, 0, 0),
          packetStep("a", 5, 10, 3),
          R"({"close": "a"})",
      });
  EXPECT_EQ(finished(run), "connected a\ndone\n");
  ASSERT_TRUE(recorder.waitFor("state:peer closed before header"));
  EXPECT_EQ(recorder.summary(),
            (std::vector<std::string>{"ready", "state:ready", "packet:1:40", "packet:0:1000", "packet:0:0",
                                      "packet:5:10", "state:peer closed before header"}));
  auto packets = recorder.packets();
  ASSERT_EQ(packets.size(), 4u);
  // 278 in the step is 0x0116.
  EXPECT_EQ(packets[0].packet->payloadOption, 0x0116);
  EXPECT_EQ(packets[0].packet->sourceDimensions, (AirPlayMirrorPacket::Size{1170, 2532}));
  EXPECT_EQ(packets[0].packet->renderDimensions, (AirPlayMirrorPacket::Size{390.5, 844}));
  EXPECT_TRUE(hasPattern(packets[0].payload, 1));
  EXPECT_TRUE(packets[1].packet->isIDR());
  // The timestamp is in NTP form, seconds in the upper 32 bits and a fraction in the lower:
  // 6442450944 / 2^32 = 1.5 s, or 1500 ms.
  EXPECT_EQ(packets[1].packet->presentationTimestampMilliseconds, 1500u);
  EXPECT_TRUE(hasPattern(packets[1].payload, 2));
  EXPECT_TRUE(hasPattern(packets[3].payload, 3));
  // Four packets were sent; the empty one counts and the HTTP lines do not.
  queue.sync([&] { EXPECT_EQ(server->receivedPacketCount(), 4); });
}

TEST_F(AirPlayMirrorDataServerTest, LastPacketArrivingWithTheEndOfTheStreamIsDeliveredBeforeTheClose) {
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  // Hold the queue so that the whole stream and its end are waiting together.
  std::promise<void> release;
  queue.async([gate = release.get_future().share()] { gate.wait(); });
  auto run = sender(port, {R"({"connect": "a"})", packetStep("a", 0, 300, 4), R"({"close": "a"})"});
  // The sender can finish while the queue is held, because the kernel completes the connection and
  // buffers the few hundred bytes. Once it has exited, the packet and the end of the stream are
  // both waiting for the server.
  EXPECT_EQ(finished(run), "connected a\ndone\n");
  release.set_value();
  ASSERT_TRUE(recorder.waitFor("state:peer closed before header"));
  EXPECT_EQ(recorder.summary(),
            (std::vector<std::string>{"ready", "state:ready", "packet:0:300", "state:peer closed before header"}));
  EXPECT_TRUE(hasPattern(recorder.packets().at(0).payload, 4));
}

// Work that a packet starts on the queue (a decode completion, say) runs
// before the next packet is taken, also when many packets wait in the
// socket together; and a burst far beyond the socket's read buffer still
// arrives whole and in order once the reader catches up.
TEST_F(AirPlayMirrorDataServerTest, EachPacketHasATurnOfItsOwnAndABurstArrivesWhole) {
  // Declared ahead of stopServerFirst and so destroyed after it. A shared_ptr runs its deleter
  // even when it holds a null pointer, which is what makes it work as a scope guard here.
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<Event> packets;
  // The server's callback writes into these locals: stop it before they go,
  // also when an assertion below returns early.
  const std::shared_ptr<void> stopServerFirst(nullptr, [this](void*) { TearDown(); });
  // This callback does not confirm the connection. The clock is not advanced in this test, so the
  // deadline for proving the key does not come.
  queue.sync([&] {
    server = AirPlayMirrorDataServer::create(queue, NetworkHost::fromText("127.0.0.1"), [&](Event e) {
      if (e.kind == Kind::ready) recorder.record(e);
      if (e.kind != Kind::packet) return;
      std::lock_guard lock(mutex);
      // The first payload byte equals the seed and so identifies the packet.
      const std::string seed = std::to_string(e.payload.empty() ? -1 : e.payload[0]);
      order.push_back("packet:" + seed);
      packets.push_back(std::move(e));
      // Queued behind whatever the server has already put on the queue. If it took two packets in
      // one turn, the order would read packet:1, packet:2, work:1.
      queue.async([&, seed] {
        std::lock_guard lock(mutex);
        order.push_back("work:" + seed);
      });
    });
    server->start();
  });
  ASSERT_TRUE(recorder.waitFor("ready"));
  const std::uint16_t port = recorder.lastReadyPort();

  // Six packets wait together in the kernel while the queue is busy; a
  // burst of 48 MiB follows, far more than the socket may hold unread.
  std::promise<void> release;
  queue.async([gate = release.get_future().share()] { gate.wait(); });
  // 192 packets of 256 KiB make the 48 MiB. Their seeds run from 10 to 201, which fit in a byte
  // and differ from the first six seeds, 1 to 6.
  constexpr int kBurstPackets = 192;
  constexpr std::size_t kBurstBytes = 256 * 1024;
  std::vector<std::string> steps = {R"({"connect": "a"})"};
  for (int seed = 1; seed <= 6; ++seed) steps.push_back(packetStep("a", 0, 1000, seed));
  for (int i = 0; i < kBurstPackets; ++i) steps.push_back(packetStep("a", 0, kBurstBytes, 10 + i % 200));
  steps.push_back(R"({"close": "a"})");
  auto run = sender(port, steps);
  // Six headers of 128 bytes with 1000 bytes of payload each are 6,768 bytes. Opening the gate
  // before they are all in the socket could let the packets arrive one by one, and the order would
  // prove nothing.
  EXPECT_TRUE(test::waitUntil([&] { return unreadBytes(port) >= 6 * (128 + 1000); }));
  release.set_value();
  // Six packets with one piece of work each give 12 entries; the burst adds more behind them,
  // hence "at least".
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() >= 12;
  }));
  {
    // The lock is dropped before the sender is awaited: the callback needs it to take the rest of
    // the burst, and the sender cannot finish while the socket stays full.
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 12),
              (std::vector<std::string>{"packet:1", "work:1", "packet:2", "work:2", "packet:3", "work:3", "packet:4",
                                        "work:4", "packet:5", "work:5", "packet:6", "work:6"}));
  }
  EXPECT_EQ(finished(run), "connected a\ndone\n");
  // The sender's exit only means that its last bytes were handed to the kernel, so the server may
  // still be reading.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return packets.size() == 6 + kBurstPackets;
      },
      std::chrono::seconds(60)));
  // Declared after stopServerFirst, so it is released before that guard stops the server on the
  // queue, where a callback may want the same mutex.
  std::lock_guard lock(mutex);
  for (int i = 0; i < kBurstPackets; ++i) {
    const Bytes& payload = packets[6 + i].payload;
    ASSERT_EQ(payload.size(), kBurstBytes) << i;
    ASSERT_TRUE(hasPattern(payload, 10 + i % 200)) << i;
  }
}

TEST_F(AirPlayMirrorDataServerTest, StreamEndingInsideAPacketDeliversNothingOfIt) {
  struct Case {
    std::string step;
    std::string state;
  };
  // The first case cuts the payload, 40 bytes of a declared 100; the second cuts the header, 50
  // bytes of 128. They end in different states, so the wait for the second cannot be met by the
  // first.
  const Case cases[] = {
      {packetStep("a", 0, 40, 0, R"(, "declared": 100)"), "state:peer closed before payload"},
      {R"({"raw": "a", "text": "", "length": 50})", "state:peer closed before header"},
  };
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  for (const auto& c : cases) {
    auto run = sender(port, {R"({"connect": "a"})", c.step, R"({"close": "a"})"});
    finished(run);
    // Both cases use one server, so the first connection must have ended before the next one
    // starts.
    EXPECT_TRUE(recorder.waitFor(c.state)) << c.step;
  }
  EXPECT_TRUE(recorder.packets().empty());
}

// While the current connection streams, a newcomer is closed whatever its
// host, and the stream goes on.
TEST_F(AirPlayMirrorDataServerTest, ConnectionsAreRejectedWhileTheCurrentOneStreams) {
  struct Case {
    const char* source;
    const char* state;
  };
  for (const Case& c : {Case{"127.0.0.2", "state:rejected: unexpected mirror peer"},
                        Case{"127.0.0.1", "state:rejected: mirror stream already connected"}}) {
    SCOPED_TRACE(c.source);
    queue.sync([&] {
      if (server) server->stop("next case");
      server.reset();
    });
    // The server of the previous case left the same entries, "ready" and "packet:0:10" among them,
    // and the waits below would match those.
    recorder.clear();
    auto port = startServer(NetworkHost::fromText("127.0.0.1"));
    test::TempDir dir;
    auto run = sender(port, {
                                R"({"connect": "a"})",
                                packetStep("a", 0, 10, 1),
                                waitFileStep(dir / "first-packet"),
                                std::string(R"({"connect": "b", "source": ")") + c.source + R"("})",
                                R"({"wait_closed": "b"})",
                                packetStep("a", 0, 20, 2),
                                R"({"close": "a"})",
                            });
    // Connection b starts only after a's packet was recorded, and so confirmed. Any earlier, a
    // would not yet hold the stream and b could replace it.
    ASSERT_TRUE(recorder.waitFor("packet:0:10"));
    test::writeFile(dir / "first-packet", "");
    EXPECT_EQ(finished(run), "connected a\nconnected b\nclosed b\ndone\n");
    ASSERT_TRUE(recorder.waitFor("state:peer closed before header"));
    EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"ready", "state:ready", "packet:0:10", c.state,
                                                            "packet:0:20", "state:peer closed before header"}));
  }
}

// Heartbeats and configurations need no key: a connection that sends only
// them is closed once the time to prove the key has passed.
TEST_F(AirPlayMirrorDataServerTest, AConnectionThatNeverProvesTheKeyIsClosed) {
  // Types 2 and 1 are delivered, but the fixture's callback does not confirm them.
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  auto run = sender(
      port, {R"({"connect": "a"})", packetStep("a", 2, 0, 1), packetStep("a", 1, 40, 2), R"({"wait_closed": "a"})"});
  ASSERT_TRUE(recorder.waitFor("packet:1:40"));
  queue.drain();  // the deadline is armed once the ready handler has run
  // Checks both sides of the three-second limit: nothing is closed at 2999 ms, and one millisecond
  // more closes it. The drain lets work that came due run before the summary is taken.
  clock->advance(2999ms);
  queue.drain();
  auto early = recorder.summary();
  EXPECT_EQ(std::count(early.begin(), early.end(), "state:cancelled"), 0);
  clock->advance(1ms);
  EXPECT_EQ(finished(run), "connected a\nclosed a\ndone\n");
  ASSERT_TRUE(recorder.waitFor("state:cancelled"));
  EXPECT_EQ(recorder.summary(),
            (std::vector<std::string>{"ready", "state:ready", "packet:2:0", "packet:1:40", "state:cancelled"}));
}

// No expected host means that no peer matches, not that any does. The refused connection does not
// report ready.
TEST_F(AirPlayMirrorDataServerTest, WithoutAnExpectedHostEveryConnectionIsRejected) {
  auto port = startServer(std::nullopt);
  auto run = sender(port, {R"({"connect": "a"})", R"({"wait_closed": "a"})"});
  EXPECT_EQ(finished(run), "connected a\nclosed a\ndone\n");
  EXPECT_TRUE(recorder.waitFor("state:rejected: unexpected mirror peer"));
  EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"ready", "state:rejected: unexpected mirror peer"}));
}

// A connection that has delivered no packet yet holds nothing: one that
// came first (a stranger's, or the phone's that died) gives way.
TEST_F(AirPlayMirrorDataServerTest, ANewConnectionReplacesOneThatDeliveredNothing) {
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  test::TempDir dir;
  auto run = sender(port, {
                              R"({"connect": "a"})",
                              waitFileStep(dir / "a-ready"),
                              R"({"connect": "b"})",
                              R"({"wait_closed": "a"})",
                              packetStep("b", 0, 20, 2),
                              R"({"close": "b"})",
                          });
  // The file lets b connect only once a is ready, which makes the order of events certain: a is
  // cancelled first, then b becomes ready.
  ASSERT_TRUE(recorder.waitFor("state:ready"));
  test::writeFile(dir / "a-ready", "");
  EXPECT_EQ(finished(run), "connected a\nconnected b\nclosed a\ndone\n");
  ASSERT_TRUE(recorder.waitFor("state:peer closed before header"));
  EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"ready", "state:ready", "state:cancelled", "state:ready",
                                                          "packet:0:20", "state:peer closed before header"}));
  EXPECT_TRUE(hasPattern(recorder.packets().at(0).payload, 2));
}

// 20 × 1024 × 1024 = 20971520 bytes are delivered. One byte more is refused from the header alone,
// since the second packet announces 20971521 but sends no payload, and the connection is closed.
TEST_F(AirPlayMirrorDataServerTest, PayloadLimitIsTwentyMebibytes) {
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  auto run = sender(port, {
                              R"({"connect": "a"})",
                              packetStep("a", 0, 20971520, 5),
                              packetStep("a", 0, 0, 0, R"(, "declared": 20971521)"),
                              R"({"wait_closed": "a", "timeout": 60})",
                          });
  EXPECT_EQ(finished(run), "connected a\nclosed a\ndone\n");
  ASSERT_TRUE(recorder.waitFor("state:cancelled"));
  EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"ready", "state:ready", "packet:0:20971520",
                                                          "state:payload too large: 20971521", "state:cancelled"}));
  EXPECT_TRUE(hasPattern(recorder.packets().at(0).payload, 5));
}

// The rounds differ only in one empty type 0 packet, which is enough to suppress the report.
// Entries are counted instead of comparing the whole summary, because the unproven connection also
// reaches its own three-second deadline.
TEST_F(AirPlayMirrorDataServerTest, ReadyConnectionWithoutPacketsIsReportedOnceAfterThreeSeconds) {
  for (bool sendsPacket : {false, true}) {
    SCOPED_TRACE(sendsPacket ? "with a packet" : "without packets");
    recorder.clear();
    auto port = startServer(NetworkHost::fromText("127.0.0.1"));
    std::vector<std::string> steps = {R"({"connect": "a"})"};
    if (sendsPacket) steps.push_back(packetStep("a", 0, 0, 0));
    steps.push_back(R"({"wait_closed": "a", "timeout": 30})");
    auto run = sender(port, steps);
    ASSERT_TRUE(recorder.waitFor(sendsPacket ? "packet:0:0" : "state:ready"));
    queue.drain();  // the check is armed once the ready handler has run

    clock->advance(2999ms);
    auto early = recorder.summary();
    EXPECT_EQ(std::count(early.begin(), early.end(), "state:ready-no-packets"), 0);
    clock->advance(1ms);
    // Ten more periods would show a report that repeats.
    clock->advance(30s);
    auto s = recorder.summary();
    EXPECT_EQ(std::count(s.begin(), s.end(), "state:ready-no-packets"), sendsPacket ? 0 : 1);

    // The sender waits for its connection to close, so the server has to stop before the sender is
    // awaited.
    queue.sync([&] {
      server->stop("test finished");
      server.reset();
    });
    EXPECT_EQ(finished(run), "connected a\nclosed a\ndone\n");
  }
}

// Stopping a server that was never started still reports "stopped", while a second start in a row
// adds no second "ready". A stop and a start within one turn of the queue report in that order.
TEST_F(AirPlayMirrorDataServerTest, StartStopAndRestart) {
  queue.sync([&] {
    server = AirPlayMirrorDataServer::create(queue, NetworkHost::fromText("127.0.0.1"),
                                             [this](Event e) { recorder.record(std::move(e)); });
    server->stop("never started");
    server->start();
    server->start();
  });
  ASSERT_TRUE(recorder.waitFor("ready"));
  // Gives an extra "ready" from the doubled start the chance to be recorded before the restart.
  queue.drain();
  queue.sync([&] {
    server->stop("replacing mirror data listener for new setup");
    server->start();
  });
  ASSERT_TRUE(recorder.waitFor("ready", 2));
  queue.drain();
  EXPECT_EQ(recorder.summary(), (std::vector<std::string>{"stopped", "ready", "stopped", "ready"}));
  EXPECT_NE(recorder.lastReadyPort(), 0);
}

TEST_F(AirPlayMirrorDataServerTest, PacketsAreLoggedAtInfoForTheFirstTwentyAndEveryHundredTwentieth) {
  // Lines between the informational ones are logged at debug level and have to be enabled to be
  // captured.
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.AirPlay.debug=true");
  test::LogCapture logs;
  auto port = startServer(NetworkHost::fromText("127.0.0.1"));
  std::vector<std::string> steps = {R"({"connect": "a"})"};
  // 241 packets reach the second multiple of 120 and go one past it.
  for (int i = 0; i < 241; ++i) steps.push_back(packetStep("a", 0, 0, 0));
  steps.push_back(R"({"close": "a"})");
  auto run = sender(port, steps);
  finished(run);
  ASSERT_TRUE(recorder.waitFor("state:peer closed before header"));
  QLoggingCategory::setFilterRules("");

  std::map<int, QtMsgType> levels;
  for (const auto& line : logs.lines()) {
    const std::string prefix = "[AirPlayMirrorData] packet count=";
    // True for lines that do not begin with the prefix. For the others, stoi reads the digits
    // after it and stops at the first other character.
    if (line.message.rfind(prefix, 0) != 0) continue;
    levels[std::stoi(line.message.substr(prefix.size()))] = line.type;
  }
  // Checked before the lookups, because operator[] on a missing count would add a zero value,
  // which is QtDebugMsg, and the debug expectations would pass without a line.
  ASSERT_EQ(levels.size(), 241u);
  for (int count : {1, 20, 120, 240}) EXPECT_EQ(levels[count], QtInfoMsg) << count;
  for (int count : {21, 119, 121, 239, 241}) EXPECT_EQ(levels[count], QtDebugMsg) << count;
}

// The expected host carries no port, so the sender's changing source port plays no part. An IPv4
// address and its ::ffff: form are equal in either direction, names compare as names, and an
// absent expectation matches nothing.
TEST(AirPlayMirrorDataServerEndpoint, MatchesTheExpectedHostWhateverThePort) {
  struct Case {
    std::string endpointHost;
    std::optional<std::string> expected;
    bool matches;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},  // a dual-stack listener's form of an IPv4 peer
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"::ffff:127.0.0.2", "127.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fe80::1", "fe80::2", false},
      {"phone.local", "phone.local", true},
      {"phone.local", "192.168.1.20", false},
      {"127.0.0.1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<NetworkHost> expected;
    if (c.expected) expected = NetworkHost::fromText(*c.expected);
    auto endpoint = NetworkEndpoint::hostPort(NetworkHost::fromText(c.endpointHost), 50000);
    EXPECT_EQ(AirPlayMirrorDataServer::endpoint(endpoint, expected), c.matches)
        << c.endpointHost << " vs " << c.expected.value_or("none");
  }
  // An endpoint that is not a host and port, such as a socket path, matches no host.
  EXPECT_FALSE(AirPlayMirrorDataServer::endpoint(NetworkEndpoint::other("/tmp/mirror.sock"),
                                                 NetworkHost::fromText("127.0.0.1")));
}
