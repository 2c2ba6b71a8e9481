/*
 * Drives the USB tunnel against a shell script that plays its iproxy child processes, and checks
 * what the children are given, which hint their output and exit status produce, and which of them
 * still count as current. Tests steer a child through files beside the script. A behave file must
 * exist before the start, because it is read once, while an exit file is polled for and may come
 * at any time. Within one fake a local port is not used twice, since its files stay behind and
 * would apply to the next child as well.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>

#include "Device/USBTunnel.h"
#include "Utilities/ApplicationResources.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using test::ScopedEnvironment;

namespace {

// Eight hex digits, a hyphen and sixteen more, a form that start() accepts; the refusal test
// builds broken variants from it.
const std::string kPhone = "00008110-000A1B2C3D4E5F60";

// A recording stand-in for iproxy, bundled in a resource folder of the
// test's own. Each child appends its arguments and LD_LIBRARY_PATH to
// calls.log, runs behave-LOCALPORT when there is one, and then waits for a
// file exit-LOCALPORT and exits with the status written in it. SIGTERM ends
// it with status 1 unless the behaviour traps it otherwise.
class FakeIproxy {
 public:
  FakeIproxy() {
    ApplicationResources::setFolder(resources_.path());
    // The trap is set before the log line is written, so whoever has seen the line knows that
    // SIGTERM will give status 1. The behave file is sourced, not run, so a trap in it replaces
    // this one.
    test::writeExecutable(path(), "#!/bin/sh\n"
                                  "d=$(dirname \"$0\")\n"
                                  "trap 'exit 1' TERM\n"
                                  "echo \"$* LD=[${LD_LIBRARY_PATH-unset}]\" >> \"$d/calls.log\"\n"
                                  "[ -f \"$d/behave-$1\" ] && . \"$d/behave-$1\"\n"
                                  "while [ ! -f \"$d/exit-$1\" ]; do sleep 0.02; done\n"
                                  "exit $(cat \"$d/exit-$1\")\n");
  }
  // The folder override is process-wide and would otherwise outlive the temporary folder it names.
  ~FakeIproxy() { ApplicationResources::setFolder(std::nullopt); }

  std::filesystem::path folder() const { return resources_ / "BundledTools"; }
  std::filesystem::path path() const { return folder() / "iproxy"; }
  void behave(int port, const std::string& script) {
    test::writeFile(folder() / ("behave-" + std::to_string(port)), script);
  }
  void exit(int port, int status) {
    test::writeFile(folder() / ("exit-" + std::to_string(port)), std::to_string(status));
  }
  // Waits for at least `expected` lines and returns all that are there. Only text up to a newline
  // counts, so a half-written line is left for the next poll. When the wait runs out the result is
  // shorter than asked for, and the caller's comparison has to catch that.
  std::vector<std::string> calls(std::size_t expected) const {
    std::vector<std::string> lines;
    test::waitUntil([&] {
      auto text = test::readFile(folder() / "calls.log");
      lines.clear();
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
      return lines.size() >= expected;
    });
    return lines;
  }

 private:
  test::TempDir resources_{"velmora-resources"};
};

// Takes a shared pointer the test has kept, so it also works for a child the tunnel has already
// dropped; false means the wait ran out.
bool ended(const std::shared_ptr<QProcess>& process) {
  return test::waitUntil([&] { return process->state() == QProcess::NotRunning; });
}

}  // namespace

TEST(USBTunnel, ChildrenGetThePortsTheIdentifierAndTheBundledLibraryPath) {
  FakeIproxy fake;
  // A value of its own shows in the log whether a child got the bundled folder or just inherited
  // the variable.
  ScopedEnvironment inherited("LD_LIBRARY_PATH", "/elsewhere");
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{47101, 8100}}, kPhone));
  EXPECT_TRUE(tunnel.isActive());
  EXPECT_EQ(tunnel.localPort(), 47101);
  fake.calls(1);  // it has run before the next start stops it
  ASSERT_TRUE(tunnel.start({{47102, 9100}, {47103, 9200}}, std::nullopt));
  // With several pairs, the first one supplies the reported local port.
  EXPECT_EQ(tunnel.localPort(), 47102);
  EXPECT_EQ(tunnel.processes().size(), 2u);
  const std::string ld = " LD=[" + fake.folder().string() + "]";
  auto calls = fake.calls(3);
  // The two children of the second start run side by side and may log in either order. The first
  // line is settled, because the test waited for it before that start, so only the rest is sorted.
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"47101 8100 --udid " + kPhone + ld, "47102 9100" + ld, "47103 9200" + ld}));

  // A system copy (no bundled one) keeps the inherited environment.
  test::TempDir bin, emptyResources;
  // The script finds its files through the folder of $0, so this copy logs into bin. The system
  // folders stay in PATH below because the script needs dirname, sleep and cat.
  std::filesystem::copy_file(fake.path(), bin / "iproxy");
  ApplicationResources::setFolder(emptyResources.path());
  ScopedEnvironment path("PATH", bin.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(tunnel.start({{47104, 8100}}, std::nullopt));
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(bin / "calls.log"); }));
  // The shell creates the log before it writes to it, so existence alone does not mean the line is
  // complete.
  test::waitUntil([&] { return test::readFile(bin / "calls.log").ends_with("\n"); });
  EXPECT_EQ(test::readFile(bin / "calls.log"), "47104 8100 LD=[/elsewhere]\n");
  tunnel.stop();
}

TEST(USBTunnel, RefusedStartsChangeNothingAndAnEmptyListOnlyStops) {
  FakeIproxy fake;
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{47111, 8100}}, kPhone));
  auto first = tunnel.processes().front();
  // The values cover a leading hyphen, too few characters, a shell separator, a path, an added
  // option and an empty string. Empty is refused, whereas nullopt is accepted and leaves out
  // --udid.
  for (const std::string& udid : std::vector<std::string>{"-0000aaaaaaaaaaaaaaaaaaaaaaaa", "0000abc", kPhone + ";id",
                                                          "../../../../../../etc/x", kPhone + " --debug", ""}) {
    auto refused = tunnel.start({{47112, 8100}}, udid);
    ASSERT_FALSE(refused) << udid;
    EXPECT_EQ(std::get<USBTunnelError>(refused.error()), USBTunnelError::invalidDeviceIdentifier);
  }
  EXPECT_TRUE(tunnel.isActive());
  // Comparing the pointers shows that the very same child survived, not an equal replacement.
  EXPECT_EQ(tunnel.processes(), std::vector<std::shared_ptr<QProcess>>{first});
  EXPECT_EQ(fake.calls(1).size(), 1u);

  ASSERT_TRUE(tunnel.start({}, kPhone));
  EXPECT_FALSE(tunnel.isActive());
  EXPECT_TRUE(tunnel.processes().empty());
  EXPECT_TRUE(ended(first));
  // An empty list has no first pair to take a port from, so the earlier value stays.
  EXPECT_EQ(tunnel.localPort(), 47111);

  // No iproxy anywhere: the first local port is already taken over.
  test::TempDir nothing;
  ApplicationResources::setFolder(nothing.path());
  // PATH has to be emptied too, or an iproxy installed on the system would be found.
  ScopedEnvironment path("PATH", nothing.path().string());
  auto missing = tunnel.start({{47113, 8100}}, kPhone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(USBTunnel::description(missing.error()),
            "The USB connection component is missing. Reinstall the app, then retry.");
  EXPECT_EQ(tunnel.localPort(), 47113);
  EXPECT_FALSE(tunnel.isActive());
}

TEST(USBTunnel, OutputLinesSetAndClearTheHint) {
  FakeIproxy fake;
  struct Case {
    int port;
    std::string output;  // shell commands writing the child's output
    std::optional<std::string> hint;
  };
  // Case does not matter, and the port named is the local one. A bind failure wins over
  // "connection accepted" in the same line. "Connection re" and "fused" arrive in separate writes
  // and must be joined before matching. The row with \377 holds a byte that is not valid UTF-8 and
  // ends without a newline.
  const std::vector<Case> cases{
      {9100, "echo 'bind(): Address Already In Use'", "Port 9100 is in use by another app"},
      {47121, "echo 'could not bind listening socket'", "Port 47121 is in use by another app"},
      {47122, "echo 'Connection refused, then connected'", "🔒 Unlock your iPhone to continue"},
      {47123, "echo 'Error connecting to device: Success'; echo 'client disconnected'", std::nullopt},
      {47124, "echo 'bind failed after connection accepted'", "Port 47124 is in use by another app"},
      {47125, "printf 'Connection re'; sleep 0.2; printf 'fused\\n'", "🔒 Unlock your iPhone to continue"},
      {47126, "printf 'bad \\377 byte\\nerror connecting'", "🔒 Unlock your iPhone to continue"},  // tail at exit
      {47127, "echo 'Creating listening port 47127 for device port 8100'", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.behave(c.port, c.output + "\n");
    // Written before the start, so the child leaves right after its output. Status 0 matters: a
    // failing exit could set a hint by itself and hide a missed line.
    fake.exit(c.port, 0);
    USBTunnel tunnel;
    ASSERT_TRUE(tunnel.start({{c.port, 8100}}, std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel.isActive(); })) << c.output;
    EXPECT_EQ(tunnel.connectionHint(), c.hint) << c.output;
  }
}

TEST(USBTunnel, ExitsSetTheMayBeInUseHintOnlyForCurrentChildrenWithoutAHint) {
  FakeIproxy fake;
  {
    // The child prints nothing and ends with status 1, so the exit alone must produce the weaker
    // "may be" wording.
    fake.exit(47131, 1);
    USBTunnel tunnel;
    ASSERT_TRUE(tunnel.start({{47131, 8100}}, std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.connectionHint().has_value(); }));
    EXPECT_EQ(tunnel.connectionHint(), "Port 47131 may be in use by another app");
    EXPECT_FALSE(tunnel.isActive());
  }
  {
    // Status 1 again, but the output has already set a hint, which the exit must not replace.
    fake.behave(47132, "echo 'Error connecting to device'\n");
    fake.exit(47132, 1);
    USBTunnel tunnel;
    ASSERT_TRUE(tunnel.start({{47132, 8100}}, std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel.isActive(); }));
    EXPECT_EQ(tunnel.connectionHint(), "🔒 Unlock your iPhone to continue");
  }
  {
    // Stopped: the child ends with status 1 on SIGTERM, which is no hint.
    USBTunnel tunnel;
    ASSERT_TRUE(tunnel.start({{47133, 8100}}, std::nullopt));
    auto child = tunnel.processes().front();
    // The log is shared by all blocks of this test: two lines come from the earlier children, so
    // the third is this one's.
    fake.calls(3);  // it has set its trap
    tunnel.stop();
    ASSERT_TRUE(ended(child));
    EXPECT_EQ(child->exitCode(), 1);
    // The predicate is always false, so this just lets 100 ms pass in which a late exit notice
    // could still set a hint.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(tunnel.connectionHint(), std::nullopt);

    // A child of an earlier set that ignored SIGTERM and fails later speaks
    // neither for the hint nor for isActive.
    fake.behave(47134, "trap '' TERM\n");
    ASSERT_TRUE(tunnel.start({{47134, 8100}}, std::nullopt));
    auto old = tunnel.processes().front();
    // Waiting for the log line would not do here, because the script logs before it sources the
    // behave file with the new trap.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(200));  // lets it install its trap
    ASSERT_TRUE(tunnel.start({{47135, 8100}}, std::nullopt));
    fake.exit(47134, 1);
    ASSERT_TRUE(ended(old));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(tunnel.connectionHint(), std::nullopt);
    EXPECT_TRUE(tunnel.isActive());
  }
}

TEST(USBTunnel, ActiveUntilTheLastChildEndsAndStopForgetsStubbornOnes) {
  FakeIproxy fake;
  USBTunnel tunnel;
  ASSERT_TRUE(tunnel.start({{47141, 8100}, {47142, 9100}, {47143, 9200}, {47144, 9300}}, kPhone));
  const auto children = tunnel.processes();
  ASSERT_EQ(children.size(), 4u);
  for (int port : {47141, 47142, 47143}) fake.exit(port, 0);
  // Relies on processes() keeping the order of the pairs; the child for 47144 has no exit file yet
  // and would not end.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ended(children[i]));
  test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(tunnel.isActive());
  fake.exit(47144, 0);
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel.isActive(); }));
  EXPECT_EQ(tunnel.connectionHint(), std::nullopt);

  fake.behave(47145, "trap '' TERM\n");
  ASSERT_TRUE(tunnel.start({{47145, 8100}}, std::nullopt));
  auto stubborn = tunnel.processes().front();
  test::waitUntil([] { return false; }, std::chrono::milliseconds(200));
  tunnel.stop();
  EXPECT_TRUE(tunnel.processes().empty());
  EXPECT_FALSE(tunnel.isActive());
  // stop() does not wait for the child to end: the tunnel has let go of it while it still runs.
  EXPECT_EQ(stubborn->state(), QProcess::Running);
  // With SIGTERM ignored, the exit file is what lets this child leave its loop.
  fake.exit(47145, 0);
  EXPECT_TRUE(ended(stubborn));
}
