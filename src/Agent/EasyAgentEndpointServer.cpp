/*
 * Serves a small HTTP interface on the loopback address, with one request for each connection.
 * readable() collects bytes, drain() parses them and hands a whole request to the main queue,
 * where route() checks the token and asks the providers; the response then returns to the socket
 * queue for send() and writePending(). Sockets, clients_ and the listener belong to queue_, while
 * the providers and the published state belong to the main queue, so work crosses between them
 * only as queued tasks. Those tasks hold weak pointers and do nothing once the server is gone.
 */
#include "Agent/EasyAgentEndpointServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QHostAddress>
#include <QImageWriter>
#include <QSocketNotifier>
#include <QTcpServer>
#include <cerrno>
#include <cstring>

#include "Agent/EasyAgentCommandResponse.h"
#include "Agent/EasyAgentEndpointAccessControl.h"
#include "Agent/EasyAgentStatusResponse.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::agent(); }

// After the reply the server ends its side and reads the client's away until
// it closes too, so that unread bytes (a second request) do not turn the
// close into a reset that could destroy the reply; it waits this long.
constexpr auto closingGrace = std::chrono::seconds(1);

constexpr const char* statusPath = "/agent/v1/status";

// The match is exact, including letter case; any other path gives no format and lets route() go on
// to its 404.
std::optional<EasyAgentFrameFormat> frameFormatForPath(std::string_view path) {
  if (path == "/agent/v1/frame/latest.jpg" || path == "/agent/v1/frame/latest.jpeg") return EasyAgentFrameFormat::jpeg;
  if (path == "/agent/v1/frame/latest.png") return EasyAgentFrameFormat::png;
  return std::nullopt;
}

// A frame's bytes with room for the reply's head behind them.
Bytes withHeadRoom(std::span<const std::uint8_t> bytes) {
  Bytes out;
  // Reserving before assigning keeps the larger capacity, so a head of up to headRoom bytes can be
  // added without reallocating the frame.
  out.reserve(bytes.size() + EasyAgentHTTPResponse::headRoom);
  out.assign(bytes.begin(), bytes.end());
  return out;
}

