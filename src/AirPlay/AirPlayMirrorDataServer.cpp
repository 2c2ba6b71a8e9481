/*
 * Accepts a mirroring connection over TCP, cuts its bytes into header and payload pairs, and hands
 * each complete packet to the event handler. Socket signals and queued turns both lead to
 * readAvailable, which fills the buffer armed by receiveHeader or receivePayload and passes it to
 * completeReceive; that arms the next receive. The handler answers a packet it could decrypt by
 * calling confirmConnection, which decides whether a newcomer may replace the connection. Handlers
 * run synchronously and may stop the server, so state is settled before an event is emitted and
 * tested again afterwards.
 */
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayLog.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/ioctl.h>

#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

constexpr std::size_t kHeaderSize = AirPlayMirrorPacket::headerSize;
// A connection must prove the session's key within this time of being
// ready: the phone sends its first picture at once.
constexpr auto kProofDeadline = std::chrono::seconds(3);
// What the socket may hold beyond the packet being read. Past it the kernel's
// window closes and TCP flow control slows a sender that outpaces the decoder.
constexpr qint64 kSocketReadBufferBytes = 512 * 1024;

NetworkEndpoint peerEndpoint(const QTcpSocket& socket) {
  return NetworkEndpoint::hostPort(NetworkHost::fromText(socket.peerAddress().toString().toStdString()),
                                   socket.peerPort());
}

// The length is tested before the bytes are compared, as the buffer is not null-terminated text.
// completeReceive uses this to log a stray request apart from a malformed header; both are
// dropped.
bool beginsLikeRequestLine(const Bytes& header) {
  auto startsWith = [&](const char* word) {
    std::size_t n = std::strlen(word);
    return header.size() >= n && std::memcmp(header.data(), word, n) == 0;
  };
  return startsWith("POST") || startsWith("GET");
}

}  // namespace

// State of one accepted socket. The flags go from false to true once, except readScheduled, which
// follows each queued read; want, buffer, filled and header describe the receive in progress.
struct AirPlayMirrorDataServer::Connection {
  // With none, no receive is armed: readAvailable takes nothing and the bytes stay in the socket.
  enum class Want { none, header, payload };

  QTcpSocket* socket = nullptr;
  Want want = Want::none;
  // Sized to exactly what is awaited, so a receive is complete when filled equals its size.
  Bytes buffer;
  std::size_t filled = 0;
  std::optional<AirPlayMirrorPacket> header;  // the packet whose payload is being read
  bool ended = false;                         // the peer closed its side
  bool failed = false;                        // the socket reported an error
  bool proven = false;                        // a payload decrypted under the session's key
  bool cancelled = false;
  bool readied = false;                       // its ready state has been handled
  bool readScheduled = false;                 // a later turn goes on reading
};

std::shared_ptr<AirPlayMirrorDataServer> AirPlayMirrorDataServer::create(DispatchQueue& queue,
                                                                         std::optional<NetworkHost> expectedHost,
                                                                         EventHandler onEvent) {
  return std::shared_ptr<AirPlayMirrorDataServer>(
      new AirPlayMirrorDataServer(queue, std::move(expectedHost), std::move(onEvent)));
}

AirPlayMirrorDataServer::AirPlayMirrorDataServer(DispatchQueue& queue, std::optional<NetworkHost> expectedHost,
                                                 EventHandler onEvent)
    : queue_(queue), onEvent_(std::move(onEvent)), expectedHost_(std::move(expectedHost)) {}

AirPlayMirrorDataServer::~AirPlayMirrorDataServer() {
  // Releasing the server only releases what it holds; nothing is reported.
  if (connection_ && connection_->socket) {
    QObject::disconnect(connection_->socket, nullptr, nullptr, nullptr);
    // Deletion is left to the event loop, because the last reference to the server may be dropped
    // while a signal of this socket is still being delivered.
    connection_->socket->deleteLater();
  }
  if (listener_) {
    QObject::disconnect(listener_, nullptr, nullptr, nullptr);
    listener_->deleteLater();
  }
}

void AirPlayMirrorDataServer::emitEvent(Event event) {
  if (onEvent_) onEvent_(std::move(event));
}

