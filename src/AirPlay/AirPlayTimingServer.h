#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AirPlay/AirPlayListenerEvent.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"

class QSocketNotifier;

namespace velmora {

struct AirPlayTimingError {
  enum class Domain { posix, airPlayTiming };
  Domain domain = Domain::posix;
  int code = 0;
  std::string description;
};
std::string toString(AirPlayTimingError::Domain domain);

// The UDP timing endpoint of one AirPlay session: it answers NTP client
// requests and, when the sender's timing endpoint is known, probes it every
// three seconds. Only datagrams from the sender's host are answered or taken
// as probe responses.
class AirPlayTimingServer : public std::enable_shared_from_this<AirPlayTimingServer> {
 public:
  using WallClock = std::chrono::system_clock;
  using WallTime = WallClock::time_point;

  struct RemoteAddress {
    std::string description;  // host text ":" port
    int family = AF_UNSPEC;
    Bytes addressData;  // the socket address, as long as the resolver gave it
  };

  using Event = AirPlayListenerEvent;  // all but a mirror packet
  using EventHandler = std::function<void(Event)>;

  static constexpr std::size_t ntpPacketSize = 48;
  static constexpr std::size_t probePacketSize = 32;
  static constexpr std::size_t receiveBufferSize = 128;
  static constexpr auto probeInterval = std::chrono::seconds(3);

  // Operations are called on `queue`; events are emitted on it, synchronously
  // inside start() and stop().
  static std::shared_ptr<AirPlayTimingServer> create(DispatchQueue& queue, EventHandler onEvent);
  ~AirPlayTimingServer();
  AirPlayTimingServer(const AirPlayTimingServer&) = delete;
  AirPlayTimingServer& operator=(const AirPlayTimingServer&) = delete;

  void start(const std::optional<NetworkHost>& remoteHost, std::optional<std::uint16_t> remotePort);
  void stop(const std::string& reason);

  int socketFD() const { return socketFD_; }
  std::int64_t probeCount() const { return probeCount_; }
  std::int64_t responseCount() const { return responseCount_; }

  static std::expected<std::optional<RemoteAddress>, AirPlayTimingError> resolveRemoteAddress(
      const std::optional<NetworkHost>& host, std::optional<std::uint16_t> port);
  static std::string hostString(const NetworkHost& host);
  static std::expected<std::uint16_t, AirPlayTimingError> bindSocket(int fd, int family);
  static std::expected<std::uint16_t, AirPlayTimingError> localPort(int fd);
  static AirPlayTimingError posixError(const std::string& operation);
  static std::string addressDescription(const sockaddr_storage& address, socklen_t length);
  static std::optional<Bytes> response(ByteSpan request, WallTime now);
  static Bytes probeRequest(WallTime sentAt, std::optional<std::uint64_t> previousClientReferenceTimestamp,
                            std::optional<WallTime> previousResponseReceivedAt);
  static std::uint64_t ntpTimestamp(WallTime time);
  static std::uint64_t readUInt64BE(ByteSpan data, std::size_t offset);
  static void writeUInt64BE(std::uint64_t value, Bytes& data, std::size_t offset);

 private:
  AirPlayTimingServer(DispatchQueue& queue, EventHandler onEvent);

  void startReadSource(int fileDescriptor);
  void startProbeTimer(const RemoteAddress& remoteAddress);
  void scheduleProbe(const RemoteAddress& remoteAddress);
  void readAvailablePackets();
  void handleIncomingPacket(ByteSpan data, const sockaddr_storage& sender, socklen_t senderLength);
  void sendPassiveResponse(const Bytes& response, const sockaddr_storage& sender, socklen_t senderLength,
                           const std::string& senderDescription, std::size_t requestBytes);
  void sendProbe(const RemoteAddress& remoteAddress);
  void emitEvent(Event event);

  DispatchQueue& queue_;
  EventHandler onEvent_;
  int socketFD_ = -1;
  QSocketNotifier* readSource_ = nullptr;
  WorkItemHandle probeTimer_;
  TimePoint nextProbeDeadline_{};
  // The sender's host: the only one whose datagrams are answered or counted.
  std::optional<NetworkHost> allowedHost_;
  std::int64_t probeCount_ = 0;
  std::int64_t responseCount_ = 0;
  PeerLogLimit ignoredLines_;
  PeerLogLimit replyLines_;
  PeerLogLimit emptyLines_;
  std::optional<std::uint64_t> lastClientReferenceTimestamp_;
  std::optional<WallTime> lastResponseReceivedAt_;
};

}  // namespace velmora
