#include "App/VelmoraInstanceChannel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace velmora {

namespace {

constexpr char reopenRequest[] = "reopen\n";
constexpr char reopenReply[] = "ok\n";
constexpr qint64 maximumRequestSize = 64;

}  // namespace

VelmoraInstanceChannel::VelmoraInstanceChannel(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

VelmoraInstanceChannel::~VelmoraInstanceChannel() {
  if (server_) server_->close();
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

VelmoraInstanceChannel::ListenResult VelmoraInstanceChannel::listen(bool handOver) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    // Someone answers there: that instance stays. Otherwise the socket is a
    // leftover of an instance that ended without cleaning up.
    if (handOver && notifyRunningInstance(500)) {
      delete server_;
      server_ = nullptr;
      return ListenResult::handedOver;
    }
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
      delete server_;
      server_ = nullptr;
      return ListenResult::unavailable;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (server_->hasPendingConnections()) serveConnection();
  });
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
