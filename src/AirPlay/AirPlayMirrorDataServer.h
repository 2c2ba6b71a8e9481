#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayListenerEvent.h"
#include "AirPlay/AirPlayMirrorPacket.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"

class QTcpServer;
class QTcpSocket;

namespace velmora {

// The TCP server of one screen-mirroring stream: one connection from the
// control client's host, read as 128-byte headers each followed by its payload.
// Once that connection has proved the session's key (confirmConnection) it
// keeps the stream while it lasts and another is refused until a new SETUP
// replaces the server; until then a newcomer from the host replaces it, and
// one that does not prove it soon is closed.
class AirPlayMirrorDataServer : public std::enable_shared_from_this<AirPlayMirrorDataServer> {
 public:
  using Event = AirPlayListenerEvent;  // ready, failed, clientState, packet, stopped
  using EventHandler = std::function<void(Event)>;

  static constexpr std::int64_t defaultMaximumPayloadBytes = 20971520;

  // Called on `queue`, as are start() and stop(). The callback runs on `queue`.
  static std::shared_ptr<AirPlayMirrorDataServer> create(DispatchQueue& queue, std::optional<NetworkHost> expectedHost,
                                                         EventHandler onEvent);
  ~AirPlayMirrorDataServer();
  AirPlayMirrorDataServer(const AirPlayMirrorDataServer&) = delete;
  AirPlayMirrorDataServer& operator=(const AirPlayMirrorDataServer&) = delete;

  void start();
  void stop(const std::string& reason);
  // The packet being handled decrypted under the session's key: its
  // connection holds the stream. Called from the packet's event.
  void confirmConnection();
  // Whether the connection whose packet is being handled has proved the key.
  bool connectionProven() const;
  // A connection that proved the key is streaming.
  bool mirroring() const { return holdsLiveConnection(); }

  // True when the endpoint is a host and port whose host is the expected host (the port is ignored).
  static bool endpoint(const NetworkEndpoint& endpoint, const std::optional<NetworkHost>& matches);

  std::int64_t receivedPacketCount() const { return receivedPacketCount_; }
  std::int64_t maximumPayloadBytes() const { return maximumPayloadBytes_; }
  const std::optional<NetworkHost>& expectedHost() const { return expectedHost_; }

 private:
  struct Connection;
  enum class ListenerState { ready, failed, cancelled };
  enum class ConnectionState { ready, failed, cancelled };

  AirPlayMirrorDataServer(DispatchQueue& queue, std::optional<NetworkHost> expectedHost, EventHandler onEvent);

  void handleListenerState(ListenerState state, std::uint64_t listenerId, const std::string& error = {});
  void acceptPending();
  void accept(QTcpSocket* socket);
  bool holdsLiveConnection() const;
  void readBeforeJudging();
  void handleConnectionState(ConnectionState state, const std::shared_ptr<Connection>& connection,
                             const std::string& error = {});
  void receiveHeader(const std::shared_ptr<Connection>& connection);
  void receivePayload(const AirPlayMirrorPacket& packet, const std::shared_ptr<Connection>& connection);
  void readAvailable(const std::shared_ptr<Connection>& connection);
  void scheduleRead(const std::shared_ptr<Connection>& connection);
  void completeReceive(const std::shared_ptr<Connection>& connection);
  void handleEndOfStream(const std::shared_ptr<Connection>& connection);
  void handleSocketError(const std::shared_ptr<Connection>& connection, const std::string& error);
  void cancel(const std::shared_ptr<Connection>& connection);
  void emitEvent(Event event);

  DispatchQueue& queue_;
  EventHandler onEvent_;
  std::optional<NetworkHost> expectedHost_;
  QTcpServer* listener_ = nullptr;
  std::uint64_t listenerId_ = 0;
  std::shared_ptr<Connection> connection_;
  std::int64_t receivedPacketCount_ = 0;
  std::int64_t maximumPayloadBytes_ = defaultMaximumPayloadBytes;
  PeerLogLimit rejectedLines_;
  PeerLogLimit headerLines_;  // headers that are no packet
};

}  // namespace velmora
