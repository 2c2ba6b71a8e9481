/*
 * Runs a UDP socket that both answers timing requests from a peer and sends timing probes to it.
 * Starting resolves the peer, binds a free port, watches the socket and then begins the probe
 * cycle; stopping undoes this and reports it. Arriving datagrams are filtered by host and then
 * split into requests, which get a reply, and probe responses, whose timestamp is kept and echoed
 * in the next probe. Queued and notifier callbacks hold weak references, so none of them keeps the
 * server alive.
 */
#include "AirPlay/AirPlayTimingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& airPlayTimingLog() {
  static const Logger& logger = VelmoraLogger::airPlay();
  return logger;
}

constexpr int kUnsupportedCode = 47;
constexpr int kDatagramsPerTurn = 64;

// Replies are built by a static helper; their lines share one limit.
PeerLogLimit& ntpResponseLines() {
  static PeerLogLimit limit;
  return limit;
}
constexpr std::uint64_t kNtpEpochOffset = 2208988800ull;  // seconds from 1900 to 1970

std::string systemMessage(int error) {
  char buffer[256];
  // The GNU form returns the message, which may or may not live in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

// Closes a descriptor once, whether or not the work that owns it ever runs.
struct DescriptorCloser {
  explicit DescriptorCloser(int descriptor) : fd(descriptor) {}
  ~DescriptorCloser() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

std::string toString(AirPlayTimingError::Domain domain) {
  return domain == AirPlayTimingError::Domain::posix ? "POSIX" : "Velmora.AirPlayTiming";
}

// Lifecycle

std::shared_ptr<AirPlayTimingServer> AirPlayTimingServer::create(DispatchQueue& queue, EventHandler onEvent) {
  // The server has to be owned by a shared pointer, since the read path calls shared_from_this and
  // the callbacks lock weak references.
  return std::shared_ptr<AirPlayTimingServer>(new AirPlayTimingServer(queue, std::move(onEvent)));
}

AirPlayTimingServer::AirPlayTimingServer(DispatchQueue& queue, EventHandler onEvent)
    : queue_(queue), onEvent_(std::move(onEvent)) {}

AirPlayTimingServer::~AirPlayTimingServer() {
  // Not a stop: nothing is reported. The socket goes with the server so that
  // its descriptor is not left open and unwatched.
  if (probeTimer_) probeTimer_->cancel();
  if (readSource_) {
    QSocketNotifier* notifier = readSource_;
    // Cuts the signal first, so no activation reaches a server that is being destroyed.
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    // A socket notifier may only be disabled and deleted on the thread it lives on, which need not
    // be the one that drops the last reference.
    if (notifier->thread() == QThread::currentThread()) {
      notifier->setEnabled(false);
      // Deletion is deferred because the last reference may be released inside this notifier's own
      // activated handler.
      notifier->deleteLater();
      if (socketFD_ >= 0) ::close(socketFD_);
    } else {
      // The lambda runs after the server is gone, so it takes its own copy of the descriptor.
      // Closing comes last, so that a reused number is never watched by the old notifier.
      int fd = socketFD_;
      QMetaObject::invokeMethod(
          notifier,
          [notifier, fd] {
            notifier->setEnabled(false);
            delete notifier;
            if (fd >= 0) ::close(fd);
          },
          Qt::QueuedConnection);
    }
  } else if (socketFD_ >= 0) {
    ::close(socketFD_);
  }
}

void AirPlayTimingServer::emitEvent(Event event) {
  if (onEvent_) onEvent_(std::move(event));
}

// Opens the socket and reports either ready or failed. The descriptor is stored only after every
// set-up step has succeeded, so a failed start leaves the server in its unstarted state and start
// can be called again.
void AirPlayTimingServer::start(const std::optional<NetworkHost>& remoteHost, std::optional<std::uint16_t> remotePort) {
  if (socketFD_ != -1) {
    airPlayTimingLog().info("[AirPlayTiming] start skipped reason=socket-already-active");
    return;
  }
  auto fail = [this](const AirPlayTimingError& error) {
    airPlayTimingLog().error("[AirPlayTiming] socket start failed error=%{public}s", error.description);
    emitEvent(Event::failed(error.description));
  };

  // A missing host or port gives an empty address and the start goes on without probes; a host
  // that cannot be resolved ends the start.
  auto resolved = resolveRemoteAddress(remoteHost, remotePort);
  if (!resolved) return fail(resolved.error());
  std::optional<RemoteAddress> remote = std::move(*resolved);

  // The socket family has to match the address the probes are sent to. With no such address IPv4
  // is used.
  const int family = remote ? remote->family : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(posixError("socket"));

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    // The error is captured before the close, which may overwrite errno.
    auto error = posixError("fcntl(F_GETFL)");
    ::close(fd);
    return fail(error);
  }
  // The read loop relies on this: a drained socket must return EAGAIN, where a blocking one would
  // hold up the thread.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    auto error = posixError("fcntl(F_SETFL)");
    ::close(fd);
    return fail(error);
  }
  auto port = bindSocket(fd, family);
  if (!port) {
    ::close(fd);
    return fail(port.error());
  }

  socketFD_ = fd;
  if (remote) {
    // Taken from the resolved address and not from the given host, because senders are compared by
    // address and a name would not match.
    allowedHost_ = NetworkHost::fromSocketAddress(reinterpret_cast<const sockaddr*>(remote->addressData.data()),
                                                  static_cast<socklen_t>(remote->addressData.size()));
  } else if (remoteHost && remoteHost->kind() != NetworkHost::Kind::name) {
    // A host that is not a name can be compared as it stands, so its requests are answered even
    // though the missing port rules out probing.
    allowedHost_ = remoteHost;
  } else {
    allowedHost_.reset();  // no sender known: nobody is answered
  }
  startReadSource(fd);

  airPlayTimingLog().info("[AirPlayTiming] socket ready localPort=%hu activeProbe=%{bool}d remote=%{public}s", *port,
                          remote.has_value(), remote ? remote->description : std::string("nil"));
  emitEvent(Event::ready(*port));

  if (remote) {
    startProbeTimer(*remote);
  } else {
    airPlayTimingLog().error("[AirPlayTiming] active probe disabled reason=remote-host-or-port-missing");
    emitEvent(Event::clientState("active probe disabled: missing remote timing endpoint"));
  }
}

