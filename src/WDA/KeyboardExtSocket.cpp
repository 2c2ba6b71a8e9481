/*
 * Listens on the loopback interface for a keyboard extension and writes it one JSON message per
 * send. The connection, listener and callback belong to queue_, and public calls reach them by
 * posting work there. startListening opens the port, accept adopts a connection, and send writes
 * to it until handleDisconnect or stopListening lets it go. The state callback hears of a loss
 * only if a connection was up.
 */
#include "WDA/KeyboardExtSocket.h"

#include <QTcpServer>
#include <QTcpSocket>

#include "Platform/Queues/SerialQueue.h"
#include "Utilities/VelmoraLogger.h"
#include "WDA/WDAInputSocket.h"

namespace velmora {

namespace {

const Logger& log() {
  static const Logger* logger = new Logger(VelmoraLogger::subsystem, "KeyboardExt");
  return *logger;
}

}  // namespace

KeyboardExtSocket::KeyboardExtSocket() : queue_(std::make_unique<SerialQueue>("com.velmora.keyboardext")) {}

// The callback is cleared first so that teardown reports nothing. The connection goes before the
// listener because Qt makes accepted sockets children of their server: deleting the server first
// would leave connection_ dangling.
KeyboardExtSocket::~KeyboardExtSocket() {
  queue_->sync([this] {
    onStateChange_ = nullptr;
    delete connection_;
    connection_ = nullptr;
    delete listener_;
    listener_ = nullptr;
  });
  queue_.reset();
}

bool KeyboardExtSocket::isConnected() const {
  bool value = false;
  queue_->sync([&] { value = connected_; });
  return value;
}

void KeyboardExtSocket::setOnStateChange(std::function<void(bool)> callback) {
  queue_->sync([&] { onStateChange_ = std::move(callback); });
}

std::optional<std::uint16_t> KeyboardExtSocket::startListening(std::uint16_t port) {
  std::optional<std::uint16_t> bound;
  queue_->sync([&] {
    // A repeated call keeps the existing listener and returns its port, even if another port was
    // asked for.
    if (listener_) {
      bound = listener_->serverPort();
      return;
    }
    auto* server = new QTcpServer(queue_->context());
    if (!server->listen(QHostAddress::LocalHost, port)) {
      delete server;
      return;
    }
    // The kernel keeps no queue of waiting extensions: one at a time.
    server->setMaxPendingConnections(1);
    QObject::connect(server, &QTcpServer::newConnection, server, [this] { accept(); });
    listener_ = server;
    // Read back from the server because a requested port of 0 lets the system choose one.
    bound = server->serverPort();
  });
  return bound;
}

void KeyboardExtSocket::accept() {
  while (listener_ && listener_->hasPendingConnections()) {
    QTcpSocket* incoming = listener_->nextPendingConnection();
    if (connection_) {
      // One extension is served at a time.
      incoming->abort();
      incoming->deleteLater();
      continue;
    }
    connection_ = incoming;
    trace_.clear();
    QObject::connect(incoming, &QTcpSocket::errorOccurred, incoming,
                     [this, incoming](QAbstractSocket::SocketError) { handleDisconnect(incoming); });
    QObject::connect(incoming, &QTcpSocket::disconnected, incoming, [this, incoming] { handleDisconnect(incoming); });
    QObject::connect(incoming, &QTcpSocket::bytesWritten, incoming,
                     [this, incoming](qint64 bytes) { handleBytesWritten(incoming, bytes); });
    // Nothing is read from the extension; whatever arrives is thrown away.
    QObject::connect(incoming, &QTcpSocket::readyRead, incoming,
                     [incoming] { incoming->skip(incoming->bytesAvailable()); });
    incoming->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connected_ = true;
    if (onStateChange_) onStateChange_(true);
  }
}

void KeyboardExtSocket::handleDisconnect(QTcpSocket* connection) {
  // Only the current connection may be torn down here; a late signal from an earlier socket must
  // not close its successor.
  if (connection_) {
    if (connection != connection_) return;
  } else if (connection) {
    return;
  }
  bool was = connected_;
  if (connection_) {
    // Signals are cut before abort(), which could otherwise emit disconnected and re-enter this
    // method.
    QObject::disconnect(connection_, nullptr, nullptr, nullptr);
    connection_->abort();
    // Deletion is deferred because this can run inside one of the socket's own signal handlers.
    connection_->deleteLater();
    connection_ = nullptr;
  }
  connected_ = false;
  trace_.clear();
  if (!was) return;
  log().info("KeyboardExtServer: extension disconnected");
  if (onStateChange_) onStateChange_(false);
}

void KeyboardExtSocket::stopListening() {
  queue_->async([this] {
    // The fields are cleared before the socket is closed, so sends queued after this block find no
    // connection and do nothing.
    QTcpSocket* taken = connection_;
    connection_ = nullptr;
    bool was = connected_;
    connected_ = false;
    trace_.clear();
    if (taken) {
      // Lines already written still leave; the socket goes once it has closed.
      QObject::disconnect(taken, nullptr, nullptr, nullptr);
      QObject::connect(taken, &QTcpSocket::disconnected, taken, &QObject::deleteLater);
      taken->disconnectFromHost();
      // A socket that was closed already emits no disconnected signal, so its deletion is
      // requested here; asking twice does no harm.
      if (taken->state() == QAbstractSocket::UnconnectedState) taken->deleteLater();
    }
    if (listener_) {
      listener_->close();
      listener_->deleteLater();
      listener_ = nullptr;
    }
    if (was && onStateChange_) onStateChange_(false);
  });
}

void KeyboardExtSocket::send(const nlohmann::ordered_json& message) {
  // A first check that spares the encoding. The connection is tested again on the queue, as it may
  // drop in between.
  if (!isConnected()) return;
  auto text = WDAInputSocket::line(message);
  if (!text) return;
  queue_->async([this, text = std::move(*text)] {
    if (!connection_) return;
    auto size = static_cast<std::int64_t>(text.size());
    // A message that would push the backlog over the limit is dropped whole, and the caller is not
    // told.
    if (connection_->bytesToWrite() + size > WDAInputSocket::maximumUnsentBytes) return;
    TimePoint sentAt = queue_->now();
    // A short write would leave a truncated message in the stream, so the connection is given up
    // instead of continued.
    if (connection_->write(text.data(), size) != size) {
      log().error("KeyboardExtServer: send failed: %s", connection_->errorString().toStdString());
      handleDisconnect(connection_);
      return;
    }
    trace_.sent(size, sentAt);
  });
}

void KeyboardExtSocket::handleBytesWritten(QTcpSocket* connection, std::int64_t bytes) {
  // Byte counts from a replaced socket would distort the trace, which is cleared for each new
  // connection.
  if (connection != connection_) return;
  trace_.written(bytes, queue_->now());
}

void KeyboardExtSocket::sendInsert(const std::string& text) { send({{"type", "insert"}, {"text", text}}); }

void KeyboardExtSocket::sendDelete(int count) { send({{"type", "delete"}, {"count", count}}); }

void KeyboardExtSocket::sendPaste() { send({{"type", "paste"}}); }

}  // namespace velmora