// Without an expected host nothing matches, so accept turns every peer away.
bool AirPlayMirrorDataServer::endpoint(const NetworkEndpoint& endpoint, const std::optional<NetworkHost>& matches) {
  if (!matches) return false;
  if (!endpoint.host()) return false;
  return *endpoint.host() == *matches;
}

void AirPlayMirrorDataServer::start() {
  if (listener_) {
    airPlayLog().info("[AirPlayMirrorData] start skipped reason=listener-already-active");
    return;
  }
  auto* listener = new QTcpServer();
  // Any address of either family, on a port the system picks.
  if (!listener->listen(QHostAddress::Any, 0)) {
    // This failure is reported before start returns, unlike readiness, which comes on a later
    // turn. listener_ is still null here, so start can be called again.
    std::string error = listener->errorString().toStdString();
    delete listener;
    airPlayLog().error("[AirPlayMirrorData] listener create failed error=%{public}s", error);
    emitEvent(Event::failed(error));
    return;
  }
  listener_ = listener;
  // Each listener gets its own number. A report queued for listener 1 is dropped once a stop and a
  // new start have made listener 2 current.
  const std::uint64_t id = ++listenerId_;
  std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
  QObject::connect(listener, &QTcpServer::newConnection, listener, [weak] {
    if (auto self = weak.lock()) self->acceptPending();
  });
  QObject::connect(listener, &QTcpServer::acceptError, listener, [weak, id, listener](QAbstractSocket::SocketError) {
    if (auto self = weak.lock())
      self->handleListenerState(ListenerState::failed, id, listener->errorString().toStdString());
  });
  airPlayLog().info("[AirPlayMirrorData] listener start requested port=system-assigned");
  // Queued so that start has returned before the handler learns the port. A stop in between clears
  // listener_, and the report is then dropped.
  queue_.async([weak, id] {
    if (auto self = weak.lock()) self->handleListenerState(ListenerState::ready, id);
  });
}

void AirPlayMirrorDataServer::handleListenerState(ListenerState state, std::uint64_t listenerId,
                                                  const std::string& error) {
  // Handled ahead of the check below: stop has already cleared listener_ when this turn runs, so
  // that check would swallow the line.
  if (state == ListenerState::cancelled) {
    airPlayLog().info("[AirPlayMirrorData] listener cancelled");
    return;
  }
  // A listener that has since been cancelled reports nothing more.
  if (listenerId != listenerId_ || !listener_) return;
  switch (state) {
    case ListenerState::ready:
      if (listener_ && listener_->serverPort() != 0) {
        std::uint16_t port = listener_->serverPort();
        airPlayLog().info("[AirPlayMirrorData] listener ready port=%hu", port);
        emitEvent(Event::ready(port));
      } else {
        airPlayLog().error("[AirPlayMirrorData] listener ready without port");
        emitEvent(Event::failed("mirror listener ready without a port"));
      }
      break;
    case ListenerState::failed:
      airPlayLog().error("[AirPlayMirrorData] listener failed error=%{public}s", error);
      emitEvent(Event::failed(error));
      break;
    case ListenerState::cancelled: break;
  }
}

void AirPlayMirrorDataServer::acceptPending() {
  // Keeps the server alive through the loop, since an event emitted by accept may release the
  // owner's last reference.
  auto self = shared_from_this();
  // listener_ is tested on each pass because a handler reached through accept may have called
  // stop, which sets it to null.
  while (listener_ && listener_->hasPendingConnections()) {
    QTcpSocket* socket = listener_->nextPendingConnection();
    if (!socket) break;
    socket->setParent(nullptr);  // a connection outlives a replaced listener
    accept(socket);
  }
}

// Only the key proves a connection: headers, heartbeats and codec
// configurations travel in the clear, so anyone on the phone's host can send them.
bool AirPlayMirrorDataServer::holdsLiveConnection() const {
  // The socket's own state is asked as well as the flags, so a socket that has left the connected
  // state does not count even if its signal has not been handled yet.
  const auto& c = connection_;
  return c && c->proven && !c->cancelled && !c->ended && !c->failed && c->socket &&
         c->socket->state() == QAbstractSocket::ConnectedState;
}

