/*
 * Listens on a TCP port, cuts the bytes of its connections into requests, hands these to a handler
 * and writes the replies back. One connection at a time holds the slot and is reported through
 * client events; others wait as candidates and show up in traces. Bytes run from receive through
 * appendChunk and drain to dispatch, and replies return through the responder to send. Timers
 * close connections that stall, stay idle or do not verify, and promoteCandidate fills a freed
 * slot. Work runs on the queue, and since event handlers may call back in, the code asks isCurrent
 * again after emitting.
 */
#include "AirPlay/AirPlayControlServer.h"
#include "AirPlay/AirPlayLog.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {
namespace {

// How long a closing connection may take to flush replies to a peer that
// ended its side of the stream.
constexpr auto closingGrace = std::chrono::seconds(5);

// An IPv4 peer on a dual-stack listener can appear as an IPv4-mapped IPv6 address. Turning it back
// into plain IPv4 gives one host one spelling, which the per-host counts in makeRoom depend on.
// The connection number is filled in by accept.
AirPlayControlServer::Endpoint endpointOf(const QTcpSocket& socket) {
  QHostAddress address = socket.peerAddress();
  bool mapped = false;
  quint32 ipv4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(ipv4);
  return {address.toString().toStdString(), socket.peerPort()};
}

std::string cseqText(const std::optional<std::string>& cseq) { return cseq.value_or("nil"); }

AirPlayControlResponse malformedRequestReply() {
  return {400,
          "Bad Request",
          {{"Content-Type", "text/plain; charset=utf-8"}},
          bytesFromString("Malformed AirPlay control request")};
}

}  // namespace

// State of one connection. The clients_ map owns it, while timers and socket callbacks hold weak
// pointers, so a removed connection is not kept alive by them. The unread bytes are those after
// `consumed`: a buffer of 300 bytes with 120 consumed has 180 pending. Callers of removeClient
// still hold the context and read its role and endpoint afterwards.
struct AirPlayControlServer::ClientContext {
  QPointer<QTcpSocket> socket;
  Endpoint endpoint;
  Bytes buffer;
  // Bytes at the front of `buffer` that belong to requests already handed on.
  std::size_t consumed = 0;
  // The header block of the request under way, read once it is whole, and
  // how far the search for its end has come.
  std::optional<AirPlayControlRequest::Head> head;
  // Counted from `consumed`, not from the start of the buffer, so it must return to zero when a
  // request is taken off.
  std::size_t scanned = 0;
  // Requests handed to the handler and not answered yet.
  std::size_t awaitingReplies = 0;
  // Set by markClientVerified and not taken back. It exempts the connection from displacement,
  // from the idle limit and from the unverified counts.
  bool verified = false;
  // Selects the longer idle limit. The next dispatched request clears it, whereas pinShownAt stays
  // and goes on protecting the connection.
  bool awaitingPIN = false;
  // When it was last shown a PIN: no newcomer displaces it for the PIN-entry time.
  std::optional<TimePoint> pinShownAt;
  // Waits beside the holder.
  bool candidate = false;
  // Within its share of the log: its lines and trace are written.
  bool loud = true;
  TimePoint acceptedAt{};
  // Since when it holds the slot, or waits for it.
  TimePoint roleSince{};
  // Its deadline to verify passed while it held the slot with none waiting.
  bool late = false;
  // Runs from roleSince, so a candidate that takes the slot gets the full time again.
  WorkItemHandle verifyDeadline;
  // Since when nothing has been under way on the connection; none while busy.
  std::optional<TimePoint> idleSince;
  WorkItemHandle idleTimer;
  // False until clientBecameReady and again after removal. While it is false, receive leaves
  // arriving bytes in the socket.
  bool reading = false;
  // The peer has ended its side. Unread bytes are still handled before the connection is removed.
  bool peerFinished = false;
  // Reading paused until the replies waiting to be written drain.
  bool heldForReplies = false;
  WorkItemHandle deadline;
  // Raised for each new deadline timer, which lets deadlinePassed tell a current callback from an
  // outdated one.
  std::uint64_t deadlineGeneration = 0;
};