// Ends probing and reading and reports stopped, even when no socket was open. The probe and
// response counts are not reset here, so they run on into a later start.
void AirPlayTimingServer::stop(const std::string& reason) {
  // Keeps the server alive to the end of the call, as an event handler may drop the last
  // reference. Locking a weak pointer gives null where shared_from_this would throw.
  auto self = weak_from_this().lock();
  airPlayTimingLog().info("[AirPlayTiming] stop requested reason=%{public}s probeCount=%ld responseCount=%ld", reason,
                          probeCount_, responseCount_);
  if (probeTimer_) {
    probeTimer_->cancel();
    probeTimer_.reset();
  }
  allowedHost_.reset();
  // Both halves of the last response go together, so a later start does not send a timestamp from
  // the previous peer.
  lastClientReferenceTimestamp_.reset();
  lastResponseReceivedAt_.reset();
  if (readSource_) {
    QObject::disconnect(readSource_, nullptr, nullptr, nullptr);
    readSource_->setEnabled(false);
    // A stop can come from an event raised inside the notifier's own handler, so the notifier must
    // not be deleted at once.
    readSource_->deleteLater();
    readSource_ = nullptr;
    // The descriptor is closed on the queue's next turn, after its watcher is gone.
    auto closer = std::make_shared<DescriptorCloser>(socketFD_);
    queue_.async([closer] {
      ::close(closer->fd);
      // Without this the closer's destructor would close the same number again, which may by then
      // belong to another descriptor.
      closer->fd = -1;
      airPlayTimingLog().info("[AirPlayTiming] socket closed");
    });
  } else if (socketFD_ >= 0) {
    ::close(socketFD_);
  }
  // Set before the queued close has run, so the read loop and the senders stop at once and a new
  // start may open its own socket.
  socketFD_ = -1;
  emitEvent(Event::stopped());
}

