#include "App/VelmoraInstanceChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "Platform/Core/FileSafety.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr char reopenRequest[] = "reopen\n";
constexpr char reopenReply[] = "ok\n";
constexpr qint64 maximumRequestSize = 64;
// How long one ask of a holder takes at most, and the pause between asks.
constexpr int askTimeoutMs = 500;
constexpr int retryPauseMs = 100;
// A connection sends its whole request at once; one that does not within
// this time, or beyond this many at once, holds nothing for long.
constexpr int requestDeadlineMs = 2000;
constexpr int maximumOpenConnections = 16;

// The other end of a local socket is this user.
bool peerIsThisUser(qintptr descriptor) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  return descriptor >= 0 &&
         ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.uid == ::getuid();
}

}  // namespace

VelmoraInstanceChannel::VelmoraInstanceChannel(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

VelmoraInstanceChannel::~VelmoraInstanceChannel() {
  if (server_) server_->close();
  // Closing the descriptor lets the lock go; the file stays for the next one.
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString VelmoraInstanceChannel::defaultSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && isOwnPrivateFolder(runtime.toStdString()))
    return QFile::decodeName(runtime) + QStringLiteral("/velmora.instance");
  // Without a runtime folder of our own: a folder of ours in the cache, never
  // the shared temporary folder, where another user could answer for us.
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty()) return {};
  const QString folder = cache + QStringLiteral("/velmora");
  QDir().mkpath(cache);
  const QByteArray encoded = QFile::encodeName(folder);
  ::mkdir(encoded.constData(), 0700);
  if (!isOwnPrivateFolder(encoded.toStdString())) {
    VelmoraLogger::ui().error("[VelmoraInstanceChannel] no private folder for the channel path=%{public}s",
                              folder.toStdString());
    return {};
  }
  return folder + QStringLiteral("/velmora.instance");
}

bool VelmoraInstanceChannel::notifyRunningInstance(int timeoutMs) const {
  if (socketPath_.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  // Only our own instance may send us away.
  if (!peerIsThisUser(socket.socketDescriptor())) return false;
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
    struct stat st {};
    if (lockFd_ >= 0 && (::fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())) {
      // Another's lock would let its holder pass for our instance.
      ::close(lockFd_);
      lockFd_ = -1;
      errno = EPERM;
    }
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
  if (socketPath_.isEmpty()) return false;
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
  if (socketPath_.isEmpty()) return ListenResult::unavailable;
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
  if (openConnections_ >= maximumOpenConnections || !peerIsThisUser(socket->socketDescriptor())) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  ++openConnections_;
  connect(socket, &QObject::destroyed, this, [this] { --openConnections_; });
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(requestDeadlineMs, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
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
