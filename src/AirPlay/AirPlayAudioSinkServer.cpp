/*
 * Receives one AirPlay audio stream on two UDP sockets, data and control, and feeds the data
 * datagrams to a playback pipeline. Starting binds both sockets, and a single Ready event follows
 * once both ports are known. Each datagram is screened by its sender, tied to a flow per source
 * address and port, and then handled; control datagrams are only counted and logged. The first
 * source whose packets keep decoding in sequence becomes the bound data flow and shuts out the
 * host's other ports until it falls silent. Stopping clears this state, so that a new start begins
 * afresh.
 */
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayLog.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QThread>
#include <QUdpSocket>

#include "AirPlay/AirPlayAudioPlaybackPipeline.h"
#include "AirPlay/AirPlayAudioRTPPacket.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// Peers remembered as rejected per channel before the list starts over.
constexpr std::size_t kRejectedPeerLimit = 256;
// Source ports of the phone's host taken per channel before the data flow
// is known; past it the list starts over.
constexpr std::size_t kCandidateFlowLimit = 16;

QHostAddress normalized(const QHostAddress& address) {
  bool isMapped = false;
  const quint32 v4 = address.toIPv4Address(&isMapped);
  if (isMapped && address.protocol() == QAbstractSocket::IPv6Protocol) return QHostAddress(v4);
  QHostAddress plain = address;
  plain.setScopeId({});
  return plain;
}

