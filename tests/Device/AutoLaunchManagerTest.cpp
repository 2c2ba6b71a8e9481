/*
 * Drives the USB bring-up, a size-capped HTTP reader and the device manager on a manual clock,
 * with python servers on local ports and recording doubles in place of the real tools. A test
 * picks a peer's port or a closed one, builds the manager on it, starts a run whose completion
 * stores the outcome, and turns the loop until that outcome exists. It then compares the phase,
 * status, log lines and recorded calls. The managers keep callbacks into the doubles and the
 * loop's queue, so both are declared before the manager and must outlive it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include "Device/AutoLaunchManager.h"
#include "Device/BoundedHTTPProbeResponseReader.h"
#include "Device/CustomerFacingConnectionError.h"
#include "Device/DeviceManager.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/LogCapture.h"
#include "support/ManualEventLoop.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Phase = AutoLaunchManager::LaunchPhase;

namespace {

// A python3 server that prints its port first.
struct Peer {
  // Owns the server, so the peer has to stay in scope for as long as a test sends requests to its
  // port.
  std::unique_ptr<ServiceProcess> process;
  int port = 0;
  Peer(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {python(), sourcePath("tests/peers/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    // Reading the line here means the port is known before the constructor returns. No line at all
    // gives port 0; a line that does not start with a number makes std::stoi throw.
    port = std::stoi(process->readLine().value_or("0"));
  }
};

// The tests' main queue on a manual clock; idle time moves in half seconds.
struct Loop : ManualEventLoop {
  // Hides the base's function to give it a default step. A two-minute timeout then takes about 240
  // steps; tests that look inside a shorter pause pass 1 ms or 100 ms instead.
  bool runUntil(const std::function<bool()>& done, Duration limit, Duration step = 500ms) {
    return ManualEventLoop::runUntil(done, limit, step);
  }
  // For peers that answer at once: virtual time waits for each exchange.
  bool runPrecisely(const std::function<bool()>& done, Duration limit) {
    return ManualEventLoop::runUntil(done, limit, 500ms, true);
  }
};

int closedPort() { return closedLoopbackPort(); }

// Test doubles at the bring-up's seams, recording what was asked of them.
struct Doubles {
  // The defaults describe a machine on which the bring-up succeeds: a full Xcode, an iproxy, two
  // phones and no errors. A test changes just the fields its case needs.
  std::optional<std::string> developerDirectory = "/Applications/Xcode.app/Contents/Developer";
  std::optional<std::string> iproxy = "/usr/bin/iproxy";
  // Holds either the phones or an error text. There are two phones so that a test can see which
  // one is chosen.
  AutoLaunchManager::Tools::Listing devices =
      std::vector<DetectedDevice>{{"Anna's iPhone", "00008110-000A"}, {"Ben's iPhone", "00008110-000B"}};
  // Set by startTunnel and cleared by stopTunnel, so the manager sees the effect of its own calls.
  // Set to true beforehand, it plays a tunnel that is already up.
  bool tunnelActive = false;
  std::optional<std::string> tunnelError;
  std::optional<std::string> launchError;
  bool firstBuild = false;
  // Makes the launch step hang: the completion is parked in heldLaunch, and the run goes on once
  // the test calls it.
  bool holdLaunch = false;
  std::function<void(std::expected<void, std::string>)> heldLaunch;
  // The processes found on each port. A port without an entry reads as an empty list, not as a
  // failed lookup.
  std::map<int, std::vector<pid_t>> listings;
  std::set<pid_t> ownTunnelProcesses;
  // Actions and port lookups in the order they were made. The plain queries (paths, tunnel state,
  // first build, process ownership) leave no entry, so a test can compare the whole list.
  std::vector<std::string> calls;
  std::vector<pid_t> signalled;
  std::vector<PortMapping> mappings;

  // The lambdas capture this object, so it must neither move nor die before the manager. They read
  // the fields at each call, so a test can change one between two runs.
  AutoLaunchManager::Tools tools() {
    AutoLaunchManager::Tools t;
    t.developerDirectory = [this] { return developerDirectory; };
    t.iproxyPath = [this] { return iproxy; };
    t.detectDevices = [this](auto done) {
      calls.push_back("detect");
      // Answers inside the call itself, before detectDevices returns.
      done(devices);
    };
    t.tunnelIsActive = [this] { return tunnelActive; };
    t.startTunnel = [this](const std::vector<PortMapping>& m,
                           const std::string& udid) -> std::expected<void, std::string> {
      calls.push_back("tunnel " + udid);
      // Stored before the error check, so a failed start also leaves its mappings and its entry in
      // calls; just tunnelActive stays false.
      mappings = m;
      if (tunnelError) return std::unexpected(*tunnelError);
      tunnelActive = true;
      return {};
    };
    t.stopTunnel = [this] {
      calls.push_back("stopTunnel");
      tunnelActive = false;
    };
    t.launchWithCache = [this](const std::string& udid, auto done) {
      calls.push_back("launch " + udid);
      // Checked before launchError, so a held launch ignores that field and ends with whatever the
      // test hands to heldLaunch.
      if (holdLaunch) {
        heldLaunch = done;
        return;
      }
      if (launchError) return done(std::unexpected(*launchError));
      done({});
    };
    t.isFirstBuild = [this] { return firstBuild; };
    t.stopLauncher = [this] { calls.push_back("stopLauncher"); };
    t.listPort = [this](int port) -> std::optional<std::vector<pid_t>> {
      calls.push_back("lsof " + std::to_string(port));
      auto it = listings.find(port);
      if (it == listings.end()) return std::vector<pid_t>{};
      return it->second;
    };
    t.isOwnTunnelProcess = [this](pid_t pid) { return ownTunnelProcesses.count(pid) > 0; };
    // Only notes the pid. No signal is sent, so the tests can use made-up pids and even their own.
    t.terminate = [this](pid_t pid) { signalled.push_back(pid); };
    return t;
  }
};

// The outer optional tells whether the run has ended, the inner expected how. The completion
// writes through this object, so it has to stay in place until then.
struct LaunchRun {
  std::optional<std::expected<void, AutoLaunchError>> result;
  AutoLaunchManager::Completion completion() {
    return [this](std::expected<void, AutoLaunchError> r) { result = std::move(r); };
  }
};

// Only the server's port varies between tests; the other three local ports are fixed, and the
// expected mappings and port lookups below rely on them.
ClassicEndpoints endpointsOn(int serverPort) { return ClassicEndpoints::withLocalPorts(serverPort, 9100, 9200, 9300); }

}  // namespace

// Shows that the declared length and the bytes received are both held to the cap, and that a
// malformed length is refused even when the body would fit.
TEST(BoundedHTTPProbeResponseReader, LengthsAndCaps) {
  struct Case {
    std::vector<std::string> args;
    int cap;
    std::optional<std::size_t> bodySize;  // none: refused with the cap
  } cases[] = {
      {{"--body", "", "--content-length", "0"}, 0, 0},
      {{"--body", "x"}, 0, 1},
      {{"--body", "xy"}, 0, std::nullopt},
      {{"--body", "abc", "--content-length", "  3  "}, 10, 3},
      {{"--body", "abc", "--content-length", "\r\n 3"}, 10, 3},
      {{"--body", "abc", "--content-length", ""}, 10, std::nullopt},
      {{"--body", "abc", "--content-length", "-3"}, 10, std::nullopt},
      {{"--body", "abc", "--content-length", "+3"}, 10, std::nullopt},
      {{"--body", "abc", "--content-length", "3a"}, 10, std::nullopt},
      {{"--body", "abc", "--content-length", "18446744073709551616"}, 10, std::nullopt},
      {{"--body", "abc", "--content-length", "11"}, 10, std::nullopt},
      {{"--body", "", "--size", "10"}, 10, 10},
      {{"--body", "", "--size", "11"}, 10, std::nullopt},
      {{"--body", "", "--size", "10", "--content-length", "none"}, 10, 10},
      {{"--body", "", "--size", "11", "--content-length", "none"}, 10, std::nullopt},
      // A length within the cap on a longer body: the extra bytes are not read as body.
      {{"--body", "", "--size", "20", "--content-length", "5"}, 10, 5},
  };
  // A cap of 0 works as 1: "x" passes and "xy" is refused. Blanks around a length are accepted,
  // but an empty, signed or part-numeric one is not. 18446744073709551616 is 2^64, one more than
  // 64 bits can hold. A length of 11 against a cap of 10 is refused although only three bytes
  // follow.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace + " cap " + std::to_string(c.cap));
    Peer peer("raw_http_server.py", c.args);
    Loop loop;
    QObject session;
    std::optional<BoundedHTTPProbeResponseReader::Result> result;
    BoundedHTTPProbeResponseReader::data({QUrl("http://127.0.0.1:" + QString::number(peer.port) + "/status"), 5s},
                                         session, loop.main, c.cap, [&](auto r) { result = std::move(r); });
    // The manual clock stands still here; the wait just runs the queue's pending work, so the
    // request's 5 s cannot run out on that clock while the real server answers.
    ASSERT_TRUE(waitUntil([&] {
      loop.main.runPending();
      return result.has_value();
    }));
    if (c.bodySize) {
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->body.size(), *c.bodySize);
    } else {
      ASSERT_FALSE(*result);
      // The error can be of several types. A failed connection would give null here and fail the
      // test, so it cannot pass for a refusal by the cap.
      auto* tooLarge = std::get_if<BoundedHTTPProbeError>(&result->error());
      ASSERT_NE(tooLarge, nullptr);
      // The error names the cap in force, not the one asked for: 1 for a cap of 0.
      EXPECT_EQ(tooLarge->maximumBytes, std::max(c.cap, 1));
    }
  }
}

// Breaks one thing at a time and checks the four traces a failure leaves: the error's kind, the
// text in the phase, the status and the log line. The phase holds the wording for the user, the
// log line the raw cause.
TEST(AutoLaunchManager, FailuresLeaveTheirPhaseErrorAndStatus) {
  const std::string missing =
      "Required Apple device-support components are missing. Install them, then retry USB control.";
  struct Case {
    const char* name;
    std::function<void(Doubles&)> setup;
    std::string phase;
    AutoLaunchError::Kind error;
    // The failure does not replace the status, which keeps the text of the last step that set one.
    // A failed launch therefore still shows "Starting USB tunnels...".
    std::string status;
    std::string errorLine;
  } cases[] = {
      {"no developer directory", [](Doubles& d) { d.developerDirectory.reset(); }, missing,
       AutoLaunchError::Kind::xctraceNotFound, "Detecting iOS device...", "Step 1: FAILED - Xcode.app not installed"},
      {"command-line tools only", [](Doubles& d) { d.developerDirectory = "/Library/Developer/CommandLineTools"; },
       missing, AutoLaunchError::Kind::xctraceNotFound, "Detecting iOS device...",
       "Step 1: FAILED - Xcode.app not installed"},
      {"beta bundle", [](Doubles& d) { d.developerDirectory = "/Applications/Xcode-beta.app/Contents/Developer"; },
       missing, AutoLaunchError::Kind::xctraceNotFound, "Detecting iOS device...",
       "Step 1: FAILED - Xcode.app not installed"},
      {"listing fails", [](Doubles& d) { d.devices = std::unexpected(std::string("xctrace broke")); },
       "Required Apple device-support components were not found.", AutoLaunchError::Kind::detectionFailed,
       "Detecting iOS device...", "Step 1: FAILED - Device detection error: xctrace broke"},
      {"no device", [](Doubles& d) { d.devices = std::vector<DetectedDevice>{}; }, "No iOS device connected via USB.",
       AutoLaunchError::Kind::noDeviceFound, "Detecting iOS device...", "Step 1: FAILED - No iOS device connected"},
      {"no iproxy",
       [](Doubles& d) {
         // Both fields are needed: the tunnel's double does not look at the path, so a missing
         // iproxy alone would change the log line but not fail the step.
         d.iproxy.reset();
         d.tunnelError = "iproxy not found";
       },
       "The USB connection component is missing. Reinstall the app, then retry.", AutoLaunchError::Kind::tunnelFailed,
       "Starting USB tunnels...", "Step 2: FAILED - iproxy error: iproxy not found"},
      {"launch fails", [](Doubles& d) { d.launchError = "No signing certificate found"; },
       CustomerFacingConnectionError::message("No signing certificate found"), AutoLaunchError::Kind::launchFailed,
       "Starting USB tunnels...", "Step 3: FAILED - WDA launch error: No signing certificate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Loop loop;
    Doubles doubles;
    c.setup(doubles);
    AutoLaunchManager manager(endpointsOn(closedPort()), doubles.tools(), &loop.main);
    LaunchRun run;
    manager.autoLaunchUSB(run.completion());
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 5s));
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().kind, c.error);
    EXPECT_EQ(manager.phase(), Phase::failed(c.phase));
    EXPECT_EQ(manager.statusMessage(), c.status);
    EXPECT_TRUE(logs.contains(c.errorLine));
    // The developer directory is checked before the phones are listed, so these cases must end
    // without a detect call.
    if (c.error == AutoLaunchError::Kind::xctraceNotFound) {
      EXPECT_EQ(std::count(doubles.calls.begin(), doubles.calls.end(), "detect"), 0);
    }
    // Tied to the case by its name, so the two strings have to be changed together.
    if (std::string(c.name) == "no iproxy") {
      EXPECT_TRUE(logs.contains("Step 2: Starting iproxy tunnels, iproxy path: NOT FOUND"));
    }
  }
}

TEST(AutoLaunchManager, ASuccessfulRunUsesTheFirstPhoneAndLogsInOrder) {
  Peer server("raw_http_server.py");  // answers ready
  LogCapture logs;
  Loop loop;
  Doubles doubles;
  AutoLaunchManager manager(endpointsOn(server.port), doubles.tools(), &loop.main);
  std::vector<std::string> phases;
  // Connected before the run starts, so that the first phase is caught too. buildingWDA is absent
  // from the list below because the launcher's double reports no progress.
  QObject::connect(&manager, &AutoLaunchManager::phaseChanged, [&] { phases.push_back(manager.phase().caseName()); });
  LaunchRun run;
  manager.autoLaunchUSB(run.completion());
  ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 10s));
  ASSERT_TRUE(*run.result);
  EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::ready));
  EXPECT_EQ(manager.statusMessage(), "iPhone control is ready");
  EXPECT_EQ(phases, (std::vector<std::string>{"detectingDevice", "startingTunnel", "waitingForWDA", "ready"}));
  // The peer's port stands on the local side and is forwarded to 8100 on the phone; the other
  // three ports are the same on both sides.
  EXPECT_EQ(doubles.mappings,
            (std::vector<PortMapping>{{server.port, 8100}, {9100, 9100}, {9200, 9200}, {9300, 9300}}));
  // Port clean-up comes before detection and looks at two of the four forwarded ports. Comparing
  // the whole list also shows that a successful run stops neither the launcher nor the tunnel.
  EXPECT_EQ(doubles.calls, (std::vector<std::string>{"lsof " + std::to_string(server.port), "lsof 9100", "detect",
                                                     "tunnel 00008110-000A", "launch 00008110-000A"}));
  // Step 0 finds no server although the peer is up and ready: tunnelActive is false, so an answer
  // on that port would not come through the own tunnel. The 8100 in that line is fixed text; the
  // run uses the peer's port.
  const std::vector<std::string> expected = {
      "=== Auto-launch started ===",
      "Step 0: Checking owned USB tunnel before probing localhost:8100...",
      "Step 0: No existing WDA found",
      "Step 1: Detecting iOS device...",
      "Step 1: Xcode.app installed: true",
      "Step 1: Found 2 device(s)",
      "  - Anna's iPhone (00008110-000A)",
      "  - Ben's iPhone (00008110-000B)",
      "Step 1: Using device: Anna's iPhone (00008110-000A)",
      "Step 2: Starting iproxy tunnels, iproxy path: /usr/bin/iproxy",
      "Step 2: iproxy started successfully",
      "Step 2: Waiting 500ms for tunnels to establish...",
      "Step 3: Launching WDA via build cache...",
      "Step 3: wdaLauncher.launchWithCache() returned successfully",
      "Step 4: Polling for WDA readiness (timeout: 120s)...",
      "Poll: WDA responded ready!",
      "Step 4: WDA is ready!",
      "=== Auto-launch completed successfully ===",
  };
  // Only this category is compared, line for line, so a new or reworded message in it has to be
  // added above.
  EXPECT_EQ(logs.messages("com.tamsel.Velmora.AutoLaunch"), expected);
  ASSERT_TRUE(manager.connectionHint());
  EXPECT_NE(manager.connectionHint()->find("Trust the profile"), std::string::npos);
}

// Follows one poll to its deadline, then a second one through retryPoll, and checks when the
// request for trust appears in each.
TEST(AutoLaunchManager, AFirstBuildThatNeverAnswersAsksForTrustOnceAndTimesOut) {
  LogCapture logs;
  Loop loop;
  Doubles doubles;
  doubles.firstBuild = true;
  AutoLaunchManager manager(endpointsOn(closedPort()), doubles.tools(), &loop.main);
  std::vector<std::string> statuses;
  // One entry for each change of the flag, in virtual seconds. A single entry after the first run
  // means it was turned on once and not off again.
  std::vector<double> trustTimes;
  QObject::connect(&manager, &AutoLaunchManager::statusMessageChanged,
                   [&] { statuses.push_back(manager.statusMessage()); });
  QObject::connect(&manager, &AutoLaunchManager::awaitingTrustChanged, [&] { trustTimes.push_back(loop.elapsed()); });
  LaunchRun run;
  manager.autoLaunchUSB(run.completion());
  // Each poll is a real connection attempt, so virtual time has to wait for it; otherwise the
  // number of polls before the deadline would depend on the machine's speed.
  ASSERT_TRUE(loop.runPrecisely([&] { return run.result.has_value(); }, 130s));
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().description, "Timeout waiting for WDA");
  EXPECT_NE(manager.phase().failure.find("prepared but did not start"), std::string::npos);
  EXPECT_TRUE(manager.awaitingTrust());
  // Polling starts after the 0.3 s clean-up pause and the 0.5 s tunnel wait.
  ASSERT_EQ(trustTimes.size(), 1u);
  // Polls come 2 s apart, so the first one past the 15 s mark is the one at 16 s. The tolerance
  // leaves room for the half-second steps.
  EXPECT_NEAR(trustTimes[0], 0.8 + 16, 1.0);
  // The last check begins just before the deadline; false follows its 2-second sleep.
  EXPECT_NEAR(loop.elapsed(), 0.8 + 120, 0.6);
  auto lines = logs.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Poll: first build not responding after 15s — likely needs developer trust"),
            1);
  // Earlier steps set statuses of their own, so the poll's first line is searched for; the next
  // two must follow it directly, without other texts between them.
  auto first = std::find(statuses.begin(), statuses.end(), "Waiting for iPhone control... (0s)");
  ASSERT_NE(first, statuses.end());
  EXPECT_EQ(*(first + 1), "Waiting for iPhone control... (2s)");
  EXPECT_EQ(*(first + 2), "Waiting for iPhone control... (4s)");
  // The polls run at 0, 2, 4 and so on to 118 s; at 120 s the deadline has come and no further one
  // begins.
  EXPECT_EQ(statuses.back(), "Waiting for iPhone control... (118s)");

  // From the cache, the trust flag never turns on; retryPoll fails with its own text.
  doubles.firstBuild = false;
  // Emptied so that the count below covers the retry alone.
  trustTimes.clear();
  bool retried = false;
  // This completion carries no result, so the outcome has to be read from the phase.
  manager.retryPoll([&] { retried = true; });
  ASSERT_TRUE(loop.runPrecisely([&] { return retried; }, 130s));
  EXPECT_FALSE(manager.awaitingTrust());
  EXPECT_EQ(trustTimes.size(), 1u);  // the reset at the start only
  EXPECT_EQ(manager.phase(), Phase::failed("iPhone control is still not responding. Make sure you trusted the "
                                           "profile on your iPhone, then retry."));
}

// With the own tunnel up, a server that answers may be taken over without a bring-up, but only if
// both its status and its screenshot are good.
TEST(AutoLaunchManager, AServerBehindTheOwnTunnelIsReusedOnlyWhenHealthy) {
  struct Case {
    std::vector<std::string> args;
    bool reused;
    // Null means that the line about a degraded server must not appear at all.
    const char* errorLine;  // or null
  } cases[] = {
      {{"--screenshot-status", "200"}, true, nullptr},
      {{"--screenshot-status", "204"}, true, nullptr},
      {{"--screenshot-status", "500"},
       false,
       "WDA /status is ready but /screenshot failed — WDA is degraded, will restart"},
      {{"--status", "201", "--screenshot-status", "200"}, false, nullptr},
      {{"--body", R"({"value":{"ready":false}})", "--screenshot-status", "200"}, false, nullptr},
      {{"--size", "65537", "--screenshot-status", "200"}, false, nullptr},
  };
  // The screenshot counts for any of the success codes tried, 200 and 204, while the status must
  // be 200 itself: 201 is turned down. So are "ready":false and a body of 65537 bytes, one more
  // than 64 KiB. In those three cases the screenshot would succeed, so the status alone decides.
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Peer server("raw_http_server.py", c.args);
    LogCapture logs;
    Loop loop;
    Doubles doubles;
    doubles.tunnelActive = true;
    doubles.developerDirectory.reset();  // a bring-up ends at its first check
    AutoLaunchManager manager(endpointsOn(server.port), doubles.tools(), &loop.main);
    LaunchRun run;
    manager.autoLaunchUSB(run.completion());
    // The probes' deadlines are on the virtual clock; the peer answers at once.
    ASSERT_TRUE(loop.runPrecisely([&] { return run.result.has_value(); }, 10s));
    // With the own tunnel up, no ports are freed.
    EXPECT_EQ(std::count_if(doubles.calls.begin(), doubles.calls.end(),
                            [](const std::string& s) { return s.rfind("lsof", 0) == 0; }),
              0);
    // A server taken over ends in externallyManaged, not ready, and no tool is called: nothing is
    // detected, launched or stopped.
    if (c.reused) {
      EXPECT_TRUE(*run.result);
      EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::externallyManaged));
      EXPECT_EQ(manager.statusMessage(), "iPhone control is ready");
      EXPECT_TRUE(doubles.calls.empty());
    } else {
      // The failure itself comes from the missing developer directory; it shows that the run went
      // past the server and on to step 1.
      EXPECT_FALSE(*run.result);
      EXPECT_TRUE(logs.contains("Step 0: No existing WDA found"));
    }
    // Searches for the start of the message, so that the cases without an error line also prove
    // its absence.
    bool anyErrorLine = logs.contains("WDA /status is ready but /screenshot");
    EXPECT_EQ(anyErrorLine, c.errorLine != nullptr);
    if (c.errorLine) {
      EXPECT_TRUE(logs.contains(c.errorLine));
    }
  }
}

// Freeing the ports must leave alone any process that is not one of the own tunnel's, even when it
// sits on a port the run needs.
TEST(AutoLaunchManager, PortCleanupSignalsOnlyOwnTunnelProcesses) {
  Loop loop;
  Doubles doubles;
  doubles.developerDirectory.reset();
  int server = closedPort();
  // The test's own pid and 5151 are on the port but not in ownTunnelProcesses, so only 4242 may be
  // signalled here, and 4243 on the second port.
  doubles.listings[server] = {::getpid(), 4242, 5151};
  doubles.listings[9100] = {4243};
  doubles.ownTunnelProcesses = {4242, 4243};
  AutoLaunchManager manager(endpointsOn(server), doubles.tools(), &loop.main);
  LaunchRun run;
  manager.autoLaunchUSB(run.completion());
  // Nothing happens before the 0.3 s pause is over.
  loop.settle();
  EXPECT_EQ(manager.statusMessage(), "");
  // Stops 1 ms short of the pause. The empty status shows that step 1, which sets the first text,
  // has not begun.
  loop.time->advance(299ms);
  loop.settle();
  EXPECT_EQ(manager.statusMessage(), "");
  // Steps of 1 ms cross the end of the pause; the run then fails at the developer directory, after
  // the clean-up is done.
  ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 2s, 1ms));
  EXPECT_EQ(doubles.signalled, (std::vector<pid_t>{4242, 4243}));
}

TEST(AutoLaunchManager, ACancelledRunEndsWithoutAFailureAndStartsNothing) {
  // Cancelled while the launcher works: no poll and no failure afterwards.
  {
    // The peer would answer ready, so a poll started by mistake after the cancellation would end
    // in success and fail the test.
    Peer server("raw_http_server.py");
    Loop loop;
    Doubles doubles;
    doubles.holdLaunch = true;
    AutoLaunchManager manager(endpointsOn(server.port), doubles.tools(), &loop.main);
    LaunchRun run;
    manager.autoLaunchUSB(run.completion());
    // Once the completion is held, the run is inside the launch step and cannot leave it until the
    // test lets it.
    ASSERT_TRUE(loop.runUntil([&] { return bool(doubles.heldLaunch); }, 5s));
    // The launcher's progress shows while it is awaited.
    manager.launcherReported(WDALauncher::State::Kind::building, "Compiling…");
    EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::buildingWDA));
    EXPECT_EQ(manager.buildActivity(), "Compiling…");
    // The phase goes idle at once, but the run is still waiting for the launcher; its completion
    // comes after the held call is answered.
    manager.stopAll();
    EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::idle));
    // The launcher reports success, yet the run must end as cancelled and leave the phase and the
    // status empty of any failure.
    doubles.heldLaunch({});
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 5s));
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().kind, AutoLaunchError::Kind::cancelled);
    EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::idle));
    EXPECT_EQ(manager.statusMessage(), "");
    // Reported after the launch step, the launcher changes nothing here.
    manager.launcherReported(WDALauncher::State::Kind::launching, "x");
    EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::idle));
  }
  // Cancelled during the tunnel wait: the launcher is never called.
  {
    Loop loop;
    Doubles doubles;
    AutoLaunchManager manager(endpointsOn(closedPort()), doubles.tools(), &loop.main);
    LaunchRun run;
    manager.autoLaunchUSB(run.completion());
    // Steps of 100 ms let the loop stop inside the 500 ms tunnel wait; the default step would jump
    // over all of it at once.
    ASSERT_TRUE(loop.runUntil([&] { return manager.phase().kind == Phase::Kind::startingTunnel; }, 2s, 100ms));
    manager.stopAll();
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 2s, 100ms));
    EXPECT_EQ(run.result->error().kind, AutoLaunchError::Kind::cancelled);
    // rfind with position 0 matches only at the start of the string, so "stopLauncher" is not
    // counted as a launch.
    EXPECT_EQ(std::count_if(doubles.calls.begin(), doubles.calls.end(),
                            [](const std::string& s) { return s.rfind("launch", 0) == 0; }),
              0);
    EXPECT_EQ(manager.phase(), Phase::of(Phase::Kind::idle));
  }
}

// The device manager ----------------------------------------------------------------

namespace {

// The same holder as LaunchRun for the device manager's calls; on success the inner value leads to
// the connected client.
struct ClientRun {
  std::optional<DeviceManager::ClientResult> result;
  DeviceManager::ClientCompletion completion() {
    return [this](DeviceManager::ClientResult r) { result = std::move(r); };
  }
};

// The device manager owns the launcher, and both work on the loop's one queue. The doubles are
// held by reference and must outlive the result.
std::unique_ptr<DeviceManager> deviceManagerOn(int port, Doubles& doubles, Loop& loop) {
  return std::make_unique<DeviceManager>(
      std::make_unique<AutoLaunchManager>(endpointsOn(port), doubles.tools(), &loop.main), &loop.main);
}

}  // namespace

// Connects without a bring-up to a working server, to one that is not ready and to a closed port,
// which leave three different connection states.
TEST(DeviceManager, ConnectingToTheServerPort) {
  Loop loop;
  Doubles doubles;
  {
    Peer server("wda_server.py");
    auto manager = deviceManagerOn(server.port, doubles, loop);
    ClientRun run;
    manager->connectUSBTunnel(run.completion());
    // Small steps give the real server time to answer before much virtual time, and with it a
    // request's deadline, has passed.
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 10s, 1ms));
    ASSERT_TRUE(*run.result) << run.result->error().description();
    // The state names port 8100 although the request went to the peer's own port.
    EXPECT_EQ(manager->connectionState(), ConnectionState::usb("localhost", 8100, std::nullopt));
    // The client holds the stand-in's session: a command reaches it under that id.
    std::optional<WDAClient::Result<void>> tap;
    (**run.result)->tap(1, 2, [&](auto r) { tap = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return tap.has_value(); }, 10s, 1ms));
    EXPECT_TRUE(*tap);
  }
  {
    Peer server("raw_http_server.py", {"--body", R"({"value":{"ready":false}})"});
    auto manager = deviceManagerOn(server.port, doubles, loop);
    ClientRun run;
    manager->connectUSBTunnel(run.completion());
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 10s, 1ms));
    ASSERT_FALSE(*run.result);
    // The error's description adds a prefix that the text in the connection state does not have.
    EXPECT_EQ(run.result->error().description(), "Connection failed: iPhone control is not ready");
    EXPECT_EQ(manager->connectionState(), ConnectionState::failed("iPhone control is not ready"));
  }
  {
    auto manager = deviceManagerOn(closedPort(), doubles, loop);
    ClientRun run;
    manager->connectUSBTunnel(run.completion());
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 10s, 1ms));
    ASSERT_FALSE(*run.result);
    // With nothing listening the state stays at connecting, unlike the refusal above; the end of
    // the attempt shows in the result.
    EXPECT_EQ(manager->connectionState(), ConnectionState::connecting());
  }
}

TEST(DeviceManager, ABringUpFailureOrALaterClientFailureShowsInThePhase) {
  Loop loop;
  {
    Doubles doubles;
    doubles.devices = std::vector<DetectedDevice>{};
    auto manager = deviceManagerOn(closedPort(), doubles, loop);
    ClientRun run;
    manager->connectUSBAutoLaunch(run.completion());
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 5s));
    ASSERT_FALSE(*run.result);
    // The device manager's error can hold several types; std::get throws if it is not the
    // bring-up's own error that was passed on.
    EXPECT_EQ(std::get<AutoLaunchError>(run.result->error().error).kind, AutoLaunchError::Kind::noDeviceFound);
    // A failed bring-up leaves the connection state as it was during the attempt; the reason is
    // found in the launcher's phase.
    EXPECT_EQ(manager->connectionState(), ConnectionState::connecting());
    EXPECT_EQ(manager->autoLauncher().phase(), Phase::failed("No iOS device connected via USB."));
  }
  {
    // Reuse through the own tunnel, then a session request that fails.
    Peer server("raw_http_server.py", {"--screenshot-status", "200"});
    Doubles doubles;
    doubles.tunnelActive = true;
    auto manager = deviceManagerOn(server.port, doubles, loop);
    ClientRun run;
    manager->connectUSBAutoLaunch(run.completion());
    ASSERT_TRUE(loop.runUntil([&] { return run.result.has_value(); }, 10s, 1ms));
    ASSERT_FALSE(*run.result);
    // The reuse itself succeeded, so the launcher had no failure of its own; the client's later
    // error is turned into the user's wording and put into its phase.
    EXPECT_EQ(manager->autoLauncher().phase(),
              Phase::failed(CustomerFacingConnectionError::message(run.result->error().description())));
  }
}

// A scan needs a good status and a ready answer to report a tunnel: a 404 or an empty JSON object
// counts as nothing found.
TEST(DeviceManager, ScanAndDisconnect) {
  Loop loop;
  Doubles doubles;
  struct Case {
    std::vector<std::string> args;
    bool detected;
  } cases[] = {{{}, true}, {{"--status", "404"}, false}, {{"--body", "{}"}, false}};
  for (const auto& c : cases) {
    Peer server("raw_http_server.py", c.args);
    auto manager = deviceManagerOn(server.port, doubles, loop);
    bool scanned = false;
    manager->scanForDevices([&] { scanned = true; });
    ASSERT_TRUE(loop.runUntil([&] { return scanned; }, 5s, 100ms));
    EXPECT_EQ(manager->usbTunnelDetected(), c.detected);
    EXPECT_TRUE(manager->wifiDiscovery().discoveredDevices().empty());
    EXPECT_FALSE(manager->wifiDiscovery().isScanning());
    // Only the first case goes on to the disconnect checks.
    if (!c.detected) continue;
    LogCapture logs;
    doubles.calls.clear();
    manager->disconnect();
    EXPECT_EQ(manager->connectionState(), ConnectionState::disconnected());
    // Disconnecting does not clear what the scan found.
    EXPECT_TRUE(manager->usbTunnelDetected());
    // Both lines say disconnected because a scan alone opens no connection, so there was none to
    // end.
    EXPECT_EQ(logs.messages("com.tamsel.Velmora.AutoLaunch"),
              (std::vector<std::string>{
                  "[DeviceManagerDisconnect] requested connectionState=disconnected usbTunnelDetected=true",
                  "stopAll() called", "[DeviceManagerDisconnect] completed connectionState=disconnected"}));
    // The tunnel is stopped twice, and here none was ever started, so stopTunnel has to bear a
    // call with nothing to stop.
    EXPECT_EQ(doubles.calls, (std::vector<std::string>{"stopLauncher", "stopTunnel", "stopTunnel"}));
  }
  // A server slower than the probe's second counts as none.
  Peer slow("raw_http_server.py", {"--content-length", "none", "--trickle"});
  auto manager = deviceManagerOn(slow.port, doubles, loop);
  bool scanned = false;
  manager->scanForDevices([&] { scanned = true; });
  // The 3 s limit lies beyond the probe's one second, so the scan has to end by giving up on the
  // slow server.
  ASSERT_TRUE(loop.runUntil([&] { return scanned; }, 3s, 100ms));
  EXPECT_FALSE(manager->usbTunnelDetected());
}
