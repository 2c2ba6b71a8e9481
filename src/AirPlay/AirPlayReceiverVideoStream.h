#pragma once

#include <QSizeF>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayFrameAdaptation.h"
#include "AirPlay/AirPlayH264DumpWriter.h"
#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayMirrorPacket.h"
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "Display/MirrorVideoDecoder.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

// The video stream of a receiver session: the mirror data server and its
// events, the H.264 and HEVC frame adapters and decoders and their
// completions, codec configurations held for the frame that needs them, the
// video-quality window, and the decoded frames and packet counts it hands to
// its frame sink on the main thread, one slot at a time.
// Session queue only, but for the two hand-over slots (behind their locks)
// and the quality window's reset generation (atomic), which the main thread
// takes and raises. Owned through a shared_ptr, so that its server's events
// and its decodes hold it weakly; it goes on the session queue.
class AirPlayReceiverVideoStream : public std::enable_shared_from_this<AirPlayReceiverVideoStream> {
 public:
  using Decoder = MirrorVideoDecoder;
  using Completion = std::function<void(std::expected<std::uint16_t, std::string>)>;

  static constexpr double qualitySampleIntervalSeconds = 2;

  // A codec configuration applied: what the user interface shows of it.
  struct Configured {
    std::string codec;
    std::string decoderStatus;
    bool accepted = false;
    std::optional<QSizeF> sourceSize;
  };

  // The newest decoded frame waiting for the main thread.
  struct PendingFrame {
    Decoder::DecodedFrame frame;
    AirPlayMirrorVideoCodec codec = AirPlayMirrorVideoCodec::unknown;
    TimePoint decodedAt{};
    std::int64_t replaced = 0;  // frames it replaced
  };
  // Mirror packets the main thread has not counted yet and the newest one's arrival.
  struct PendingPackets {
    std::int64_t count = 0;
    TimePoint lastReceivedAt{};
  };

  // Takes what the stream hands over, on the main thread.
  class FrameSink {
   public:
    virtual ~FrameSink() = default;
    // Every packet since the last call: the first packet the main thread had not counted woke it.
    virtual void mirrorPacketsArrived(const PendingPackets& packets) = 0;
    // The newest decoded frame: one that found no frame waiting woke the main thread.
    virtual void mirrorFrameDecoded(PendingFrame frame) = 0;
  };

  // The session the stream tells what the user interface shows, on the
  // session queue. It owns the stream and outlives it.
  class Session {
   public:
    virtual ~Session() = default;
    // The display the sender was offered.
    virtual AirPlayReceiverDisplayConfiguration offeredDisplay() const = 0;
    virtual void mirrorListening(std::uint16_t port) = 0;
    // "mirror <state>" of the data connection.
    virtual void mirrorClientChanged(const std::string& description) = 0;
    virtual void videoConfigured(const Configured& configured) = 0;
    virtual void videoDecoderStatusChanged(const std::string& status) = 0;
    // A payload that could not be decrypted, with the reason.
    virtual void videoDecryptionFailed(const std::string& reason) = 0;
    virtual void videoDumpChanged(const std::string& path, std::int64_t bytes) = 0;
    virtual void reportError(const std::string& message, const std::string& trigger) = 0;
  };

  // What the stream works with. `keys` and `session` outlive it.
  struct Parts {
    DispatchQueue& queue;      // the session queue
    DispatchQueue& mainQueue;  // the frame sink's
    std::weak_ptr<FrameSink> frames;
    Session& session;
    AirPlayStreamKeySource& keys;
    std::shared_ptr<TimeSource> time;
    std::unique_ptr<AirPlayH264DumpWriter> dumpWriter;  // null: no dump
  };
  static std::shared_ptr<AirPlayReceiverVideoStream> create(Parts parts);
  AirPlayReceiverVideoStream(const AirPlayReceiverVideoStream&) = delete;
  AirPlayReceiverVideoStream& operator=(const AirPlayReceiverVideoStream&) = delete;

  // Replaces the mirror data server with one that takes only `clientHost`;
  // `completion` gets its port.
  void startServer(const std::optional<NetworkHost>& clientHost, Completion completion);
  // The server, its port and whatever waited for it go.
  void stopServer(const std::string& reason);
  // A TEARDOWN of the mirror stream: the server and the pipeline go. False
  // when there was no stream to stop.
  bool stopStream(const std::string& reason);
  bool hasServer() const { return server_ != nullptr; }
  // The phone's picture is live: a connection that proved the key streams.
  bool mirroring() const { return server_ && server_->mirroring(); }
  std::optional<std::uint16_t> port() const { return port_; }
  std::int64_t packetCount() const { return packetCount_; }

  // An event of its server, a packet as the server cuts it, and a frame as a decoder hands it over.
  void handle(AirPlayMirrorDataServer::Event event);
  void handlePacket(const AirPlayMirrorPacket& packet, Bytes& payload);
  void publishDecodedFrame(Decoder::DecodedFrame frame, AirPlayMirrorVideoCodec codec);

  // Adapters, negotiated codec and both decoders back to a fresh stream.
  void resetPipeline(const std::string& reason);
  void resetDecoders(const std::string& reason);
  std::int64_t dumpBytes() const { return dumpWriter_ ? dumpWriter_->writtenBytes() : 0; }