// An IPv6 address contains colons itself, so brackets set it apart from the port.
std::string endpointText(const QHostAddress& address, std::uint16_t port) {
  const std::string host = address.toString().toStdString();
  if (address.protocol() == QAbstractSocket::IPv6Protocol) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::string toString(AirPlayAudioSinkServer::Channel channel) {
  return channel == AirPlayAudioSinkServer::Channel::data ? "data" : "control";
}

AirPlayAudioSinkServer::AirPlayAudioSinkServer(DispatchQueue& queue,
                                               std::optional<AirPlayAudioPlaybackConfiguration> playbackConfiguration,
                                               std::optional<QHostAddress> expectedHost, OnEvent onEvent,
                                               AudioOutput::Factory outputFactory)
    : queue_(&queue),
      onEvent_(std::move(onEvent)),
      playbackConfiguration_(std::move(playbackConfiguration)),
      expectedHost_(expectedHost ? std::optional<QHostAddress>(normalized(*expectedHost)) : std::nullopt),
      outputFactory_(std::move(outputFactory)) {}

// Unlike stop, this reports no cancelled or Stopped event.
AirPlayAudioSinkServer::~AirPlayAudioSinkServer() {
  // Releasing a sink without stop closes its sockets with it.
  disposeListener(dataContext_);
  disposeListener(controlContext_);
}

void AirPlayAudioSinkServer::emitEvent(const Event& event) {
  if (onEvent_) onEvent_(event);
}

// Serves the packet log only and reads the fixed header directly, without the parser. The 12-byte
// minimum covers each index used here.
std::string AirPlayAudioSinkServer::rtpDescription(const std::optional<ByteSpan>& data) {
  if (!data || data->size() < 12) return "rtp=too-short";
  const ByteSpan d = *data;
  const unsigned payloadType = d[1] & 0x7F;
  const unsigned seq = static_cast<unsigned>(d[2] << 8 | d[3]);
  const std::uint32_t timestamp =
      std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
  return "rtpPayloadType=" + std::to_string(payloadType) + " seq=" + std::to_string(seq) +
         " timestamp=" + std::to_string(timestamp);
}

// With no expected host nothing matches, so every peer is turned away rather than let in. Both
// sides are normalized, so a mapped and a plain form of the same IPv4 address compare equal.
bool AirPlayAudioSinkServer::endpointMatches(const QHostAddress& address,
                                             const std::optional<QHostAddress>& expectedHost) {
  if (!expectedHost || expectedHost->isNull() || address.isNull()) return false;
  // Mapped forms are already plain IPv4 here; ::1 and 127.0.0.1 stay different hosts.
  return normalized(address).isEqual(normalized(*expectedHost), QHostAddress::StrictConversion);
}

// Both sockets are opened even without a configuration: the ports can still be reported, and a
// pipeline can be installed later while the listeners run. Until then data packets are counted and
// dropped.
void AirPlayAudioSinkServer::start() {
  if (!playbackConfiguration_) {
    airPlayLog().error("[AirPlayAudioSink] start requested mode=no-output reason=audio-key-material-unavailable");
    emitEvent(Playback{AirPlayAudioPlaybackSnapshot{"no-output", 0, 0, 0, 0, 0, 0, "audio key material unavailable"}});
  } else {
    airPlayLog().info("[AirPlayAudioSink] start requested %{public}s", playbackConfiguration_->diagnosticDescription());
    startPlaybackPipeline(*playbackConfiguration_, "initial start");
  }
  startListener(dataContext_);
  startListener(controlContext_);
}

bool AirPlayAudioSinkServer::installPlaybackConfiguration(const AirPlayAudioPlaybackConfiguration& configuration,
                                                          std::string_view reason) {
  // Only the first configuration is taken. It outlives stop, so a call after stop also returns
  // false, while a new start builds a pipeline from the stored one.
  if (playbackConfiguration_ || playbackPipeline_) {
    airPlayLog().info(
        "[AirPlayAudioSink] playback install skipped reason=%{public}s mode=%{public}s pipelinePresent=%{bool}d",
        reason, playbackConfiguration_ ? "playback" : "no-output", playbackPipeline_ != nullptr);
    return false;
  }
  airPlayLog().info("[AirPlayAudioSink] playback install requested reason=%{public}s %{public}s", reason,
                    configuration.diagnosticDescription());
  playbackConfiguration_ = configuration;
  startPlaybackPipeline(configuration, reason);
  return true;
}

void AirPlayAudioSinkServer::startPlaybackPipeline(const AirPlayAudioPlaybackConfiguration& configuration,
                                                   std::string_view reason) {
  airPlayLog().info("[AirPlayAudioSink] playback pipeline start reason=%{public}s %{public}s", reason,
                    configuration.diagnosticDescription());
  // This object owns the pipeline and the pipeline holds the callback, so a strong pointer here
  // would make a cycle that keeps both alive.
  std::weak_ptr<AirPlayAudioSinkServer> weak = weak_from_this();
  playbackPipeline_ = std::make_shared<AirPlayAudioPlaybackPipeline>(
      configuration, *queue_,
      [weak](const AirPlayAudioPlaybackSnapshot& snapshot) {
        if (auto self = weak.lock()) self->emitEvent(Playback{snapshot});
      },
      outputFactory_);
  playbackPipeline_->start();
}

// Leaves the context without a listener when binding fails, so a later start can try that channel
// again. The other channel is not affected, but Ready then has to wait, as it needs both ports.
void AirPlayAudioSinkServer::startListener(ListenerContext& context) {
  const std::string channel = toString(context.channel);
  if (context.listener) {
    airPlayLog().info("[AirPlayAudioSink] listener start skipped channel=%{public}s reason=already-active", channel);
    return;
  }
  auto socket = std::make_unique<QUdpSocket>();
  // Port 0 lets the system choose a free port. Any listens on IPv4 and IPv6 together, which is why
  // IPv4 senders can show up as mapped addresses.
  if (!socket->bind(QHostAddress::Any, 0)) {
    const std::string error = socket->errorString().toStdString();
    const std::string text = channel + " audio sink listener create failed: " + error;
    airPlayLog().error("[AirPlayAudioSink] listener create failed channel=%{public}s error=%{public}s", channel, error);
    emitEvent(Failed{text});
    return;
  }
  QUdpSocket* raw = socket.get();
  context.listener = std::move(socket);
  std::weak_ptr<AirPlayAudioSinkServer> weak = weak_from_this();
  // The plain pointer refers to a member of this object, so the callbacks may use it only while
  // the locked weak pointer keeps the object alive.
  ListenerContext* ctx = &context;
  QObject::connect(raw, &QUdpSocket::readyRead, raw, [weak, ctx] {
    if (auto self = weak.lock()) self->readPendingDatagrams(*ctx);
  });
  QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [weak, ctx, raw](QAbstractSocket::SocketError) {
    auto self = weak.lock();
    // The error is ignored if the context has since dropped this socket or taken another one.
    if (!self || ctx->listener.get() != raw) return;
    self->handleListenerState(ListenerState::failed, *ctx, raw->errorString().toStdString());
  });
  airPlayLog().info("[AirPlayAudioSink] listener start requested channel=%{public}s protocol=udp port=system-assigned",
                    channel);
  // The socket is bound at once; its readiness is reported from the queue,
  // as a listener's state would be.
  QPointer<QUdpSocket> guard(raw);
  queue_->async([weak, ctx, guard] {
    auto self = weak.lock();
    // A stop, or a stop and a new start, can come before this block runs. The guard and the
    // comparison keep the old socket's block from reporting readiness for the new one.
    if (!self || !guard || ctx->listener.get() != guard.data()) return;
    self->handleListenerState(ListenerState::ready, *ctx);
  });
}