// The path for a log line: a query may carry what a client should have sent
// as a header (a token), so only its presence is shown.
std::string agentPathForLog(const EasyAgentHTTPRequest& request) {
  std::string path = request.pathWithoutQuery();
  if (path.size() < request.path.size()) path += "?<redacted>";
  return path;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal with three iterators would read past the end of a
  // shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Hands every accepted descriptor to the server untouched.
class EasyAgentListener : public QTcpServer {
 public:
  EasyAgentListener(std::weak_ptr<EasyAgentEndpointServer> server, QObject* parent)
      : QTcpServer(parent), server_(std::move(server)) {}

 protected:
  // Taking the descriptor here keeps Qt from building a socket object around it. It is then ours
  // to close, which is why it is closed at once when the server has gone.
  void incomingConnection(qintptr descriptor) override {
    if (auto server = server_.lock()) server->accept(static_cast<int>(descriptor));
    else ::close(static_cast<int>(descriptor));
  }

 private:
  // Weak, because the listener is held by the server; a strong pointer back would keep the server
  // alive for good.
  std::weak_ptr<EasyAgentEndpointServer> server_;
};

// One connection, used only on queue_. It goes from reading to handedOver, then to writing
// `outgoing`, then to closing. clients_ owns it; callbacks hold it weakly and ask isCurrent()
// before they touch it.
struct EasyAgentEndpointServer::ClientContext {
  int descriptor = -1;
  std::unique_ptr<QSocketNotifier> readNotifier;
  std::unique_ptr<QSocketNotifier> writeNotifier;
  // What has arrived of the request; emptied when the request goes to the router.
  Bytes buffer;
  // The request went to the router or was refused: later bytes are not read as a request.
  bool handedOver = false;
  bool closing = false;  // reply written, our side shut
  // Set when the head is whole but the body is not; a request that arrives in one piece never sets
  // it.
  bool headComplete = false;
  // Grows with each connection, so the smaller number is the older one.
  std::uint64_t acceptOrder = 0;
  std::uint64_t closingOrder = 0;
  // The time allowed for the whole request counts from here, however often bytes arrive.
  TimePoint acceptedAt;
  Bytes outgoing;
  // How much of `outgoing` the socket has taken, so that a partial write goes on from there.
  std::size_t written = 0;
  // When the connection is closed unless it has moved on; none while the
  // router has its request.
  std::optional<TimePoint> deadline;
  // Within its share of the log, or holding the token: its lines are written.
  bool loud = true;
};

std::shared_ptr<EasyAgentEndpointServer> EasyAgentEndpointServer::create(DispatchQueue& queue,
                                                                         DispatchQueue& mainQueue) {
  return create(EasyAgentEndpointAccessControl::makeAccessToken(32), queue, mainQueue);
}

std::shared_ptr<EasyAgentEndpointServer> EasyAgentEndpointServer::create(std::string accessToken, DispatchQueue& queue,
                                                                         DispatchQueue& mainQueue) {
  // The server must be owned by a shared_ptr: without one weak_from_this() is empty, and each
  // queued step would be dropped.
  return std::shared_ptr<EasyAgentEndpointServer>(
      new EasyAgentEndpointServer(std::move(accessToken), queue, mainQueue));
}

EasyAgentEndpointServer::EasyAgentEndpointServer(std::string accessToken, DispatchQueue& queue,
                                                 DispatchQueue& mainQueue)
    : accessToken_(std::move(accessToken)), queue_(queue), mainQueue_(mainQueue) {}

EasyAgentEndpointServer::~EasyAgentEndpointServer() {
  // Sockets, notifiers and the listener belong to the queue's thread.
  auto clients = std::move(clients_);
  EasyAgentListener* listener = std::exchange(listener_, nullptr);
  // Weak pointers to the server have expired by now, so tasks still queued do nothing. Waiting
  // here ensures that the sockets are closed on their own thread before the members go.
  queue_.sync([&] {
    for (auto& [descriptor, client] : clients) {
      // The notifiers go before the descriptor is closed, since the system may give its number to
      // another file at once.
      client->readNotifier.reset();
      client->writeNotifier.reset();
      ::close(descriptor);
    }
    delete listener;
  });
}

// ---------------------------------------------------------------- start and stop

void EasyAgentEndpointServer::start(std::uint16_t port, StatusProvider statusProvider, FrameProvider frameProvider,
                                    CommandHandler commandHandler) {
  statusProvider_ = std::move(statusProvider);
  frameProvider_ = std::move(frameProvider);
  commandHandler_ = std::move(commandHandler);
  // The published state is copied along because it belongs to the main queue and startStep() runs
  // on the other one.
  queue_.async([weak = weak_from_this(), port, listening = isListening_, current = listeningPort_] {
    if (auto self = weak.lock()) self->startStep(port, listening, current);
  });
}

void EasyAgentEndpointServer::stop(const std::string& reason) {
  // Cleared at once and not in stopStep(), so an authorized request that reaches route() in the
  // meantime gets a 503.
  statusProvider_ = nullptr;
  frameProvider_ = nullptr;
  commandHandler_ = nullptr;
  queue_.async([weak = weak_from_this(), reason] {
    if (auto self = weak.lock()) self->stopStep(reason);
  });
}

void EasyAgentEndpointServer::startStep(std::uint16_t port, bool listeningAtCall,
                                        std::optional<std::uint16_t> portAtCall) {
  // A second start keeps the listener and its port, even if it names another port. The providers
  // it brought are already in use, as start() sets them first.
  if (listener_) {
    log().info("[AgentEndpoint] start skipped reason=already-listening port=%d",
               static_cast<int>(portAtCall.value_or(0)));
    publishEvent("Agent API already active", listeningAtCall, portAtCall);
    return;
  }
  // Held by a unique_ptr until listening has succeeded, so the early return below also frees it.
  auto listener = std::make_unique<EasyAgentListener>(weak_from_this(), queue_.context());
  // Loopback only; Qt sets address reuse for listening sockets and never port sharing.
  if (!listener->listen(QHostAddress(QString::fromLatin1(host)), port)) {
    const std::string description = listener->errorString().toStdString();
    log().error("[AgentEndpoint] start failed error=%{public}s host=%{public}s port=%d", description, host,
                static_cast<int>(port));
    publishEvent("Agent API failed: " + description, false, std::nullopt);
    return;
  }
  listener_ = listener.release();
  // Read back because port 0 lets the system choose; hostAllowed() compares against this number.
  boundPort_ = listener_->serverPort();
  log().info("[AgentEndpoint] start requested host=%{public}s port=%d", host, static_cast<int>(boundPort_));
  publishEvent("Agent API starting", false, port == 0 ? std::optional<std::uint16_t>(boundPort_) : port);
  queue_.async([weak = weak_from_this(), listener = listener_] {
    auto self = weak.lock();
    // A stop that ran in between has cleared listener_, and a late "ready" must not follow its
    // "stopped".
    if (!self || self->listener_ != listener) return;
    log().info("[AgentEndpoint] listener state=setup");
    log().info("[AgentEndpoint] listener ready host=%{public}s port=%d", host, static_cast<int>(self->boundPort_));
    self->publishEvent("Agent API ready", true, self->boundPort_);
  });
}

void EasyAgentEndpointServer::stopStep(const std::string& reason) {
  log().info("[AgentEndpoint] stop requested reason=%{public}s clients=%ld", reason,
             static_cast<long>(clients_.size()));
  // A copy, because removeClient() erases from clients_ while the loop runs.
  auto clients = clients_;
  for (auto& [descriptor, client] : clients) removeClient(client);
  const bool hadListener = listener_ != nullptr;
  delete std::exchange(listener_, nullptr);
  boundPort_ = 0;
  publishEvent("Agent API stopped", false, std::nullopt);
  if (hadListener) {
    queue_.async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      log().info("[AgentEndpoint] listener cancelled");
      self->publishEvent("Agent API stopped", false, std::nullopt);
    });
  }
}

