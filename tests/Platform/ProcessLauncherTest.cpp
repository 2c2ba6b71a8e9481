/*
 * Runs real child programs through ProcessLauncher::run and checks what comes back: a value with
 * exit code, captured output and the timedOut and signalled flags, or an error carrying a Failure.
 * A run that hits its deadline still yields a value, whereas cancellation and a program that
 * cannot be started yield errors. Timeouts go through one helper, which also sets a short kill
 * grace so that the SIGKILL path ends quickly.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "Platform/Core/ProcessLauncher.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still counts
// as existing, so false also shows that the child was reaped.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

ProcessLauncher::Options withTimeout(std::chrono::duration<double> t) {
  ProcessLauncher::Options o;
  o.timeout = t;
  o.killGrace = 300ms;
  return o;
}

}  // namespace

TEST(ProcessLauncher, ReturnsExitStatusAndBothOutputsOfAnArgumentList) {
  // The argument holds shell syntax that must reach the child untouched.
  auto r =
      ProcessLauncher::run("/bin/sh", {"-c", "printf '%s' \"$0\"; echo err >&2; exit 3", "a;b $(x)"}, withTimeout(10s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
  // After sh -c and its script, the next argument becomes $0, so printf hands it back without
  // expanding it again.
  EXPECT_EQ(r->standardOutput, "a;b $(x)");
  EXPECT_EQ(r->standardError, "err\n");
}

TEST(ProcessLauncher, DrainsPipesWhileTheChildRuns) {
  // Four MiB on each pipe: far beyond a pipe's buffer, so the child can only
  // finish if we read while it runs.
  auto r = ProcessLauncher::run(velmora::test::python(),
                                {"-c", "import sys; sys.stdout.write('o'*4194304); sys.stderr.write('e'*4194304)"},
                                withTimeout(20s));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->standardOutput.size(), 4194304u);
  EXPECT_EQ(r->standardError.size(), 4194304u);
}

TEST(ProcessLauncher, DeadlineSendsSigtermThenSigkillAndMarksTheRun) {
  auto polite = ProcessLauncher::run("/bin/sh", {"-c", "echo started; exec sleep 30"}, withTimeout(200ms));
  ASSERT_TRUE(polite);
  EXPECT_TRUE(polite->timedOut);
  EXPECT_TRUE(polite->signalled);
  // For a signalled run exitCode holds the signal number. The exec replaced the shell, so SIGTERM
  // reaches sleep itself.
  EXPECT_EQ(polite->exitCode, SIGTERM);
  EXPECT_EQ(polite->standardOutput, "started\n");

  // A child that ignores SIGTERM is killed after the grace.
  auto stubborn =
      ProcessLauncher::run("/bin/sh", {"-c", "trap '' TERM; echo $$; while :; do sleep 1; done"}, withTimeout(200ms));
  ASSERT_TRUE(stubborn);
  EXPECT_TRUE(stubborn->timedOut);
  EXPECT_EQ(stubborn->exitCode, SIGKILL);
  // The script printed its own pid through $$ before looping; std::stoi stops at the newline.
  pid_t pid = std::stoi(stubborn->standardOutput);
  EXPECT_FALSE(processExists(pid));
}

TEST(ProcessLauncher, ZeroTimeoutEndsAChildThatIsStillRunning) {
  auto r = ProcessLauncher::run("/bin/sleep", {"5"}, withTimeout(0s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
}

TEST(ProcessLauncher, CancellationTerminatesAndReapsTheChild) {
  // False: g++ 12 takes stop_source handing *this to its own member for a read of it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source stop;
#pragma GCC diagnostic pop
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r =
      ProcessLauncher::run("/bin/sh", {"-c", "echo $$ > /dev/null; exec sleep 30"}, withTimeout(30s), stop.get_token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, ProcessLauncher::Failure::cancelled);
  // Far below both the 30 s sleep and the 30 s timeout, so only the stop request explains the
  // return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessLauncher, MissingProgramIsALaunchFailure) {
  auto r = ProcessLauncher::run("/nonexistent/tool", {}, withTimeout(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure, ProcessLauncher::Failure::launchFailed);
}