void AirPlayAudioSinkServer::handleListenerState(ListenerState state, ListenerContext& context,
                                                 const std::string& error) {
  const std::string channel = toString(context.channel);
  switch (state) {
    case ListenerState::failed:
      airPlayLog().error("[AirPlayAudioSink] listener failed channel=%{public}s error=%{public}s", channel, error);
      emitEvent(Failed{channel + " audio sink listener failed: " + error});
      return;
    case ListenerState::ready: {
      // localPort gives 0 for a socket that is not bound, so 0 is treated as a failure and never
      // stored as a port.
      const std::uint16_t port = context.listener ? context.listener->localPort() : 0;
      if (port == 0) {
        airPlayLog().error("[AirPlayAudioSink] listener ready without port channel=%{public}s", channel);
        emitEvent(Failed{channel + " audio sink listener ready without a port"});
        return;
      }
      airPlayLog().info("[AirPlayAudioSink] listener ready channel=%{public}s port=%hu", channel, port);
      (context.channel == Channel::data ? dataPort_ : controlPort_) = port;
      // Runs once for each channel that becomes ready. If data comes first, its call finds no
      // control port and only logs that it is waiting; the control channel's call then sends
      // Ready.
      deliverReadyIfPossible();
      return;
    }
    case ListenerState::cancelled:
      airPlayLog().info("[AirPlayAudioSink] listener cancelled channel=%{public}s", channel);
      return;
  }
  airPlayLog().error("[AirPlayAudioSink] listener unknown state channel=%{public}s", channel);
}

void AirPlayAudioSinkServer::deliverReadyIfPossible() {
  if (deliveredReady_) {
    airPlayLog().info("[AirPlayAudioSink] ready check branch=already-delivered");
    return;
  }
  if (dataPort_ && controlPort_) {
    // Set before the event goes out, so a handler that leads back here finds the delivery already
    // done. It is cleared by stop, which lets the next start deliver again.
    deliveredReady_ = true;
    airPlayLog().info("[AirPlayAudioSink] ready mode=%{public}s dataPort=%hu controlPort=%hu",
                      playbackConfiguration_ ? "playback" : "no-output", *dataPort_, *controlPort_);
    emitEvent(Ready{*dataPort_, *controlPort_});
    return;
  }
  airPlayLog().info("[AirPlayAudioSink] ready check branch=waiting dataPort=%{public}s controlPort=%{public}s",
                    airPlayPortText(dataPort_), airPlayPortText(controlPort_));
}

