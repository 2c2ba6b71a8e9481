#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlayControlResponse.h"
#include "Utilities/PeerLogLimit.h"

class QTcpServer;
class QTcpSocket;

namespace velmora {

class DispatchQueue;

// The TCP server of the AirPlay control channel: one phone at a time, its
// bytes cut into requests, each request handed to the owner's handler and
// each reply written back. It decides nothing about what a request means.
//
// The slot belongs to one connection, the holder; the owner hears of it
// alone. Other connections wait beside it as candidates, a few per host and
// a few in all, each with its own deadline to verify a pairing: the first to
// verify takes the holder's place. An unverified holder that has not been
// shown a PIN gives way to a waiting candidate once its own deadline has
// passed, and to one that claims the slot (claimSlot) at any time; the
// candidate that follows it comes from another host where one waits. A
// holder that verified, or was shown a PIN within the PIN-entry time, is
// never displaced. A candidate causes no client events.
//
// Connections over their share of the log (PeerLogLimit) write no lines
// and no trace until they verify or are shown a PIN.
//
// Everything runs on the queue handed in at creation: the owner calls
// start() and stop() there, and the event callback and the request handler
// are called there. The reply callback may be called from any thread; the
// reply is sent on the queue. The server must not outlive its queue.
class AirPlayControlServer : public std::enable_shared_from_this<AirPlayControlServer> {
 public:
  static constexpr std::size_t maximumReadBytes = 65536;
  static constexpr std::size_t maximumBufferedBytes = 1048576;
  // A request that has begun must be whole within this time; so must a
  // stalled reply make progress.
  static constexpr std::chrono::seconds requestDeadline{10};
  // A quiet connection between requests that has not verified a pairing is
  // closed after this long; a verified one may stay quiet as long as the
  // phone likes.
  static constexpr std::chrono::seconds unverifiedIdleLimit{30};
  // Once shown a PIN, the phone waits for its user to read it off the screen
  // and type it: that quiet lasts longer than a person may need.
  static constexpr std::chrono::minutes pinEntryIdleLimit{5};
  // A connection has this long to verify: an unverified holder then gives
  // way to a candidate, busy or not, and a candidate is closed.
  static constexpr std::chrono::seconds pairVerifyDeadline{10};
  // Unverified connections held at once, from one host and in all; past a
  // cap a newcomer takes the place of its own host's oldest, or of the
  // oldest of the host that holds the most.
  static constexpr std::size_t maximumUnverifiedPerHost = 3;
  static constexpr std::size_t maximumUnverifiedConnections = 8;
  // Reading stops while more reply bytes than this wait to be written.
  static constexpr std::size_t maximumPendingReplyBytes = 4 * 1048576;

  // The phone's side of the control connection. An IPv4-mapped IPv6
  // address is given in its IPv4 form.
  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    // The server's own number for the connection, from 1 up, never reused.
    std::uint64_t connection = 0;
    std::string description() const;  // host:port, an IPv6 host in brackets
    bool operator==(const Endpoint&) const = default;
  };

  struct Event {
    struct Ready {
      std::uint16_t port = 0;
      bool operator==(const Ready&) const = default;
    };
    struct Failed {
      std::string message;
      bool operator==(const Failed&) const = default;
    };
    struct ClientReady {
      Endpoint endpoint;
      bool operator==(const ClientReady&) const = default;
    };
    struct ClientState {
      std::string state;
      bool operator==(const ClientState&) const = default;
    };
    struct Trace {
      std::string line;
      bool operator==(const Trace&) const = default;
    };
    struct Stopped {
      bool operator==(const Stopped&) const = default;
    };
    std::variant<Ready, Failed, ClientReady, ClientState, Trace, Stopped> value;
    bool operator==(const Event&) const = default;
  };

  using EventHandler = std::function<void(const Event&)>;
  using Respond = std::function<void(AirPlayControlResponse)>;
  using RequestHandler = std::function<void(const AirPlayControlRequest&, const Endpoint&, Respond)>;

  static std::shared_ptr<AirPlayControlServer> create(DispatchQueue& queue, EventHandler onEvent,
                                                      RequestHandler requestHandler);
  ~AirPlayControlServer();
  AirPlayControlServer(const AirPlayControlServer&) = delete;
  AirPlayControlServer& operator=(const AirPlayControlServer&) = delete;