// Brackets keep the colons of an IPv6 host apart from the port: host "a::1" with port 7000 reads
// "[a::1]:7000".
std::string AirPlayControlServer::Endpoint::description() const {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The server has to live in a shared_ptr: its callbacks use weak_from_this, which would be empty
// otherwise, and they would then do nothing.
std::shared_ptr<AirPlayControlServer> AirPlayControlServer::create(DispatchQueue& queue, EventHandler onEvent,
                                                                   RequestHandler requestHandler) {
  return std::shared_ptr<AirPlayControlServer>(
      new AirPlayControlServer(queue, std::move(onEvent), std::move(requestHandler)));
}

AirPlayControlServer::AirPlayControlServer(DispatchQueue& queue, EventHandler onEvent, RequestHandler requestHandler)
    : queue_(queue), onEvent_(std::move(onEvent)), requestHandler_(std::move(requestHandler)) {}

// Unlike stop, this emits no Stopped event. Pending timers need no cancelling here because their
// weak pointers have expired.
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

// The handler runs inside this call and may stop the server or drop a client before it returns.
void AirPlayControlServer::emitEvent(Event event) const {
  if (onEvent_) onEvent_(event);
}

// Failure to listen is reported during this call and leaves listener_ null, so start can be tried
// again. Success is reported later, through the queue.
void AirPlayControlServer::start() {
  if (listener_) {
    airPlayLog().info("[AirPlayControl] start skipped reason=listener-already-active");
    return;
  }
  auto* listener = new QTcpServer(queue_.context());
  // Port 0 asks the system for a free port; the Ready event carries the number it chose.
  if (!listener->listen(QHostAddress::Any, 0)) {
    std::string description = listener->errorString().toStdString();
    delete listener;
    airPlayLog().error("[AirPlayControl] listener create failed error=%{public}s", description);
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
    airPlayLog().error("[AirPlayControl] listener failed error=%{public}s", description);
    self->emitEvent({Event::Failed{description}});
  });
  airPlayLog().info("[AirPlayControl] listener start requested port=system-assigned");
  // Posting this lets start return before Ready is emitted. If the listener has been stopped or
  // replaced by then, the guarded pointer or the identity check in listenerBecameReady drops the
  // call.
  queue_.async([weak, guarded = QPointer<QTcpServer>(listener)] {
    auto self = weak.lock();
    if (self && guarded) self->listenerBecameReady(guarded);
  });
}

void AirPlayControlServer::listenerBecameReady(QTcpServer* listener) {
  if (listener != listener_) return;
  airPlayLog().info("[AirPlayControl] listener state=setup");
  std::uint16_t port = listener->serverPort();
  if (port == 0) {
    airPlayLog().error("[AirPlayControl] listener ready without port");
    emitEvent({Event::Failed{"control listener ready without a port"}});
    return;
  }
  airPlayLog().info("[AirPlayControl] listener ready port=%hu", port);
  emitEvent({Event::Ready{port}});
}