// Drains the socket, taking each datagram through the sender check, the bound-source check and the
// pipeline. Events sent on the way may run code that stops this object, so the state is looked up
// again after each step that can send one.
void AirPlayAudioSinkServer::readPendingDatagrams(ListenerContext& context) {
  QUdpSocket* socket = context.listener.get();
  if (!socket) return;
  // An event handler may drop the last outside reference to this object; this one keeps the
  // members valid until the loop has ended.
  auto keepAlive = shared_from_this();
  // While the depth is above zero, disposeListener defers deleting the socket, which this loop and
  // the signal that called it are still using.
  ++readDepth_;
  // The listener is compared first: after a stop inside the loop it is null, and the loop ends
  // without asking the closed socket for more.
  while (context.listener.get() == socket && socket->hasPendingDatagrams()) {
    QNetworkDatagram datagram = socket->receiveDatagram();
    const QHostAddress sender = normalized(datagram.senderAddress());
    const int senderPort = datagram.senderPort();
    if (sender.isNull() || senderPort < 0) continue;
    const auto port = static_cast<std::uint16_t>(senderPort);
    FlowKey key{sender.toString().toStdString(), port};
    // Known rejected sources are skipped here, before any log line, event or packet count.
    if (context.rejected.contains(key)) continue;
    std::shared_ptr<Flow> flow;
    if (auto it = context.connections.find(key); it != context.connections.end()) flow = it->second;
    else flow = accept(sender, port, context);
    // Accepting a flow can send a ready event whose handler calls stop. That clears receiving, so
    // the datagram is then dropped; the shared pointer keeps the flow valid for this test.
    if (!flow || !flow->receiving) continue;
    const QByteArray data = datagram.data();
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(data.constData()),
                         static_cast<std::size_t>(data.size()));
    if (context.channel == Channel::data && dataFlow_ && *dataFlow_ != key) {
      // Silence is counted from the last datagram that decoded, not the last that arrived. Once it
      // has lasted long enough the binding is released, and this same datagram goes on to be
      // played and may begin the new source's run.
      if (queue_->now() - dataFlowDecodedAt_ < boundSourceSilence) {
        // Another port of the phone's host while the stream's source plays: not played.
        otherSourceLines_.log(
            airPlayLog(), LogLevel::error,
            "[AirPlayAudioSink] client rejected reason=not-the-stream-source channel=%{public}s endpoint=%{public}s",
            toString(context.channel), endpointText(sender, port));
        // The event follows the same limit as the log line, so a stream of unwanted datagrams does
        // not cause one event each.
        if (PeerLogLimit::allows(otherSourceLines_.count()))
          emitEvent(ClientState{context.channel, "rejected: not the audio stream's source"});
        continue;
      }
      airPlayLog().info("[AirPlayAudioSink] data flow released endpoint=%{public}s port=%hu reason=source-silent",
                        dataFlow_->first, dataFlow_->second);
      dataFlow_.reset();
    }
    // The pipeline's action text is meant for the log, so the growth of its accepted count is what
    // tells whether this one datagram decoded.
    const long acceptedBefore = playbackPipeline_ ? playbackPipeline_->acceptedPackets() : 0;
    receiveMessage(bytes, *flow, context);
    // Handling the message may have stopped the sink and released the pipeline, so it is tested
    // again before its count is read.
    if (context.channel != Channel::data || !playbackPipeline_) continue;
    const bool decoded = playbackPipeline_->acceptedPackets() > acceptedBefore;
    if (dataFlow_) {
      // Only decoded audio renews the binding; a bound source that sends nothing but undecodable
      // packets counts as silent.
      if (decoded) dataFlowDecodedAt_ = queue_->now();
    } else if (proves(*flow, bytes, decoded)) {
      bindDataFlow(key, context);
    }
  }
  --readDepth_;
}

// Counts consecutive decoded packets of one flow and returns true once the run reaches
// packetsToBind. A packet that fails to decode or is shorter than 28 bytes sets the run back to 0.
bool AirPlayAudioSinkServer::proves(Flow& flow, ByteSpan datagram, bool decoded) {
  // A payload shorter than a cipher block travels in the clear, so anyone
  // can make one that decodes: only a block that went through the cipher
  // counts.
  constexpr std::size_t rtpHeaderBytes = 12;
  constexpr std::size_t cipherBlockBytes = 16;
  if (!decoded || datagram.size() < rtpHeaderBytes + cipherBlockBytes) {
    flow.provenRun = 0;
    flow.lastSequence.reset();
    return false;
  }
  const auto sequence = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
  // The cast makes the sequence number wrap: 65534, 65535, 0 give runs of 1, 2 and 3. A gap starts
  // over with the current packet, so 7, 8, 10 give 1, 2 and 1.
  const bool follows = flow.lastSequence && static_cast<std::uint16_t>(*flow.lastSequence + 1) == sequence;
  flow.provenRun = follows ? flow.provenRun + 1 : 1;
  flow.lastSequence = sequence;
  return flow.provenRun >= packetsToBind;
}