void EasyAgentEndpointServer::publishEvent(const std::string& event, bool listening,
                                           std::optional<std::uint16_t> port) {
  // Called from both queues. The published fields change only in this task on the main queue, so
  // events take effect in the order they were posted and `changed()` is emitted there.
  mainQueue_.async([weak = weak_from_this(), event, listening, port] {
    auto self = weak.lock();
    if (!self) return;
    self->isListening_ = listening;
    self->listeningPort_ = port;
    self->lastEventText_ = event;
    // The address stands in front only while listening on a known port; otherwise the badge is the
    // event text alone.
    self->badgeText_ =
        listening && port ? "Agent API " + std::string(host) + ":" + std::to_string(*port) + " - " + event : event;
    emit self->changed();
  });
}

// ---------------------------------------------------------------- connections

void EasyAgentEndpointServer::accept(int descriptor) {
  // Every connection holds a descriptor, closing ones too: clients that
  // never close would otherwise hold one each for the closing grace.
  if (clients_.size() >= maximumClients) {
    // What has arrived is read before anyone is judged, so that a request
    // already sent is not taken for a stalled one.
    std::vector<std::shared_ptr<ClientContext>> waiting;
    // Collected first, because readable() may remove a client and so invalidate an iterator into
    // clients_.
    for (const auto& [fd, c] : clients_)
      if (!c->closing && !c->handedOver) waiting.push_back(c);
    for (const auto& c : waiting) {
      if (!isCurrent(c)) continue;
      PeerLogMuteScope mute(!c->loud);
      readable(c);
    }
  }
  if (clients_.size() >= maximumClients) {
    // An answered connection has what it came for: the one closing longest
    // goes first, at once.
    std::shared_ptr<ClientContext> longestClosing;
    for (const auto& [fd, c] : clients_)
      if (c->closing && (!longestClosing || c->closingOrder < longestClosing->closingOrder)) longestClosing = c;
    if (longestClosing) removeClient(longestClosing);
  }
  // Counted again, since either pass above may have freed a place.
  if (const std::size_t count = clients_.size(); count >= maximumClients) {
    // A connection without a whole request gives way, so that clients
    // sending nothing, or a byte now and then, cannot keep out one that
    // sends its request at once: first one that has begun a head and not
    // finished it, then one with a head and a body still to come, then one
    // that has sent nothing (a client that has just connected may not have
    // had the time yet); the oldest first within each.
    auto rank = [](const ClientContext& c) { return c.headComplete ? 1 : c.buffer.empty() ? 2 : 0; };
    std::shared_ptr<ClientContext> incomplete;
    for (const auto& [fd, c] : clients_) {
      if (c->closing || c->handedOver) continue;
      // The pair compares rank first and age second: a half-sent head accepted as number 9 gives
      // (0, 9) and goes before a silent connection accepted as number 2, which gives (2, 2).
      if (!incomplete || std::pair(rank(*c), c->acceptOrder) < std::pair(rank(*incomplete), incomplete->acceptOrder))
        incomplete = c;
    }
    // Every place is now held by a request that is being routed or answered, so the newcomer is
    // closed without a reply.
    if (!incomplete) {
      refusedLines_.log(log(), LogLevel::error, "[AgentEndpoint] client rejected reason=too-many-clients clients=%ld",
                        static_cast<long>(count));
      ::close(descriptor);
      return;
    }
    {
      PeerLogMuteScope mute(!incomplete->loud);
      log().error("[AgentEndpoint] client dropped reason=idle-for-new-client clients=%ld", static_cast<long>(count));
    }
    removeClient(incomplete);
  }
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  auto client = std::make_shared<ClientContext>();
  client->descriptor = descriptor;
  client->acceptOrder = ++acceptCount_;
  client->acceptedAt = queue_.now();
  clients_[descriptor] = client;
  // Any local program may connect: past their share, connections write no
  // lines until one shows the token.
  const auto count = connectionLines_.next();
  client->loud = count.has_value();
  PeerLogMuteScope mute(!client->loud);
  log().info("[AgentEndpoint] accepted client clients=%ld count=%ld", static_cast<long>(clients_.size()),
             count.value_or(0));

  // The client owns its notifier, so a strong pointer to the client in the notifier's callback
  // would form a cycle and neither would be freed.
  std::weak_ptr<EasyAgentEndpointServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  client->readNotifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  QObject::connect(client->readNotifier.get(), &QSocketNotifier::activated, queue_.context(), [weak, weakClient] {
    auto self = weak.lock();
    auto current = weakClient.lock();
    if (!self || !current || !self->isCurrent(current)) return;
    PeerLogMuteScope mute(!current->loud);
    self->readable(current);
  });
  // Set before the first read below, which may replace this deadline or clear it.
  setDeadline(*client, headDeadline);
  log().info("[AgentEndpoint] client ready");
  // A request already waiting is read now, before later connections can
  // push this one out as incomplete.
  readable(client);
}