// Socket set-up

std::expected<std::optional<AirPlayTimingServer::RemoteAddress>, AirPlayTimingError>
AirPlayTimingServer::resolveRemoteAddress(const std::optional<NetworkHost>& host, std::optional<std::uint16_t> port) {
  // Absence is a normal result here, not an error: the caller gets an empty address and decides
  // what to do without it.
  if (!host || !port) {
    airPlayTimingLog().error("[AirPlayTiming] remote resolve branch=MISSING hostPresent=%{bool}d portPresent=%{bool}d",
                             host.has_value(), port.has_value());
    return std::optional<RemoteAddress>();
  }
  const std::string hostText = hostString(*host);
  const std::string service = std::to_string(*port);

  addrinfo hints{};
  // The service is already a port number, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  // Accepts both IP families; the first IPv4 or IPv6 entry in the resolver's order is used.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  int status = ::getaddrinfo(hostText.c_str(), service.c_str(), &hints, &results);
  if (status == 0 && !results) status = EAI_NONAME;
  if (status != 0) {
    // EAI_SYSTEM means that the real cause is in errno; other codes have their own text.
    std::string message = status == EAI_SYSTEM ? systemMessage(errno) : gai_strerror(status);
    if (results) ::freeaddrinfo(results);
    airPlayTimingLog().error("[AirPlayTiming] remote resolve branch=FAILED host=%{public}s port=%hu error=%{public}s",
                             hostText, *port, message);
    return std::unexpected(
        AirPlayTimingError{AirPlayTimingError::Domain::airPlayTiming, status,
                           "Could not resolve AirPlay timing endpoint " + hostText + ":" + service + ": " + message});
  }
  for (addrinfo* result = results; result; result = result->ai_next) {
    if ((result->ai_family != AF_INET6 && result->ai_family != AF_INET) || !result->ai_addr) continue;
    RemoteAddress remote;
    remote.description = hostText + ":" + service;
    remote.family = result->ai_family;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(result->ai_addr);
    // The bytes are copied because freeaddrinfo releases the list they live in. The length is kept
    // as the vector's size and later passed to sendto.
    remote.addressData.assign(bytes, bytes + result->ai_addrlen);
    airPlayTimingLog().info("[AirPlayTiming] remote resolve branch=OK host=%{public}s port=%hu family=%d", hostText,
                            *port, remote.family);
    ::freeaddrinfo(results);
    return std::optional<RemoteAddress>(std::move(remote));
  }
  ::freeaddrinfo(results);
  airPlayTimingLog().error("[AirPlayTiming] remote resolve branch=NO_SUPPORTED_ADDRESS host=%{public}s port=%hu",
                           hostText, *port);
  return std::unexpected(
      AirPlayTimingError{AirPlayTimingError::Domain::airPlayTiming, kUnsupportedCode,
                         "AirPlay timing endpoint " + hostText + ":" + service + " did not resolve to IPv4 or IPv6"});
}

std::string AirPlayTimingServer::hostString(const NetworkHost& host) { return host.text(); }

// Binds to all local interfaces and returns the port the system chose.
std::expected<std::uint16_t, AirPlayTimingError> AirPlayTimingServer::bindSocket(int fd, int family) {
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // Port 0 asks the system for any free port, which is why the number has to be read back
    // afterwards.
    address.sin6_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return std::unexpected(posixError("bind IPv6"));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return std::unexpected(posixError("bind IPv4"));
  }
  return localPort(fd);
}

std::expected<std::uint16_t, AirPlayTimingError> AirPlayTimingServer::localPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return std::unexpected(posixError("getsockname"));
  // The port is stored in network byte order, so it is converted before it is reported.
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return std::unexpected(
      AirPlayTimingError{AirPlayTimingError::Domain::airPlayTiming, kUnsupportedCode,
                         "Unsupported local timing socket family " + std::to_string(storage.ss_family)});
}

