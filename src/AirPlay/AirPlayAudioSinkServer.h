#pragma once

#include <QHostAddress>
#include <QUdpSocket>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "AirPlay/AirPlayAudioPlaybackConfiguration.h"
#include "AirPlay/AirPlayAudioPlaybackSnapshot.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

class AirPlayAudioPlaybackPipeline;
class DispatchQueue;

// The receiving end of one AirPlay audio stream: a data and a control UDP
// listener on system-assigned ports. Data datagrams go to the playback
// pipeline, control datagrams are counted and ignored; nothing is ever sent.
// Datagrams are taken only from the control client's host, and data
// datagrams, once one has decrypted and decoded, only from that packet's
// source port. Every call and
// every event happens on the owner's queue; hold the sink in a shared_ptr.
class AirPlayAudioSinkServer : public std::enable_shared_from_this<AirPlayAudioSinkServer> {
 public:
  enum class Channel { data, control };

  struct Ready {
    std::uint16_t dataPort = 0;
    std::uint16_t controlPort = 0;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Packet {
    Channel channel;
    long bytes = 0;
    long count = 0;
    bool operator==(const Packet&) const = default;
  };
  struct ClientState {
    Channel channel;
    std::string state;
    bool operator==(const ClientState&) const = default;
  };
  struct Playback {
    AirPlayAudioPlaybackSnapshot snapshot;
    bool operator==(const Playback&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  using Event = std::variant<Ready, Failed, Packet, ClientState, Playback, Stopped>;
  using OnEvent = std::function<void(const Event&)>;

  // `expectedHost` is the control client's host; datagrams from any other
  // host (or from every host while it is absent) are not taken.
  AirPlayAudioSinkServer(DispatchQueue& queue, std::optional<AirPlayAudioPlaybackConfiguration> playbackConfiguration,
                         std::optional<QHostAddress> expectedHost, OnEvent onEvent,
                         AudioOutput::Factory outputFactory = AudioOutput::defaultFactory());
  ~AirPlayAudioSinkServer();
  AirPlayAudioSinkServer(const AirPlayAudioSinkServer&) = delete;
  AirPlayAudioSinkServer& operator=(const AirPlayAudioSinkServer&) = delete;

  void start();
  bool installPlaybackConfiguration(const AirPlayAudioPlaybackConfiguration& configuration, std::string_view reason);
  void stop(std::string_view reason);

  static std::string rtpDescription(const std::optional<ByteSpan>& data);
  // Same host, with an IPv4 address and its IPv4-mapped IPv6 form equal; no host matches nothing.
  static bool endpointMatches(const QHostAddress& address, const std::optional<QHostAddress>& expectedHost);

  std::optional<std::uint16_t> dataPort() const { return dataPort_; }
  std::optional<std::uint16_t> controlPort() const { return controlPort_; }
  long packetCount(Channel channel) const { return context(channel).packetCount; }
  bool hasPlaybackConfiguration() const { return playbackConfiguration_.has_value(); }
  const std::shared_ptr<AirPlayAudioPlaybackPipeline>& playbackPipeline() const { return playbackPipeline_; }

 private:
  enum class ListenerState { ready, failed, cancelled };
  enum class FlowState { preparing, ready, cancelled };

  using FlowKey = std::pair<std::string, std::uint16_t>;

 public:
  // A source binds the stream after this many decodable packets in a row,
  // each with a block through the cipher; the binding moves once the bound
  // source has produced no decodable audio this long while another sends.
  static constexpr int packetsToBind = 3;
  static constexpr std::chrono::milliseconds boundSourceSilence{1000};

 private:
  struct Flow {
    QHostAddress address;
    std::uint16_t port = 0;
    bool receiving = false;
    std::optional<long> logged{};  // its count, when its lines are within the limit
    // Decodable packets in a row with a block through the cipher and
    // following sequence numbers, and the last one's number.
    int provenRun = 0;
    std::optional<std::uint16_t> lastSequence{};
  };
  struct ListenerContext {
    explicit ListenerContext(Channel channel) : channel(channel) {}
    Channel channel;
    std::unique_ptr<QUdpSocket> listener;
    std::map<FlowKey, std::shared_ptr<Flow>> connections;
    long packetCount = 0;
    std::set<FlowKey> rejected;
    PeerLogLimit peerLines;  // accepted and rejected source ports
  };

  ListenerContext& context(Channel channel) { return channel == Channel::data ? dataContext_ : controlContext_; }
  const ListenerContext& context(Channel channel) const {
    return channel == Channel::data ? dataContext_ : controlContext_;
  }

  void startPlaybackPipeline(const AirPlayAudioPlaybackConfiguration& configuration, std::string_view reason);
  void startListener(ListenerContext& context);
  void handleListenerState(ListenerState state, ListenerContext& context, const std::string& error = {});
  void deliverReadyIfPossible();
  void readPendingDatagrams(ListenerContext& context);
  // Counts the packet towards its source's proof; true once the source may
  // be bound as the stream's.
  bool proves(Flow& flow, ByteSpan datagram, bool decoded);
  void bindDataFlow(const FlowKey& key, ListenerContext& context);
  std::shared_ptr<Flow> accept(const QHostAddress& address, std::uint16_t port, ListenerContext& context);
  void handleConnectionState(FlowState state, Flow& flow, ListenerContext& context);
  void receiveMessage(ByteSpan datagram, Flow& flow, ListenerContext& context);
  std::string handlePacket(ByteSpan datagram, Channel channel, long count);
  void stop(ListenerContext& context);
  void emitEvent(const Event& event);
  void disposeListener(ListenerContext& context);

  DispatchQueue* queue_;
  OnEvent onEvent_;
  std::optional<AirPlayAudioPlaybackConfiguration> playbackConfiguration_;
  std::optional<QHostAddress> expectedHost_;
  AudioOutput::Factory outputFactory_;
  ListenerContext dataContext_{Channel::data};
  ListenerContext controlContext_{Channel::control};
  std::optional<std::uint16_t> dataPort_;
  std::optional<std::uint16_t> controlPort_;
  bool deliveredReady_ = false;
  // The data channel's source once it proved itself, and when it last
  // produced decodable audio.
  std::optional<FlowKey> dataFlow_;
  TimePoint dataFlowDecodedAt_{};
  PeerLogLimit otherSourceLines_;
  std::shared_ptr<AirPlayAudioPlaybackPipeline> playbackPipeline_;
  int readDepth_ = 0;  // > 0 while a listener's datagrams are being handled
};

std::string toString(AirPlayAudioSinkServer::Channel channel);

}  // namespace velmora
