// The real iproxy, idevice_id and lsof against the usbmuxd stand-in, and
// classic-path-tool driven from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QTcpServer>
#include <nlohmann/json.hpp>
#include <numeric>

#include "Device/DeviceManager.h"
#include "Device/FakeDeveloperTools.h"
#include "Device/PortTunnelRegistry.h"
#include "Device/USBTunnel.h"
#include "Device/UsbmuxdStandIn.h"
#include "Platform/Queues/MainQueue.h"
#include "Utilities/ApplicationResources.h"
#include "WDA/ClassicAutoUnlock.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

const std::string kPhone = "00008110-000A1B2C3D4E5F60";

// Listens on a system-assigned loopback port, prints it and, when asked to,
// answers HTTP requests with "from the phone".
const char* kListener =
    "import http.server, socket, sys, time\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        body = b'from the phone'\n"
    "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "    def log_message(self, *a): pass\n"
    "if sys.argv[1] == 'http':\n"
    "    s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
    "    print(s.server_address[1], flush=True)\n"
    "    s.serve_forever()\n"
    "else:\n"
    "    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
    "    print(s.getsockname()[1], flush=True)\n"
    "    time.sleep(120)\n";

// A child python process running kListener. The script prints its port only once the socket is
// listening, so by the time the constructor has read that line the port already accepts
// connections. Any kind other than "http" gives a socket that never answers and closes after 120
// seconds. With no line to read, port stays 0.
struct Listener {
  test::ServiceProcess process;
  int port = 0;
  explicit Listener(const char* kind) : process({test::python(), "-c", kListener, kind}, {}) {
    auto line = process.readLine();
    port = line ? std::stoi(*line) : 0;
  }
};

// The main queue on a clock ten times slower than the wall's: the bring-up's
// own probe deadlines (one and two seconds) become bounds on a hang rather
// than races with a busy machine's iproxy and stand-ins.
class SlowMainQueue final : public DispatchQueue {
 public:
  // Both halves of Clock must use this one factor: a one-second deadline then lasts ten seconds of
  // wall time.
  static constexpr int slowdown = 10;
  SlowMainQueue() : DispatchQueue(std::make_shared<Clock>()) {}
  // Work runs on the real main queue, in its order and on its thread. Only the clock handed to the
  // DispatchQueue constructor differs, so isCurrent() and context() agree with code that uses
  // MainQueue directly.
  void async(std::function<void()> work) override { main().async(std::move(work)); }
  void sync(const std::function<void()>& work) override { main().sync(work); }
  bool isCurrent() const override { return main().isCurrent(); }
  const std::string& label() const override { return main().label(); }
  QObject* context() override { return main().context(); }
  void drain() override { main().drain(); }

 private:
  static MainQueue& main() { return MainQueue::shared(); }
  class Clock final : public TimeSource {
   public:
    // Twenty wall seconds after origin_, this reads two seconds after it.
    TimePoint now() const override { return origin_ + (velmora::Clock::now() - origin_) / slowdown; }
    void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) override {
      // The delay is stretched by as much as now() is slowed. A two-second timer fires after
      // twenty wall seconds, when now() has moved on by two; with the factor missing here it would
      // fire while its deadline still looked far off.
      TimeSource::system()->schedule(queue, delay * slowdown, std::move(item), std::move(work));
    }

   private:
    // Taken at construction, so the slow clock starts level with the real one and falls behind
    // from there.
    TimePoint origin_ = velmora::Clock::now();
  };
};