// What the current connection has sent is read before it is judged: a busy
// receiver may not yet have reached the phone's first picture when a
// newcomer knocks. Bounded, so a holder's backlog costs the newcomer little.
void AirPlayMirrorDataServer::readBeforeJudging() {
  // Limits the passes below; each call of readAvailable returns after one packet at the latest.
  constexpr int kPacketsReadBeforeJudging = 64;
  // A copy, so the connection's state survives if a handler stops the server and connection_ is
  // reset during the reads.
  const auto c = connection_;
  // A newcomer may knock before the current one's ready turn has come.
  if (c && !c->readied && !c->cancelled) handleConnectionState(ConnectionState::ready, c);
  for (int i = 0; i < kPacketsReadBeforeJudging; ++i) {
    // Tested on each pass, since handling a packet may prove the connection or cancel it. No
    // receive is armed while a packet's event is running, so a call from inside the handler reads
    // nothing.
    if (!c || c->proven || c->cancelled || c->ended || c->failed || !c->socket || c->want == Connection::Want::none)
      return;
    // Only with bytes in the kernel's queue: a wait that finds none fails the socket.
    int waiting = 0;
    const auto fd = c->socket->socketDescriptor();
    if (c->socket->bytesAvailable() == 0 && fd >= 0 && ::ioctl(static_cast<int>(fd), FIONREAD, &waiting) == 0 &&
        waiting > 0)
      c->socket->waitForReadyRead(0);
    const std::int64_t before = receivedPacketCount_;
    c->readScheduled = false;  // the turn already scheduled finds nothing left or reads on
    readAvailable(c);
    // No packet was completed by this read, so there is nothing further to judge the connection
    // by.
    if (receivedPacketCount_ == before) return;
  }
}

void AirPlayMirrorDataServer::confirmConnection() {
  // Relies on being called inside the packet's event: receives are armed for the current
  // connection alone, so connection_ is then the packet's sender. At another moment this would
  // mark whichever connection happens to be current.
  if (connection_ && !connection_->cancelled) connection_->proven = true;
}

bool AirPlayMirrorDataServer::connectionProven() const {
  return connection_ && !connection_->cancelled && connection_->proven;
}

void AirPlayMirrorDataServer::accept(QTcpSocket* socket) {
  NetworkEndpoint remote = peerEndpoint(*socket);
  std::string description = remote.description();
  // The phone's stream keeps its connection once it has proved the key: a
  // newcomer, even from its host, waits for the next SETUP. A connection that
  // has not, or has ended, gives way.
  const bool unexpected = !endpoint(remote, expectedHost_);
  // Reading comes before the test of holdsLiveConnection because it may prove the current
  // connection and so change the answer. A peer from another host is refused without this work.
  if (!unexpected) readBeforeJudging();
  if (unexpected || holdsLiveConnection()) {
    // The event shares the log's limit: when next() gives no count, the refusal is neither logged
    // nor reported, so repeated attempts do not flood the handler.
    if (auto count = rejectedLines_.next()) {
      airPlayLog().error("[AirPlayMirrorData] client rejected reason=%{public}s endpoint=%{public}s count=%ld",
                         unexpected ? "unexpected-peer" : "stream-connected", description, *count);
      emitEvent(Event::clientState(unexpected ? "rejected: unexpected mirror peer"
                                              : "rejected: mirror stream already connected"));
    }
    socket->abort();
    socket->deleteLater();
    return;
  }
  airPlayLog().info("[AirPlayMirrorData] client accepted endpoint=%{public}s", description);
  // Cancelling reports on a later turn, so the handler hears "cancelled" for the old connection
  // after the new one has taken its place.
  if (connection_) cancel(connection_);

  socket->setReadBufferSize(kSocketReadBufferBytes);
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  connection_ = connection;

  // The slots and the queued turn hold weak references, so a waiting signal or turn keeps neither
  // the server nor the connection alive.
  std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak, weakConnection] {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    if (self && c) self->readAvailable(c);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak, weakConnection] {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    if (!self || !c) return;
    // Set before reading: readAvailable then knows that the bytes still buffered are the last, and
    // reports the end once they are used up.
    c->ended = true;
    self->readAvailable(c);
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [weak, weakConnection, socket](QAbstractSocket::SocketError error) {
    // The peer's orderly close arrives as `disconnected`.
                     if (error == QAbstractSocket::RemoteHostClosedError) return;
                     auto self = weak.lock();
                     auto c = weakConnection.lock();
                     if (self && c) self->handleSocketError(c, socket->errorString().toStdString());
                   });
  // An accepted socket is connected already; it becomes ready on the queue's next turn.
  queue_.async([weak, weakConnection] {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    // readBeforeJudging may have handled the ready state already; doing it twice would discard a
    // partly filled header and start a second deadline.
    if (self && c && !c->cancelled && !c->readied) self->handleConnectionState(ConnectionState::ready, c);
  });
}