void AirPlayControlServer::accept(QTcpServer* listener) {
  // One signal may stand for several waiting connections, hence the loop. Comparing with listener_
  // in each round ends it when an event handler has stopped the server in between.
  while (listener == listener_ && listener->hasPendingConnections()) {
    QTcpSocket* socket = listener->nextPendingConnection();
    if (!socket) return;
    // Connections whose peer has already closed are cleared first, so they neither count against
    // the limits nor hold the slot.
    settleHeldClients();
    const std::string host = endpointOf(*socket).host;
    bool asCandidate = false;
    if (!makeRoom(host, asCandidate)) {
      refusedLines_.log(airPlayLog(), LogLevel::error,
                        "[AirPlayControl] client rejected reason=connection-limit activeClients=%ld",
                        static_cast<long>(clients_.size()));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // The socket is born as a child of the listener and would be deleted with it. The new parent
    // separates the two lifetimes.
    socket->setParent(queue_.context());
    // Limits what Qt buffers ahead. When reading pauses, this buffer fills and TCP flow control
    // slows the peer down.
    socket->setReadBufferSize(static_cast<qint64>(maximumReadBytes));
    auto client = std::make_shared<ClientContext>();
    client->socket = socket;
    client->endpoint = endpointOf(*socket);
    client->endpoint.connection = ++lastConnection_;
    client->candidate = asCandidate;
    client->acceptedAt = queue_.now();
    client->roleSince = client->acceptedAt;
    // A connection past its share of log lines gets no count and stays quiet until it verifies or
    // is shown a PIN.
    const auto count = connectionLines_.next();
    client->loud = count.has_value();
    PeerLogMuteScope mute(!client->loud);
    airPlayLog().info("[AirPlayControl] client accepted endpoint=%{public}s count=%ld", client->endpoint.description(),
                      count.value_or(0));
    if (asCandidate)
      airPlayLog().info("[AirPlayControl] client candidate connection=%ld deadlineSeconds=%ld",
                        static_cast<long>(client->endpoint.connection), static_cast<long>(pairVerifyDeadline.count()));
    clients_[socket] = client;

    std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
    std::weak_ptr<ClientContext> weakClient = client;
    // Common entry for the socket callbacks. It turns the weak pointers into strong ones for the
    // length of the action, so the action may remove the client without losing the context under
    // it, and it drops signals of connections already removed.
    auto withClient = [weak, weakClient](auto&& action) {
      auto self = weak.lock();
      auto current = weakClient.lock();
      if (!self || !current || !self->isCurrent(current)) return;
      PeerLogMuteScope mute(!current->loud);
      action(*self, current);
    };
    // Several signals can report the same end of stream. The first that leads to removal makes the
    // client non-current, and later ones then stop in withClient.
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

    airPlayLog().info("[AirPlayControl] client state=%{public}s", "preparing");
    // Reading starts in a later turn of the queue. Bytes that arrive before then wait in the
    // socket, and clientBecameReady fetches them.
    queue_.async([withClient] {
      withClient(
          [](AirPlayControlServer& self, const std::shared_ptr<ClientContext>& c) { self.clientBecameReady(c); });
    });
  }
}

// For a holder, both ready events go out before the first byte is read, so the owner knows the
// client before its first request arrives. A candidate starts reading without client events.
void AirPlayControlServer::clientBecameReady(const std::shared_ptr<ClientContext>& client) {
  airPlayLog().info("[AirPlayControl] client ready");
  // The holder may have left since accept. promoteCandidate passes over candidates that are not
  // reading yet, so this one takes the empty slot itself.
  if (client->candidate && !heldClient(false)) client->candidate = false;
  armVerifyDeadline(client);
  if (!client->candidate) {
    emitEvent({Event::ClientReady{client->endpoint}});
    if (!isCurrent(client)) return;
    emitEvent({Event::ClientState{"ready"}});
    if (!isCurrent(client)) return;
  }
  client->reading = true;
  updateDeadline(client, false);
  receive(client);
  // A holder whose deadline passed while nobody waited was kept. Now that somebody waits, it is
  // examined again.
  if (isCurrent(client) && client->candidate) yieldLateHolder();
}

// Walks a copy of the map, since receive may remove entries and events may change the map further.
void AirPlayControlServer::settleHeldClients() {
  // A client whose close is already queued, but not yet seen by the socket
  // layer, must not hold the slot against the next phone.
  for (auto [key, client] : std::map(clients_)) {
    if (!client->socket || client->peerFinished) continue;
    char byte = 0;
    // Peeks one byte without taking it or blocking. The result is 0 at the end of the stream, 1
    // when data waits and -1 when nothing has arrived or an error occurred; 0 alone leads on to
    // the closing path.
    if (::recv(static_cast<int>(client->socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) continue;
    PeerLogMuteScope mute(!client->loud);
    client->peerFinished = true;
    receive(client);
  }
}

// With false this finds the holder. With true it returns whichever candidate comes first in the
// map, which is enough to learn whether one waits; promoteCandidate makes the real choice.
std::shared_ptr<AirPlayControlServer::ClientContext> AirPlayControlServer::heldClient(bool candidate) const {
  for (const auto& [key, client] : clients_)
    if (client->candidate == candidate) return client;
  return nullptr;
}

std::shared_ptr<AirPlayControlServer::ClientContext> AirPlayControlServer::clientOfConnection(
    std::uint64_t connection) const {
  for (const auto& [key, client] : clients_)
    if (client->endpoint.connection == connection) return client;
  return nullptr;
}

// Depends on when the PIN was shown and not on awaitingPIN, so requests sent during PIN entry do
// not end the protection.
bool AirPlayControlServer::pinProtected(const ClientContext& client) const {
  return client.pinShownAt && queue_.now() - *client.pinShownAt < pinEntryIdleLimit;
}

bool AirPlayControlServer::displaceable(const ClientContext& client) const {
  return !client.verified && !pinProtected(client);
}

// Decides whether a newcomer gets in, and removes at most one unverified connection to make room.
// Verified connections are not counted and not displaced. False means refusal; on true,
// asCandidate says whether the slot is taken.
bool AirPlayControlServer::makeRoom(const std::string& host, bool& asCandidate) {
  asCandidate = heldClient(false) != nullptr;
  std::map<std::string, std::size_t> unverifiedByHost;
  std::size_t unverified = 0;
  for (const auto& [key, client] : clients_) {
    if (client->verified) continue;
    ++unverifiedByHost[client->endpoint.host];
    ++unverified;
  }
  // The oldest of a host's connections that a newcomer may take the place of.
  auto oldestOf = [this](const std::string& owner) {
    std::shared_ptr<ClientContext> oldest;
    for (const auto& [key, client] : clients_)
      if (client->endpoint.host == owner && displaceable(*client) &&
          (!oldest || client->endpoint.connection < oldest->endpoint.connection))
        oldest = client;
    return oldest;
  };
  std::shared_ptr<ClientContext> displaced;
  if (unverifiedByHost[host] >= maximumUnverifiedPerHost) {
    // A host's own chain of connections only ever replaces itself.
    displaced = oldestOf(host);
    // The host is at its limit and its unverified connections are all protected by a PIN, so the
    // newcomer is refused.
    if (!displaced) return false;
  } else if (unverified >= maximumUnverifiedConnections) {
    std::string busiest;
    std::size_t most = 0;
    for (const auto& [owner, count] : unverifiedByHost)
      if (count > most && oldestOf(owner)) {
        most = count;
        busiest = owner;
      }
    // The busiest host gives way only if it has more unverified connections than the newcomer's
    // host. With 3 against 1 the oldest displaceable one of the three goes; with 1 against 1 the
    // newcomer is refused.
    if (most <= unverifiedByHost[host]) return false;
    displaced = oldestOf(busiest);
  }
  if (!displaced) return true;
  const bool wasHolder = !displaced->candidate;
  airPlayLog().info("[AirPlayControl] client replaced reason=connection-limit verified=%{bool}d holder=%{bool}d", false,
                    wasHolder);
  removeClient(displaced, Closing::abort);
  // Losing the holder opens the slot. The end of the old connection is reported first, then a
  // waiting candidate may move up, so asCandidate has to be worked out again: the newcomer takes
  // the slot if nobody did.
  if (wasHolder) {
    emitEvent({Event::ClientState{"cancelled: idle control connection replaced"}});
    promoteCandidate(displaced->endpoint.host);
    asCandidate = heldClient(false) != nullptr;
  }
  return true;
}

// Replaces a running timer and clears `late`. A verified connection is left without one.
void AirPlayControlServer::armVerifyDeadline(const std::shared_ptr<ClientContext>& client) {
  if (client->verifyDeadline) client->verifyDeadline->cancel();
  client->verifyDeadline.reset();
  client->late = false;
  if (client->verified) return;
  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  // Counts from roleSince, so arming again in the same role does not extend the time: under a
  // limit of 10 seconds, a role held for 4 leaves 6. A time already past is raised to zero and
  // fires through the queue.
  const Duration left = client->roleSince + std::chrono::duration_cast<Duration>(pairVerifyDeadline) - queue_.now();
  client->verifyDeadline = queue_.asyncAfter(std::max(left, Duration::zero()), [weak, weakClient] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (!self || !current || !self->isCurrent(current) || current->verified) return;
    PeerLogMuteScope mute(!current->loud);
    self->verifyDeadlinePassed(current);
  });
}

// The role decides the outcome. A candidate is closed, while a holder is marked late and keeps the
// slot until a candidate can replace it.
void AirPlayControlServer::verifyDeadlinePassed(const std::shared_ptr<ClientContext>& client) {
  client->verifyDeadline.reset();
  if (client->candidate) {
    airPlayLog().error("[AirPlayControl] client cancelled reason=verify-deadline role=candidate bufferedBytes=%ld",
                       static_cast<long>(client->buffer.size() - client->consumed));
    removeClient(client, Closing::abort);
    emitClientState(*client, "cancelled: control connection did not verify in time");
    return;
  }
  client->late = true;
  yieldLateHolder();
}

// Called when a holder becomes late and when a candidate starts reading, because either may come
// last. A holder that has verified or is within its PIN time stays.
void AirPlayControlServer::yieldLateHolder() {
  auto holder = heldClient(false);
  if (!holder || !holder->late || !displaceable(*holder) || !heldClient(true)) return;
  airPlayLog().info("[AirPlayControl] client replaced reason=verify-deadline verified=%{bool}d", false);
  removeClient(holder, Closing::abort);
  emitEvent({Event::ClientState{"cancelled: control connection did not verify in time"}});
  promoteCandidate(holder->endpoint.host);
}

// Fills an empty slot from the candidates already reading, and does nothing if an event handler
// has filled it meanwhile.
void AirPlayControlServer::promoteCandidate(const std::string& leavingHost) {
  if (heldClient(false)) return;
  std::shared_ptr<ClientContext> next;
  for (const auto& [key, client] : clients_) {
    if (!client->candidate || !client->reading) continue;
    if (!next) {
      next = client;
      continue;
    }
    const bool otherHost = client->endpoint.host != leavingHost;
    const bool nextOtherHost = next->endpoint.host != leavingHost;
    // Another host than the one leaving comes first, then the lower connection number. If host A
    // leaves, candidate 7 from B beats candidate 5 from A, and candidate 6 from C beats 7 from B.
    if (otherHost != nextOtherHost ? otherHost : client->endpoint.connection < next->endpoint.connection) next = client;
  }
  if (next) becomeHolder(next);
}

// The caller must have emptied the slot. Setting roleSince before arming gives an unverified
// client the full verify time in its new role.
void AirPlayControlServer::becomeHolder(const std::shared_ptr<ClientContext>& client) {
  PeerLogMuteScope mute(!client->loud);
  airPlayLog().info("[AirPlayControl] candidate takes the slot connection=%ld verified=%{bool}d",
                    static_cast<long>(client->endpoint.connection), client->verified);
  client->candidate = false;
  client->roleSince = queue_.now();
  armVerifyDeadline(client);
  emitEvent({Event::ClientReady{client->endpoint}});
  // The ClientReady handler may have removed this client; "ready" would then describe a connection
  // that is gone.
  if (!isCurrent(client)) return;
  emitEvent({Event::ClientState{"ready"}});
}

void AirPlayControlServer::emitTrace(const ClientContext& client, std::string line) const {
  if (client.loud) emitEvent({Event::Trace{std::move(line)}});
}

// Called after removeClient. A candidate's end goes to the trace, and the slot is untouched. A
// holder's end is emitted before promotion, so the owner hears of it before the next ClientReady.
void AirPlayControlServer::emitClientState(const ClientContext& client, std::string state) {
  if (client.candidate) {
    emitTrace(client, "candidate " + client.endpoint.description() + " " + state);
    return;
  }
  emitEvent({Event::ClientState{std::move(state)}});
  promoteCandidate(client.endpoint.host);
}

// Clients are addressed by connection number, so a late call for a connection already gone finds
// nothing and is ignored.
void AirPlayControlServer::markClientVerified(std::uint64_t connection) {
  std::shared_ptr<ClientContext> client = clientOfConnection(connection);
  if (!client) return;
  client->verified = true;
  client->loud = true;
  if (client->verifyDeadline) client->verifyDeadline->cancel();
  client->verifyDeadline.reset();
  // With `verified` already set, this cancels a running idle timer and starts no new one.
  updateDeadline(client, false);
  if (!client->candidate) return;
  // The newcomer proved a paired key: it is the phone come back, and its
  // old connection is given up without a word to the owner.
  if (auto holder = heldClient(false)) {
    airPlayLog().info("[AirPlayControl] client replaced reason=verified-newcomer endpoint=%{public}s",
                      holder->endpoint.description());
    removeClient(holder, Closing::abort);
  }
  becomeHolder(client);
}

// Showing a PIN again renews the protection. The updateDeadline call restarts an idle timer with
// the longer limit; on a busy connection that limit applies once it falls idle.
void AirPlayControlServer::markClientAwaitingPIN(std::uint64_t connection) {
  if (auto client = clientOfConnection(connection)) {
    client->awaitingPIN = true;
    client->pinShownAt = queue_.now();
    client->loud = true;
    updateDeadline(client, false);
  }
}

// Lets a waiting connection take the slot before it has verified. True means that it holds the
// slot on return; false, that it is gone or the holder may not be displaced.
bool AirPlayControlServer::claimSlot(std::uint64_t connection) {
  auto client = clientOfConnection(connection);
  if (!client) return false;
  if (!client->candidate) return true;
  auto holder = heldClient(false);
  if (holder && !displaceable(*holder)) return false;
  if (holder) {
    airPlayLog().info("[AirPlayControl] client replaced reason=claimed connection=%ld",
                      static_cast<long>(holder->endpoint.connection));
    emitEvent({Event::ClientState{"cancelled: idle control connection replaced"}});
    if (!isCurrent(client)) return false;
    // The event handler may have removed the old holder. If it is still there it is not closed but
    // becomes a candidate, with a verify deadline of its own that starts now.
    if (isCurrent(holder)) {
      holder->candidate = true;
      holder->roleSince = queue_.now();
      armVerifyDeadline(holder);
    }
  }
  becomeHolder(client);
  // becomeHolder emits events whose handlers can change the roles again, so the answer is read
  // from the state afterwards.
  return isCurrent(client) && !client->candidate;
}

// Checks the context as well as the key, because a new socket may be given the address of a
// deleted one.
bool AirPlayControlServer::isCurrent(const std::shared_ptr<ClientContext>& client) const {
  auto found = clients_.find(client->socket.data());
  return client->socket && found != clients_.end() && found->second == client;
}

// Also called when reading starts and when a pause ends, since readyRead is not repeated for bytes
// that already wait.
void AirPlayControlServer::receive(const std::shared_ptr<ClientContext>& client) {
  if (!client->reading || client->heldForReplies) return;
  QTcpSocket* socket = client->socket;
  // Handling a chunk may remove the client or pause it, so both are checked before the socket is
  // read again.
  while (isCurrent(client) && !client->heldForReplies && socket->bytesAvailable() > 0) {
    QByteArray chunk = socket->read(static_cast<qint64>(maximumReadBytes));
    if (chunk.isEmpty()) break;
    bool complete = client->peerFinished && socket->bytesAvailable() == 0;
    airPlayLog().info("[AirPlayControl] receive data bytes=%ld isComplete=%{bool}d", static_cast<long>(chunk.size()),
                      complete);
    appendChunk(client, Bytes(chunk.begin(), chunk.end()));
  }
  // The end of the stream counts once the socket is empty. A paused client stays until
  // repliesWritten resumes it and calls receive again.
  if (!isCurrent(client) || client->heldForReplies || !client->peerFinished || socket->bytesAvailable() > 0) return;
  airPlayLog().info("[AirPlayControl] peer closed control connection finalBufferedBytes=%ld",
                    static_cast<long>(client->buffer.size() - client->consumed));
  // A graceful close lets replies to the final requests still go out.
  removeClient(client, Closing::graceful);
  emitClientState(*client, "peer closed");
}

void AirPlayControlServer::appendChunk(const std::shared_ptr<ClientContext>& client, const Bytes& chunk) {
  client->buffer.insert(client->buffer.end(), chunk.begin(), chunk.end());
  // Measures unread bytes, leaving out requests already handled that still occupy the front of the
  // buffer.
  if (client->buffer.size() - client->consumed > maximumBufferedBytes) {
    airPlayLog().error("[AirPlayControl] client cancelled reason=request-buffer-limit bufferedBytes=%ld",
                       static_cast<long>(client->buffer.size() - client->consumed));
    client->buffer.clear();
    client->consumed = 0;
    client->head.reset();
    removeClient(client, Closing::abort);
    emitClientState(*client, "rejected: control request too large");
    return;
  }
  drain(client);
}

void AirPlayControlServer::drain(const std::shared_ptr<ClientContext>& client) {
  // Each header block is read once, and a body that trickles in costs only
  // a length check per chunk; consumed bytes leave the buffer in one go.
  bool completed = false;
  // The pause is tested between requests too, so a chunk holding many requests stops being worked
  // off when replies pile up.
  while (isCurrent(client) && client->buffer.size() > client->consumed && !holdForPendingReplies(client)) {
    ByteSpan pending(client->buffer.data() + client->consumed, client->buffer.size() - client->consumed);
    if (!client->head) {
      auto parsed = AirPlayControlRequest::parseHead(pending, client->scanned);
      if (!parsed) {
        std::string error = toString(parsed.error());
        std::size_t buffered = pending.size();
        airPlayLog().error("[AirPlayControl] parse failed error=%{public}s bufferedBytes=%ld", error,
                           static_cast<long>(buffered));
        emitTrace(*client, "parse-failed bufferedBytes=" + std::to_string(buffered) + " error=" + error);
        // After a malformed header block the start of the next request is unknown, so everything
        // buffered is dropped. The peer gets a 400 without CSeq and the connection stays open.
        client->buffer.clear();
        client->consumed = 0;
        client->scanned = 0;
        client->head.reset();
        if (isCurrent(client)) send(malformedRequestReply(), std::nullopt, "RTSP/1.0", *client);
        break;
      }
      if (!parsed->has_value()) {
        // The next chunk continues the search from about here instead of from the start of the
        // block.
        client->scanned = pending.size();
        break;
      }
      client->head = std::move(**parsed);
    }
    // The parsed head stays in the client, so later chunks of the body are only measured against
    // it.
    if (pending.size() < client->head->consumedBytes) break;
    AirPlayControlRequest request = std::move(client->head->request);
    request.body.assign(pending.begin() + static_cast<std::ptrdiff_t>(client->head->bodyStart),
                        pending.begin() + static_cast<std::ptrdiff_t>(client->head->consumedBytes));
    // The client's state is brought up to date before dispatch, because the handler may answer at
    // once or call back into the server.
    client->consumed += client->head->consumedBytes;
    client->head.reset();
    client->scanned = 0;
    completed = true;
    dispatch(client, request);
  }
  // Erasing moves the remaining bytes forward, so it waits until nothing remains or the consumed
  // part has reached a full read size. `scanned` needs no change because it counts from
  // `consumed`.
  if (client->consumed > 0 && (client->consumed == client->buffer.size() || client->consumed >= maximumReadBytes)) {
    client->buffer.erase(client->buffer.begin(),
                         client->buffer.begin() + static_cast<std::ptrdiff_t>(client->consumed));
    client->consumed = 0;
  }
  if (isCurrent(client)) updateDeadline(client, completed);
}

// Sets the pause as well as testing for it. Exactly the limit still passes; one byte more pauses
// the client, and repliesWritten ends that.
bool AirPlayControlServer::holdForPendingReplies(const std::shared_ptr<ClientContext>& client) {
  if (client->heldForReplies) return true;
  auto pending = client->socket ? client->socket->bytesToWrite() : 0;
  if (pending <= static_cast<qint64>(maximumPendingReplyBytes)) return false;
  client->heldForReplies = true;
  airPlayLog().info("[AirPlayControl] receive paused reason=pending-replies pendingReplyBytes=%ld bufferedBytes=%ld",
                    static_cast<long>(pending), static_cast<long>(client->buffer.size() - client->consumed));
  return true;
}

void AirPlayControlServer::repliesWritten(const std::shared_ptr<ClientContext>& client) {
  if (!client->heldForReplies) {
    // The last reply byte has left, which may be the moment the connection falls idle.
    if (client->socket && client->socket->bytesToWrite() == 0)
      updateIdleState(client, client->buffer.size() > client->consumed);
    return;
  }
  auto pending = client->socket->bytesToWrite();
  if (pending > static_cast<qint64>(maximumPendingReplyBytes)) {
    updateDeadline(client, true);  // the peer reads: a slow reader is no stalled one
    return;
  }
  // Must be cleared before drain, which would otherwise see the client as still held and do
  // nothing.
  client->heldForReplies = false;
  airPlayLog().info("[AirPlayControl] receive resumed pendingReplyBytes=%ld bufferedBytes=%ld",
                    static_cast<long>(pending), static_cast<long>(client->buffer.size() - client->consumed));
  // Requests already buffered go before newer bytes from the socket, which keeps them in order.
  // drain may pause the client again, and receive then returns at once.
  drain(client);
  if (isCurrent(client)) receive(client);
}

// Keeps the request deadline running while a request is incomplete or replies block reading.
// Progress means a completed request or replies being written.
void AirPlayControlServer::updateDeadline(const std::shared_ptr<ClientContext>& client, bool progressed) {
  bool waiting = client->heldForReplies || client->buffer.size() > client->consumed;
  if (!waiting || progressed) {
    if (client->deadline) client->deadline->cancel();
    client->deadline.reset();
  }
  updateIdleState(client, waiting);
  // A running timer is kept, so trickling bytes win no time: a request begun at second 0 and
  // continued at second 5 is still measured from 0.
  if (!waiting || client->deadline) return;
  std::uint64_t generation = ++client->deadlineGeneration;
  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  client->deadline = queue_.asyncAfter(requestDeadline, [weak, weakClient, generation] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (!self || !current || !self->isCurrent(current)) return;
    PeerLogMuteScope mute(!current->loud);
    self->deadlinePassed(current, generation);
  });
}

// Idle: no request under way, none unanswered, no reply left to write. An
// idle connection that has not verified a pairing is closed after a while.
void AirPlayControlServer::updateIdleState(const std::shared_ptr<ClientContext>& client, bool waiting) {
  const bool busy = waiting || client->awaitingReplies > 0 || (client->socket && client->socket->bytesToWrite() > 0);
  // The timer is cancelled in both cases, so an idle period is measured anew from the latest call.
  if (client->idleTimer) client->idleTimer->cancel();
  client->idleTimer.reset();
  if (busy) {
    client->idleSince.reset();
    return;
  }
  client->idleSince = queue_.now();
  if (client->verified) return;
  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  const Duration limit = client->awaitingPIN ? std::chrono::duration_cast<Duration>(pinEntryIdleLimit)
                                             : std::chrono::duration_cast<Duration>(unverifiedIdleLimit);
  client->idleTimer = queue_.asyncAfter(limit, [weak, weakClient] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (!self || !current || !self->isCurrent(current)) return;
    PeerLogMuteScope mute(!current->loud);
    airPlayLog().error("[AirPlayControl] client cancelled reason=idle-unverified bufferedBytes=%ld",
                       static_cast<long>(current->buffer.size() - current->consumed));
    self->removeClient(current, Closing::abort);
    self->emitClientState(*current, "cancelled: idle control connection without a verified pairing");
  });
}