// Both the number and the object must match. The system reuses descriptor numbers, so a late
// callback for a closed connection could otherwise act on a new one with the same number.
bool EasyAgentEndpointServer::isCurrent(const std::shared_ptr<ClientContext>& client) const {
  auto found = clients_.find(client->descriptor);
  return found != clients_.end() && found->second == client;
}

// A second call for the same client does nothing, so it cannot close a descriptor that has since
// been given to another connection.
void EasyAgentEndpointServer::removeClient(const std::shared_ptr<ClientContext>& client) {
  if (!isCurrent(client)) return;
  client->readNotifier.reset();
  client->writeNotifier.reset();
  ::close(client->descriptor);
  // The caller must hold its own shared_ptr; a reference into clients_ would dangle after this
  // erase.
  clients_.erase(client->descriptor);
}

// Closes the connection without a reply. Running out the closing grace is a normal end and logged
// as info; the other two cases are errors.
void EasyAgentEndpointServer::deadlinePassed(const std::shared_ptr<ClientContext>& client) {
  PeerLogMuteScope mute(!client->loud);
  if (client->closing) {
    log().info("[AgentEndpoint] client closed buffered=%ld", static_cast<long>(client->buffer.size()));
  } else if (!client->headComplete && !client->handedOver) {
    log().error("[AgentEndpoint] client timed out reason=head-deadline buffered=%ld",
                static_cast<long>(client->buffer.size()));
  } else {
    log().error("[AgentEndpoint] client timed out reason=deadline buffered=%ld",
                static_cast<long>(client->buffer.size()));
  }
  removeClient(client);
}

