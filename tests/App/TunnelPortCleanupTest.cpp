/*
 * Checks with real listening processes that port cleanup goes by process ownership and not just by
 * who holds a listed port. The first test starts one listener through the tunnel registry and one
 * outside it, lists both ports and quits the app delegate. The second calls the cleanup directly
 * with an ownership test that always refuses.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QProcess>

#include "App/AppDelegate.h"
#include "App/TunnelPortCleanup.h"
#include "Device/PortTunnelRegistry.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;

namespace {

// Listens on a system-assigned loopback port and prints it.
const char* listenerScript = "import socket, time\n"
                             "s = socket.socket()\n"
                             "s.bind(('127.0.0.1', 0))\n"
                             "s.listen()\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "time.sleep(120)\n";

}  // namespace

// Two listeners found by the real lsof: only the one Velmora started as a
// tunnel is ended at quit.
TEST(TunnelPortCleanup, QuitEndsOnlyVelmorasOwnTunnelProcess) {
  // Without lsof the test fails here instead of being skipped.
  ASSERT_TRUE(test::programAvailable("lsof"));
  auto own = PortTunnelRegistry::shared().launch(test::python(), {"-c", listenerScript});
  ASSERT_TRUE(own) << own.error();
  std::shared_ptr<QProcess> tunnel = *own;
  ASSERT_TRUE(tunnel->waitForReadyRead(10000));
  // Text that is not a number becomes 0 here, which the port check further down catches.
  const int tunnelPort = tunnel->readLine().trimmed().toInt();

  test::ServiceProcess other({test::python(), "-c", listenerScript}, {});
  auto line = other.readLine();
  ASSERT_TRUE(line);
  const int otherPort = std::stoi(*line);
  ASSERT_GT(tunnelPort, 0);
  // The two processes must differ in the registry before the quit, or the outcome would prove
  // nothing about ownership.
  ASSERT_TRUE(PortTunnelRegistry::shared().isOwnRunningProcess(tunnel->processId()));
  EXPECT_FALSE(PortTunnelRegistry::shared().isOwnRunningProcess(other.pid()));

  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue queue("main", time);
  test::TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  AppDelegate delegate(queue, defaults, {});
  // Every listed identifier would be accepted by a careless test; ours asks the registry.
  delegate.setTunnelCleanup({otherPort, tunnelPort},
                            [](pid_t pid) { return PortTunnelRegistry::shared().isOwnRunningProcess(pid); });
  delegate.aboutToQuit();
  EXPECT_TRUE(delegate.isTerminating());

  ASSERT_TRUE(tunnel->waitForFinished(10000));
  // For a process ended by a signal, QProcess reports a crash exit, and the exit code is then the
  // signal number. Together the two lines show that SIGTERM ended the tunnel.
  EXPECT_EQ(tunnel->exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(tunnel->exitCode(), SIGTERM);
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(PortTunnelRegistry::shared().isOwnRunningProcess(tunnel->processId()));
}

TEST(TunnelPortCleanup, ListedProcessesThatAreNotTunnelsAreLeftAlone) {
  test::ServiceProcess other({test::python(), "-c", listenerScript}, {});
  auto line = other.readLine();
  ASSERT_TRUE(line);
  std::vector<pid_t> asked;
  auto signalled = TunnelPortCleanup::run(
      {std::stoi(*line)},
      [&](pid_t pid) {
        // Recording each pid shows that the listener was found and then refused; an empty result
        // alone could also mean it was never found.
        asked.push_back(pid);
        return false;
      },
      ::getpid());
  EXPECT_TRUE(signalled.empty());
  EXPECT_EQ(asked, std::vector<pid_t>{other.pid()});  // lsof found it; the test said no
  EXPECT_TRUE(other.running());
}