  // Listens on a system-assigned port; `ready` follows on the queue.
  void start();
  // Drops the client and the listener and emits `stopped`, also when idle.
  void stop(std::string_view reason);
  // The connection of that number has verified a pairing (on the queue). A
  // candidate becomes the holder: the old holder is closed without a client
  // event, and the candidate's clientReady and "ready" follow at once.
  void markClientVerified(std::uint64_t connection);
  // The connection of that number was given a PIN to show (on the queue);
  // its next request ends the wait for the user.
  void markClientAwaitingPIN(std::uint64_t connection);
  // A candidate asks for the slot of an unverified holder that has not been
  // shown a PIN (on the queue): the holder waits as a candidate in turn, and
  // the claimant's clientReady and "ready" follow at once. False when the
  // slot is not to be had.
  bool claimSlot(std::uint64_t connection);

 private:
  struct ClientContext;
  enum class Closing { graceful, abort };

  AirPlayControlServer(DispatchQueue& queue, EventHandler onEvent, RequestHandler requestHandler);

  void emitEvent(Event event) const;
  void listenerBecameReady(QTcpServer* listener);
  void accept(QTcpServer* listener);
  void clientBecameReady(const std::shared_ptr<ClientContext>& client);
  void receive(const std::shared_ptr<ClientContext>& client);
  void appendChunk(const std::shared_ptr<ClientContext>& client, const Bytes& chunk);
  void drain(const std::shared_ptr<ClientContext>& client);
  // Pauses reading while replies pile up, resumes once they drained.
  bool holdForPendingReplies(const std::shared_ptr<ClientContext>& client);
  void repliesWritten(const std::shared_ptr<ClientContext>& client);
  // Arms, keeps or cancels the deadline of the request under way.
  void updateDeadline(const std::shared_ptr<ClientContext>& client, bool requestCompleted);
  void updateIdleState(const std::shared_ptr<ClientContext>& client, bool waiting);
  void settleHeldClients();
  std::shared_ptr<ClientContext> heldClient(bool candidate) const;
  std::shared_ptr<ClientContext> clientOfConnection(std::uint64_t connection) const;
  // Makes room for a newcomer from `host`; false when it must be refused.
  bool makeRoom(const std::string& host, bool& asCandidate);
  bool displaceable(const ClientContext& client) const;
  bool pinProtected(const ClientContext& client) const;
  void armVerifyDeadline(const std::shared_ptr<ClientContext>& client);
  void verifyDeadlinePassed(const std::shared_ptr<ClientContext>& client);
  // The unverified holder past its deadline gives way when a candidate waits.
  void yieldLateHolder();
  // The next candidate takes the empty slot: one from another host than
  // `leavingHost` where there is one, the oldest first.
  void promoteCandidate(const std::string& leavingHost);
  void becomeHolder(const std::shared_ptr<ClientContext>& client);
  void emitTrace(const ClientContext& client, std::string line) const;
  // A holder's state reaches the owner as an event; a candidate's only the trace.
  void emitClientState(const ClientContext& client, std::string state);
  void deadlinePassed(const std::shared_ptr<ClientContext>& client, std::uint64_t generation);
  void dispatch(const std::shared_ptr<ClientContext>& client, const AirPlayControlRequest& request);
  void send(const AirPlayControlResponse& response, const std::optional<std::string>& cseq,
            const std::string& protocolVersion, ClientContext& client);
  void connectionFailed(const std::shared_ptr<ClientContext>& client, const std::string& description);
  bool isCurrent(const std::shared_ptr<ClientContext>& client) const;
  void removeClient(const std::shared_ptr<ClientContext>& client, Closing closing);

  DispatchQueue& queue_;
  EventHandler onEvent_;
  RequestHandler requestHandler_;
  QTcpServer* listener_ = nullptr;
  std::map<const QTcpSocket*, std::shared_ptr<ClientContext>> clients_;
  std::uint64_t lastConnection_ = 0;
  PeerLogLimit connectionLines_;
  PeerLogLimit refusedLines_;
};

std::string toString(const AirPlayControlServer::Event& event);

}  // namespace velmora
