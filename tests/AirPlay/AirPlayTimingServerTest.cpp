/*
 * Runs the timing server on real loopback sockets against chronyd, tshark and a Python peer, and
 * checks its packet layouts directly through static functions. The server answers NTP requests
 * and, when given a remote endpoint, also sends it a probe every three seconds that echoes the
 * last response. It is driven on a serial queue and reports through events, which a recorder
 * collects for the test thread. Probe intervals follow a manual clock that tests advance, while
 * the timestamps in packets come from the real wall clock.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <future>
#include <mutex>
#include <sstream>

#include "AirPlay/AirPlayTimingServer.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using Event = AirPlayTimingServer::Event;
using Kind = AirPlayTimingServer::Event::Kind;
using WallClock = AirPlayTimingServer::WallClock;

namespace {

// Collects server events from the callback while the test thread reads them. Readers get copies
// made under the mutex, so they can loop over a result while new events arrive.
class Recorder {
 public:
  void record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters the copy from events() and takes no lock itself; holding the non-recursive mutex
  // across that call would deadlock.
  std::vector<Event> of(Kind kind) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Satisfied by count or more events, so a test that needs an exact number checks the size
  // afterwards.
  bool waitFor(Kind kind, std::size_t count = 1) const {
    return test::waitUntil([&] { return of(kind).size() >= count; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

std::uint64_t ntpAt(ByteSpan data, std::size_t offset) { return AirPlayTimingServer::readUInt64BE(data, offset); }

// Seconds since 1970 of an NTP timestamp.
double unixSeconds(std::uint64_t ntp) {
  // The high 32 bits are seconds since 1900, and 2208988800 seconds lie between 1900 and 1970; the
  // low 32 bits are a fraction of 2^32. For example 0x83AA7E81 with fraction 0x80000000 gives 1.5.
  // Holds until the seconds field wraps in 2036.
  return static_cast<double>(ntp >> 32) - 2208988800.0 + static_cast<double>(ntp & 0xFFFFFFFF) / 4294967296.0;
}

double nowSeconds() { return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count(); }

// Returns -1 if the socket cannot be queried, as with a closed descriptor. sockaddr_storage has
// room for an IPv6 address as well as an IPv4 one.
int socketFamily(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  return storage.ss_family;
}

// A final newline adds no empty entry, so the size is the number of printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Creates, starts, queries and destroys the server inside queue.sync(), so test code never touches
// it from outside its queue and each step is finished when the helper returns.
class AirPlayTimingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.sync(
        [&] { server = AirPlayTimingServer::create(queue, [this](Event e) { recorder.record(std::move(e)); }); });
  }
  // The server is stopped and released on its own queue first; the queue is drained afterwards,
  // while the recorder that the callback writes to still exists.
  void TearDown() override {
    queue.sync([&] {
      server->stop("test finished");
      server.reset();
    });
    queue.drain();
  }
  // Without a host the server gets no remote endpoint. Tests read readyPort() straight after this
  // call, so they rely on the ready event being recorded by then.
  void start(std::optional<std::string> host, std::optional<std::uint16_t> port) {
    queue.sync([&] {
      std::optional<NetworkHost> h;
      if (host) h = NetworkHost::fromText(*host);
      server->start(h, port);
    });
  }
  // Takes the latest ready event, so after a restart it gives the new port; 0 means the server
  // never became ready.
  std::uint16_t readyPort() const {
    auto ready = recorder.of(Kind::ready);
    return ready.empty() ? 0 : ready.back().port;
  }
  int fd() {
    int value = -1;
    queue.sync([&] { value = server->socketFD(); });
    return value;
  }

  // Members are destroyed in reverse order, so the recorder outlives the server and the queue
  // whose callbacks use it. The clock must come before the queue, which is built from it.
  Recorder recorder;
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  SerialQueue queue{"timing-test", clock};
  std::shared_ptr<AirPlayTimingServer> server;
};

}  // namespace

TEST(AirPlayTimingServerWire, NtpTimestampsCountFrom1900AndNeverCarryTheFraction) {
  using namespace std::chrono;
  struct Case {
    WallClock::time_point time;
    std::uint64_t seconds;
    std::uint64_t fraction;
  };
  const WallClock::time_point epoch{};
  // 0x83AA7E80 is 2208988800, the 1970 epoch in NTP seconds, and a time before it is held at that
  // value. Half a second is 2^31. For 999999999 ns the exact product is about 4294967291.7, which
  // is cut down rather than rounded, so the fraction cannot spill into the seconds.
  const Case cases[] = {
      {epoch, 0x83AA7E80, 0},
      {epoch - 100s, 0x83AA7E80, 0},
      {epoch + 1s + 500ms, 0x83AA7E81, 2147483648},
      {epoch + 7s + 999999999ns, 0x83AA7E87, 4294967291},
      // 2036: the seconds field wraps to its low 32 bits.
      {epoch + seconds(4294967296ll - 2208988800ll + 5), 5, 0},
  };
  for (const auto& c : cases) {
    auto ntp = AirPlayTimingServer::ntpTimestamp(c.time);
    EXPECT_EQ(ntp >> 32, c.seconds);
    EXPECT_EQ(ntp & 0xFFFFFFFF, c.fraction);
  }
}

// A probe has 32 bytes: a 4-byte header, then zeros up to offset 24, where the send time stands.
// Once a response has come in, offset 8 holds its timestamp and offset 16 the time it arrived.
TEST(AirPlayTimingServerWire, ProbeCarriesThePreviousResponseOnlyWhenThereIsOne) {
  auto sent = WallClock::now();
  Bytes first = AirPlayTimingServer::probeRequest(sent, std::nullopt, std::nullopt);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(toHex(ByteSpan(first).first(24)), "80d20007" + std::string(40, '0'));
  EXPECT_EQ(ntpAt(first, 24), AirPlayTimingServer::ntpTimestamp(sent));

  // Differs from the send time, so swapping the two fields would show.
  auto received = sent - 1500ms;
  Bytes next = AirPlayTimingServer::probeRequest(sent, 0x1122334455667788ull, received);
  EXPECT_EQ(ntpAt(next, 8), 0x1122334455667788ull);
  EXPECT_EQ(ntpAt(next, 16), AirPlayTimingServer::ntpTimestamp(received));
  // One byte short of the 48-byte NTP header, so there is no reply.
  EXPECT_FALSE(AirPlayTimingServer::response(Bytes(47, 0x23), sent).has_value());
}

// chronyd, a real NTP client, measures its offset against the server without
// touching the clock; both read the same system clock, so it is near zero.
TEST_F(AirPlayTimingServerTest, RealNtpClientMeasuresItsOffsetAgainstTheServer) {
  start("127.0.0.1", std::nullopt);
  auto port = readyPort();
  ASSERT_NE(port, 0);
  test::TempDir dir("velmora-chrony");
  // The directives on the command line keep the pid and drift files in the temporary directory.
  // chronyd gives up after 20 seconds by itself, before the 30-second limit here.
  auto r = test::runCommand({"/usr/sbin/chronyd", "-Q", "-d", "-u", "root", "-t", "20", "-f", "/dev/null", "-L", "0",
                             "pidfile " + (dir / "chronyd.pid").string(), "driftfile " + (dir / "drift").string(),
                             "cmdport 0", "server 127.0.0.1 port " + std::to_string(port) + " iburst maxsamples 1"},
                            {}, 30s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string marker = "System clock wrong by ";
  auto at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  // stod stops at the first character after the number, so the rest of the log line does no harm.
  double offset = std::stod(r.err.substr(at + marker.size()));
  EXPECT_LT(std::fabs(offset), 0.5) << r.err;
  // The packet event may follow the reply that let chronyd finish.
  ASSERT_TRUE(recorder.waitFor(Kind::packet));
  auto packets = recorder.of(Kind::packet);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].requestBytes, 48);
  EXPECT_EQ(packets[0].responseBytes, 48);
}

// tshark's NTP dissector reads our replies to requests of several versions and lengths.
TEST_F(AirPlayTimingServerTest, RepliesReadByAnIndependentNtpDissector) {
  start("127.0.0.1", std::nullopt);
  test::TempDir dir("velmora-ntp");
  auto pcap = dir / "ntp.pcap";
  auto before = nowSeconds();
  // Each argument is the request's first byte in hex and its length. 0x23 is binary 00 100 011:
  // leap 0, version 4, mode 3 (client); 0x1b has version 3 and 03 has version 0.
  auto peer = test::runCommand({test::python(), test::sourcePath("tests/peers/timing_peer.py"), "ntp",
                                std::to_string(readyPort()), pcap.string(), "23:48", "1b:48", "03:48", "23:68"});
  auto after = nowSeconds();
  ASSERT_EQ(peer.exitCode, 0) << peer.err;
  auto replies = lines(peer.out);
  ASSERT_EQ(replies.size(), 4u) << peer.out;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.rfind("reply ", 0), 0u) << reply;
    Bytes bytes = test::unhex(reply.substr(6));
    ASSERT_EQ(bytes.size(), 48u);
    // Offset 40 is the transmit timestamp. It must lie between the two clock readings around the
    // peer's run, with 10 ms of slack.
    double stamp = unixSeconds(ntpAt(bytes, 40));
    EXPECT_GE(stamp, before - 0.01);
    EXPECT_LE(stamp, after + 0.01);
  }

  // Mode 4 keeps the server's replies and drops the requests. The last column, 56, is the 48-byte
  // reply plus the 8-byte UDP header.
  auto r = test::runCommand({"tshark",        "-r", pcap.string(),   "-Y", "ntp.flags.mode == 4", "-T",
                             "fields",        "-E", "separator=|",   "-e", "ntp.flags.li",        "-e",
                             "ntp.flags.vn",  "-e", "ntp.stratum",   "-e", "ntp.ppoll",           "-e",
                             "ntp.precision", "-e", "ntp.rootdelay", "-e", "ntp.rootdispersion",  "-e",
                             "ntp.refid",     "-e", "udp.length"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Version 4 for 0x23 and for a request without version bits, 3 for 0x1B;
  // precision 0xEC (-20) as the dissector prints the byte; reference "SPCH";
  // a 48-byte reply even to a 68-byte request.
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "0|4|2|6|236|0|0|53504348|56",
                              "0|3|2|6|236|0|0|53504348|56",
                              "0|4|2|6|236|0|0|53504348|56",
                              "0|4|2|6|236|0|0|53504348|56",
                          }));
  // The reply's origin is the request's transmit time; its three times are one.
  auto times =
      test::runCommand({"tshark", "-r", pcap.string(), "-T", "fields", "-E", "separator=|", "-e", "ntp.flags.mode",
                        "-e", "ntp.org", "-e", "ntp.reftime", "-e", "ntp.rec", "-e", "ntp.xmt"});
  ASSERT_EQ(times.exitCode, 0) << times.err;
  auto rows = lines(times.out);
  ASSERT_EQ(rows.size(), 8u);
  // Each request is directly followed by its reply, so rows go in pairs. The columns are mode,
  // origin, reference, receive and transmit time.
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    auto split = [](const std::string& row) {
      std::vector<std::string> f;
      std::istringstream in(row);
      for (std::string s; std::getline(in, s, '|');) f.push_back(s);
      return f;
    };
    auto request = split(rows[i]), reply = split(rows[i + 1]);
    ASSERT_EQ(request.size(), 5u);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(request[0], "3");
    EXPECT_EQ(reply[0], "4");
    EXPECT_EQ(reply[1], request[4]);
    EXPECT_EQ(reply[2], reply[3]);
    EXPECT_EQ(reply[3], reply[4]);
  }
  // The peer can exit before the last packet event is recorded, hence the wait; the size check
  // then rules out extra ones.
  ASSERT_TRUE(recorder.waitFor(Kind::packet, 4));
  auto packets = recorder.of(Kind::packet);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[3].requestBytes, 68);
  EXPECT_EQ(packets[3].responseBytes, 48);
}

TEST_F(AirPlayTimingServerTest, ProbesTheSenderEveryThreeSecondsAndEchoesItsLastResponse) {
  test::ServiceProcess peer(
      {test::python(), test::sourcePath("tests/peers/timing_peer.py"), "probes", "1122334455667788"}, {});
  // The peer prints its port first, and the server needs that port to start.
  auto portLine = peer.readLine();
  ASSERT_TRUE(portLine && portLine->rfind("port ", 0) == 0);
  auto peerPort = static_cast<std::uint16_t>(std::stoi(portLine->substr(5)));

  auto before = nowSeconds();
  // The first probe goes out without the manual clock moving. Nothing has been received yet, so
  // its echo fields are zero.
  start("127.0.0.1", peerPort);
  auto first = peer.readLine();
  ASSERT_TRUE(first && first->rfind("probe ", 0) == 0);
  Bytes probe = test::unhex(first->substr(6));
  ASSERT_EQ(probe.size(), 32u);
  EXPECT_EQ(toHex(ByteSpan(probe).first(24)), "80d20007" + std::string(40, '0'));
  EXPECT_GE(unixSeconds(ntpAt(probe, 24)), before - 0.01);
  EXPECT_LE(unixSeconds(ntpAt(probe, 24)), nowSeconds() + 0.01);

  // A stranger's request and response are neither answered nor counted.
  EXPECT_EQ(peer.readLine(), "stranger-no-reply");
  // Both responses must be in before the clock moves, or the second probe might have nothing to
  // echo.
  ASSERT_TRUE(recorder.waitFor(Kind::probeResponse, 2));
  auto responses = recorder.of(Kind::probeResponse);
  EXPECT_EQ(responses[0].bytes, 20);
  EXPECT_EQ(responses[0].count, 1);
  EXPECT_EQ(responses[1].bytes, 48);  // another server's reply counts as a probe response
  EXPECT_EQ(responses[1].count, 2);
  EXPECT_EQ(responses[1].text, "127.0.0.1:" + std::to_string(peerPort));
  EXPECT_TRUE(recorder.of(Kind::packet).empty());

  // Read after both responses were recorded, so it is an upper bound for the arrival time echoed
  // at offset 16.
  auto beforeSecond = nowSeconds();
  // One millisecond short of the interval must send nothing; the next one brings the second probe.
  clock->advance(2999ms);
  EXPECT_EQ(recorder.of(Kind::probeSent).size(), 1u);
  clock->advance(1ms);
  auto second = peer.readLine();
  ASSERT_TRUE(second && second->rfind("probe ", 0) == 0);
  probe = test::unhex(second->substr(6));
  EXPECT_EQ(ntpAt(probe, 8), 0x1122334455667788ull);
  EXPECT_GE(unixSeconds(ntpAt(probe, 16)), before - 0.01);
  EXPECT_LE(unixSeconds(ntpAt(probe, 16)), beforeSecond + 0.01);

  auto sent = recorder.of(Kind::probeSent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].text, "127.0.0.1:" + std::to_string(peerPort));
  EXPECT_EQ(sent[1].bytes, 32);
  EXPECT_EQ(sent[1].count, 2);

  // Ten seconds would cover three more intervals, so an unchanged count shows that stop() ends the
  // probing. The counters keep their values after it.
  queue.sync([&] { server->stop("teardown"); });
  clock->advance(10s);
  EXPECT_EQ(recorder.of(Kind::probeSent).size(), 2u);
  queue.sync([&] {
    EXPECT_EQ(server->probeCount(), 2);
    EXPECT_EQ(server->responseCount(), 2);
  });
}

TEST_F(AirPlayTimingServerTest, StartWithoutARemoteEndpointOnlyAnswers) {
  start("127.0.0.1", std::nullopt);
  // An empty task gets its turn after whatever start() had already queued, so those events are
  // recorded too.
  queue.sync([] {});
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::ready);
  EXPECT_EQ(events[1].kind, Kind::clientState);
  EXPECT_EQ(events[1].text, "active probe disabled: missing remote timing endpoint");
  EXPECT_EQ(socketFamily(fd()), AF_INET);
  clock->advance(10s);
  EXPECT_TRUE(recorder.of(Kind::probeSent).empty());
}

TEST_F(AirPlayTimingServerTest, SocketFamilyFollowsTheRemote) {
  struct Case {
    std::optional<std::string> host;
    int family;
  };
  const Case cases[] = {{"::1", AF_INET6}, {"127.0.0.1", AF_INET}, {std::nullopt, AF_INET}};
  // Each round must stop the server, because a start while it is running is ignored and would keep
  // the previous socket.
  for (const auto& c : cases) {
    start(c.host, 9);  // the discard port: probes go nowhere
    EXPECT_EQ(socketFamily(fd()), c.family) << c.host.value_or("none");
    queue.sync([&] { server->stop("next case"); });
  }
}

TEST_F(AirPlayTimingServerTest, HostNameTheResolverRejectsFailsTheWholeStart) {
  // Not a valid host name, so the resolver refuses it without asking any name server.
  start("bad host!", 5000);
  auto failed = recorder.of(Kind::failed);
  ASSERT_EQ(failed.size(), 1u);
  // Only the prefix is compared, since the text after it is the resolver's own message.
  EXPECT_EQ(failed[0].text.rfind("Could not resolve AirPlay timing endpoint bad host!:5000: ", 0), 0u)
      << failed[0].text;
  EXPECT_TRUE(recorder.of(Kind::ready).empty());
  EXPECT_EQ(fd(), -1);
}

// Starting a running server adds no event and keeps the descriptor. Each stop() reports a stopped
// event, even when the server is already stopped, so two calls give two.
TEST_F(AirPlayTimingServerTest, SecondStartChangesNothingAndARestartOpensANewSocket) {
  start("127.0.0.1", std::nullopt);
  auto firstPort = readyPort();
  auto firstFd = fd();
  auto countBefore = recorder.events().size();
  start("127.0.0.1", std::nullopt);
  EXPECT_EQ(recorder.events().size(), countBefore);
  EXPECT_EQ(fd(), firstFd);

  queue.sync([&] {
    server->stop("replacing timing listener for key setup");
    server->stop("again");
  });
  EXPECT_EQ(recorder.of(Kind::stopped).size(), 2u);
  EXPECT_EQ(fd(), -1);
  start("127.0.0.1", std::nullopt);
  EXPECT_NE(readyPort(), firstPort);
  // The system may hand out the old descriptor number again, so the check is for an open socket
  // and not for a different number.
  EXPECT_GE(fd(), 0);
}