void EasyAgentEndpointServer::readable(const std::shared_ptr<ClientContext>& client) {
  std::uint8_t chunk[maximumReadBytes];
  // The descriptor is non-blocking, so with nothing waiting this fails with EAGAIN instead of
  // stalling all connections on the queue. accept() relies on that when it calls here unasked.
  // There is one read per call; the notifier fires again while bytes are left.
  const ssize_t n = ::recv(client->descriptor, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    log().error("[AgentEndpoint] receive failed error=%{public}s buffered=%ld", std::string(std::strerror(errno)),
                static_cast<long>(client->buffer.size()));
    removeClient(client);
    return;
  }
  // Zero bytes mean that the client has ended its side. If its request is still being answered,
  // the notifier is switched off, because an ended socket stays readable and would wake it without
  // pause.
  if (n == 0) {
    log().info("[AgentEndpoint] client closed buffered=%ld", static_cast<long>(client->buffer.size()));
    // A request already handed over is still answered on the open half.
    if (client->handedOver && !client->closing) client->readNotifier->setEnabled(false);
    else removeClient(client);
    return;
  }
  // After the request, bytes are read only to be discarded.
  if (client->handedOver) return;
  client->buffer.insert(client->buffer.end(), chunk, chunk + n);
  log().info("[AgentEndpoint] received bytes=%ld buffered=%ld", static_cast<long>(n),
             static_cast<long>(client->buffer.size()));
  drain(client);
}

// Accepts the two loopback names in any letter case, bare or with the bound port. With port 5000,
// "LOCALHOST:5000" passes and "localhost:5001" does not. A request without a Host header is
// refused.
bool EasyAgentEndpointServer::hostAllowed(const EasyAgentHTTPRequest& request) const {
  auto found = request.headers.find("host");
  if (found == request.headers.end()) return false;
  const std::string& value = found->second;
  const std::string port = ":" + std::to_string(boundPort_);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (equalsIgnoringCase(value, name)) return true;
    if (equalsIgnoringCase(value, std::string(name) + port)) return true;
  }
  return false;
}

void EasyAgentEndpointServer::drain(const std::shared_ptr<ClientContext>& client) {
  // Each call parses the buffer from its start and ends in a refusal, a wait for more bytes or a
  // hand-over. The first and the last set handedOver, so a connection gets one answer.
  if (client->handedOver) return;
  // Answers from here without the router. The flag is set before sending, so bytes that still
  // arrive are discarded and not parsed.
  auto refuse = [&](int status, const char* message) {
    client->handedOver = true;
    send(client, EasyAgentHTTPResponse::error(status, message));
  };
  if (client->buffer.size() > maximumBufferedBytes) {
    log().error("[AgentEndpoint] request rejected reason=too-large buffered=%ld",
                static_cast<long>(client->buffer.size()));
    refuse(413, "Request too large");
    return;
  }
  auto parsed = EasyAgentHTTPRequest::parse(client->buffer, maximumBufferedBytes);
  if (!parsed) {
    if (parsed.error().statusCode == 413) {
      // A declared body that cannot fit under the limit: refused now rather
      // than after the client has sent a mebibyte.
      log().error("[AgentEndpoint] request rejected reason=too-large buffered=%ld",
                  static_cast<long>(client->buffer.size()));
      refuse(413, "Request too large");
      return;
    }
    log().error("[AgentEndpoint] parse failed error=%{public}s buffered=%ld", parsed.error().message,
                static_cast<long>(client->buffer.size()));
    refuse(400, "Malformed HTTP request");
    return;
  }
  // The parser has three outcomes: an error, an empty optional when more bytes are needed, or a
  // whole request.
  if (!*parsed) {
    log().debug("[AgentEndpoint] request incomplete buffered=%ld", static_cast<long>(client->buffer.size()));
    if (!client->headComplete && EasyAgentHTTPRequest::hasCompleteHead(client->buffer)) {
      // The body may take the rest of the whole request's time.
      client->headComplete = true;
      // Measured from acceptance, not from now: if the head took three seconds, the body gets the
      // full allowance less those three.
      setDeadline(*client, client->acceptedAt + requestDeadline - queue_.now());
    }
    return;
  }
  EasyAgentHTTPRequest request = std::move(**parsed);
  // A page whose name was rebound to loopback sends its own name here.
  if (!hostAllowed(request)) {
    log().error("[AgentEndpoint] request rejected reason=host-not-allowed path=%{public}s", agentPathForLog(request));
    refuse(403, "Host not allowed");
    return;
  }
  // From here until send() no deadline runs. Otherwise a long drag could have its connection
  // closed before its result is known.
  client->handedOver = true;
  client->deadline.reset();
  client->buffer = Bytes();
  // This check only decides about logging; route() makes the one that admits the request.
  if (!client->loud && EasyAgentEndpointAccessControl::isAuthorized(request.headers, accessToken_)) {
    // The token holder's lines are all written; the scope this runs in restores the mute.
    client->loud = true;
    Logger::setThreadMuted(false);
  }
  log().info("[AgentEndpoint] request method=%{public}s path=%{public}s bodyBytes=%ld", request.method,
             agentPathForLog(request), static_cast<long>(request.body.size()));
  std::weak_ptr<EasyAgentEndpointServer> weak = weak_from_this();
  std::weak_ptr<ClientContext> weakClient = client;
  // `loud` is copied because the client's fields belong to queue_, while this task runs on the
  // main queue.
  mainQueue_.async([weak, weakClient, loud = client->loud, request = std::move(request)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    PeerLogMuteScope mute(!loud);
    self->route(std::move(request), [weak, weakClient](EasyAgentHTTPResponse response) {
      auto self = weak.lock();
      if (!self) return;
      // The socket may be touched on queue_ only, so the response goes back there. By then the
      // connection may have been closed, by a stop for example, and the response is dropped.
      self->queue_.async([weak, weakClient, response = std::move(response)]() mutable {
        auto self = weak.lock();
        auto client = weakClient.lock();
        if (!self || !client || !self->isCurrent(client)) return;
        PeerLogMuteScope mute(!client->loud);
        self->send(client, std::move(response));
      });
    });
  });
}

