/*
 * Checks the four setup checks of SetupChecker, run in order against scripted developer tools.
 * Each test prepares the tools' answers first, because CheckRun runs the checks inside its
 * constructor and keeps the order of the change signals for comparison. A failure of either of the
 * first two checks fails the later ones as well, while a missing platform still lets the signing
 * check run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "Device/FakeDeveloperTools.h"
#include "Device/SetupChecker.h"
#include "Platform/Queues/MainQueue.h"

using namespace velmora;
using Status = SetupChecker::CheckStatus;

namespace {

// The status of a check that was not run because an earlier one failed.
const Status kRequires = SetupChecker::Failed{"Requires Apple developer components"};

// Runs the checks to their end and records every status change in order.
struct CheckRun {
  explicit CheckRun(SetupChecker& checker) {
    auto record = [&](const char* name, auto signal) {
      // The slot outlives this call, so it copies the name pointer, which refers to a string
      // literal, and holds this; the connection is kept for the destructor.
      connections.push_back(QObject::connect(&checker, signal, [this, name] { changes.push_back(name); }));
    };
    record("xcode", &SetupChecker::xcodeInstalledChanged);
    record("cli", &SetupChecker::xcodeCliReadyChanged);
    record("platform", &SetupChecker::iosPlatformInstalledChanged);
    record("signing", &SetupChecker::signingCertificateFoundChanged);
    record("teams", &SetupChecker::detectedTeamNamesChanged);
    bool done = false;
    checker.runAllChecks([&] { done = true; });
    // The team detection runs a real child process on a worker thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The completion callback needs this thread, so a plain blocking wait would not see it:
    // processEvents delivers Qt events and drain runs what was put on the main queue. The deadline
    // turns a hang into a failed expectation.
    while (!done && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      MainQueue::shared().drain();
      if (!done) std::this_thread::yield();
    }
    EXPECT_TRUE(done);
  }
  // A later run on the same checker must not reach this record's changes.
  ~CheckRun() {
    for (const auto& connection : connections) QObject::disconnect(connection);
  }
  std::vector<QMetaObject::Connection> connections;
  std::vector<std::string> changes;
};

}  // namespace

TEST(SetupChecker, DeveloperDirectoryOutsideTheApplicationStopsTheRun) {
  test::FakeDeveloperTools tools;
  // None of these is the expected application path. The last differs only in the case of one
  // letter, so the comparison is case-sensitive.
  for (const char* dir : {"/Library/Developer/CommandLineTools", "/Applications/Xcode-beta.app/Contents/Developer",
                          "/Applications/xcode.app/Contents/Developer"}) {
    tools.answer("xcode-select", 0, std::string(dir) + "\n");
    // A new checker for each folder starts from pending, so "xcode" is recorded twice each time:
    // to checking, then to failed.
    SetupChecker checker;
    CheckRun run(checker);
    EXPECT_EQ(checker.xcodeInstalled(),
              Status(SetupChecker::Failed{"Install the required Apple developer components, then retry."}));
    EXPECT_EQ(checker.xcodeCliReady(), kRequires);
    EXPECT_EQ(checker.iosPlatformInstalled(), kRequires);
    EXPECT_EQ(checker.signingCertificateFound(), kRequires);
    // The later three go straight to failed, never through checking.
    EXPECT_EQ(run.changes, (std::vector<std::string>{"xcode", "xcode", "cli", "platform", "signing"}));
    EXPECT_FALSE(checker.allPassed());
  }
  // The log spans all three rounds, so the signing tool was not called in any of them.
  EXPECT_EQ(tools.calls().find("security"), std::string::npos);
}

TEST(SetupChecker, FailedBuildToolsCarryTheCleanedDiagnostic) {
  test::FakeDeveloperTools tools;
  tools.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
  // Fails without printing anything, so the diagnostic has to be built from the exit code and the
  // tools path.
  tools.answer("xcrun", 1);
  SetupChecker checker;
  CheckRun run(checker);
  EXPECT_EQ(checker.xcodeInstalled(), Status(SetupChecker::Passed{}));
  const auto& failed = std::get<SetupChecker::Failed>(checker.xcodeCliReady()).reason;
  // Compares only the beginning, because the path that follows is not fixed by this test.
  EXPECT_TRUE(failed.starts_with("Finish the Apple developer components setup, then restart Velmora.\n\nDiagnostic: "
                                 "Apple developer tool exit 1 | Developer tools path: "))
      << failed;
  EXPECT_EQ(checker.iosPlatformInstalled(), kRequires);
  EXPECT_EQ(checker.signingCertificateFound(), kRequires);
}

TEST(SetupChecker, MissingPlatformStillChecksSigning) {
  test::FakeDeveloperTools tools;
  tools.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
  // The fake xcrun sources this text: it answers --find with a path and xcodebuild with a macOS
  // SDK only, so the tools count as ready but the iOS platform as missing.
  tools.script("xcrun", "[ \"$1\" = --find ] && echo /x/xcodebuild; [ \"$1\" = xcodebuild ] && echo macosx14.2\n");
  tools.answer("security", 0, "  1) AAAA \"Apple Development: Jane Doe (ABCDE12345)\"\n");
  SetupChecker checker;
  CheckRun run(checker);
  EXPECT_EQ(checker.xcodeCliReady(), Status(SetupChecker::Passed{}));
  EXPECT_EQ(checker.iosPlatformInstalled(),
            Status(SetupChecker::Failed{"Install the iOS support component in Apple developer settings."}));
  EXPECT_EQ(checker.signingCertificateFound(), Status(SetupChecker::Passed{}));
  // The identifier is the part in parentheses and the name is the text before it.
  EXPECT_EQ(checker.detectedTeamNames(), (std::vector<SigningTeamDetector::TeamName>{{"ABCDE12345", "Jane Doe"}}));
  // "teams" comes between the two "signing" changes, so the team names are already in place when
  // the signing status becomes passed.
  EXPECT_EQ(run.changes, (std::vector<std::string>{"xcode", "xcode", "cli", "cli", "platform", "platform", "signing",
                                                   "teams", "signing"}));
  EXPECT_FALSE(checker.allPassed());
  EXPECT_TRUE(checker.hasAnyFailed());
}

TEST(SetupChecker, AllPassWithATeamAndFailWithout) {
  test::FakeDeveloperTools tools;
  tools.answer("xcode-select", 0, "/Applications/Xcode.app/Contents/Developer\n");
  tools.script("xcrun", "[ \"$1\" = xcodebuild ] && echo 'iOS 17.2 -sdk iphoneos17.2'\n");
  tools.answer("security", 0, "  1) AAAA \"Apple Development: Jane Doe (ABCDE12345)\"\n");
  SetupChecker checker;
  EXPECT_FALSE(checker.allPassed());  // pending
  // The braces matter: CheckRun(checker); would declare a variable named checker. The temporary
  // runs all checks and disconnects at the end of this statement.
  CheckRun{checker};
  EXPECT_TRUE(checker.allPassed());
  EXPECT_FALSE(checker.hasAnyFailed());

  // The same checker runs again with the certificate gone, so the earlier pass and team names must
  // be replaced, not kept.
  tools.answer("security", 0, "     0 valid identities found\n");
  CheckRun{checker};
  EXPECT_EQ(checker.signingCertificateFound(),
            Status(SetupChecker::Failed{
                "Add an Apple developer account and development certificate in Apple developer settings."}));
  EXPECT_TRUE(checker.detectedTeamNames().empty());
  // Two failures are equal only if their reasons are, which the status comparisons above rely on.
  EXPECT_NE(Status(SetupChecker::Failed{"a"}), Status(SetupChecker::Failed{"b"}));
}
