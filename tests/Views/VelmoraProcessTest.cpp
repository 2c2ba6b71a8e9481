// The velmora executable itself: the hand-over of a second launch and the
// end through SIGTERM, as a desktop session's logout sends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <filesystem>

#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace {

struct Instance {
  QProcess process;
  explicit Instance(const QProcessEnvironment& environment) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(velmora::test::binaryPath("/src/velmora")), {});
  }
};

class VelmoraProcess : public ::testing::Test {
 protected:
  velmora::test::TempDir home_{"velmora-process"};
  QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
  std::filesystem::path runtime_ = home_ / "runtime";

  void SetUp() override {
    for (const char* sub : {"runtime", "config", "data", "cache"}) {
      std::filesystem::create_directories(home_ / sub);
      std::filesystem::permissions(home_ / sub, std::filesystem::perms::owner_all);
    }
    environment_.insert("QT_QPA_PLATFORM", "offscreen");
    environment_.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
    environment_.insert("XDG_CONFIG_HOME", QString::fromStdString((home_ / "config").string()));
    environment_.insert("XDG_DATA_HOME", QString::fromStdString((home_ / "data").string()));
    environment_.insert("XDG_CACHE_HOME", QString::fromStdString((home_ / "cache").string()));
    environment_.insert("VELMORA_DEFAULTS_FILE",
                        QString::fromStdString((home_ / "config" / "defaults.plist").string()));
  }

  bool waitForInstanceSocket() {
    return velmora::test::waitUntil([&] { return std::filesystem::exists(runtime_ / "velmora.instance"); },
                                    std::chrono::seconds(20));
  }
};

}  // namespace

TEST_F(VelmoraProcess, SigtermEndsItCleanly) {
  Instance first(environment_);
  ASSERT_TRUE(first.process.waitForStarted(10000));
  ASSERT_TRUE(waitForInstanceSocket());
  velmora::test::signalProcess(first.process.processId(), SIGTERM);
  ASSERT_TRUE(first.process.waitForFinished(20000));
  EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.process.exitCode(), 0) << first.process.readAll().toStdString();
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "velmora.instance"));
}

TEST_F(VelmoraProcess, ASecondLaunchHandsOverToTheRunningOne) {
  Instance first(environment_);
  ASSERT_TRUE(first.process.waitForStarted(10000));
  ASSERT_TRUE(waitForInstanceSocket());
  Instance second(environment_);
  ASSERT_TRUE(second.process.waitForFinished(20000));
  EXPECT_EQ(second.process.exitCode(), 0);
  EXPECT_EQ(first.process.state(), QProcess::Running);
  velmora::test::signalProcess(first.process.processId(), SIGTERM);
  ASSERT_TRUE(first.process.waitForFinished(20000));
  EXPECT_EQ(first.process.exitCode(), 0);
  // The second launch built no window of its own.
  EXPECT_EQ(second.process.readAll().indexOf("[VelmoraWindowRoot] appeared"), -1);
}

// The first instance stalls (stopped, as a main thread that blocks would
// be): a second launch waits a while, tells the user and does not start;
// once the first goes on it still serves the channel alone. After kill -9
// its socket is a leftover, and a launch takes it over.
TEST_F(VelmoraProcess, ALaunchBesideAStalledInstanceDoesNotStartAndOneAfterAKilledOneDoes) {
  Instance first(environment_);
  ASSERT_TRUE(first.process.waitForStarted(10000));
  ASSERT_TRUE(waitForInstanceSocket());
  const auto firstPid = static_cast<pid_t>(first.process.processId());
  ASSERT_EQ(::kill(firstPid, SIGSTOP), 0);

  Instance second(environment_);
  ASSERT_TRUE(second.process.waitForStarted(10000));
  QByteArray said;
  const bool told = velmora::test::waitUntil(
      [&] {
        second.process.waitForReadyRead(100);
        said += second.process.readAll();
        return said.contains("running instance not responding") || second.process.state() == QProcess::NotRunning;
      },
      std::chrono::seconds(60));
  ::kill(firstPid, SIGCONT);
  EXPECT_TRUE(told) << said.toStdString();
  EXPECT_TRUE(said.contains("running instance not responding")) << said.toStdString();
  // It shows the message until the user closes it; SIGTERM stands for that.
  if (second.process.state() != QProcess::NotRunning) velmora::test::signalProcess(second.process.processId(), SIGTERM);
  ASSERT_TRUE(second.process.waitForFinished(20000));
  said += second.process.readAll();
  EXPECT_EQ(said.indexOf("[VelmoraWindowRoot] appeared"), -1) << said.toStdString();

  // The first one is still the instance: a third launch hands over to it.
  Instance third(environment_);
  ASSERT_TRUE(third.process.waitForFinished(30000));
  EXPECT_EQ(third.process.exitCode(), 0);
  EXPECT_EQ(third.process.readAll().indexOf("[VelmoraWindowRoot] appeared"), -1);
  EXPECT_EQ(first.process.state(), QProcess::Running);

  ::kill(firstPid, SIGKILL);
  ASSERT_TRUE(first.process.waitForFinished(20000));
  ASSERT_TRUE(std::filesystem::exists(runtime_ / "velmora.instance"));  // left behind
  Instance fourth(environment_);
  ASSERT_TRUE(fourth.process.waitForStarted(10000));
  QByteArray fourthSaid;
  EXPECT_TRUE(velmora::test::waitUntil(
      [&] {
        fourth.process.waitForReadyRead(100);
        fourthSaid += fourth.process.readAll();
        return fourthSaid.contains("[VelmoraWindowRoot] appeared");
      },
      std::chrono::seconds(60)))
      << fourthSaid.toStdString();
  velmora::test::signalProcess(fourth.process.processId(), SIGTERM);
  ASSERT_TRUE(fourth.process.waitForFinished(20000));
  EXPECT_EQ(fourth.process.exitCode(), 0);
}