void AirPlayControlServer::deadlinePassed(const std::shared_ptr<ClientContext>& client, std::uint64_t generation) {
  // A callback left from an earlier timer carries a lower number and must not close a client that
  // has moved on.
  if (generation != client->deadlineGeneration) return;
  airPlayLog().error(
      "[AirPlayControl] client cancelled reason=request-deadline bufferedBytes=%ld pendingReplyBytes=%ld",
      static_cast<long>(client->buffer.size() - client->consumed),
      static_cast<long>(client->socket ? client->socket->bytesToWrite() : 0));
  client->buffer.clear();
  client->consumed = 0;
  removeClient(client, Closing::abort);
  emitClientState(*client, "cancelled: control request not completed in time");
}

// Hands one request to the handler together with a responder. Log and trace use the redacted
// headers, not the raw ones.
void AirPlayControlServer::dispatch(const std::shared_ptr<ClientContext>& client,
                                    const AirPlayControlRequest& request) {
  std::optional<std::string> cseq = request.headerValue("CSeq");
  std::string headers = request.sanitizedHeadersForLog();
  airPlayLog().info("[AirPlayControl] request method=%{public}s path=%{public}s cseq=%{public}s bodyBytes=%ld "
                    "headers=%{public}s",
                    request.method, request.path, cseqText(cseq), static_cast<long>(request.body.size()), headers);
  emitTrace(*client, "request method=" + request.method + " path=" + request.path + " cseq=" + cseqText(cseq) +
                         " bodyBytes=" + std::to_string(request.body.size()) + " headers=" + headers);
  if (!requestHandler_ || !isCurrent(client)) return;
  if (client->candidate) {
    // A phone that closed and connected again at once: its old connection's
    // end may not have been seen yet, and the slot is then this one's.
    settleHeldClients();
    // The sweep covers this client too and may just have removed it.
    if (!isCurrent(client)) return;
  }
  // The peer has moved on from the PIN prompt; the handler can set the state again through
  // markClientAwaitingPIN.
  client->awaitingPIN = false;

  std::weak_ptr<AirPlayControlServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  // Raised before the handler runs, since the reply may come within that call. The count falls
  // only when the responder is used, so a request left unanswered keeps the connection busy and
  // without an idle timer.
  ++client->awaitingReplies;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // May be called from another thread and after the connection has gone. It holds copies of CSeq
  // and version and weak pointers to the rest, and the atomic flag lets the first call alone
  // through.
  Respond respond = [weak, weakClient, cseq, protocolVersion = request.protocolVersion,
                     answered](AirPlayControlResponse response) {
    if (answered->exchange(true)) return;  // one reply per request
    auto deliver = [weak, weakClient, cseq, protocolVersion, response = std::move(response)] {
      auto self = weak.lock();
      auto current = weakClient.lock();
      if (!self || !current || !self->isCurrent(current)) return;
      PeerLogMuteScope mute(!current->loud);
      if (current->awaitingReplies > 0) --current->awaitingReplies;
      self->send(response, cseq, protocolVersion, *current);
      // send emits a trace, and its handler may have removed the client.
      if (self->isCurrent(current))
        self->updateIdleState(current, current->heldForReplies || current->buffer.size() > current->consumed);
    };
    auto self = weak.lock();
    if (!self) return;
    // On the queue the reply is sent immediately; from elsewhere it is posted there, because the
    // socket belongs to the queue's thread.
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
  airPlayLog().info("[AirPlayControl] response status=%ld reason=%{public}s cseq=%{public}s bodyBytes=%ld",
                    static_cast<long>(response.statusCode), response.reasonPhrase, cseqText(cseq),
                    static_cast<long>(response.body.size()));
  emitTrace(client, "response status=" + std::to_string(response.statusCode) + " reason=" + response.reasonPhrase +
                        " cseq=" + cseqText(cseq) + " bodyBytes=" + std::to_string(response.body.size()));
  if (!client.socket) return;
  if (client.socket->state() != QAbstractSocket::ConnectedState) {
    // The socket layer closes both directions once the peer ends its side.
    airPlayLog().error("[AirPlayControl] response send failed error=%{public}s",
                       client.socket->errorString().toStdString());
    return;
  }
  // The socket takes the bytes into its own write buffer and sends them later. They count in
  // bytesToWrite, from which holdForPendingReplies decides whether to pause.
  qint64 written = client.socket->write(reinterpret_cast<const char*>(wire.data()), static_cast<qint64>(wire.size()));
  if (written != static_cast<qint64>(wire.size())) {
    airPlayLog().error("[AirPlayControl] response send failed error=%{public}s",
                       client.socket->errorString().toStdString());
  }
}

void AirPlayControlServer::connectionFailed(const std::shared_ptr<ClientContext>& client,
                                            const std::string& description) {
  // Whether reading had begun decides the wording: before that the connection itself failed,
  // afterwards receiving did.
  if (client->reading) {
    airPlayLog().error("[AirPlayControl] receive failed error=%{public}s bufferedBytes=%ld", description,
                       static_cast<long>(client->buffer.size() - client->consumed));
    removeClient(client, Closing::abort);
    emitClientState(*client, "receive failed: " + description);
  } else {
    airPlayLog().error("[AirPlayControl] client failed error=%{public}s", description);
    removeClient(client, Closing::abort);
    emitClientState(*client, "failed: " + description);
  }
}

// Takes the client off the map, cancels its timers and closes the socket, without emitting an
// event or filling the slot. Both are left to the caller, which knows the reason.
void AirPlayControlServer::removeClient(const std::shared_ptr<ClientContext>& client, Closing closing) {
  clients_.erase(client->socket.data());
  QPointer<QTcpSocket> socket = client->socket;
  client->reading = false;
  if (client->deadline) client->deadline->cancel();
  client->deadline.reset();
  if (client->idleTimer) client->idleTimer->cancel();
  client->idleTimer.reset();
  client->idleSince.reset();
  if (client->verifyDeadline) client->verifyDeadline->cancel();
  client->verifyDeadline.reset();
  if (!socket) return;
  // Must precede closing, because abort and disconnectFromHost can emit signals that would lead
  // back into this server.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  // An unconnected socket will not emit disconnected any more, so waiting for that signal below
  // would be in vain.
  if (closing == Closing::abort || socket->state() == QAbstractSocket::UnconnectedState) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Replies already written still reach a peer that only ended its own side.
  // The grace timer goes with the socket, so closed connections leave none.
  WorkItemHandle grace = queue_.asyncAfter(closingGrace, [socket] {
    if (socket) socket->deleteLater();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, grace] {
    if (grace) grace->cancel();
    if (socket) socket->deleteLater();
  });
  // Comes after the connect above because disconnected can be emitted during this call when
  // nothing is left to write.
  socket->disconnectFromHost();
}

// Closes everything without client events and ends with a single Stopped, even if no listener was
// active. With listener_ null again, start may follow.
void AirPlayControlServer::stop(std::string_view reason) {
  airPlayLog().info("[AirPlayControl] stop requested reason=%{public}s", reason);
  // Moving the map out makes the clients non-current at once and lets the loop run undisturbed
  // while removeClient erases from clients_.
  auto clients = std::move(clients_);
  clients_.clear();
  for (auto& [key, client] : clients) removeClient(client, Closing::abort);
  if (listener_) {
    QObject::disconnect(listener_, nullptr, nullptr, nullptr);
    listener_->close();
    listener_->deleteLater();
    listener_ = nullptr;
    airPlayLog().info("[AirPlayControl] listener cancelled");
  }
  emitEvent({Event::Stopped{}});
}

// Picks the text by the type the variant holds. Payloads are inserted as they are, without quotes,
// as in "ready(port: 7000)".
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