AirPlayTimingError AirPlayTimingServer::posixError(const std::string& operation) {
  // Read first, since building the message may change errno. Callers in turn must call this
  // directly after the failing operation.
  const int error = errno;
  return AirPlayTimingError{AirPlayTimingError::Domain::posix, error, operation + " failed: " + systemMessage(error)};
}

std::string AirPlayTimingServer::addressDescription(const sockaddr_storage& address, socklen_t length) {
  char host[1025] = {};
  char service[32] = {};
  // The numeric flags keep this from doing a name lookup for each arriving datagram.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "unknown";
  return std::string(host) + ":" + service;
}

// Receiving

void AirPlayTimingServer::startReadSource(int fileDescriptor) {
  auto* notifier = new QSocketNotifier(fileDescriptor, QSocketNotifier::Read);
  // A strong reference would form a cycle, since the server holds the notifier and the notifier
  // holds this lambda.
  std::weak_ptr<AirPlayTimingServer> weak = weak_from_this();
  // The notifier is also the context object, so the handler runs on its thread and the connection
  // ends with it.
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak] {
    if (auto self = weak.lock()) self->readAvailablePackets();
  });
  readSource_ = notifier;
  notifier->setEnabled(true);
  airPlayTimingLog().info("[AirPlayTiming] read source started");
}

void AirPlayTimingServer::readAvailablePackets() {
  // An event handler may drop the last outside reference during the loop. For the same reason the
  // loop tests the socket each time, as a handler may also call stop.
  auto self = shared_from_this();
  // A bounded batch per turn: a flood waits in the socket (the watcher fires
  // again) instead of holding the queue.
  for (int batch = 0; batch < kDatagramsPerTurn && socketFD_ >= 0; ++batch) {
    std::uint8_t buffer[receiveBufferSize] = {};
    sockaddr_storage sender{};
    // recvfrom reads this as the buffer's size and overwrites it with the address length, so it is
    // set anew for each datagram.
    socklen_t senderLength = sizeof sender;
    ssize_t n = ::recvfrom(socketFD_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n == 0) {
      // An empty datagram: nothing to answer, and the next one is read.
      emptyLines_.log(airPlayTimingLog(), LogLevel::info, "[AirPlayTiming] recvfrom returned zero bytes");
      continue;
    }
    if (n < 0) {
      // The socket is drained, which is the normal end of a batch.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // An interrupted call is tried again but uses up one place in the batch, so the loop stays
      // bounded.
      if (errno == EINTR) continue;
      auto error = posixError("recvfrom");
      airPlayTimingLog().error("[AirPlayTiming] receive failed error=%{public}s", error.description);
      emitEvent(Event::clientState("receive failed: " + error.description));
      return;
    }
    handleIncomingPacket(ByteSpan(buffer, static_cast<std::size_t>(n)), sender, senderLength);
  }
}