// Expects handedOver to be set already; otherwise later bytes could be parsed as another request
// and replace `outgoing` in the middle of a write.
void EasyAgentEndpointServer::send(const std::shared_ptr<ClientContext>& client, EasyAgentHTTPResponse response) {
  log().info("[AgentEndpoint] response status=%d bytes=%ld", response.statusCode,
             static_cast<long>(response.body.size()));
  client->outgoing = std::move(response).serialized();
  client->written = 0;
  // The reply must be taken within the deadline too.
  setDeadline(*client, requestDeadline);
  writePending(client);
}

// Writes until all is taken or the socket is full. In the second case the write notifier calls it
// again: if 600 of 1000 bytes were taken, it goes on at offset 600.
void EasyAgentEndpointServer::writePending(const std::shared_ptr<ClientContext>& client) {
  while (client->written < client->outgoing.size()) {
    // MSG_NOSIGNAL makes writing to a connection the client has closed fail with an error; without
    // it SIGPIPE would end the process by default.
    const ssize_t n = ::send(client->descriptor, client->outgoing.data() + client->written,
                             client->outgoing.size() - client->written, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Made the first time the socket is full and then kept; a reply that goes out at once needs
      // none.
      if (!client->writeNotifier) {
        client->writeNotifier = std::make_unique<QSocketNotifier>(client->descriptor, QSocketNotifier::Write);
        std::weak_ptr<EasyAgentEndpointServer> weak = weak_from_this();
        std::weak_ptr<ClientContext> weakClient = client;
        QObject::connect(client->writeNotifier.get(), &QSocketNotifier::activated, queue_.context(),
                         [weak, weakClient] {
                           auto self = weak.lock();
                           auto current = weakClient.lock();
                           if (!self || !current || !self->isCurrent(current)) return;
                           PeerLogMuteScope mute(!current->loud);
                           self->writePending(current);
                         });
      }
      client->writeNotifier->setEnabled(true);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      log().error("[AgentEndpoint] response send failed error=%{public}s", std::string(std::strerror(errno)));
      removeClient(client);
      return;
    }
    client->written += static_cast<std::size_t>(n);
  }
  // A socket with room stays writable and would fire the notifier again and again with nothing
  // left to send.
  if (client->writeNotifier) client->writeNotifier->setEnabled(false);
  client->outgoing = Bytes();
  // The reading side stays open: the client is removed when it closes its own end, or when the
  // grace deadline set below has passed.
  client->closing = true;
  client->closingOrder = ++closingCount_;
  ::shutdown(client->descriptor, SHUT_WR);
  setDeadline(*client, closingGrace);
}

