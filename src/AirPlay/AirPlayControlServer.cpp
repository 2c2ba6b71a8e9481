#include "AirPlay/AirPlayControlServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>

#include "Platform/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {
namespace {

const Logger& log() { return VelmoraLogger::airPlay(); }

// How long a closing connection may take to flush replies to a peer that
// ended its side of the stream.
constexpr auto closingGrace = std::chrono::seconds(5);

AirPlayControlServer::Endpoint endpointOf(const QTcpSocket& socket) {
  QHostAddress address = socket.peerAddress();
  bool mapped = false;
  quint32 ipv4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(ipv4);
  return {address.toString().toStdString(), socket.peerPort()};
}

std::string cseqText(const std::optional<std::string>& cseq) { return cseq.value_or("nil"); }

AirPlayControlResponse malformedRequestReply() {
  return {400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}},
          bytesFromString("Malformed AirPlay control request")};
}

}  // namespace

struct AirPlayControlServer::ClientContext {
  QPointer<QTcpSocket> socket;
  Endpoint endpoint;
  Bytes buffer;
  bool reading = false;
  bool peerFinished = false;
  // Reading paused until the replies waiting to be written drain.
  bool heldForReplies = false;
  WorkItemHandle deadline;
  std::uint64_t deadlineGeneration = 0;
};