// Port 0 lets the system choose. The server closes on return, so the port is free for iproxy to
// bind but is not reserved; ask for it shortly before use.
int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// The listening sockets on `port`, as "ADDRESS:PORT" the way ss prints them.
std::vector<std::string> listeningOn(int port) {
  // The flags drop the header, keep listening TCP sockets and print numbers instead of names. No
  // output gives an empty vector, which the tests read as a closed port.
  auto ss = test::runCommand({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  std::vector<std::string> local;
  std::istringstream lines(ss.out);
  // The fourth column is the local address. The rest of the row, with the peer address, is thrown
  // away so that the next pass starts at a state column again.
  for (std::string state, recv, send, address; lines >> state >> recv >> send >> address;) {
    local.push_back(address);
    std::string rest;
    std::getline(lines, rest);
  }
  std::sort(local.begin(), local.end());
  return local;
}

// Keeps the tunnel on the system's iproxy, whatever a test left behind.
struct SystemIproxy {
  // Members are destroyed after the destructor's body has run, so the resources folder is reset
  // before this directory goes away.
  test::TempDir noResources;
  SystemIproxy() { ApplicationResources::setFolder(noResources.path()); }
  ~SystemIproxy() { ApplicationResources::setFolder(std::nullopt); }
};

std::string toolPath() { return velmora::test::binaryDir() + "/tests/tools/classic-path-tool"; }

}  // namespace

TEST(USBTunnelWithIproxy, ForwardsALoopbackPortToThePhoneAndLeavesNoChild) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/iproxy"));
  SystemIproxy system;
  Listener phoneServer("http");
  test::UsbmuxdStandIn usbmuxd({"--forward", "8100=" + std::to_string(phoneServer.port)});
  const int local = freePort();
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{local, 8100}}, kPhone));
  // Held from before stop(), so the exit of this very process can be watched afterwards.
  auto child = tunnel.processes().front();
  // A true result from start() is not taken to mean that the port is open, so the test waits for
  // both loopback sockets, IPv4 and IPv6.
  ASSERT_TRUE(test::waitUntil([&] { return listeningOn(local).size() == 2; }));
  const std::string port = std::to_string(local);
  EXPECT_EQ(listeningOn(local), (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port}));

  auto curl = test::runCommand({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(curl.out, "from the phone");
  EXPECT_TRUE(tunnel.isActive());
  EXPECT_EQ(tunnel.connectionHint(), std::nullopt);

  tunnel.stop();
  EXPECT_TRUE(test::waitUntil([&] { return child->state() == QProcess::NotRunning; }));
  EXPECT_TRUE(test::waitUntil([&] { return listeningOn(local).empty(); }));
}

TEST(USBTunnelWithIproxy, ThePasscodeGoesOnlyToOurOwnTunnelsPort) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/iproxy"));
  SystemIproxy system;
  test::ServiceProcess phoneInput({test::python(), test::sourcePath("tests/peers/line_server.py")}, {});
  const int phoneInputPort = std::stoi(phoneInput.readLine().value_or("0"));
  test::ServiceProcess server(
      {test::python(), test::sourcePath("tests/peers/wda_server.py"), "--locked", "true,true,false"}, {});
  const int serverPort = std::stoi(server.readLine().value_or("0"));
  test::UsbmuxdStandIn usbmuxd({"--forward", "9300=" + std::to_string(phoneInputPort)});
  const int local = freePort();
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{local, 9300}}, kPhone));
  ASSERT_TRUE(test::waitUntil([&] { return listeningOn(local).size() == 2; }));
  // It listens on the same loopback address as the tunnel, so the port check is what tells the two
  // apart.
  Listener foreign("raw");  // any local user's program on a port

  auto client = std::make_shared<WDAClient>(QUrl("http://127.0.0.1:" + QString::number(serverPort)));
  client->injectSessionID("S1");
  // The unlock's pauses pass only when the loop below advances this clock, so they cost no wall
  // time.
  auto time = std::make_shared<ManualTimeSource>();
  const TunnelPortCheck check = [](std::uint16_t port) {
    return PortTunnelRegistry::shared().isOwnListeningPort(port);
  };
  // Runs one whole unlock against the given port. An ASSERT in here leaves only the lambda, not
  // the test.
  auto unlock = [&](int port) {
    auto socket = std::make_shared<WDAInputSocket>("127.0.0.1", static_cast<std::uint16_t>(port));
    socket->connect();
    EXPECT_TRUE(test::waitUntil([&] { return socket->isConnected(); }));
    bool done = false;
    ClassicAutoUnlock::performAutoUnlock(client, socket, "2580", check, time, [&] { done = true; });
    // The client and socket need real time while the pauses need manual time, so each pass first
    // waits for a callback or an armed timer and only then moves the clock by half a second.
    while (!done) {
      ASSERT_TRUE(test::waitUntil([&] { return done || time->pendingTimerCount() > 0; }));
      if (!done) time->advance(std::chrono::milliseconds(500));
    }
    socket->disconnect();
  };
  test::LogCapture logs;
  // The foreign port goes first, so the refusal in the log is checked before the tunnel's run adds
  // its own messages.
  unlock(foreign.port);
  EXPECT_TRUE(logs.contains("[AutoUnlock] input port " + std::to_string(foreign.port) +
                            " is not Velmora's tunnel — passcode not sent"));
  unlock(local);
  EXPECT_EQ(phoneInput.readLine(), "connected");  // through the tunnel
  // The passcode arrives as one keys message with a string for each digit. A missing line becomes
  // JSON null, which fails the comparison instead of throwing in the parser.
  EXPECT_EQ(json::parse(phoneInput.readLine().value_or("null")),
            (json{{"type", "keys"}, {"value", {"2", "5", "8", "0"}}}));
  EXPECT_TRUE(logs.contains("[AutoUnlock] SUCCESS — device unlocked"));
  tunnel.stop();
}