void AirPlayMirrorDataServer::handleConnectionState(ConnectionState state,
                                                    const std::shared_ptr<Connection>& connection,
                                                    const std::string& error) {
  auto self = shared_from_this();
  switch (state) {
    case ConnectionState::ready: {
      connection->readied = true;
      airPlayLog().info("[AirPlayMirrorData] client ready");
      emitEvent(Event::clientState("ready"));
      // The counter runs across all connections since the last stop, so silence is judged by
      // comparison: if it was 5 at this point and is still 5 at the deadline, this connection sent
      // no complete packet.
      const std::int64_t noted = receivedPacketCount_;
      std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
      std::weak_ptr<Connection> weakConnection = connection;
      queue_.asyncAfter(kProofDeadline, [weak, weakConnection, noted] {
        auto server = weak.lock();
        auto c = weakConnection.lock();
        // A connection that was replaced, stopped or cancelled meanwhile is left alone; its
        // deadline has no further meaning.
        if (!server || !c || server->connection_ != c || c->cancelled) return;
        // A last read, so that a packet already waiting in the socket can still prove the
        // connection before it is closed.
        server->readBeforeJudging();
        if (c->cancelled || c->proven) return;
        if (server->receivedPacketCount_ == noted) {
          airPlayLog().error("[AirPlayMirrorData] client ready but no packets after 3s packetCount=%ld",
                             server->receivedPacketCount_);
          server->emitEvent(Event::clientState("ready-no-packets"));
        }
        server->rejectedLines_.log(airPlayLog(), LogLevel::error,
                                   "[AirPlayMirrorData] client closed reason=no-proof packetCount=%ld",
                                   server->receivedPacketCount_);
        // connection_ keeps pointing to the cancelled connection. That blocks nobody:
        // holdsLiveConnection is false for it, and the next accept overwrites it.
        server->cancel(c);
      });
      // The header must be armed before reading. Signals that came before this turn found no
      // receive armed and took nothing, so the bytes they announced are picked up here.
      receiveHeader(connection);
      readAvailable(connection);
      break;
    }
    case ConnectionState::failed:
      airPlayLog().error("[AirPlayMirrorData] client failed error=%{public}s", error);
      emitEvent(Event::clientState("failed: " + error));
      break;
    case ConnectionState::cancelled:
      airPlayLog().info("[AirPlayMirrorData] client cancelled");
      emitEvent(Event::clientState("cancelled"));
      break;
  }
}

void AirPlayMirrorDataServer::receiveHeader(const std::shared_ptr<Connection>& connection) {
  // The connection may have been stopped or replaced by the handler of the packet just delivered;
  // arming it again would revive a stream that has given way.
  if (connection != connection_ || connection->cancelled) {
    airPlayLog().info("[AirPlayMirrorData] header receive skipped reason=stale-connection");
    connection->want = Connection::Want::none;
    return;
  }
  connection->want = Connection::Want::header;
  connection->header.reset();
  connection->buffer.resize(kHeaderSize);
  connection->filled = 0;
}

void AirPlayMirrorDataServer::receivePayload(const AirPlayMirrorPacket& packet,
                                             const std::shared_ptr<Connection>& connection) {
  // Tested before the buffer is allocated, because the size comes from the peer's header. A
  // payload of exactly 20971520 bytes is still accepted; one more byte closes the connection.
  if (packet.payloadSize > maximumPayloadBytes_) {
    airPlayLog().error("[AirPlayMirrorData] payload too large size=%ld max=%ld", packet.payloadSize,
                       maximumPayloadBytes_);
    emitEvent(Event::clientState("payload too large: " + std::to_string(packet.payloadSize)));
    connection->want = Connection::Want::none;
    cancel(connection);
    return;
  }
  connection->want = Connection::Want::payload;
  connection->header = packet;
  // A size of zero gives an empty buffer, which readAvailable treats as complete without reading,
  // so a packet without payload is delivered too.
  connection->buffer = Bytes(static_cast<std::size_t>(packet.payloadSize));
  connection->filled = 0;
}

