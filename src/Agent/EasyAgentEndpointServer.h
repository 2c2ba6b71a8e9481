#pragma once

#include <QImage>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Agent/EasyAgentEndpointCommand.h"
#include "Agent/EasyAgentEndpointPort.h"
#include "Agent/EasyAgentFrameFormat.h"
#include "Agent/EasyAgentHTTPRequest.h"
#include "Agent/EasyAgentHTTPResponse.h"
#include "Agent/EasyAgentStatusSnapshot.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Video/JpegEncoder.h"
#include "Shared/EasyAgentCommandResult.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

class DispatchQueue;
class EasyAgentListener;

// The agent's HTTP endpoint on 127.0.0.1: one request and one reply per
// connection, a bearer token on every request, routing on the main queue
// to the status, frame and command handling that Easy mode provides.
//
// Network work runs on `queue`; routing, the providers and the published
// state live on `mainQueue`. Connections are taken as raw descriptors so
// that a client that half-closes after its request still gets its reply.
class EasyAgentEndpointServer final : public EasyAgentEndpointPort,
                                      public std::enable_shared_from_this<EasyAgentEndpointServer> {
  Q_OBJECT

 public:
  static constexpr const char* host = "127.0.0.1";
  static constexpr std::uint16_t defaultPort = 9610;
  static constexpr std::size_t maximumReadBytes = 65536;
  static constexpr std::size_t maximumBufferedBytes = 1048576;
  // At this many connections, those answered and closing among them, a new
  // one takes the place of the one longest closing, else of one that has
  // not yet delivered a whole request, or is refused when every one has.
  static constexpr std::size_t maximumClients = 16;
  // A connection must deliver its request's head within this time of its
  // acceptance: a local agent sends it at once, so a slow head is a client
  // holding a place.
  static constexpr std::chrono::seconds headDeadline{2};
  // A connection must deliver its whole request, and take its whole reply,
  // within this time of its acceptance.
  static constexpr std::chrono::seconds requestDeadline{10};
  // The frame provider's lossy quality of 0.82, on libjpeg's percent scale.
  static constexpr double jpegQualityFraction = 0.82;

  // A fresh 32-byte token for this process's server.
  static std::shared_ptr<EasyAgentEndpointServer> create(DispatchQueue& queue, DispatchQueue& mainQueue);
  static std::shared_ptr<EasyAgentEndpointServer> create(std::string accessToken, DispatchQueue& queue,
                                                         DispatchQueue& mainQueue);
  ~EasyAgentEndpointServer() override;

  // Main queue. Port 0 asks the system for one (tests).
  void start(std::uint16_t port, StatusProvider statusProvider, FrameProvider frameProvider,
             CommandHandler commandHandler) override;
  void stop(const std::string& reason) override;

  const std::string& accessToken() const override { return accessToken_; }

  // Published state, main queue only.
  bool isListening() const override { return isListening_; }
  std::optional<std::uint16_t> listeningPort() const { return listeningPort_; }
  const std::string& badgeText() const override { return badgeText_; }
  const std::string& lastEventText() const { return lastEventText_; }

  // The encoded picture, or nothing when it cannot be encoded.
  static std::optional<Bytes> encode(const QImage& frame, EasyAgentFrameFormat format);
  // Main queue: the current frame as a reply (409 without one, 500 when it cannot be encoded).
  static EasyAgentHTTPResponse latestFrameResponse(EasyAgentFrameFormat format, const FrameProvider& frameProvider);

 private:
  struct ClientContext;
  friend class EasyAgentListener;

  EasyAgentEndpointServer(std::string accessToken, DispatchQueue& queue, DispatchQueue& mainQueue);

  // queue
  void startStep(std::uint16_t port, bool listeningAtCall, std::optional<std::uint16_t> portAtCall);
  void stopStep(const std::string& reason);
  void accept(int descriptor);
  void readable(const std::shared_ptr<ClientContext>& client);
  void drain(const std::shared_ptr<ClientContext>& client);
  void send(const std::shared_ptr<ClientContext>& client, EasyAgentHTTPResponse response);
  void writePending(const std::shared_ptr<ClientContext>& client);
  void deadlinePassed(const std::shared_ptr<ClientContext>& client);
  void setDeadline(ClientContext& client, Duration after);
  void armSweep(TimePoint at);
  void sweep();
  void removeClient(const std::shared_ptr<ClientContext>& client);
  bool isCurrent(const std::shared_ptr<ClientContext>& client) const;
  bool hostAllowed(const EasyAgentHTTPRequest& request) const;
  void publishEvent(const std::string& event, bool listening, std::optional<std::uint16_t> port);

  // main queue
  void route(EasyAgentHTTPRequest request, std::function<void(EasyAgentHTTPResponse)> reply);
  EasyAgentHTTPResponse statusResponse();

  const std::string accessToken_;
  DispatchQueue& queue_;
  DispatchQueue& mainQueue_;

  // queue
  EasyAgentListener* listener_ = nullptr;
  std::uint16_t boundPort_ = 0;
  std::map<int, std::shared_ptr<ClientContext>> clients_;
  std::uint64_t acceptCount_ = 0;
  std::uint64_t closingCount_ = 0;
  std::optional<TimePoint> sweepAt_;
  // Every connection's lines, under the one per-peer limit.
  PeerLogLimit connectionLines_;
  PeerLogLimit refusedLines_;

  // main queue
  bool isListening_ = false;
  std::optional<std::uint16_t> listeningPort_;
  std::string badgeText_ = "Agent API off";
  std::string lastEventText_ = "Idle";
  StatusProvider statusProvider_;
  FrameProvider frameProvider_;
  CommandHandler commandHandler_;
};

}  // namespace velmora