std::string AirPlayControlServer::Endpoint::description() const {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::shared_ptr<AirPlayControlServer> AirPlayControlServer::create(DispatchQueue& queue, EventHandler onEvent,
                                                                   RequestHandler requestHandler) {
  return std::shared_ptr<AirPlayControlServer>(
      new AirPlayControlServer(queue, std::move(onEvent), std::move(requestHandler)));
}

AirPlayControlServer::AirPlayControlServer(DispatchQueue& queue, EventHandler onEvent, RequestHandler requestHandler)
    : queue_(queue), onEvent_(std::move(onEvent)), requestHandler_(std::move(requestHandler)) {}

AirPlayControlServer::~AirPlayControlServer() {
  // The sockets belong to the queue's thread; this may run elsewhere.
  for (auto& [key, client] : clients_) {
    if (client->socket) {
      QObject::disconnect(client->socket, nullptr, nullptr, nullptr);
      client->socket->deleteLater();
    }
  }
  if (listener_) {
    QObject::disconnect(listener_, nullptr, nullptr, nullptr);
    listener_->deleteLater();
  }
}

void AirPlayControlServer::emitEvent(Event event) const {
  if (onEvent_) onEvent_(event);
}

void AirPlayControlServer::start() {
  if (listener_) {
    log().info("[AirPlayControl] start skipped reason=listener-already-active");
    return;
  }
  auto* listener = new QTcpServer(queue_.context());
  if (!listener->listen(QHostAddress::Any, 0)) {
    std::string description = listener->errorString().toStdString();
    delete listener;
    log().error("[AirPlayControl] listener create failed error=%{public}s", description);
    emitEvent({Event::Failed{description}});
    return;
  }
  listener_ = listener;
  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  QObject::connect(listener, &QTcpServer::newConnection, listener, [weak, listener] {
    if (auto self = weak.lock()) self->accept(listener);
  });
  QObject::connect(listener, &QTcpServer::acceptError, listener, [weak, listener] {
    auto self = weak.lock();
    if (!self || self->listener_ != listener) return;
    std::string description = listener->errorString().toStdString();
    log().error("[AirPlayControl] listener failed error=%{public}s", description);
    self->emitEvent({Event::Failed{description}});
  });
  log().info("[AirPlayControl] listener start requested port=system-assigned");
  queue_.async([weak, guarded = QPointer<QTcpServer>(listener)] {
    auto self = weak.lock();
    if (self && guarded) self->listenerBecameReady(guarded);
  });
}

void AirPlayControlServer::listenerBecameReady(QTcpServer* listener) {
  if (listener != listener_) return;
  log().info("[AirPlayControl] listener state=setup");
  std::uint16_t port = listener->serverPort();
  if (port == 0) {
    log().error("[AirPlayControl] listener ready without port");
    emitEvent({Event::Failed{"control listener ready without a port"}});
    return;
  }
  log().info("[AirPlayControl] listener ready port=%hu", port);
  emitEvent({Event::Ready{port}});
}

void AirPlayControlServer::accept(QTcpServer* listener) {
  while (listener == listener_ && listener->hasPendingConnections()) {
    QTcpSocket* socket = listener->nextPendingConnection();
    if (!socket) return;
    if (!clients_.empty()) {
      log().error("[AirPlayControl] client rejected reason=connection-limit activeClients=%ld",
                  static_cast<long>(clients_.size()));
      emitEvent({Event::ClientState{"rejected: too many control connections"}});
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setParent(queue_.context());
    socket->setReadBufferSize(static_cast<qint64>(maximumReadBytes));
    auto client = std::make_shared<ClientContext>();
    client->socket = socket;
    client->endpoint = endpointOf(*socket);
    log().info("[AirPlayControl] client accepted endpoint=%{public}s", client->endpoint.description());
    clients_[socket] = client;

    std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
    std::weak_ptr<ClientContext> weakClient = client;
    auto withClient = [weak, weakClient](auto&& action) {
      auto self = weak.lock();
      auto current = weakClient.lock();
      if (self && current && self->isCurrent(current)) action(*self, current);
    };
    auto peerFinished = [withClient] {
      withClient([](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) {
        c->peerFinished = true;
        self.receive(c);
      });
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [withClient] {
      withClient([](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) { self.receive(c); });
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [withClient] {
      withClient([](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) { self.repliesWritten(c); });
    });
    QObject::connect(socket, &QTcpSocket::readChannelFinished, socket, peerFinished);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, peerFinished);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                     [withClient, peerFinished](QAbstractSocket::SocketError error) {
                       if (error == QAbstractSocket::RemoteHostClosedError) {
                         peerFinished();
                         return;
                       }
                       withClient([](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) {
                         self.connectionFailed(c, c->socket->errorString().toStdString());
                       });
                     });

    log().info("[AirPlayControl] client state=%{public}s", "preparing");
    queue_.async([withClient] {
      withClient([](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) { self.clientBecameReady(c); });
    });
  }
}

void AirPlayControlServer::clientBecameReady(const std::shared_ptr<ClientContext>& client) {
  log().info("[AirPlayControl] client ready");
  emitEvent({Event::ClientReady{client->endpoint}});
  if (!isCurrent(client)) return;
  emitEvent({Event::ClientState{"ready"}});
  if (!isCurrent(client)) return;
  client->reading = true;
  receive(client);
}

bool AirPlayControlServer::isCurrent(const std::shared_ptr<ClientContext>& client) const {
  auto found = clients_.find(client->socket.data());
  return client->socket && found != clients_.end() && found->second == client;
}

void AirPlayControlServer::receive(const std::shared_ptr<ClientContext>& client) {
  if (!client->reading || client->heldForReplies) return;
  QTcpSocket* socket = client->socket;
  while (isCurrent(client) && !client->heldForReplies && socket->bytesAvailable() > 0) {
    QByteArray chunk = socket->read(static_cast<qint64>(maximumReadBytes));
    if (chunk.isEmpty()) break;
    bool complete = client->peerFinished && socket->bytesAvailable() == 0;
    log().info("[AirPlayControl] receive data bytes=%ld isComplete=%{bool}d", static_cast<long>(chunk.size()),
               complete);
    appendChunk(client, Bytes(chunk.begin(), chunk.end()));
  }
  if (!isCurrent(client) || client->heldForReplies || !client->peerFinished || socket->bytesAvailable() > 0) return;
  log().info("[AirPlayControl] peer closed control connection finalBufferedBytes=%ld",
             static_cast<long>(client->buffer.size()));
  removeClient(client, Closing::graceful);
  emitEvent({Event::ClientState{"peer closed"}});
}

void AirPlayControlServer::appendChunk(const std::shared_ptr<ClientContext>& client, const Bytes& chunk) {
  client->buffer.insert(client->buffer.end(), chunk.begin(), chunk.end());
  if (client->buffer.size() > maximumBufferedBytes) {
    log().error("[AirPlayControl] client cancelled reason=request-buffer-limit bufferedBytes=%ld",
                static_cast<long>(client->buffer.size()));
    client->buffer.clear();
    removeClient(client, Closing::abort);
    emitEvent({Event::ClientState{"rejected: control request too large"}});
    return;
  }
  drain(client);
}

void AirPlayControlServer::drain(const std::shared_ptr<ClientContext>& client) {
  bool completed = false;
  while (isCurrent(client) && !client->buffer.empty() && !holdForPendingReplies(client)) {
    auto parsed = AirPlayControlRequest::parse(client->buffer);
    if (!parsed) {
      std::string error = toString(parsed.error());
      std::size_t buffered = client->buffer.size();
      log().error("[AirPlayControl] parse failed error=%{public}s bufferedBytes=%ld", error,
                  static_cast<long>(buffered));
      emitEvent({Event::Trace{"parse-failed bufferedBytes=" + std::to_string(buffered) + " error=" + error}});
      client->buffer.clear();
      if (isCurrent(client)) send(malformedRequestReply(), std::nullopt, "RTSP/1.0", *client);
      break;
    }
    if (!parsed->has_value()) break;
    auto& [request, consumed] = **parsed;
    client->buffer.erase(client->buffer.begin(), client->buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    completed = true;
    dispatch(client, request);
  }
  if (isCurrent(client)) updateDeadline(client, completed);
}

bool AirPlayControlServer::holdForPendingReplies(const std::shared_ptr<ClientContext>& client) {
  if (client->heldForReplies) return true;
  auto pending = client->socket ? client->socket->bytesToWrite() : 0;
  if (pending <= static_cast<qint64>(maximumPendingReplyBytes)) return false;
  client->heldForReplies = true;
  log().info("[AirPlayControl] receive paused reason=pending-replies pendingReplyBytes=%ld bufferedBytes=%ld",
             static_cast<long>(pending), static_cast<long>(client->buffer.size()));
  return true;
}

void AirPlayControlServer::repliesWritten(const std::shared_ptr<ClientContext>& client) {
  if (!client->heldForReplies) return;
  auto pending = client->socket->bytesToWrite();
  if (pending > static_cast<qint64>(maximumPendingReplyBytes)) {
    updateDeadline(client, true);  // the peer reads: a slow reader is no stalled one
    return;
  }
  client->heldForReplies = false;
  log().info("[AirPlayControl] receive resumed pendingReplyBytes=%ld bufferedBytes=%ld", static_cast<long>(pending),
             static_cast<long>(client->buffer.size()));
  drain(client);
  if (isCurrent(client)) receive(client);
}

void AirPlayControlServer::updateDeadline(const std::shared_ptr<ClientContext>& client, bool progressed) {
  bool waiting = client->heldForReplies || !client->buffer.empty();
  if (!waiting || progressed) {
    if (client->deadline) client->deadline->cancel();
    client->deadline.reset();
  }
  if (!waiting || client->deadline) return;
  std::uint64_t generation = ++client->deadlineGeneration;
  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  client->deadline = queue_.asyncAfter(requestDeadline, [weak, weakClient, generation] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (self && current && self->isCurrent(current)) self->deadlinePassed(current, generation);
  });
}

void AirPlayControlServer::deadlinePassed(const std::shared_ptr<ClientContext>& client, std::uint64_t generation) {
  if (generation != client->deadlineGeneration) return;
  log().error("[AirPlayControl] client cancelled reason=request-deadline bufferedBytes=%ld pendingReplyBytes=%ld",
              static_cast<long>(client->buffer.size()),
              static_cast<long>(client->socket ? client->socket->bytesToWrite() : 0));
  client->buffer.clear();
  removeClient(client, Closing::abort);
  emitEvent({Event::ClientState{"cancelled: control request not completed in time"}});
}

void AirPlayControlServer::dispatch(const std::shared_ptr<ClientContext>& client,
                                    const AirPlayControlRequest& request) {
  std::optional<std::string> cseq = request.headerValue("CSeq");
  std::string headers = request.sanitizedHeadersForLog();
  log().info("[AirPlayControl] request method=%{public}s path=%{public}s cseq=%{public}s bodyBytes=%ld "
             "headers=%{public}s",
             request.method, request.path, cseqText(cseq), static_cast<long>(request.body.size()), headers);
  emitEvent({Event::Trace{"request method=" + request.method + " path=" + request.path + " cseq=" + cseqText(cseq) +
                          " bodyBytes=" + std::to_string(request.body.size()) + " headers=" + headers}});
  if (!requestHandler_ || !isCurrent(client)) return;

  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  Respond respond = [weak, weakClient, cseq, protocolVersion = request.protocolVersion](
                        AirPlayControlResponse response) {
    auto deliver = [weak, weakClient, cseq, protocolVersion, response = std::move(response)] {
      auto self = weak.lock();
      auto current = weakClient.lock();
      if (self && current && self->isCurrent(current)) self->send(response, cseq, protocolVersion, *current);
    };
    auto self = weak.lock();
    if (!self) return;
    if (self->queue_.isCurrent()) {
      deliver();
    } else {
      self->queue_.async(std::move(deliver));
    }
  };
  requestHandler_(request, client->endpoint, std::move(respond));
}

void AirPlayControlServer::send(const AirPlayControlResponse& response, const std::optional<std::string>& cseq,
                                const std::string& protocolVersion, ClientContext& client) {
  std::optional<std::string_view> cseqView;
  if (cseq) cseqView = *cseq;
  Bytes wire = response.serialized(protocolVersion, cseqView);
  log().info("[AirPlayControl] response status=%ld reason=%{public}s cseq=%{public}s bodyBytes=%ld",
             static_cast<long>(response.statusCode), response.reasonPhrase, cseqText(cseq),
             static_cast<long>(response.body.size()));
  emitEvent({Event::Trace{"response status=" + std::to_string(response.statusCode) + " reason=" +
                          response.reasonPhrase + " cseq=" + cseqText(cseq) +
                          " bodyBytes=" + std::to_string(response.body.size())}});
  if (!client.socket) return;
  if (client.socket->state() != QAbstractSocket::ConnectedState) {
    // The socket layer closes both directions once the peer ends its side.
    log().error("[AirPlayControl] response send failed error=%{public}s", client.socket->errorString().toStdString());
    return;
  }
  qint64 written = client.socket->write(reinterpret_cast<const char*>(wire.data()), static_cast<qint64>(wire.size()));
  if (written != static_cast<qint64>(wire.size())) {
    log().error("[AirPlayControl] response send failed error=%{public}s", client.socket->errorString().toStdString());
  }
}

void AirPlayControlServer::connectionFailed(const std::shared_ptr<ClientContext>& client,
                                            const std::string& description) {
  if (client->reading) {
    log().error("[AirPlayControl] receive failed error=%{public}s bufferedBytes=%ld", description,
                static_cast<long>(client->buffer.size()));
    removeClient(client, Closing::abort);
    emitEvent({Event::ClientState{"receive failed: " + description}});
  } else {
    log().error("[AirPlayControl] client failed error=%{public}s", description);
    removeClient(client, Closing::abort);
    emitEvent({Event::ClientState{"failed: " + description}});
  }
}

void AirPlayControlServer::removeClient(const std::shared_ptr<ClientContext>& client, Closing closing) {
  clients_.erase(client->socket.data());
  QPointer<QTcpSocket> socket = client->socket;
  client->reading = false;
  if (client->deadline) client->deadline->cancel();
  client->deadline.reset();
  if (!socket) return;
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  if (closing == Closing::abort || socket->state() == QAbstractSocket::UnconnectedState) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Replies already written still reach a peer that only ended its own side.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  socket->disconnectFromHost();
  queue_.asyncAfter(closingGrace, [socket] {
    if (socket) socket->deleteLater();
  });
}

void AirPlayControlServer::stop(std::string_view reason) {
  log().info("[AirPlayControl] stop requested reason=%{public}s", reason);
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [key, client] : clients) removeClient(client, Closing::abort);
  if (listener_) {
    QObject::disconnect(listener_, nullptr, nullptr, nullptr);
    listener_->close();
    listener_->deleteLater();
    listener_ = nullptr;
    log().info("[AirPlayControl] listener cancelled");
  }
  emitEvent({Event::Stopped{}});
}

std::string toString(const AirPlayControlServer::Event& event) {
  using Event = AirPlayControlServer::Event;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Event::Ready>) return "ready(port: " + std::to_string(e.port) + ")";
        if constexpr (std::is_same_v<T, Event::Failed>) return "failed(" + e.message + ")";
        if constexpr (std::is_same_v<T, Event::ClientReady>) return "clientReady(" + e.endpoint.description() + ")";
        if constexpr (std::is_same_v<T, Event::ClientState>) return "clientState(" + e.state + ")";
        if constexpr (std::is_same_v<T, Event::Trace>) return "trace(" + e.line + ")";
        if constexpr (std::is_same_v<T, Event::Stopped>) return "stopped";
      },
      event.value);
}

}  // namespace velmora