// Sorts one datagram: first by sender, then by the mode bits into a request to answer or a
// response to a probe. Whatever is not recognised as a request is counted as a response.
void AirPlayTimingServer::handleIncomingPacket(ByteSpan data, const sockaddr_storage& sender, socklen_t senderLength) {
  const std::string senderDescription = addressDescription(sender, senderLength);

  auto senderHost = NetworkHost::fromSocketAddress(reinterpret_cast<const sockaddr*>(&sender), senderLength);
  // Hosts are compared without their ports, so the peer may send from a port other than the one
  // that is probed. With no allowed host everything is ignored.
  if (!allowedHost_ || !senderHost || !(*senderHost == *allowedHost_)) {
    if (auto count = ignoredLines_.next())
      airPlayTimingLog().error("[AirPlayTiming] datagram ignored reason=unexpected-peer count=%ld bytes=%ld "
                               "remote=%{public}s",
                               *count, data.size(), senderDescription);
    return;
  }

  // The low three bits of an NTP packet's first byte are the mode, and 3 is a client request. For
  // example 0x23 is version 4 with mode 3, while 0x80, the first byte of a probe, has mode 0.
  if (data.size() >= ntpPacketSize && (data[0] & 7) == 3) {
    if (auto reply = response(data, WallClock::now()))
      sendPassiveResponse(*reply, sender, senderLength, senderDescription, data.size());
    return;
  }

  ++responseCount_;
  // The sender's host may send any number of these: their lines and events
  // keep to the per-packet limit.
  const bool logged = PeerLogLimit::allows(static_cast<long>(responseCount_));
  if (data.size() < probePacketSize) {
    if (logged)
      airPlayTimingLog().error("[AirPlayTiming] short probe response count=%ld bytes=%ld remote=%{public}s",
                               responseCount_, data.size(), senderDescription);
  } else {
    // Bytes 24 to 31 hold the peer's own send time. It is kept as raw bits and returned in the
    // next probe, together with the local time of arrival stored below.
    lastClientReferenceTimestamp_ = readUInt64BE(data, 24);
    lastResponseReceivedAt_ = WallClock::now();
    if (logged)
      airPlayTimingLog().info(
          "[AirPlayTiming] probe response count=%ld bytes=%ld remote=%{public}s clientReference=present",
          responseCount_, data.size(), senderDescription);
  }
  // The count advances for each response, but the event follows the same limit as the log line, so
  // a listener sees gaps in the numbers.
  if (logged)
    emitEvent(Event::probeResponse(senderDescription, static_cast<std::int64_t>(data.size()), responseCount_));
}

// Replying

std::optional<Bytes> AirPlayTimingServer::response(ByteSpan request, WallTime now) {
  if (request.size() < ntpPacketSize) {
    ntpResponseLines().log(airPlayTimingLog(), LogLevel::error,
                           "[AirPlayTiming] ntp response branch=MALFORMED_REQUEST requestBytes=%ld", request.size());
    return std::nullopt;
  }
  Bytes reply(ntpPacketSize, 0);
  // Keeps the client's version bits and puts mode 4, server, in the low bits: 0x23 gives 0x20 and
  // then 0x24. A request with version 0 is answered as version 4, also 0x24.
  const std::uint8_t version = request[0] & 0x38;
  reply[0] = version == 0 ? 0x24 : static_cast<std::uint8_t>(version | 4);
  reply[1] = 2;
  reply[2] = request[2];
  reply[3] = 0xEC;
  const char referenceId[4] = {'S', 'P', 'C', 'H'};
  std::memcpy(reply.data() + 12, referenceId, 4);
  // One reading serves as reference, receive and transmit time, so the reply claims no processing
  // delay between the last two.
  const std::uint64_t stamp = ntpTimestamp(now);
  writeUInt64BE(stamp, reply, 16);
  // The client's transmit time comes back as the originate time, which lets the client match the
  // reply to its request and work out the round trip.
  std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
  writeUInt64BE(stamp, reply, 32);
  writeUInt64BE(stamp, reply, 40);
  ntpResponseLines().log(airPlayTimingLog(), LogLevel::info,
                         "[AirPlayTiming] ntp response branch=OK requestBytes=%ld responseBytes=%ld", request.size(),
                         reply.size());
  return reply;
}

void AirPlayTimingServer::sendPassiveResponse(const Bytes& reply, const sockaddr_storage& sender,
                                              socklen_t senderLength, const std::string& senderDescription,
                                              std::size_t requestBytes) {
  if (socketFD_ < 0) {
    airPlayTimingLog().error("[AirPlayTiming] passive response skipped reason=socket-closed remote=%{public}s",
                             senderDescription);
    return;
  }
  ssize_t sent =
      ::sendto(socketFD_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender), senderLength);
  // One line and one event per request at most, within the per-packet limit.
  const auto count = replyLines_.next();
  if (sent == static_cast<ssize_t>(reply.size())) {
    if (!count) return;
    airPlayTimingLog().info(
        "[AirPlayTiming] passive response sent requestBytes=%ld responseBytes=%ld remote=%{public}s count=%ld",
        requestBytes, reply.size(), senderDescription, *count);
    emitEvent(Event::timingExchange(static_cast<std::int64_t>(requestBytes), static_cast<std::int64_t>(reply.size())));
  } else if (sent < 0) {
    auto error = posixError("sendto passive response");
    if (!count) return;
    airPlayTimingLog().error("[AirPlayTiming] passive response failed remote=%{public}s error=%{public}s count=%ld",
                             senderDescription, error.description, *count);
    emitEvent(Event::clientState("passive response failed: " + error.description));
  } else {
    if (!count) return;
    airPlayTimingLog().error(
        "[AirPlayTiming] passive response partial sentBytes=%ld expectedBytes=%ld remote=%{public}s count=%ld", sent,
        reply.size(), senderDescription, *count);
    emitEvent(Event::clientState("passive response partial send: " + std::to_string(sent) + "/" +
                                 std::to_string(reply.size())));
  }
}

