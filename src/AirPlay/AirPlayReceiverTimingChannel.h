#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayListenerEvent.h"
#include "AirPlay/AirPlayTimingServer.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

// The timing channel of a receiver session: one NTP-style timing server for
// the phone's host, started by the first SETUP that asks for one and reused
// by the rest until the session's media stop. Session queue only. Owned
// through a shared_ptr, so that its server's events hold it weakly; it goes
// on the session queue.
class AirPlayReceiverTimingChannel : public std::enable_shared_from_this<AirPlayReceiverTimingChannel> {
 public:
  using Completion = AirPlayListenerWaiters<std::uint16_t>::Completion;

  // The session the channel tells what the user interface shows, on the
  // session queue. It owns the channel and outlives it.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void timingListening(std::uint16_t port) = 0;
    virtual void reportError(const std::string& message, const std::string& trigger) = 0;
  };

  static std::shared_ptr<AirPlayReceiverTimingChannel> create(DispatchQueue& queue, Session& session);
  AirPlayReceiverTimingChannel(const AirPlayReceiverTimingChannel&) = delete;
  AirPlayReceiverTimingChannel& operator=(const AirPlayReceiverTimingChannel&) = delete;

  // The listening port for `completion`: the running server's, or that of a
  // new one that answers `clientHost` and probes its `remoteTimingPort`.
  void start(std::optional<std::int64_t> remoteTimingPort, const std::optional<std::string>& timingProtocol,
             const std::optional<NetworkHost>& clientHost, Completion completion);
  // The server, its port and whatever waited for it go.
  void stop(const std::string& reason);
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  AirPlayReceiverTimingChannel(DispatchQueue& queue, Session& session) : queue_(queue), session_(session) {}
  void handle(const AirPlayTimingServer::Event& event);

  DispatchQueue& queue_;
  Session& session_;
  std::shared_ptr<AirPlayTimingServer> server_;
  std::optional<std::uint16_t> port_;
  AirPlayListenerWaiters<std::uint16_t> waiters_;
};

}  // namespace velmora
