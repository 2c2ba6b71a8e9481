#include <gtest/gtest.h>
#include <signal.h>

#include "Utilities/ProcessRunner.h"

using namespace velmora;

namespace {
// Reaches the resolved-path runner so that behaviour can be tested with
// programs this machine has; the public entry only resolves through the allow-list.
struct ResolvedRunner : ProcessRunner {
  using ProcessRunner::runResolved;
};
}  // namespace

TEST(ProcessRunner, OnlyTheExactAllowListedNameIsAccepted) {
  EXPECT_EQ(ProcessRunner::trustedExecutables(),
            (std::map<std::string, std::string>{{"idevice_id", "/usr/bin/idevice_id"}, {"xcrun", "/usr/bin/xcrun"}}));
  for (const char* name : {"XCRUN", "Xcrun", "/usr/bin/xcrun", "sh", "", "../xcrun", "idevice_id/"}) {
    auto r = ProcessRunner::run(name, {"--version"}, 1);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ProcessRunner::ErrorCode::executableNotLoadable);
    EXPECT_EQ(r.error().filePath, name);
    EXPECT_EQ(r.error().localizedDescription, "The requested helper executable is not allowed.");
  }
  // The allowed tool is not on this platform: a launch error, not a result.
  auto xcrun = ProcessRunner::run("xcrun", {"xctrace", "list", "devices"}, 10);
  ASSERT_FALSE(xcrun);
  EXPECT_EQ(xcrun.error().code, ProcessRunner::ErrorCode::launchFailed);
}

TEST(ProcessRunner, ResultsKeepExitCodesAndDropLinesThatAreNotUtf8) {
  auto ok =
      ResolvedRunner::runResolved("/bin/sh", {"-c", "printf 'caf\\303\\251'; printf '\\377\\376' >&2; exit 4"}, 5, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exitCode, 4);
  EXPECT_FALSE(ok->timedOut);
  EXPECT_EQ(ok->output, "caf\xc3\xa9");
  EXPECT_EQ(ok->error, "");  // not valid UTF-8

  // Only the lines that are not UTF-8 go, whatever their place.
  auto lines = ResolvedRunner::runResolved(
      "/bin/sh", {"-c", "printf 'first\\n\\377\\376 odd\\nlast\\ncut \\303'; printf 'a\\nb\\200\\n' >&2"}, 5, {});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->output, "first\nlast\n");
  EXPECT_EQ(lines->error, "a\n");

  auto late = ResolvedRunner::runResolved("/bin/sleep", {"10"}, 0, {});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->timedOut);
  EXPECT_EQ(late->exitCode, SIGTERM);
}