// Probing

void AirPlayTimingServer::startProbeTimer(const RemoteAddress& remoteAddress) {
  airPlayTimingLog().info("[AirPlayTiming] active probe start remote=%{public}s intervalSeconds=3",
                          remoteAddress.description);
  // Each start gets its own work item. Cancelling it ends the whole chain of probes, since each
  // step checks it before going on.
  probeTimer_ = std::make_shared<WorkItem>();
  nextProbeDeadline_ = queue_.now();
  // The first probe goes out on the queue's next turn, the others every 3 s
  // on the queue's clock.
  std::weak_ptr<AirPlayTimingServer> weak = weak_from_this();
  // The callbacks hold their own item instead of reading the member, which stop clears and a later
  // start replaces. An old callback thus still sees that it was cancelled.
  WorkItemHandle item = probeTimer_;
  queue_.async([weak, item, remoteAddress] {
    if (item->isCancelled()) return;
    auto self = weak.lock();
    if (!self) return;
    self->sendProbe(remoteAddress);
    // Sending raises an event whose handler may call stop, so the item is checked again before the
    // next probe is planned.
    if (!item->isCancelled()) self->scheduleProbe(remoteAddress);
  });
}

// Plans the next probe from the previous deadline and not from the present time, so small delays
// do not add up. With a deadline at 10 s and the time at 10.2 s, the next one is at 13 s, 2.8 s
// away.
void AirPlayTimingServer::scheduleProbe(const RemoteAddress& remoteAddress) {
  const TimePoint now = queue_.now();
  nextProbeDeadline_ += probeInterval;
  // A late turn does not send a burst of probes to catch up.
  while (nextProbeDeadline_ <= now) nextProbeDeadline_ += probeInterval;
  std::weak_ptr<AirPlayTimingServer> weak = weak_from_this();
  WorkItemHandle item = probeTimer_;
  queue_.timeSource().schedule(queue_, nextProbeDeadline_ - now, item, [weak, item, remoteAddress] {
    auto self = weak.lock();
    if (!self || item->isCancelled()) return;
    self->sendProbe(remoteAddress);
    if (!item->isCancelled()) self->scheduleProbe(remoteAddress);
  });
}

