/*
 * Brings up the timing listener for a session and tells callers which local port it got. start
 * either answers at once, with a port already known or an error for an invalid remote port, or
 * replaces the server and holds the completion until an event arrives. handle turns the ready and
 * failed events into that answer and informs the session; the other events are only logged. stop
 * drops the server, the port and the waiters, so a later start begins afresh.
 */
#include "AirPlay/AirPlayReceiverTimingChannel.h"

#include "AirPlay/AirPlayLog.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

std::string timingTextOrNil(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "nil"; }
std::string timingTextOrNil(const std::optional<std::string>& value) { return value.value_or("nil"); }

}  // namespace

std::shared_ptr<AirPlayReceiverTimingChannel> AirPlayReceiverTimingChannel::create(DispatchQueue& queue,
                                                                                   Session& session) {
  // The channel has to live in a shared_ptr, because start relies on weak_from_this to route
  // server events back to it.
  return std::shared_ptr<AirPlayReceiverTimingChannel>(new AirPlayReceiverTimingChannel(queue, session));
}

void AirPlayReceiverTimingChannel::start(std::optional<std::int64_t> remoteTimingPort,
                                         const std::optional<std::string>& timingProtocol,
                                         const std::optional<NetworkHost>& clientHost, Completion completion) {
  // port_ is set only once the listener is ready. From then on the running server is kept, and the
  // new remote port and host are not applied to it. A start that comes before readiness goes on
  // below and replaces the server.
  if (port_) {
    airPlayLog().info(
        "[AirPlayTiming] start skipped reason=already-ready localTimingPort=%hu remoteTimingPort=%{public}s "
        "timingProtocol=%{public}s",
        *port_, timingTextOrNil(remoteTimingPort), timingTextOrNil(timingProtocol));
    completion(*port_);
    return;
  }
  airPlayLog().info("[AirPlayTiming] start requested remoteTimingPort=%{public}s timingProtocol=%{public}s",
                    timingTextOrNil(remoteTimingPort), timingTextOrNil(timingProtocol));
  std::optional<std::uint16_t> remotePort;
  if (remoteTimingPort) {
    // The range is checked before the cast, which would wrap 65536 to 0. A missing port is no
    // error and is passed on as empty.
    if (*remoteTimingPort < 0 || *remoteTimingPort > 65535) {
      std::string text = "AirPlay timingPort " + std::to_string(*remoteTimingPort) + " is outside the UDP port range";
      airPlayLog().error("[AirPlayTiming] start branch=INVALID_REMOTE_PORT reason=%{public}s", text);
      completion(std::unexpected(text));
      return;
    }
    remotePort = static_cast<std::uint16_t>(*remoteTimingPort);
  }
  // A missing host is only logged; the server is still started, with an empty host.
  if (!clientHost)
    airPlayLog().error("[AirPlayTiming] start branch=REMOTE_HOST_MISSING remoteTimingPort=%{public}s",
                       timingTextOrNil(remoteTimingPort));
  if (server_) server_->stop("replacing timing listener for key setup");
  // The channel owns the server, so a shared pointer held in the server's callback would form a
  // cycle. Events that arrive after the channel is gone are dropped.
  std::weak_ptr<AirPlayReceiverTimingChannel> weak = weak_from_this();
  server_ = AirPlayTimingServer::create(queue_, [weak](AirPlayTimingServer::Event event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  // Added before the server starts, so that an event raised during start already finds this
  // completion waiting.
  waiters_.add(std::move(completion));
  // The local copy keeps the server alive through its own start, even if an event handled
  // meanwhile leads to stop and empties server_.
  auto server = server_;
  server->start(clientHost, remotePort);
}

void AirPlayReceiverTimingChannel::stop(const std::string& reason) {
  if (server_) server_->stop(reason);
  server_.reset();
  // If the port stayed set, the next start would answer at once with the port of a stopped
  // listener.
  port_.reset();
  waiters_.clear();
}

void AirPlayReceiverTimingChannel::handle(const AirPlayTimingServer::Event& event) {
  using Kind = AirPlayTimingServer::Event::Kind;
  switch (event.kind) {
    case Kind::ready: {
      std::uint16_t port = event.port;
      airPlayLog().info("[AirPlayTiming] listener ready port=%hu", port);
      // The port is stored and the session told before the waiters are answered, so a completion
      // that calls start again gets this port at once.
      port_ = port;
      session_.timingListening(port);
      waiters_.answer(port);
      break;
    }
    case Kind::failed: {
      airPlayLog().error("[AirPlayTiming] listener failed reason=%{public}s", event.text);
      waiters_.answer(std::unexpected(event.text));
      session_.reportError(event.text, "timing listener failed");
      break;
    }
    case Kind::clientState: airPlayLog().info("[AirPlayTiming] client state=%{public}s", event.text); break;
    case Kind::packet:
      airPlayLog().info("[AirPlayTiming] packet requestBytes=%ld responseBytes=%ld", event.requestBytes,
                        event.responseBytes);
      break;
    case Kind::probeSent:
      airPlayLog().info("[AirPlayTiming] active probe sent remote=%{public}s bytes=%ld count=%ld", event.text,
                        event.bytes, event.count);
      break;
    case Kind::probeResponse:
      airPlayLog().info("[AirPlayTiming] active probe response remote=%{public}s bytes=%ld count=%ld", event.text,
                        event.bytes, event.count);
      break;
    case Kind::stopped: airPlayLog().info("[AirPlayTiming] server stopped"); break;
  }
}

}  // namespace velmora