// One timer for all connections, due at the earliest deadline, so that a
// busy server does not leave a cancelled timer behind per connection.
void EasyAgentEndpointServer::setDeadline(ClientContext& client, Duration after) {
  client.deadline = queue_.now() + after;
  armSweep(*client.deadline);
}

void EasyAgentEndpointServer::armSweep(TimePoint at) {
  // A sweep that comes no later than this is enough, since it looks at all deadlines and arms the
  // next one itself.
  if (sweepAt_ && *sweepAt_ <= at) return;
  sweepAt_ = at;
  queue_.asyncAfter(at - queue_.now(), [weak = weak_from_this(), at] {
    auto self = weak.lock();
    // Timers are not cancelled. One that was replaced by an earlier sweep still fires, but its
    // time no longer equals sweepAt_, so it does nothing.
    if (self && self->sweepAt_ == at) self->sweep();
  });
}

void EasyAgentEndpointServer::sweep() {
  // Cleared first: armSweep() below would otherwise take the time just passed for an earlier sweep
  // still to come and arm nothing.
  sweepAt_.reset();
  const TimePoint now = queue_.now();
  // Expired clients are collected and closed after the loop, because closing one erases it from
  // clients_.
  std::vector<std::shared_ptr<ClientContext>> expired;
  std::optional<TimePoint> next;
  for (auto& [descriptor, client] : clients_) {
    if (!client->deadline) continue;
    if (*client->deadline <= now) expired.push_back(client);
    else if (!next || *client->deadline < *next) next = client->deadline;
  }
  for (auto& client : expired) deadlinePassed(client);
  if (next) armSweep(*next);
}

// ---------------------------------------------------------------- routing

void EasyAgentEndpointServer::route(EasyAgentHTTPRequest request, std::function<void(EasyAgentHTTPResponse)> reply) {
  // Tested before all else, so a caller without the token gets the same reply for each path,
  // whether or not the server is ready.
  if (!EasyAgentEndpointAccessControl::isAuthorized(request.headers, accessToken_)) {
    log().error("[AgentEndpoint] route rejected path=%{public}s reason=unauthorized", agentPathForLog(request));
    reply(EasyAgentHTTPResponse::unauthorized());
    return;
  }
  // The providers are empty before start() and after stop(); calling an empty std::function would
  // throw.
  if (!statusProvider_ || !frameProvider_ || !commandHandler_) {
    log().info("[AgentEndpoint] route rejected path=%{public}s reason=server-not-ready", agentPathForLog(request));
    reply(EasyAgentHTTPResponse::error(503, "Agent endpoint server is not ready"));
    return;
  }
  const std::string path = request.pathWithoutQuery();
  log().info("[AgentEndpoint] routing method=%{public}s path=%{public}s", request.method, path);
  if (request.method == "GET" && path == statusPath) {
    reply(statusResponse());
    return;
  }
  if (request.method == "GET") {
    if (auto format = frameFormatForPath(path)) {
      reply(latestFrameResponse(*format, frameProvider_));
      return;
    }
  }
  if (request.method == "POST" && EasyAgentEndpointCommand::isCommandPath(path)) {
    // Taken anew for each command, because normalized points scale onto the pointer surface as it
    // is now.
    const EasyAgentStatusSnapshot status = statusProvider_();
    auto command = EasyAgentEndpointCommand::makeCommand(path, request.body, status);
    if (!command) {
      // A refusal's status and text go to the client; the reader's own message goes only to the
      // log, and the client gets a general 400.
      if (command.error().refusal) {
        const auto& refusal = *command.error().refusal;
        log().info("[AgentEndpoint] command rejected path=%{public}s reason=%{public}s", path, refusal.message);
        reply(EasyAgentHTTPResponse::error(refusal.statusCode, refusal.message));
      } else {
        log().error("[AgentEndpoint] command rejected path=%{public}s error=%{public}s", path,
                    command.error().readerError);
        reply(EasyAgentHTTPResponse::error(400, "Invalid command body"));
      }
      return;
    }
    // Copied out before the command is moved into the handler, because the completion needs both
    // later.
    const std::string name = command->name();
    const std::string requestID = command->requestID;
    log().info("[AgentEndpoint] command parsed command=%{public}s requestID=%{public}s", name, requestID);
    commandHandler_(
        std::move(*command), [weak = weak_from_this(), reply, name, requestID](EasyAgentCommandResult result) {
          // The handler may finish after the server has gone. The event is then skipped, and the
          // call to `reply` finds no server and does nothing.
          if (auto self = weak.lock())
            self->publishEvent("Agent " + name + ": " + (result.accepted ? "accepted" : "rejected"), self->isListening_,
                               self->listeningPort_);
          // A 409 says that the command was well formed but not accepted by the handler; the body
          // has the same shape in both cases.
          const int status = result.accepted ? 200 : 409;
          reply(EasyAgentHTTPResponse::json(status, EasyAgentCommandResponse{requestID, name, std::move(result)}));
        });
    return;
  }
  log().info("[AgentEndpoint] route rejected method=%{public}s path=%{public}s reason=not-found", request.method,
             agentPathForLog(request));
  // A known path with the wrong method ends here too, such as a GET on a command path.
  reply(EasyAgentHTTPResponse::error(404, "Unknown endpoint"));
}

