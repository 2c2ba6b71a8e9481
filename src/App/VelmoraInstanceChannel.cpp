#include "App/VelmoraInstanceChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr char reopenRequest[] = "reopen\n";
constexpr char reopenReply[] = "ok\n";
constexpr qint64 maximumRequestSize = 64;
// How long one ask of a holder takes at most, and the pause between asks.
constexpr int askTimeoutMs = 500;
constexpr int retryPauseMs = 100;

}  // namespace

VelmoraInstanceChannel::VelmoraInstanceChannel(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

VelmoraInstanceChannel::~VelmoraInstanceChannel() {
  if (server_) server_->close();
  // Closing the descriptor lets the lock go; the file stays for the next one.
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString VelmoraInstanceChannel::defaultSocketPath() {
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  return runtime + QStringLiteral("/velmora.instance");
}

bool VelmoraInstanceChannel::notifyRunningInstance(int timeoutMs) const {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(reopenRequest);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  QByteArray reply;
  while (!reply.contains('\n') && reply.size() < maximumRequestSize) {
    if (!socket.waitForReadyRead(timeoutMs)) break;
    reply += socket.readAll();
  }
  return reply == reopenReply;
}

bool VelmoraInstanceChannel::tryLock() {
  if (lockHeld_) return true;
  if (lockFd_ < 0) {
    const QByteArray path = QFile::encodeName(lockPath());
    lockFd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (lockFd_ < 0) {
      VelmoraLogger::ui().error("[VelmoraInstanceChannel] lock unavailable path=%{public}s errno=%d",
                                lockPath().toStdString(), errno);
      return false;
    }
  }
  // Held by a process, not a thread: released by the kernel when the holder
  // dies, however it dies, and kept while it is stopped.
  lockHeld_ = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
  return lockHeld_;
}

bool VelmoraInstanceChannel::serve() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    delete server_;
    server_ = nullptr;
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (server_->hasPendingConnections()) serveConnection();
  });
  return true;
}

VelmoraInstanceChannel::ListenResult VelmoraInstanceChannel::listen(bool handOver, int holderWaitMs) {
  QElapsedTimer waited;
  waited.start();
  while (true) {
    if (tryLock()) {
      // Nobody else holds the lock: a socket there is a leftover of an
      // instance that ended without cleaning up.
      QLocalServer::removeServer(socketPath_);
      return serve() ? ListenResult::listening : ListenResult::unavailable;
    }
    if (lockFd_ < 0) {
      // Without the lock file nobody can be told apart: only a free socket is taken.
      if (serve()) return ListenResult::listening;
      return handOver && notifyRunningInstance(askTimeoutMs) ? ListenResult::handedOver : ListenResult::unavailable;
    }
    const qint64 left = holderWaitMs - waited.elapsed();
    if (handOver && notifyRunningInstance(static_cast<int>(std::clamp<qint64>(left, 1, askTimeoutMs))))
      return ListenResult::handedOver;
    if (waited.elapsed() >= holderWaitMs) break;
    QThread::msleep(retryPauseMs);
  }
  if (handOver) {
    VelmoraLogger::ui().error("[VelmoraInstanceChannel] running instance not responding socket=%{public}s waitedMs=%ld",
                              socketPath_.toStdString(), static_cast<long>(waited.elapsed()));
    return ListenResult::holderNotResponding;
  }
  // A relaunch runs while the old instance still ends: it serves now and
  // takes the lock once the old one lets it go, so that later launches find it.
  QLocalServer::removeServer(socketPath_);
  if (!serve()) return ListenResult::unavailable;
  lockRetry_ = new QTimer(this);
  lockRetry_->setInterval(250);
  connect(lockRetry_, &QTimer::timeout, this, [this] {
    if (tryLock()) lockRetry_->stop();
  });
  lockRetry_->start();
  return ListenResult::listening;
}

void VelmoraInstanceChannel::serveConnection() {
  QLocalSocket* socket = server_->nextPendingConnection();
  if (!socket) return;
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    QByteArray request = socket->peek(maximumRequestSize + 1);
    if (!request.contains('\n')) {
      if (request.size() > maximumRequestSize) socket->abort();
      return;
    }
    socket->readAll();
    if (request == reopenRequest) {
      socket->write(reopenReply);
      socket->flush();
      emit reopenRequested();
    }
    socket->disconnectFromServer();
  });
}

}  // namespace velmora