// One complete packet per turn of the queue: the work each packet started
// (decode completions above all) runs before the next packet is taken, and
// what the peer sends meanwhile waits in the socket.
void AirPlayMirrorDataServer::readAvailable(const std::shared_ptr<Connection>& connection) {
  auto self = shared_from_this();
  if (connection->readScheduled) return;  // the scheduled turn reads it
  // A header leads straight on to its payload in the same turn. If a header of 128 bytes arrives
  // as 48 and then 80, the first call stores 48 and leaves the loop, and the next asks for the
  // remaining 80.
  while (!connection->cancelled && connection->socket && connection->want != Connection::Want::none) {
    std::size_t need = connection->buffer.size() - connection->filled;
    if (need > 0) {
      qint64 got =
          connection->socket->bytesAvailable() > 0
              ? connection->socket->read(reinterpret_cast<char*>(connection->buffer.data() + connection->filled),
                                         static_cast<qint64>(need))
              : 0;
      if (got > 0) connection->filled += static_cast<std::size_t>(got);
      if (connection->filled < connection->buffer.size()) break;
    }
    // Noted beforehand, because completeReceive changes want to the next receive.
    const bool packet = connection->want == Connection::Want::payload;
    completeReceive(connection);
    if (packet) {
      // The handler may have cancelled the connection, which clears its socket. After the peer has
      // closed, another turn is needed even with no bytes left, or the end of the stream would not
      // be reported.
      if (!connection->cancelled && connection->socket &&
          (connection->socket->bytesAvailable() > 0 || connection->ended))
        scheduleRead(connection);
      return;
    }
  }
  // Whatever arrived with the end of the stream has been used; a receive
  // still waiting now can never complete.
  if (connection->ended && !connection->cancelled && connection->want != Connection::Want::none) {
    handleEndOfStream(connection);
  }
}

void AirPlayMirrorDataServer::scheduleRead(const std::shared_ptr<Connection>& connection) {
  // While this is set, readAvailable returns at once, so a readyRead signal arriving earlier
  // cannot take a second packet ahead of the queued work.
  connection->readScheduled = true;
  std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  queue_.async([weak, weakConnection] {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    if (!self || !c) return;
    // Cleared first, or readAvailable would take this for a read still to come and return.
    c->readScheduled = false;
    self->readAvailable(c);
  });
}

void AirPlayMirrorDataServer::completeReceive(const std::shared_ptr<Connection>& connection) {
  if (connection->want == Connection::Want::header) {
    if (beginsLikeRequestLine(connection->buffer)) {
      headerLines_.log(airPlayLog(), LogLevel::info,
                       "[AirPlayMirrorData] HTTP-like data request observed on mirror socket; ignoring bytes=%ld",
                       connection->buffer.size());
      // The block is dropped whole and the bytes right after it are read as the next header; the
      // connection stays open.
      receiveHeader(connection);
      return;
    }
    auto packet = AirPlayMirrorPacket::fromHeaderData(connection->buffer);
    if (!packet) {
      headerLines_.log(airPlayLog(), LogLevel::error, "[AirPlayMirrorData] malformed header bytes=%ld",
                       connection->buffer.size());
      receiveHeader(connection);
      return;
    }
    receivePayload(*packet, connection);
    return;
  }
  // Packet and payload are moved out and the receive is disarmed before the event, so a handler
  // that stops the server or causes another read finds no half-used buffer.
  AirPlayMirrorPacket packet = *connection->header;
  Bytes payload = std::move(connection->buffer);
  connection->buffer.clear();
  connection->header.reset();
  connection->want = Connection::Want::none;
  ++receivedPacketCount_;
  const std::int64_t count = receivedPacketCount_;
  // Packets whose count the limit does not allow are logged at debug level. The level is tested
  // before the description is built, which spares that work for each packet when the level is off.
  LogLevel level = PeerLogLimit::allows(static_cast<long>(count)) ? LogLevel::info : LogLevel::debug;
  if (airPlayLog().isEnabled(level)) {
    airPlayLog().log(level, "[AirPlayMirrorData] packet count=%ld %{public}s", count, packet.diagnosticDescription());
  }
  emitEvent(Event::packetEvent(std::move(packet), std::move(payload)));
  // Armed after the handler has returned; if it stopped the server, receiveHeader sees the stale
  // connection and leaves it disarmed.
  receiveHeader(connection);
}