EasyAgentHTTPResponse EasyAgentEndpointServer::statusResponse() {
  // route() has checked that the provider is set, and like the published fields read below it is
  // used on the main queue.
  EasyAgentStatusSnapshot snapshot = statusProvider_();
  log().info("[AgentEndpoint] status response source=%{public}s frame=%{bool}d inputReady=%{bool}d",
             snapshot.activeVideoSource, snapshot.framePresent, snapshot.inputReady());
  // Built after the log line, because the snapshot is moved into the body. With no published port
  // the default one is reported.
  EasyAgentStatusResponse body{
      {host, static_cast<std::int64_t>(listeningPort_.value_or(defaultPort)), isListening_, lastEventText_},
      std::move(snapshot)};
  return EasyAgentHTTPResponse::json(200, body);
}

// ---------------------------------------------------------------- frames

std::optional<Bytes> EasyAgentEndpointServer::encode(const QImage& frame, EasyAgentFrameFormat format) {
  if (format == EasyAgentFrameFormat::jpeg) {
    // One encoder per thread keeps its output buffer between frames.
    thread_local JpegEncoder encoder(JpegEncoder::qualityFromFraction(jpegQualityFraction));
    auto bytes = encoder.encode(frame);
    if (!bytes) return std::nullopt;
    // Copied out, since the encoder uses its buffer again for the next frame on this thread.
    return withHeadRoom(*bytes);
  }
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(frame)) return std::nullopt;
  return withHeadRoom(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()), data.size()));
}

EasyAgentHTTPResponse EasyAgentEndpointServer::latestFrameResponse(EasyAgentFrameFormat format,
                                                                   const FrameProvider& frameProvider) {
  std::optional<QImage> frame = frameProvider ? frameProvider() : std::nullopt;
  // An empty provider, no frame and a null image all give the same 409, so the encoder is never
  // handed an image without pixels.
  if (!frame || frame->isNull()) {
    log().info("[AgentEndpoint] frame request rejected reason=no-active-frame");
    return EasyAgentHTTPResponse::error(409, "No active Easy Mode frame is available");
  }
  const char* name = format == EasyAgentFrameFormat::jpeg ? "jpg" : "png";
  auto bytes = encode(*frame, format);
  if (!bytes) {
    log().error("[AgentEndpoint] frame encode failed format=%{public}s width=%ld height=%ld", name,
                static_cast<long>(frame->width()), static_cast<long>(frame->height()));
    return EasyAgentHTTPResponse::error(500, "Failed to encode frame");
  }
  log().info("[AgentEndpoint] frame response format=%{public}s width=%ld height=%ld bytes=%ld", name,
             static_cast<long>(frame->width()), static_cast<long>(frame->height()), static_cast<long>(bytes->size()));
  EasyAgentHTTPResponse response;
  response.statusCode = 200;
  response.reasonPhrase = "OK";
  // The path is the same for each frame, so a cached copy would show an old one.
  response.headers = {{"Content-Type", format == EasyAgentFrameFormat::jpeg ? "image/jpeg" : "image/png"},
                      {"Cache-Control", "no-store"}};
  // Moved, not copied: a copy would not be sure to keep the spare room reserved for the head.
  response.body = std::move(*bytes);
  return response;
}

}  // namespace velmora
