// The velmora executable itself: the hand-over of a second launch and the
// end through SIGTERM, as a desktop session's logout sends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <filesystem>

#include "support/TestSupport.h"
#include "support/TestPaths.h"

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
    environment_.insert("VELMORA_DEFAULTS_FILE", QString::fromStdString((home_ / "config" / "defaults.plist").string()));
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
  ::kill(static_cast<pid_t>(first.process.processId()), SIGTERM);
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
  ::kill(static_cast<pid_t>(first.process.processId()), SIGTERM);
  ASSERT_TRUE(first.process.waitForFinished(20000));
  EXPECT_EQ(first.process.exitCode(), 0);
  // The second launch built no window of its own.
  EXPECT_EQ(second.process.readAll().indexOf("[VelmoraWindowRoot] appeared"), -1);
}
