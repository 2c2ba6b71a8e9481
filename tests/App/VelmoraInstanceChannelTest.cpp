// The single-instance channel against other local users and idle clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "App/VelmoraInstanceChannel.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope, then puts the old value back.
struct ChannelEnvironment {
  QByteArray name, previous;
  bool had;
  ChannelEnvironment(const char* n, const QByteArray& value)
      : name(n), previous(qgetenv(n)), had(qEnvironmentVariableIsSet(n)) {
    if (value.isNull()) qunsetenv(n);
    else qputenv(n, value);
  }
  ~ChannelEnvironment() {
    if (had) qputenv(name.constData(), previous);
    else qunsetenv(name.constData());
  }
};

QByteArray encoded(const fs::path& path) { return QByteArray::fromStdString(path.string()); }

// A running instance's channel on a thread of its own, so that this thread
// can block on its clients.
struct ServingInstance {
  std::atomic<int> reopens{0};
  std::atomic<bool> listening{false};
  std::unique_ptr<QThread> thread;
  explicit ServingInstance(const QString& path) {
    thread.reset(QThread::create([this, path] {
      VelmoraInstanceChannel channel(path);
      QObject::connect(&channel, &VelmoraInstanceChannel::reopenRequested, [this] { ++reopens; });
      listening = channel.listen() == VelmoraInstanceChannel::ListenResult::listening;
      QEventLoop loop;
      QObject::connect(QThread::currentThread(), &QThread::finished, &loop, &QEventLoop::quit);
      loop.exec();
    }));
    thread->start();
    waitUntil([&] { return listening.load(); }, 20s);
  }
  ~ServingInstance() {
    thread->quit();
    thread->wait();
  }
};

}  // namespace

// The socket's folder is the user's own private runtime folder, else a
// private folder in the cache, never a shared one; one that another could
// have made or opened gives no channel.
TEST(VelmoraInstanceChannel, TheSocketLivesOnlyInAFolderOfTheUsersOwn) {
  TempDir dir("velmora-channel");
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "cache");
  ChannelEnvironment cache("XDG_CACHE_HOME", encoded(dir / "cache"));
  {
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    ChannelEnvironment runtime("XDG_RUNTIME_DIR", encoded(dir / "runtime"));
    EXPECT_EQ(VelmoraInstanceChannel::defaultSocketPath().toStdString(),
              (dir / "runtime" / "velmora.instance").string());
  }
  for (const QByteArray& runtimeValue : {QByteArray(), encoded(dir / "runtime")}) {
    fs::permissions(dir / "runtime", fs::perms::all);  // open to everyone: not private
    ChannelEnvironment runtime("XDG_RUNTIME_DIR", runtimeValue);
    const fs::path expected = dir / "cache" / "velmora" / "velmora.instance";
    EXPECT_EQ(VelmoraInstanceChannel::defaultSocketPath().toStdString(), expected.string());
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "cache" / "velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ChannelEnvironment runtime("XDG_RUNTIME_DIR", QByteArray());
  fs::permissions(dir / "cache" / "velmora", fs::perms::all);
  EXPECT_TRUE(VelmoraInstanceChannel::defaultSocketPath().isEmpty());
  fs::remove(dir / "cache" / "velmora");
  fs::create_directory_symlink(dir / "runtime", dir / "cache" / "velmora");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  EXPECT_TRUE(VelmoraInstanceChannel::defaultSocketPath().isEmpty());
  VelmoraInstanceChannel none{QString()};
  EXPECT_EQ(none.listen(), VelmoraInstanceChannel::ListenResult::unavailable);
  EXPECT_FALSE(none.notifyRunningInstance(100));
}

// Clients that connect and say nothing are closed within a few seconds and
// hold no more than a few descriptors meanwhile; a launch after them is
// still handed over.
TEST(VelmoraInstanceChannel, IdleClientsAreClosedAndALaunchAfterThemHandsOver) {
  TempDir dir("velmora-channel");
  const QString path = QString::fromStdString((dir / "velmora.instance").string());
  ServingInstance instance(path);
  ASSERT_TRUE(instance.listening);
  std::vector<std::unique_ptr<QLocalSocket>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<QLocalSocket>());
    idle.back()->connectToServer(path);
    ASSERT_TRUE(idle.back()->waitForConnected(5000));
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return std::ranges::all_of(idle, [](const auto& socket) {
          socket->waitForReadyRead(0);
          return socket->state() == QLocalSocket::UnconnectedState;
        });
      },
      30s));
  VelmoraInstanceChannel second(path);
  EXPECT_EQ(second.listen(), VelmoraInstanceChannel::ListenResult::handedOver);
  // The instance answers before it acts on the request.
  EXPECT_TRUE(waitUntil([&] { return instance.reopens == 1; }, 20s));
}

// Another user's process that answers at our socket's name does not send
// us away: its answer is not believed.
TEST(VelmoraInstanceChannel, AnotherUsersAnswerIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir("velmora-channel");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::all);
  const fs::path socket = dir / "shared" / "velmora.instance";
  ServiceProcess stranger({python(), "-c",
                           "import os, socket, sys\n"
                           "os.setgid(65534); os.setuid(65534)\n"
                           "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777)\n"
                           "s.listen(8); print('ready', flush=True)\n"
                           "while True:\n"
                           "    c, _ = s.accept(); c.recv(64); c.sendall(b'ok\\n'); c.close()\n",
                           socket.string()},
                          {});
  ASSERT_EQ(stranger.readLine(10s), std::optional<std::string>("ready"));
  VelmoraInstanceChannel channel(QString::fromStdString(socket.string()));
  EXPECT_FALSE(channel.notifyRunningInstance(2000));
}