void AirPlayTimingServer::sendProbe(const RemoteAddress& remoteAddress) {
  if (socketFD_ < 0) {
    airPlayTimingLog().error("[AirPlayTiming] probe skipped reason=socket-closed remote=%{public}s",
                             remoteAddress.description);
    return;
  }
  // Noted for the log line: both are false until a full-length response has arrived, and the probe
  // then carries zeros in those fields.
  const bool hadReference = lastClientReferenceTimestamp_.has_value();
  const bool hadReceive = lastResponseReceivedAt_.has_value();
  Bytes probe = probeRequest(WallClock::now(), lastClientReferenceTimestamp_, lastResponseReceivedAt_);
  ssize_t sent = ::sendto(socketFD_, probe.data(), probe.size(), 0,
                          reinterpret_cast<const sockaddr*>(remoteAddress.addressData.data()),
                          static_cast<socklen_t>(remoteAddress.addressData.size()));
  if (sent == static_cast<ssize_t>(probe.size())) {
    // Only a probe sent in full is counted, so the partial branch below logs the number it would
    // have had without using it up.
    ++probeCount_;
    airPlayTimingLog().info(
        "[AirPlayTiming] probe sent count=%ld bytes=%ld remote=%{public}s previousClientRef=%{bool}d "
        "previousReceive=%{bool}d",
        probeCount_, probe.size(), remoteAddress.description, hadReference, hadReceive);
    emitEvent(Event::probeSent(remoteAddress.description, static_cast<std::int64_t>(probe.size()), probeCount_));
  } else if (sent < 0) {
    auto error = posixError("sendto");
    airPlayTimingLog().error("[AirPlayTiming] probe send failed remote=%{public}s error=%{public}s",
                             remoteAddress.description, error.description);
    emitEvent(Event::clientState("probe send failed: " + error.description));
  } else {
    airPlayTimingLog().error(
        "[AirPlayTiming] probe partial count=%ld sentBytes=%ld expectedBytes=%ld remote=%{public}s", probeCount_ + 1,
        sent, probe.size(), remoteAddress.description);
    emitEvent(Event::clientState("probe partial send: " + std::to_string(sent) + "/" + std::to_string(probe.size())));
  }
}

// Wire formats

Bytes AirPlayTimingServer::probeRequest(WallTime sentAt, std::optional<std::uint64_t> previousClientReferenceTimestamp,
                                        std::optional<WallTime> previousResponseReceivedAt) {
  // Starts from zeros, so fields that are not written stay zero. Offset 8 returns the peer's last
  // send time, 16 says when it arrived here and 24 is the time of this probe; from these the peer
  // can work out delay and clock offset.
  Bytes probe(probePacketSize, 0);
  probe[0] = 0x80;
  probe[1] = 0xD2;
  probe[3] = 7;
  if (previousClientReferenceTimestamp) writeUInt64BE(*previousClientReferenceTimestamp, probe, 8);
  if (previousResponseReceivedAt) writeUInt64BE(ntpTimestamp(*previousResponseReceivedAt), probe, 16);
  writeUInt64BE(ntpTimestamp(sentAt), probe, 24);
  return probe;
}

// Converts wall time to the 64-bit NTP form, with seconds since 1900 in the upper half and the
// fraction in units of about 2^-32 s in the lower. For 1.5 s after 1970 the upper half is
// 2208988801 and the lower 2147483648.
std::uint64_t AirPlayTimingServer::ntpTimestamp(WallTime time) {
  const double t = std::chrono::duration<double>(time.time_since_epoch()).count();
  const double whole = std::floor(t);
  // A time before 1970 is raised to 1970, because casting a negative double to an unsigned integer
  // is undefined.
  const std::uint64_t seconds = static_cast<std::uint64_t>(whole < 0 ? 0 : whole) + kNtpEpochOffset;
  double f = t - whole;
  // Written as a negated comparison so that NaN is caught as well.
  if (!(f >= 0)) f = 0;
  // The cap keeps the scaled value at 4294967291 or less, so rounding cannot carry into the
  // seconds.
  if (f > 0.999999999) f = 0.999999999;
  const auto fraction = static_cast<std::uint64_t>(f * 4294967295.0 + 0.5);
  // The shift drops seconds beyond 32 bits, which matches how NTP time wraps round in 2036.
  return (seconds << 32) | fraction;
}

// Reads eight bytes with the most significant first; the caller must make sure that offset + 8
// lies within the data. Bytes ending in 01 02 after zeros give 258.
std::uint64_t AirPlayTimingServer::readUInt64BE(ByteSpan data, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | data[offset + i];
  return value;
}

void AirPlayTimingServer::writeUInt64BE(std::uint64_t value, Bytes& data, std::size_t offset) {
  // The first byte takes the top eight bits through a shift of 56 and the last takes the lowest
  // through a shift of 0. The buffer must already be long enough, since nothing is appended.
  for (std::size_t i = 0; i < 8; ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

}  // namespace velmora
