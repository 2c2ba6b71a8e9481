/*
 * Holds the state of a phone broadcast in one object and presents it through a shell port that
 * also acts as a video source. Readers take values from inline getters over the private fields, or
 * connect handlers for frames and for changes. An audio stream manager is held beside the screen
 * state, and the H.264 decoder slot stays empty until something needs a decoder. The getters take
 * no lock, so reads belong on the main thread, where the published state lives.
 */
#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Display/BroadcastAudioStreamManager.h"
#include "Display/BroadcastStreamHealth.h"
#include "Display/EasyBroadcastShellPort.h"
#include "Display/MirrorVideoDecoder.h"
#include "Display/VideoSource.h"
#include "Utilities/FrameDropDiagnostics.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velmora {

// The screen half of the older phone-broadcast receiver: its published
// state, constants, health model and stop. It never listens, publishes or
// receives; only stop() changes its state.
class BroadcastScreenStreamManager : public QObject,
                                     public EasyBroadcastShellPort,
                                     public std::enable_shared_from_this<BroadcastScreenStreamManager> {
  Q_OBJECT

 public:
  // Callers get shared ownership. The class derives from enable_shared_from_this, so weak
  // references to it work only while a shared_ptr owns the object; an instance on the stack would
  // hand out empty ones.
  static std::shared_ptr<BroadcastScreenStreamManager> shared();

  // 20971520 is 20 * 1024 * 1024, so a frame may take up to 20 MiB. The general envelope payload
  // below has the same limit.
  static constexpr int maximumJPEGFrameBytes = 20971520;
  static constexpr int maximumEnvelopePayloadBytes = 20971520;
  // 2097152 is 2 * 1024 * 1024. The access unit header is added on top, so a unit of exactly 2 MiB
  // still fits together with its header.
  static constexpr int maximumH264EnvelopePayloadBytes = 2097152 + int(MirrorH264AccessUnitHeader::byteSize);
  static constexpr int envelopeHeaderByteCount = 10;
  static constexpr std::uint8_t envelopeVersion = 1;
  static constexpr double staleFrameThresholdSeconds = 3.0;
  static constexpr double fpsSampleIntervalSeconds = 1.0;
  static constexpr double fpsRollingWindowSeconds = 1.0;
  static constexpr double fpsLogIntervalSeconds = 1.0;

  // `mainQueue` stands for the main thread (tests pass their own).
  explicit BroadcastScreenStreamManager(std::uint16_t port, DispatchQueue* mainQueue = nullptr);
  ~BroadcastScreenStreamManager() override;

  void stop();

  // Published state (main thread).
  bool isListening() const override { return isListening_; }
  bool isClientConnected() const override { return isClientConnected_; }
  double currentFPS() const { return currentFPS_; }
  const std::string& statusMessage() const { return statusMessage_; }
  // Empty means that no size is known, which a reader must tell apart from a size of zero. The
  // other optional getters follow the same rule.
  const std::optional<QSizeF>& lastFrameSize() const { return lastFrameSize_; }
  const BroadcastStreamHealth& streamHealth() const override { return streamHealth_; }
  const std::optional<Date>& clientConnectedAt() const { return clientConnectedAt_; }
  const std::optional<BroadcastControlEvent>& lastBroadcastEvent() const override { return lastBroadcastEvent_; }
  const std::optional<BroadcastVideoOrientationSnapshot>& lastVideoOrientation() const override {
    return lastVideoOrientation_;
  }
  const std::optional<std::string>& lastDisconnectReason() const { return lastDisconnectReason_; }
  std::optional<double> frameAgeSeconds() const override { return frameAgeSeconds_; }
  BroadcastTransport resolvedTransport() const { return resolvedTransport_; }
  BroadcastActiveVideoCodec activeVideoCodec() const { return activeVideoCodec_; }
  const std::string& h264DecoderStatus() const { return h264DecoderStatus_; }
  // Returns a reference to the live field, which clearCurrentFrame() changes. latestFrame() below
  // returns by value instead, and a QImage copy shares its pixels until one side writes, so
  // keeping that copy is cheap.
  const std::optional<QImage>& currentFrame() const { return currentFrame_; }

  // VideoSource.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::broadcast; }
  void startVideo(const std::string& trigger) override;
  void stopVideo(const std::string& reason) override;
  std::optional<QImage> latestFrame() const override;
  // The context object bounds the life of a Qt connection: when it is destroyed the handler is
  // disconnected. The returned connection lets a caller disconnect earlier.
  QMetaObject::Connection connectFrames(const QObject* context, FrameHandler handler) override;
  QMetaObject::Connection connectChanges(const QObject* context, ChangeHandler handler) override;
  VideoSourceHealth videoHealth() const override;
  std::optional<TimePoint> lastFrameAt() const override;
  std::optional<VideoSourceOrientation> videoOrientation() const override;
  // Drops the shown frame and tells the frame's viewers (an empty image).
  void clearCurrentFrame() override;
  std::uint16_t port() const { return port_; }
  // Dereferences without a check, so audioStream_ has to be set before anyone calls this.
  BroadcastAudioStreamManager& audioStream() { return *audioStream_; }
  // It never listens, so its work needs no thread of its own: the main queue.
  DispatchQueue& queue();
  // The decoder exists from the first stop on.
  std::shared_ptr<MirrorVideoDecoder> decoderIfCreated() const { return h264Decoder_; }

  // Exposed for tests and the views' logs.
  void transitionHealth(const BroadcastStreamHealth& health, const std::string& trigger);
  // Takes the details by value and returns them, so a caller can move its own entries in and get
  // the completed set back.
  DiagnosticDetails broadcastDiagnosticDetails(DiagnosticDetails details) const;

  void netServiceDidPublish(const std::string& name, const std::string& type, const std::string& domain,
                            std::int64_t port);
  void netServiceDidNotPublish(const std::string& name, const std::string& errorDescription);
  void netServiceDidStop(const std::string& name);

 signals:
  // Signals run directly connected slots inside the emit, so a slow slot holds up the emitter. The
  // image is passed by reference and must be copied by a slot that keeps it.
  void framePublished(const QImage& frame);
  void sampleBufferPublished(const std::shared_ptr<VideoSampleBuffer>& sampleBuffer);
  void publishedStateChanged();

 private:
  // Returns a reference and so needs a decoder to hand out, while decoderIfCreated() may return
  // null. Use the latter for a mere look, so that looking does not bring a decoder into being.
  MirrorVideoDecoder& h264Decoder();
  void resetFPSCounterState(const std::string& reason);
  void resetReceiverVideoMetrics(const std::string& reason);
  // Takes the time as an argument, so the age can be worked out against one chosen moment; an
  // empty value stands for no given time.
  void updateFrameAge(std::optional<Date> now);
  std::string frameAgeText() const;

  std::optional<QImage> currentFrame_;
  bool isListening_ = false;
  bool isClientConnected_ = false;
  double currentFPS_ = 0;
  // The initial values describe a receiver that has seen nothing: idle text, no client, rate 0 and
  // empty optionals. Getters are therefore valid right after construction.
  std::string statusMessage_ = "Idle";
  std::optional<QSizeF> lastFrameSize_;
  BroadcastStreamHealth streamHealth_;
  std::optional<Date> lastFrameReceivedAt_;
  std::optional<Date> clientConnectedAt_;
  std::optional<Date> lastControlEventAt_;
  std::optional<BroadcastControlEvent> lastBroadcastEvent_;
  std::optional<BroadcastVideoOrientationSnapshot> lastVideoOrientation_;
  std::optional<std::string> lastDisconnectReason_;
  bool usesProtocolEnvelope_ = false;
  std::int64_t legacyFrameCount_ = 0;
  std::int64_t envelopeFrameCount_ = 0;
  std::int64_t controlEventCount_ = 0;
  std::int64_t heartbeatCount_ = 0;
  std::optional<double> frameAgeSeconds_;
  // Three separate values are kept: what the receiver side knows, what the sender side says, and
  // the resolved one, which is the value that resolvedTransport() shows.
  BroadcastTransport receiverTransport_ = BroadcastTransport::unknown;
  BroadcastTransport senderTransport_ = BroadcastTransport::unknown;
  BroadcastTransport resolvedTransport_ = BroadcastTransport::unknown;
  BroadcastActiveVideoCodec activeVideoCodec_ = BroadcastActiveVideoCodec::unknown;
  std::int64_t receivedH264AccessUnitCount_ = 0;
  std::int64_t receivedH264KeyframeCount_ = 0;
  std::string h264DecoderStatus_ = "waiting for video configuration";
  std::optional<Date> lastVideoCodecConfigAt_;
  std::optional<Date> lastVideoPacketReceivedAt_;
  // Members are initialised in the order of declaration, so this one is built before port_ and
  // mainQueue_. An initialiser here must use the constructor's arguments and not those two fields.
  std::shared_ptr<BroadcastAudioStreamManager> audioStream_;
  std::uint16_t port_;
  std::array<std::uint8_t, 4> envelopeMagic_ = BroadcastPacketEnvelope::magic;
  // A reference, although the constructor takes a pointer that may be null: a queue has to be
  // chosen during construction, and it must outlive this object.
  DispatchQueue& mainQueue_;
  std::shared_ptr<MirrorVideoDecoder> h264Decoder_;
  // Slots that no code fills: the shell never listens.
  QTcpServer* listener_ = nullptr;
  QTcpSocket* connection_ = nullptr;
  // A shared_ptr<void> remembers the deleter of the object it was made from, so the header needs
  // no service type to own one.
  std::shared_ptr<void> bonjourService_;
  QTimer* fpsTimer_ = nullptr;
  QTimer* staleTimer_ = nullptr;
  std::vector<Date> fpsFrameTimestamps_;
  std::optional<Date> lastFPSLogAt_;
  std::int64_t receivedFrameCount_ = 0;
  Date receiverVideoMetricsWindowStartedAt_;
  // The braces set all ten counters to zero; without them the array would start with indeterminate
  // values.
  std::int64_t receiverMetrics_[10] = {};
  BroadcastTransport detectedReceiverTransport_ = BroadcastTransport::unknown;
  BroadcastTransport reportedSenderTransport_ = BroadcastTransport::unknown;
  std::optional<std::uint64_t> lastH264AccessUnitSequence_;
  double h264TargetFramesPerSecond_ = 60;
};

}  // namespace velmora