TEST(USBTunnelWithIproxy, ABusyPortGivesIproxysOwnErrorAndTheBusyHint) {
  SystemIproxy system;
  Listener holder("hold");
  test::UsbmuxdStandIn usbmuxd;
  USBTunnel tunnel;
  // start() succeeds even though the port is taken: the failure shows up later, as the connection
  // hint waited for next.
  ASSERT_TRUE(tunnel.start({{holder.port, 8100}}, kPhone));
  ASSERT_TRUE(test::waitUntil([&] { return tunnel.connectionHint().has_value(); }));
  EXPECT_EQ(tunnel.connectionHint(), "Port " + std::to_string(holder.port) + " is in use by another app");
  EXPECT_TRUE(holder.process.running());
  tunnel.stop();
}

// Real lsof lists an iproxy the test started, a python3 listener and the
// test's own socket: only the iproxy is signalled.
TEST(USBTunnelWithIproxy, StaleCleanUpSignalsOnlyALeftOverIproxy) {
  SystemIproxy system;
  const int stalePort = freePort();
  QProcess stale;
  stale.start("/usr/bin/iproxy", {QString::number(stalePort), "8100"});
  ASSERT_TRUE(stale.waitForStarted());
  // The old iproxy must hold its port before the tunnel starts, since lsof can list only sockets
  // that are already open.
  ASSERT_TRUE(test::waitUntil([&] { return !listeningOn(stalePort).empty(); }));
  Listener other("hold");
  QTcpServer own;
  ASSERT_TRUE(own.listen(QHostAddress::LocalHost, 0));

  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{stalePort, 8100}, {other.port, 9100}, {own.serverPort(), 9200}}, std::nullopt));
  // Nothing else in the test ends this process, so its exit comes from the clean-up in start().
  ASSERT_TRUE(stale.waitForFinished(10000));
  EXPECT_TRUE(other.process.running());
  EXPECT_TRUE(own.isListening());
  // The tunnel's own child took the freed port; the other two are busy.
  EXPECT_TRUE(test::waitUntil([&] { return listeningOn(stalePort).size() == 2; }));
  tunnel.stop();
}

TEST(ClassicPathTool, DevicesPrintsOneLinePerPhoneOrTheFailure) {
  {
    test::UsbmuxdStandIn usbmuxd({"--name", "Office iPhone"});
    auto devices = test::runCommand({toolPath(), "devices"});
    EXPECT_EQ(devices.exitCode, 0) << devices.err;
    EXPECT_EQ(devices.out, "{\"name\":\"Office iPhone\",\"udid\":\"" + kPhone + "\"}\n");
  }
  test::TempDir empty;
  // The address names a socket that does not exist in an empty directory, so the device listing
  // has no usbmuxd to reach. The tool still reports this as JSON on standard output.
  auto failed = test::runCommand({toolPath(), "devices"}, {}, std::chrono::seconds(60),
                                 {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (empty / "none").string()}});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "{\"error\":\"Required Apple device-support components were not found.\"}\n");
}