// The stream is the source that proved itself first; the host's other ports
// are not played while it goes on producing audio.
void AirPlayAudioSinkServer::bindDataFlow(const FlowKey& key, ListenerContext&) {
  dataFlow_ = key;
  dataFlowDecodedAt_ = queue_->now();
  airPlayLog().info("[AirPlayAudioSink] data flow bound endpoint=%{public}s port=%hu", key.first, key.second);
}

// Returns null for a sender that is not the expected host, and otherwise a new flow that is ready
// to receive. It is reached only for a source found in neither the rejected set nor the
// connections.
std::shared_ptr<AirPlayAudioSinkServer::Flow> AirPlayAudioSinkServer::accept(const QHostAddress& address,
                                                                             std::uint16_t port,
                                                                             ListenerContext& context) {
  const std::string channel = toString(context.channel);
  const std::string endpoint = endpointText(address, port);
  FlowKey key{address.toString().toStdString(), port};
  if (!endpointMatches(address, expectedHost_)) {
    // Starting over keeps the memory bounded. A forgotten peer is not let in; it is just checked
    // and rejected again.
    if (context.rejected.size() >= kRejectedPeerLimit) context.rejected.clear();
    context.rejected.insert(key);
    if (auto count = context.peerLines.next()) {
      airPlayLog().error("[AirPlayAudioSink] client rejected reason=%{public}s channel=%{public}s endpoint=%{public}s "
                         "count=%ld",
                         "unexpected-peer", channel, endpoint, *count);
      emitEvent(ClientState{context.channel, "rejected: unexpected audio peer"});
    }
    return nullptr;
  }
  // Drops the candidates together with their proven runs, without cancelled events. The data
  // binding is kept apart by key, so a bound source stays bound and gets a new flow with its next
  // datagram.
  if (context.connections.size() >= kCandidateFlowLimit) context.connections.clear();
  auto flow = std::make_shared<Flow>(Flow{address, port, false});
  context.connections[key] = flow;
  // Each new source port of the phone's host is a line a peer can cause per datagram.
  flow->logged = context.peerLines.next();
  if (flow->logged)
    airPlayLog().info("[AirPlayAudioSink] client accepted channel=%{public}s endpoint=%{public}s count=%ld", channel,
                      endpoint, *flow->logged);
  handleConnectionState(FlowState::preparing, *flow, context);
  handleConnectionState(FlowState::ready, *flow, context);
  return flow;
}

// Moves a flow through its states. Flows that were given no log number at acceptance change state
// in the same way but send no lines or events, so that many source ports cannot flood either.
void AirPlayAudioSinkServer::handleConnectionState(FlowState state, Flow& flow, ListenerContext& context) {
  const std::string channel = toString(context.channel);
  FlowKey key{flow.address.toString().toStdString(), flow.port};
  switch (state) {
    case FlowState::preparing:
      if (flow.logged)
        airPlayLog().info("[AirPlayAudioSink] client state=%{public}s channel=%{public}s", "preparing", channel);
      return;
    case FlowState::ready:
      // Set before the early return, because a flow that is not logged must still receive.
      flow.receiving = true;
      if (!flow.logged) return;
      airPlayLog().info("[AirPlayAudioSink] client ready channel=%{public}s", channel);
      emitEvent(ClientState{context.channel, "ready"});
      return;
    case FlowState::cancelled:
      flow.receiving = false;
      context.connections.erase(key);
      if (!flow.logged) return;
      airPlayLog().info("[AirPlayAudioSink] client cancelled channel=%{public}s", channel);
      emitEvent(ClientState{context.channel, "cancelled"});
      return;
  }
  airPlayLog().error("[AirPlayAudioSink] client unknown state channel=%{public}s", channel);
}