void AirPlayMirrorDataServer::handleEndOfStream(const std::shared_ptr<Connection>& connection) {
  // want is saved and then cleared, so the end is reported once. An incomplete payload is
  // discarded and never reaches the handler as a packet.
  auto want = connection->want;
  connection->want = Connection::Want::none;
  connection->buffer.clear();
  connection->header.reset();
  // This is also the ordinary end between two packets, when no byte of a next header has arrived.
  if (want == Connection::Want::header) {
    airPlayLog().info("[AirPlayMirrorData] peer closed before header");
    emitEvent(Event::clientState("peer closed before header"));
  } else if (want == Connection::Want::payload) {
    airPlayLog().info("[AirPlayMirrorData] peer closed before payload");
    emitEvent(Event::clientState("peer closed before payload"));
  }
}

void AirPlayMirrorDataServer::handleSocketError(const std::shared_ptr<Connection>& connection,
                                                const std::string& error) {
  auto self = shared_from_this();
  auto want = connection->want;
  connection->want = Connection::Want::none;
  // Set before the events, so the connection no longer counts as live while their handlers run. It
  // is not cancelled here; the next accepted newcomer or a stop does that.
  connection->failed = true;
  if (want == Connection::Want::header) {
    airPlayLog().error("[AirPlayMirrorData] header receive failed error=%{public}s", error);
    emitEvent(Event::clientState("header receive failed: " + error));
  } else if (want == Connection::Want::payload) {
    airPlayLog().error("[AirPlayMirrorData] payload receive failed error=%{public}s", error);
    emitEvent(Event::clientState("payload receive failed: " + error));
  }
  // An error during a receive gives two events, first the receive's failure and then "failed: "
  // with the same text. The second is left out if the first one's handler cancelled the
  // connection.
  if (!connection->cancelled) handleConnectionState(ConnectionState::failed, connection, error);
}

void AirPlayMirrorDataServer::cancel(const std::shared_ptr<Connection>& connection) {
  if (connection->cancelled) return;
  // Set first, which makes a repeated call harmless and stops a readAvailable loop further up the
  // call stack.
  connection->cancelled = true;
  connection->want = Connection::Want::none;
  if (QTcpSocket* socket = connection->socket) {
    // The slots are cut before abort, which can emit disconnected at once and would lead back into
    // readAvailable. deleteLater is used since this may run inside one of the socket's own
    // signals.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
    connection->socket = nullptr;
  }
  // Like any state change, the cancellation is reported on the queue's next turn.
  std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
  // Holds the connection itself, so its state outlasts connection_ being reset; the server is held
  // weakly, and once it is gone nothing is reported.
  queue_.async([weak, connection] {
    if (auto self = weak.lock()) self->handleConnectionState(ConnectionState::cancelled, connection);
  });
}

void AirPlayMirrorDataServer::stop(const std::string& reason) {
  // Keeps the server alive to the end of the call, even if the handler of the stopped event
  // releases it.
  auto self = weak_from_this().lock();
  airPlayLog().info("[AirPlayMirrorData] stop requested reason=%{public}s packetCount=%ld", reason,
                    receivedPacketCount_);
  if (connection_) {
    cancel(connection_);
    connection_.reset();
  }
  if (listener_) {
    QObject::disconnect(listener_, nullptr, nullptr, nullptr);
    listener_->close();
    listener_->deleteLater();
    // Cleared at once, so that start can open a new listener without waiting for the old one to be
    // deleted.
    listener_ = nullptr;
    std::weak_ptr<AirPlayMirrorDataServer> weak = weak_from_this();
    const std::uint64_t id = listenerId_;
    queue_.async([weak, id] {
      if (auto s = weak.lock()) s->handleListenerState(ListenerState::cancelled, id);
    });
  }
  // Counting begins at zero again for a later start. The value was logged above, before it is lost
  // here.
  receivedPacketCount_ = 0;
  // Emitted even when nothing was running, and ahead of the connection's "cancelled" report, which
  // is still waiting on the queue.
  emitEvent(Event::stopped());
}

}  // namespace velmora