TEST(ClassicPathTool, TunnelReportsEachChangeAndStopsOnSigterm) {
  Listener phoneServer("http");
  test::UsbmuxdStandIn usbmuxd({"--forward", "9100=" + std::to_string(phoneServer.port)});
  const int local = freePort();
  test::ServiceProcess tool({toolPath(), "tunnel", "--udid", kPhone, std::to_string(local) + ":9100"}, {});
  EXPECT_EQ(tool.readLine(), "{\"connectionHint\":null,\"isActive\":true}");
  ASSERT_TRUE(test::waitUntil([&] { return listeningOn(local).size() == 2; }));
  // Uses the IPv6 loopback address, where the first tunnel test went through IPv4.
  auto curl = test::runCommand({"curl", "-s", "--max-time", "10", "http://[::1]:" + std::to_string(local) + "/"});
  EXPECT_EQ(curl.out, "from the phone");

  // SIGTERM has to lead to an orderly stop: the tool reports the inactive tunnel, then the stopped
  // event, and exits with 0.
  velmora::test::signalProcess(tool.pid(), SIGTERM);
  EXPECT_EQ(tool.readLine(), "{\"connectionHint\":null,\"isActive\":false}");
  EXPECT_EQ(tool.readLine(), "{\"event\":\"stopped\"}");
  EXPECT_EQ(tool.waitForExit(), 0);
  // Checked without waiting: once the tool has exited, its iproxy must already have let go of the
  // port.
  EXPECT_TRUE(listeningOn(local).empty());

  // An identifier that starts with a dash would read as an option on a command line, so the tool
  // has to refuse it.
  auto bad = test::runCommand({toolPath(), "tunnel", "--udid", "-x", "8100:8100"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "{\"error\":\"The iPhone's device identifier is not valid.\"}\n");
}

// The whole bring-up with real programs: the fake developer tools, the real
// idevice_id and iproxy through the usbmuxd stand-in, which forwards the
// phone's server port to the automation-server stand-in.
TEST(DeviceManagerWithIproxy, BringsThePhoneUpReusesItAndLeavesNoTunnel) {
  test::TempDir data;
  // An empty data folder keeps an earlier build from being found, which the buildingWDA phase
  // expected below depends on.
  test::ScopedEnvironment freshCache("XDG_DATA_HOME", data.path().string());
  test::FakeDeveloperTools tools;
  tools.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
  tools.script("xcrun", test::kFakeXcrunBuildAndServe);
  tools.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
  tools.answer("security", 0, "  1) 1111 \"Apple Development: Jane (TEAMBBBBBB)\"\n");
  // The device listing is the real one, found beside the fake tools.
  std::filesystem::create_symlink("/usr/bin/idevice_id", tools.path() / "idevice_id");
  test::TempDir resources{"velmora-resources"};
  std::filesystem::create_directories(resources / "WebDriverAgent/WebDriverAgent.xcodeproj");
  ApplicationResources::setFolder(resources.path());
  // Declared after resources and so destroyed before it, also when an ASSERT leaves the test
  // early.
  struct Reset {
    ~Reset() { ApplicationResources::setFolder(std::nullopt); }
  } reset;

  test::ServiceProcess server({test::python(), test::sourcePath("tests/peers/wda_server.py")}, {});
  const int serverPort = std::stoi(server.readLine().value_or("0"));
  test::UsbmuxdStandIn usbmuxd({"--forward", "8100=" + std::to_string(serverPort)});
  const auto endpoints = ClassicEndpoints::withLocalPorts(freePort(), freePort(), freePort(), freePort());
  // Kept for the process: timers it armed may still be queued when the test ends.
  static SlowMainQueue slowMain;
  DeviceManager manager(endpoints, &slowMain);
  std::vector<std::string> phases;
  QObject::connect(&manager.autoLauncher(), &AutoLaunchManager::phaseChanged,
                   [&] { phases.push_back(manager.autoLauncher().phase().caseName()); });

  // Waits until the manager answers or 240 seconds pass. An empty optional means no answer came,
  // while a result holding an error means the bring-up failed; the callers tell the two apart.
  auto connect = [&] {
    std::optional<DeviceManager::ClientResult> result;
    manager.connectUSBAutoLaunch([&](DeviceManager::ClientResult r) { result = std::move(r); });
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }, std::chrono::seconds(240)));
    return result;
  };
  auto first = connect();
  ASSERT_TRUE(first && *first) << (first ? first->error().description() : "no answer");
  EXPECT_EQ((**first)->sessionID(), "S1");
  EXPECT_EQ(phases, (std::vector<std::string>{"detectingDevice", "startingTunnel", "buildingWDA", "launchingWDA",
                                              "waitingForWDA", "ready"}));
  // The state names port 8100 although the tunnel listens on endpoints.serverPort.
  EXPECT_EQ(manager.connectionState(), ConnectionState::usb("localhost", 8100, std::nullopt));
  EXPECT_EQ(listeningOn(endpoints.serverPort).size(), 2u);

  phases.clear();
  auto second = connect();
  ASSERT_TRUE(second && *second) << (second ? second->error().description() : "no answer");
  // The server from the first run still answers, so the second connect takes it over without
  // detecting, building or launching again.
  EXPECT_EQ(phases, (std::vector<std::string>{"externallyManaged"}));

  manager.disconnect();
  for (int port : {endpoints.serverPort, endpoints.mjpegPort, endpoints.auxiliaryPort, endpoints.inputPort})
    EXPECT_TRUE(test::waitUntil([&] { return listeningOn(port).empty(); })) << port;
  EXPECT_EQ(manager.connectionState(), ConnectionState::disconnected());
}