// Handles every datagram that is not empty but logs and reports only the counts that the limit
// lets through. The count runs per channel, across all its flows, and starts again after stop.
void AirPlayAudioSinkServer::receiveMessage(ByteSpan datagram, Flow&, ListenerContext& context) {
  const std::string channel = toString(context.channel);
  if (datagram.empty()) {
    // An empty datagram carries nothing; the flow goes on receiving.
    airPlayLog().debug("[AirPlayAudioSink] receive empty channel=%{public}s action=continue", channel);
    return;
  }
  context.packetCount += 1;
  const long count = context.packetCount;
  std::string action = handlePacket(datagram, context.channel, count);
  if (PeerLogLimit::allows(count)) {
    airPlayLog().info(
        "[AirPlayAudioSink] packet channel=%{public}s count=%ld bytes=%ld complete=%{bool}d action=%{public}s "
        "%{public}s",
        channel, count, datagram.size(), true, action, rtpDescription(datagram));
    emitEvent(Packet{context.channel, static_cast<long>(datagram.size()), count});
  }
}

// Returns the action text for the packet log. Control packets end here, so they never reach the
// pipeline or change its counts.
std::string AirPlayAudioSinkServer::handlePacket(ByteSpan datagram, Channel channel, long count) {
  if (channel == Channel::control) {
    airPlayLog().debug("[AirPlayAudioSink] packet branch=CONTROL_IGNORED count=%ld bytes=%ld", count, datagram.size());
    return "control-ignored";
  }
  if (playbackPipeline_) return playbackPipeline_->handlePacket(datagram, count);
  if (PeerLogLimit::allows(count))
    airPlayLog().error("[AirPlayAudioSink] packet branch=NO_PLAYBACK_PIPELINE count=%ld bytes=%ld action=dropped",
                       count, datagram.size());
  return "dropped-no-playback-pipeline";
}

// Ends the pipeline first, then both listeners, and sends Stopped last, after the cancelled events
// of the flows. The playback configuration is kept.
void AirPlayAudioSinkServer::stop(std::string_view reason) {
  airPlayLog().info("[AirPlayAudioSink] stop requested reason=%{public}s dataPackets=%ld controlPackets=%ld", reason,
                    dataContext_.packetCount, controlContext_.packetCount);
  if (playbackPipeline_) {
    // The member is emptied before the pipeline is stopped, so a handler called during its stop
    // finds no pipeline here. The local pointer keeps it alive until the call returns.
    auto pipeline = std::move(playbackPipeline_);
    playbackPipeline_.reset();
    pipeline->stop(reason);
  }
  stop(dataContext_);
  stop(controlContext_);
  dataPort_.reset();
  controlPort_.reset();
  deliveredReady_ = false;
  emitEvent(Stopped{});
}

void AirPlayAudioSinkServer::stop(ListenerContext& context) {
  // Cancelling a flow erases it from the context's map, which would invalidate the iterator of a
  // loop over the map itself, so the loop runs over a copy.
  auto connections = context.connections;
  for (auto& [key, flow] : connections) handleConnectionState(FlowState::cancelled, *flow, context);
  context.connections.clear();
  if (context.listener) {
    disposeListener(context);
    handleListenerState(ListenerState::cancelled, context);
  }
  context.packetCount = 0;
  context.rejected.clear();
  context.peerLines.reset();
  if (context.channel == Channel::data) {
    // The binding belongs to the data channel only; stopping the control channel leaves it alone.
    dataFlow_.reset();
    otherSourceLines_.reset();
  }
}

void AirPlayAudioSinkServer::disposeListener(ListenerContext& context) {
  // Taking the socket out of the context first makes it count as gone for the read loop and for
  // the queued readiness block, even if its deletion is put off.
  QUdpSocket* socket = context.listener.release();
  if (!socket) return;
  // Disconnecting before the close keeps the socket from calling back into this object while it
  // shuts down.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->close();
  // Never delete a socket from inside its own signal, nor from another thread.
  if (readDepth_ > 0 || socket->thread() != QThread::currentThread()) socket->deleteLater();
  else delete socket;
}

}  // namespace velmora