  // Any thread: the decoded video was cleared: the next packet opens a new quality window.
  void openNewQualityWindow() { qualityResetGeneration_.fetch_add(1); }

  // A frame size: false without one; otherwise whether either rounded
  // side equals either advertised side.
  static bool matchesAdvertisedEdge(const std::optional<AirPlayMirrorPacket::Size>& source, int advertisedWidth,
                                    int advertisedHeight);
  // "nil" or the rounded "WxH".
  static std::string dimensionText(const std::optional<AirPlayMirrorPacket::Size>& size);

 private:
  // The two hand-over slots, shared with the work posted to the main thread
  // so that it never holds the stream itself.
  struct Handover {
    // At most one frame waits, so a main thread that falls behind skips
    // frames instead of queueing them.
    std::mutex frameMutex;
    std::optional<PendingFrame> frame;
    // One main-thread update covers all the packets that arrived meanwhile.
    std::mutex packetsMutex;
    PendingPackets packets;
    std::optional<PendingFrame> takeFrame();
    PendingPackets takePackets();
  };

  explicit AirPlayReceiverVideoStream(Parts parts);

  // Codec configurations wait for the next frame, so that of a run of them
  // only the last builds a decoder, and one equal to the configuration
  // applied last is not applied again.
  struct Configuration {
    AirPlayMirrorVideoCodec codec = AirPlayMirrorVideoCodec::unknown;
    std::string branch;  // of the codec decision
    Bytes payload;
    AirPlayMirrorPacket packet;
    bool sameAs(const Configuration& other) const {
      return codec == other.codec && payload == other.payload &&
             packet.sourceDimensions == other.packet.sourceDimensions &&
             packet.payloadOption == other.packet.payloadOption;
    }
  };
  using ConfigurationResult = std::expected<void, AirPlayFrameAdaptationError>;

  double mediaTimeSeconds() const;
  Decoder& h264Decoder();
  Decoder& hevcDecoder();

  void handleConfigurationPacket(const AirPlayMirrorPacket& packet, Bytes& payload);
  void applyPendingConfiguration();
  ConfigurationResult applyH264Configuration(const Bytes& payload, const AirPlayMirrorPacket& packet);
  ConfigurationResult applyHEVCConfiguration(const Bytes& payload, const AirPlayMirrorPacket& packet);
  template <typename Config>
  void publishConfiguration(const char* codec, Decoder& decoder, const Config& config,
                            const AirPlayMirrorPacket& packet);
  void handleDecryptedPayload(const Bytes& payload, const AirPlayMirrorPacket& packet);
  void decode(const Bytes& payload, const AirPlayMirrorPacket& packet, AirPlayMirrorVideoCodec codec);
  void decoded(Decoder::DecodeResult result, AirPlayMirrorVideoCodec codec);
  // Runs `deliver` with the sink on the main thread, as quiet in the log as the work that asked.
  template <typename Deliver>
  void postToSink(Deliver deliver);
  bool shouldLogReplacedFrame(std::int64_t replacedCount);
  void recordQualitySample(const AirPlayMirrorPacket& packet, long payloadBytes);
  void logQualityNegotiation(const AirPlayMirrorPacket& packet, AirPlayMirrorVideoCodec codec,
                             const AirPlayReceiverDisplayConfiguration& display, long payloadBytes) const;
  void publishDumpStatus(const std::string& trigger);

  DispatchQueue& queue_;
  DispatchQueue& mainQueue_;
  std::weak_ptr<FrameSink> frames_;
  Session& session_;
  AirPlayStreamKeySource& keys_;
  std::shared_ptr<TimeSource> time_;
  std::unique_ptr<AirPlayH264DumpWriter> dumpWriter_;

  std::shared_ptr<AirPlayMirrorDataServer> server_;
  std::optional<std::uint16_t> port_;
  std::int64_t packetCount_ = 0;
  AirPlayListenerWaiters<std::uint16_t> waiters_;

  std::shared_ptr<Decoder> h264Decoder_;
  std::shared_ptr<Decoder> hevcDecoder_;
  AirPlayH264FrameAdapter h264Adapter_;
  AirPlayHEVCFrameAdapter hevcAdapter_;
  AirPlayMirrorVideoCodec negotiatedCodec_ = AirPlayMirrorVideoCodec::unknown;

  std::optional<Configuration> pendingConfiguration_;
  std::optional<Configuration> appliedConfiguration_;
  std::int64_t coalescedConfigurationCount_ = 0;
  PeerLogLimit configurationLines_;
  // Undecodable access units come as fast as the phone sends them.
  PeerLogLimit decodeFailureLines_;
  // Video from a connection that has not proved the key.
  PeerLogLimit unprovenLines_;

  // Replacements so far and the last time one was logged.
  std::int64_t replacedFrameCount_ = 0;
  std::optional<double> lastReplacedFrameLogTime_;

  // The current video-quality window.
  std::optional<double> qualitySampleStartedAt_;
  std::int64_t qualitySamplePayloadBytes_ = 0;
  std::int64_t qualitySamplePacketCount_ = 0;
  std::int64_t qualitySampleIDRPacketCount_ = 0;
  std::uint64_t qualityGenerationSeen_ = 0;
  // Raised on the main thread whenever the decoded video state is cleared.
  std::atomic<std::uint64_t> qualityResetGeneration_{0};

  std::shared_ptr<Handover> handover_ = std::make_shared<Handover>();
};

}  // namespace velmora
