#include <gtest/gtest.h>

#include <QObject>

#include <atomic>
#include <thread>

#include "App/PasscodeManager.h"
#include "support/LogCapture.h"
#include "support/TestServices.h"

using namespace velmora;
using velmora::test::runCommand;

namespace {
// What the Secret Service itself holds for the item, read by libsecret's own tool.
velmora::test::CommandResult lookupWithSecretTool(const velmora::test::SecretService& service) {
  return runCommand({"secret-tool", "lookup", "server", "com.tamsel.Velmora", "user", "devicePasscode"}, {},
                    std::chrono::seconds(10), service.environment());
}
}  // namespace

TEST(PasscodeManager, StoresReplacesAndDeletesOneItemInARealSecretService) {
  velmora::test::SecretService service;
  ASSERT_TRUE(service.ready()) << service.failure();

  EXPECT_EQ(PasscodeManager::load(), std::nullopt);
  EXPECT_TRUE(PasscodeManager::remove());  // nothing stored is not a failure

  velmora::test::LogCapture capture;
  ASSERT_TRUE(PasscodeManager::save("123456"));
  ASSERT_TRUE(PasscodeManager::save("654321"));
  EXPECT_EQ(capture.messages("com.tamsel.Velmora.Unlock"),
            (std::vector<std::string>{"Passcode saved to Keychain", "Passcode updated in Keychain"}));
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("654321"), std::string::npos) << m;
  EXPECT_EQ(PasscodeManager::load(), "654321");

  auto stored = lookupWithSecretTool(service);
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, "654321");

  EXPECT_TRUE(PasscodeManager::remove());
  EXPECT_EQ(PasscodeManager::load(), std::nullopt);
  EXPECT_NE(lookupWithSecretTool(service).exitCode, 0);
}

TEST(PasscodeManager, WorksFromAThreadOtherThanTheMainOne) {
  velmora::test::SecretService service;
  ASSERT_TRUE(service.ready()) << service.failure();
  std::atomic<int> step{0};
  std::optional<std::string> loaded;
  bool saved = false, removed = false;
  std::thread worker([&] {
    saved = PasscodeManager::save("2580");
    loaded = PasscodeManager::load();
    removed = PasscodeManager::remove();
    step = 1;
  });
  // The main thread keeps running its event loop meanwhile.
  EXPECT_TRUE(velmora::test::waitUntil([&] { return step == 1; }, std::chrono::seconds(30)));
  worker.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(loaded, "2580");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(PasscodeManager::secretServiceMissing());
  EXPECT_NE(lookupWithSecretTool(service).exitCode, 0);
}

TEST(PasscodeManager, WithoutASecretServiceSavingFailsAndNothingIsWrittenElsewhere) {
  velmora::test::SessionBus emptyBus;  // a bus on which no Secret Service runs
  velmora::test::LogCapture capture;
  EXPECT_FALSE(PasscodeManager::save("123456"));
  EXPECT_EQ(PasscodeManager::load(), std::nullopt);
  bool loggedFailure = false;
  for (const auto& m : capture.messages("com.tamsel.Velmora.Unlock"))
    loggedFailure |= m.rfind("Keychain update failed: ", 0) == 0 || m.rfind("Keychain write failed: ", 0) == 0;
  EXPECT_TRUE(loggedFailure);
  // A keyring that is there (activatable, but locked) is not reported as a missing Secret Service.
  EXPECT_FALSE(PasscodeManager::secretServiceMissing());
}

namespace {
// A read as the toolbar's Unlock makes it, answered on this thread's event loop.
std::optional<PasscodeManager::ReadResult> readWithoutWaiting(std::chrono::seconds limit = std::chrono::seconds(20)) {
  QObject context;
  std::optional<PasscodeManager::ReadResult> answer;
  PasscodeManager::read(&context, [&](PasscodeManager::ReadResult r) { answer = std::move(r); });
  velmora::test::waitUntil([&] { return answer.has_value(); }, limit);
  return answer;
}
}  // namespace

// The keyring's states told apart: a stored passcode, none stored, a locked
// keyring (locked through the Secret Service's own Lock call), and a bus on
// which no Secret Service runs nor can be started, which answers at once.
TEST(PasscodeManager, AReadTellsTheKeyringsStatesApart) {
  using F = PasscodeManager::ReadFailure;
  {
    velmora::test::SecretService service;
    ASSERT_TRUE(service.ready()) << service.failure();
    EXPECT_EQ(readWithoutWaiting(), PasscodeManager::ReadResult(std::unexpected(F::noItem)));
    ASSERT_TRUE(PasscodeManager::save("2468"));
    EXPECT_EQ(readWithoutWaiting(), PasscodeManager::ReadResult("2468"));
    const auto locked = runCommand(
        {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
         "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default"},
        {}, std::chrono::seconds(10), service.environment());
    ASSERT_EQ(locked.exitCode, 0) << locked.err;
    EXPECT_EQ(readWithoutWaiting(), PasscodeManager::ReadResult(std::unexpected(F::locked)));
  }
  {
    // A session bus with no service folders: nothing can be activated on it.
    velmora::test::TempDir dir("velmora-bare-bus");
    velmora::test::writeFile(dir / "bus.conf",
                             R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=)" +
                                 dir.path().string() + R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)");
    velmora::test::ServiceProcess bus(
        {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile", "--print-address=1"},
        {});
    const auto address = bus.readLine();
    ASSERT_TRUE(address);
    velmora::test::ScopedEnvironment session("DBUS_SESSION_BUS_ADDRESS", *address);
    // Answered well inside the read's own deadline.
    EXPECT_EQ(readWithoutWaiting(), PasscodeManager::ReadResult(std::unexpected(F::noSecretService)));
  }
}

// A Secret Service that keeps its name on the bus but answers nothing (its
// daemon stopped where it stands): the read gives up at its deadline and
// says so, instead of "no passcode saved"; the button is never held.
TEST(PasscodeManager, AReadThatGetsNoAnswerSaysItTimedOut) {
  velmora::test::SecretService service;
  ASSERT_TRUE(service.ready()) << service.failure();
  ASSERT_TRUE(PasscodeManager::save("1357"));
  service.pause();
  QObject context;
  std::optional<PasscodeManager::ReadResult> answer;
  PasscodeManager::read(
      &context, [&](PasscodeManager::ReadResult r) { answer = std::move(r); }, std::chrono::milliseconds(300));
  EXPECT_FALSE(answer) << "answered before the deadline";
  ASSERT_TRUE(velmora::test::waitUntil([&] { return answer.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(*answer, PasscodeManager::ReadResult(std::unexpected(PasscodeManager::ReadFailure::timedOut)));
  service.resume();
  // Once it answers again, the passcode is there.
  EXPECT_EQ(readWithoutWaiting(), PasscodeManager::ReadResult("1357"));
}