TEST(ClassicPathTool, ConnectOnThisMachineFailsAtTheDeveloperTools) {
  auto result = test::runCommand({toolPath(), "connect"});
  EXPECT_EQ(result.exitCode, 1);
  std::istringstream lines(result.out);
  std::vector<json> printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(json::parse(line));
  ASSERT_FALSE(printed.empty());
  const std::string missing =
      "Required Apple device-support components are missing. Install them, then retry USB control.";
  EXPECT_EQ(printed.back()["event"], "failed");
  EXPECT_EQ(printed.back()["message"], missing);
  // The change to the failed phase is printed just before the closing failed event.
  EXPECT_EQ(printed[printed.size() - 2]["phase"], "failed");
  EXPECT_EQ(printed.front()["statusMessage"], "Checking existing iPhone control...");
}

// iproxy 2.0.2 now and then leaves a connection's request unread when
// several arrive at once, so the client sends one request at a time: every
// one of many asked together is answered, and the taps reach the phone in
// the order they were made.
TEST(USBTunnelWithIproxy, ManyRequestsAskedAtOnceAreAllAnsweredAndTheTapsKeepTheirOrder) {
  SystemIproxy system;
  test::ServiceProcess server({test::python(), test::sourcePath("tests/peers/wda_server.py")}, {});
  const int serverPort = std::stoi(server.readLine().value_or("0"));
  test::UsbmuxdStandIn usbmuxd({"--forward", "8100=" + std::to_string(serverPort)});
  const int local = freePort();
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{local, 8100}}, kPhone));
  ASSERT_TRUE(test::waitUntil([&] { return listeningOn(local).size() == 2; }));

  auto client = std::make_shared<WDAClient>(QUrl("http://127.0.0.1:" + QString::number(local)));
  client->injectSessionID("S1");
  constexpr int rounds = 4, tapsPerRound = 12;
  std::vector<std::string> failures;
  std::vector<double> tapped;
  // Counts only taps that succeeded. The log is read until it holds this many, so a failed tap
  // cannot leave the loop waiting for a line that never comes.
  std::size_t tapsTaken = 0;
  for (int round = 0; round < rounds; ++round) {
    int answered = 0;
    for (int i = 0; i < tapsPerRound; ++i) {
      // The x coordinate carries the tap's place in the sequence: round 2, tap 3 gives 2 * 12 + 3
      // = 27.
      client->tap(round * tapsPerRound + i, 1, [&](WDAClient::Result<void> r) {
        ++answered;
        if (r) ++tapsTaken;
        else failures.push_back("tap: " + r.error().localizedDescription());
      });
      client->isLocked([&](WDAClient::Result<bool> r) {
        ++answered;
        if (!r) failures.push_back("isLocked: " + r.error().localizedDescription());
      });
    }
    // Both kinds of request count, so a round ends at 24 answers. The callbacks refer to this
    // round's counter and must all have run before it goes out of scope.
    ASSERT_TRUE(test::waitUntil([&] { return answered == 2 * tapsPerRound; }, std::chrono::seconds(240)));
    // Read as we go, so the phone's log never fills its pipe.
    while (tapped.size() < tapsTaken) {
      auto line = server.readLine();
      ASSERT_TRUE(line);
      auto request = json::parse(*line);
      // The log also holds the isLocked requests, which are not POSTs and are skipped.
      if (request["method"] == "POST") tapped.push_back(request["body"]["actions"][0]["actions"][0]["x"]);
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Four rounds of twelve taps must give 0 to 47 in order, with none lost or repeated.
  std::vector<double> inOrder(rounds * tapsPerRound);
  std::iota(inOrder.begin(), inOrder.end(), 0.0);
  EXPECT_EQ(tapped, inOrder);
  tunnel.stop();
}
