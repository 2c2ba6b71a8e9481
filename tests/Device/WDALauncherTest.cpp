/*
 * Drives the WebDriverAgent launcher through whole launches while scripted fake tools answer in
 * place of the Apple ones. A test calls launch(), which turns the launcher's callback into a
 * return value, then waits separately for the later state changes that the server process causes.
 * Results are read from the recorded state names, the fake tools' call log, the build log and the
 * cache folder. The resource folder, the remembered team and the environment belong to the whole
 * process, so the fixture sets them for each test and undoes them afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "Device/FakeDeveloperTools.h"
#include "Device/WDABuildCache.h"
#include "Device/WDALauncher.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/ApplicationResources.h"
#include "Utilities/PortProcessLister.h"
#include "support/TestServices.h"

using namespace velmora;
namespace fs = std::filesystem;
using Kind = WDALauncher::State::Kind;

namespace {

// Checks the condition before the clock and before handling events, so a condition that already
// holds returns at once. The launcher's process reports through this thread's Qt event loop, so
// without processEvents no output or exit would arrive and the wait would run into its limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::yield();
  }
  return true;
}

class WDALauncherTest : public ::testing::Test {
 protected:
  // An empty project folder is enough here, because the fake xcrun compiles nothing. The fake
  // certificate list names two teams, which makes a failed first team and a second attempt
  // possible. A remembered team from an earlier test is removed because it would change the order
  // in which teams are tried.
  void SetUp() override {
    fs::create_directories(resources_ / "WebDriverAgent/WebDriverAgent.xcodeproj");
    ApplicationResources::setFolder(resources_.path());
    UserDefaults::standard().removeObject("selectedTeamID");
    tools_.script("xcrun", test::kFakeXcrunBuildAndServe);
    tools_.answer("xcodebuild", 0, "Xcode 15.2\nBuild version 15C500b\n");
    tools_.answer("security", 0,
                  "  1) 1111 \"Apple Development: Jane (TEAMAAAAAA)\"\n"
                  "  2) 2222 \"Apple Development: Jane (TEAMBBBBBB)\"\n");
    // Records only the name of each state, so messages carried by a state have to be checked on
    // the launcher itself.
    QObject::connect(&launcher_, &WDALauncher::stateChanged,
                     [this] { states_.push_back(launcher_.state().caseName()); });
  }
  // Stops the launcher while the fake tools and the list of states still exist, then clears the
  // process-wide settings so that the next test doesn't inherit them.
  void TearDown() override {
    launcher_.stop();
    ApplicationResources::setFolder(std::nullopt);
    UserDefaults::standard().removeObject("selectedTeamID");
  }
  // Returns once the callback has delivered a result, whether during the call or from the event
  // loop. Success doesn't yet mean that the server is running, so callers wait for that state
  // themselves. If no callback comes within the limit, the expectation fails and a default error
  // is returned instead of reading an empty optional.
  WDALauncher::LaunchResult launch(const std::string& udid = "00008110-000A1B2C3D4E5F60") {
    std::optional<WDALauncher::LaunchResult> result;
    launcher_.launchWithCache(udid, [&](WDALauncher::LaunchResult r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return result.value_or(std::unexpected(WDALauncherError{}));
  }
  // The recorded calls of the build tool, each as its argument vector.
  std::vector<std::vector<std::string>> xcrunCalls() {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> record;
    std::istringstream in(tools_.calls());
    // The log has one argument per line, and "--" closes a call. The lines xcrun, xcodebuild,
    // build-for-testing, -- become one vector that starts with xcodebuild. Calls of other tools
    // are passed over, but the record is still cleared so their arguments don't run into the next
    // call.
    for (std::string line; std::getline(in, line);) {
      if (line != "--") {
        record.push_back(line);
        continue;
      }
      if (!record.empty() && record.front() == "xcrun") calls.emplace_back(record.begin() + 1, record.end());
      record.clear();
    }
    return calls;
  }

  // The order of these members matters: the environment variable needs the folder's path, and the
  // launcher is constructed after the environment and the fake tools, and destroyed before them.
  test::TempDir dataHome_{"velmora-data"};
  test::ScopedEnvironment xdg_{"XDG_DATA_HOME", dataHome_.path().string()};
  test::TempDir resources_{"velmora-resources"};
  test::FakeDeveloperTools tools_;
  WDALauncher launcher_;
  std::vector<std::string> states_;
};

}  // namespace

// The fake build fails for the first team and succeeds for the second, so one launch covers both
// the retry and the remembering of the team that worked. The second launch must then reuse the
// built products.
TEST_F(WDALauncherTest, FirstLaunchBuildsWithEachTeamThenASecondStartsFromTheCache) {
  ASSERT_TRUE(launch().has_value());
  EXPECT_TRUE(launcher_.isFirstBuild());
  ASSERT_TRUE(waitUntil([&] { return launcher_.state().kind == Kind::running; }));
  EXPECT_EQ(states_, (std::vector<std::string>{"building", "launching", "running"}));
  EXPECT_EQ(UserDefaults::standard().stringForKey("selectedTeamID"), "TEAMBBBBBB");

  const std::string derived = (WDABuildCache::cacheDirectory() / "DerivedData").string();
  const std::string project = (resources_ / "WebDriverAgent/WebDriverAgent.xcodeproj").string();
  const auto calls = xcrunCalls();
  // Two builds, one for each team, and one run of the tests.
  ASSERT_EQ(calls.size(), 3u);
  for (const char* team : {"TEAMAAAAAA", "TEAMBBBBBB"}) {
    const std::vector<std::string> build{"xcodebuild",
                                         "build-for-testing",
                                         "-project",
                                         project,
                                         "-scheme",
                                         "WebDriverAgentRunner",
                                         "-destination",
                                         "id=00008110-000A1B2C3D4E5F60",
                                         "-derivedDataPath",
                                         derived,
                                         "-allowProvisioningUpdates",
                                         "-allowProvisioningDeviceRegistration",
                                         std::string("DEVELOPMENT_TEAM=") + team,
                                         std::string("PRODUCT_BUNDLE_IDENTIFIER=com.velmora.wda.") + team};
    // The fifth character tells the teams apart: 'A' selects call 0 and 'B' call 1, which also
    // proves that the teams were tried in listed order.
    EXPECT_EQ(calls[team[4] == 'A' ? 0 : 1], build);
  }
  // The run names the .xctestrun file among the build products and not the project, which is what
  // lets a later launch skip the build.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"xcodebuild", "test-without-building", "-xctestrun",
                                                derived + "/Build/Products/WebDriverAgentRunner.xctestrun",
                                                "-destination", "id=00008110-000A1B2C3D4E5F60"}));

  // The failure line carries the error's user-facing description.
  const std::string failure =
      WDALauncherError{WDALauncherError::Kind::launchFailed,
                       "No provisioning profile. Connect your iPhone via USB and ensure signing is configured in "
                       "Xcode. (team TEAMAAAAAA)"}
          .description();
  // The log keeps the failed attempt next to the successful one and goes on with the server's
  // output. The address between the ServerURLHere marks is its last line.
  EXPECT_EQ(WDABuildCache::readBuildLog(200), "=== WDA Build: will try teams TEAMAAAAAA, TEAMBBBBBB ===\n"
                                              "CompileSwift normal arm64 /src/WebDriverAgent/Foo.swift\n"
                                              "error: No profiles for 'com.velmora.wda.TEAMAAAAAA'\n"
                                              "=== Team TEAMAAAAAA failed: " +
                                                  failure +
                                                  " ===\n"
                                                  "=== Retrying with team TEAMBBBBBB ===\n"
                                                  "CompileSwift normal arm64 /src/WebDriverAgent/Foo.swift\n"
                                                  "** BUILD SUCCEEDED **\n"
                                                  "Test Suite started\n"
                                                  "ServerURLHere->http://127.0.0.1:8100<-ServerURLHere");
  EXPECT_EQ(launcher_.buildActivity(), "Running on device…");
  EXPECT_TRUE(WDABuildCache::isCacheValid());

  // Ended by SIGTERM: our process layer reports 15, which is no failure.
  const auto pid = launcher_.process()->processId();
  velmora::test::signalProcess(pid, SIGTERM);
  // An end by SIGTERM leads to idle and not to failed, so the cache stays and the next launch can
  // use it.
  ASSERT_TRUE(waitUntil([&] { return launcher_.state().kind == Kind::idle; }));
  EXPECT_EQ(launcher_.process()->exitCode(), 15);

  // Forgets the first launch's states, so that a "building" in the list could only come from the
  // second one.
  states_.clear();
  ASSERT_TRUE(launch().has_value());
  EXPECT_FALSE(launcher_.isFirstBuild());
  ASSERT_TRUE(waitUntil([&] { return launcher_.state().kind == Kind::running; }));
  EXPECT_EQ(states_, (std::vector<std::string>{"launching", "running"}));
  // Three calls from the first launch and a single test run from this one.
  EXPECT_EQ(xcrunCalls().size(), 4u);  // no further build

  // Active: a new launch returns at once and changes nothing.
  ASSERT_TRUE(launch().has_value());
  launcher_.stop();
  // No events are handled between stop() and this check, so stop() has to reset the state itself
  // and can't leave that to the end of the process.
  EXPECT_EQ(launcher_.state(), WDALauncher::State{});
  EXPECT_EQ(launcher_.buildActivity(), "");
}

TEST_F(WDALauncherTest, FailuresBeforeAnyBuild) {
  // This folder exists but holds no WebDriverAgent project, so the launch ends before it looks for
  // certificates.
  ApplicationResources::setFolder(dataHome_.path());  // no project there
  auto result = launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "Bundled iPhone control helper not found.");
  // The state carries a longer text than the returned error, so the two are checked separately.
  EXPECT_EQ(launcher_.state(), WDALauncher::State::failed("Bundled iPhone control helper not found in app resources"));

  ApplicationResources::setFolder(resources_.path());
  tools_.answer("security", 0, "");
  // A failed state doesn't count as active: this launch runs in full and reports a new reason.
  result = launch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (WDALauncherError{WDALauncherError::Kind::launchFailed, "No signing certificate"}));
  EXPECT_EQ(launcher_.state(),
            WDALauncher::State::failed("No Apple development certificate was found. Add one in Apple developer account "
                                       "settings."));
  // Neither failure may reach the build tool.
  EXPECT_TRUE(xcrunCalls().empty());
}

// The same team is both remembered and listed by the certificates. If duplicates weren't removed,
// it would be built twice.
TEST_F(WDALauncherTest, RememberedTeamFirstAndTheLastErrorWhenAllFail) {
  UserDefaults::standard().set("selectedTeamID", PlistValue(std::string("TEAMAAAAAA")));
  tools_.answer("security", 0, "  1) 1111 \"Apple Development: Jane (TEAMAAAAAA)\"\n");
  auto result = launch("");
  ASSERT_FALSE(result);
  const std::string text =
      "No provisioning profile. Connect your iPhone via USB and ensure signing is configured in Xcode. (team "
      "TEAMAAAAAA)";
  EXPECT_EQ(result.error(), (WDALauncherError{WDALauncherError::Kind::launchFailed, text}));
  EXPECT_EQ(launcher_.state(), WDALauncher::State::failed(result.error().description()));
  const auto calls = xcrunCalls();
  ASSERT_EQ(calls.size(), 1u);  // tried once, for any phone
  // Element 7 is the value after -destination. An empty device identifier has to become the
  // generic iOS destination, not an empty "id=".
  EXPECT_EQ(calls[0][7], "generic/platform=iOS");
  EXPECT_EQ(WDABuildCache::readBuildLog(200).find("Retrying"), std::string::npos);
}

TEST_F(WDALauncherTest, ServerEndingsAndTheKeychainPrompt) {
  // Fills the cache first, so that the failing server below is started from it without a build.
  ASSERT_TRUE(launch().has_value());
  ASSERT_TRUE(waitUntil([&] { return launcher_.state().kind == Kind::running; }));
  launcher_.stop();

  // The server ends on its own with a failure: explained, cache dropped.
  tools_.script("server", "echo starting; exit 70\n");
  // The launch itself still succeeds, because the server has started. Its exit with 70 arrives
  // later and shows only in the state.
  ASSERT_TRUE(launch().has_value());
  ASSERT_TRUE(waitUntil([&] { return launcher_.state().kind == Kind::failed; }));
  EXPECT_EQ(launcher_.state().failure,
            "The iOS support component is not installed. Install it in Apple developer settings.");
  EXPECT_FALSE(fs::exists(WDABuildCache::cacheDirectory()));

  // A keychain prompt (after a fresh build): the failure is set before the
  // tool is ended, so its end by SIGTERM leaves it standing.
  tools_.script("server", "printf 'Enter the PASSWORD TO UNLOCK the login keychain\\n'; exec sleep 60\n");
  ASSERT_TRUE(launch().has_value());
  EXPECT_TRUE(launcher_.isFirstBuild());
  // Waits for the process and not for the state, because the failed state is set before the
  // process has ended.
  ASSERT_TRUE(waitUntil([&] { return launcher_.process()->state() == QProcess::NotRunning; }));
  // One more round of events gives the handling of the exit a chance to run before the state is
  // compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(launcher_.process()->exitCode(), 15);
  EXPECT_EQ(launcher_.state(),
            WDALauncher::State::failed("Secure storage is locked. Log back into the system, then retry USB control."));
  EXPECT_EQ(launcher_.buildActivity(), "Keychain unlock required");
}

TEST_F(WDALauncherTest, LeftOverRunsAreEndedButNeverOthers) {
  // Starts a sleep whose argv[0] reads like a test run, so a search by command line finds it. The
  // exec leaves no shell in between, so a signal to this process reaches the sleep itself.
  auto dummy = [] {
    auto process = std::make_unique<QProcess>();
    process->start("/bin/bash", {"-c", "exec -a 'xcodebuild test-without-building WebDriverAgentRunner' sleep 60"});
    EXPECT_TRUE(process->waitForStarted());
    return process;
  };
  tools_.answer("security", 0, "");  // the launch ends after the clean-up

  // Real pgrep finds the left-over run by its command line.
  auto stale = dummy();
  launch();
  ASSERT_TRUE(stale->waitForFinished(10000));
  // 15 is the number of SIGTERM, so the left-over was asked to end and not killed outright.
  EXPECT_EQ(stale->exitCode(), 15);

  // A listing tool that names 0, -1, 1, Velmora itself and junk: only the
  // real left-over is signalled.
  stale = dummy();
  test::TempDir bin{"velmora-fake-pgrep"};
  // Signal calls treat 0 as the caller's own process group and -1 as every process it may signal,
  // so passing these lines on would end the test program too. The real number stands between a tab
  // and a space, so it has to be trimmed before it is read.
  test::writeExecutable(bin / "pgrep", "#!/bin/sh\nprintf '0\\n-1\\n1\\n" + std::to_string(::getpid()) +
                                           "\\n  abc\\n\\t" + std::to_string(stale->processId()) + " \\n'\n");
  // The fake comes first in PATH and hides the real pgrep, while the rest of PATH is kept for the
  // other tools.
  test::ScopedEnvironment path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};
  launch();
  ASSERT_TRUE(stale->waitForFinished(10000));
  EXPECT_EQ(stale->exitCode(), 15);
}
