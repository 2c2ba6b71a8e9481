#pragma once

#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QUuid>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AirPlay/AirPlayAudioPlaybackConfiguration.h"
#include "AirPlay/AirPlayAudioPlaybackSnapshot.h"
#include "AirPlay/AirPlayAudioSinkServer.h"
#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayBonjourPublishing.h"
#include "AirPlay/AirPlayControlServer.h"
#include "AirPlay/AirPlayH264DumpWriter.h"
#include "AirPlay/AirPlayH264FrameAdapter.h"
#include "AirPlay/AirPlayHEVCFrameAdapter.h"
#include "AirPlay/AirPlayMirrorDataServer.h"
#include "AirPlay/AirPlayMirrorPacket.h"
#include "AirPlay/AirPlayPairingSession.h"
#include "AirPlay/AirPlayReceiverAdvertiser.h"
#include "AirPlay/AirPlayReceiverAudioStream.h"
#include "AirPlay/AirPlayReceiverControlSession.h"
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"
#include "AirPlay/AirPlayReceiverHealthModel.h"
#include "AirPlay/AirPlayReceiverPINDisplay.h"
#include "AirPlay/AirPlayReceiverState.h"
#include "AirPlay/AirPlayReceiverTimingChannel.h"
#include "AirPlay/AirPlayReceiverVideoStream.h"
#include "AirPlay/AirPlaySetupBody.h"
#include "AirPlay/AirPlayStreamHealth.h"
#include "AirPlay/AirPlayStreamKeySource.h"
#include "AirPlay/EasyAirPlayStreamPort.h"
#include "Display/MirrorVideoDecoder.h"
#include "Display/VideoSource.h"
#include "Platform/Network/NetworkEndpoint.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Storage/PlistValue.h"
#include "Utilities/PeerLogLimit.h"

namespace velmora {

class SerialQueue;
class UserDefaults;

// Runs the AirPlay screen-mirroring receiver: the control listener, SETUP
// with the timing, mirror and audio servers, the decoders, and the published
// state (frames included) the user interface reads. The route table and
// pairing are its AirPlayReceiverControlSession's, the PIN shown to the user
// its AirPlayReceiverPINDisplay's, the Bonjour advertisement its
// AirPlayReceiverAdvertiser's, the timing server its
// AirPlayReceiverTimingChannel's, the mirror stream and its decoders its
// AirPlayReceiverVideoStream's, the audio stream its
// AirPlayReceiverAudioStream's, the frame rate and the stale judgement its
// AirPlayReceiverHealthModel's.
//
// The manager lives on the main thread: its published state, one
// AirPlayReceiverState, changes only there, and its timers (frame rate,
// staleness, PIN clearing) run there on the injected clock. All protocol and
// media work runs on the manager's own serial session queue, which reaches
// the main thread only by posting work that holds the manager weakly; it
// never waits for the main thread. State that both sides would read is kept
// on one side, with a copy posted to the other.
class AirPlayScreenStreamManager : public QObject,
                                   public EasyAirPlayStreamPort,
                                   private AirPlayReceiverControlSession::Receiver,
                                   private AirPlayReceiverVideoStream::Session,
                                   private AirPlayReceiverAudioStream::Session,
                                   private AirPlayReceiverAdvertiser::Session,
                                   private AirPlayReceiverPINDisplay::Session,
                                   private AirPlayReceiverTimingChannel::Session,
                                   private AirPlayReceiverVideoStream::FrameSink,
                                   public std::enable_shared_from_this<AirPlayScreenStreamManager> {
  Q_OBJECT

 public:
  using Endpoint = AirPlayControlServer::Endpoint;
  using Respond = AirPlayControlServer::Respond;

  static constexpr const char* sessionQueueLabel = "com.quorrin.Velmora.airplay.stream";
  static constexpr const char* noSessionThreadMessage =
      "AirPlay could not start: the system has no thread to spare. Close other programs and try again.";
  static constexpr double staleFrameThresholdSeconds = AirPlayReceiverHealthModel::staleFrameThresholdSeconds;
  static constexpr double idleFrameOverlayThresholdSeconds =
      AirPlayReceiverHealthModel::idleFrameOverlayThresholdSeconds;
  static constexpr std::size_t maximumControlTraceEntries = 80;
  static constexpr double videoQualitySampleIntervalSeconds = AirPlayReceiverVideoStream::qualitySampleIntervalSeconds;

  // A stream set-up that failed, with the complete reply to send for it.
  struct SetupStreamFailure {
    AirPlayControlResponse response;
    std::string description;
  };

  struct Options {
    // Stands for the main thread; MainQueue::shared() when absent.
    DispatchQueue* mainQueue = nullptr;
    // The clock of every timer, age and media time; the system's when absent.
    std::shared_ptr<TimeSource> timeSource;
    // Where the quality preference is read; the standard defaults when absent.
    UserDefaults* defaults = nullptr;
    // Draws the pairing PIN; four random digits when absent.
    AirPlayPairingSession::PinGenerator pinGenerator;
    // Makes the Bonjour publisher, whose events arrive on the main queue;
    // Avahi when absent.
    AirPlayBonjourPublishing::Factory bonjourPublisherFactory;
    // The environment read for the debug dump; the process's when absent.
    std::optional<std::map<std::string, std::string>> environment;
    // The audio sink's output; the default device when absent.
    AudioOutput::Factory audioOutputFactory;
    // Makes the session's stream-key source; the pair-verified one when absent.
    std::function<std::unique_ptr<AirPlayStreamKeySource>()> streamKeySourceFactory;
  };

  static std::shared_ptr<AirPlayScreenStreamManager> create();
  static std::shared_ptr<AirPlayScreenStreamManager> create(Options options);
  ~AirPlayScreenStreamManager() override;
  AirPlayScreenStreamManager(const AirPlayScreenStreamManager&) = delete;
  AirPlayScreenStreamManager& operator=(const AirPlayScreenStreamManager&) = delete;

  // Any thread; both return at once and do their work on the queues.
  void start();
  void stop();

  // VideoSource.
  VelmoraVideoSourceKind videoSourceKind() const override { return VelmoraVideoSourceKind::airPlay; }
  void startVideo(const std::string& trigger) override;
  void stopVideo(const std::string& reason) override;
  std::optional<QImage> latestFrame() const override;
  QMetaObject::Connection connectFrames(const QObject* context, FrameHandler handler) override;
  QMetaObject::Connection connectChanges(const QObject* context, ChangeHandler handler) override;
  VideoSourceHealth videoHealth() const override;
  std::optional<TimePoint> lastFrameAt() const override;
  std::optional<VideoSourceOrientation> videoOrientation() const override;

  // Bonjour control, called on the main thread.
  void ensureAdvertising(const std::string& source) override;
  void refreshAdvertisement(const std::string& source) override;
  void refreshAdvertisedReceiverInfoPreferences(const std::string& source) override;

  // Any thread.
  int currentAdvertisedMaximumFPS() const;
  AirPlayReceiverDisplayConfiguration currentAdvertisedDisplayConfiguration() const;

  // The PIN display, main thread.
  void showCurrentPairingPINOnMain(const std::string& pin, const std::string& trigger) {
    pinDisplay_.show(pin, trigger);
  }

  // Published state, main thread; `stateChanged` follows each change.
  const AirPlayReceiverState& state() const override { return state_; }
  QMetaObject::Connection connectStateChanges(const QObject* context, ChangeHandler handler) override;

  // Frame output and the counters that others read, main thread.
  const std::optional<QImage>& currentFrame() const { return currentFrame_; }
  // Drops the shown frame and tells the frame's viewers (an empty image); main thread.
  void clearCurrentFrame() override;
  std::optional<TimePoint> lastFrameReceivedAt() const { return health_.lastFrameAt(); }
  std::optional<TimePoint> lastMirrorPacketReceivedAt() const override { return health_.lastMirrorPacketAt(); }
  std::int64_t mirrorPacketCount() const { return mirrorPacketCount_; }
  std::int64_t receivedFrameCount() const { return receivedFrameCount_; }
  // Decoded frames that a newer one replaced before the main thread took them.
  std::int64_t replacedFrameCount() const { return replacedFrameCount_; }
  // The access unit (the frame adapter's sequence number) of the current frame.
  std::optional<std::uint64_t> currentFrameSequenceNumber() const { return currentFrameSequenceNumber_; }
  std::int64_t audioPlaybackPacketCount() const { return audioPlaybackPacketCount_; }
  std::int64_t audioPlaybackDecodedPacketCount() const { return audioPlaybackDecodedPacketCount_; }
  std::int64_t audioPlaybackDroppedPacketCount() const { return audioPlaybackDroppedPacketCount_; }
  double audioPlaybackBufferedMilliseconds() const { return audioPlaybackBufferedMilliseconds_; }
  const std::optional<std::string>& audioPlaybackLastDropReason() const { return audioPlaybackLastDropReason_; }

  // The session queue, for tests that need to reach the queue side.
  DispatchQueue& sessionQueue();
  // The control session's state; call it on the session queue.
  const AirPlayReceiverControlSession& controlSessionOnQueue() const { return controlSession_; }

  // Health and errors; any thread.
  void publishHealth(const AirPlayStreamHealth& health, const std::string& trigger);
  void publishError(const std::string& message, const std::string& trigger);

  // Property-list readings of SETUP and TEARDOWN bodies.
  static std::optional<std::int64_t> integerValue(const PlistValue* value);
  static std::optional<bool> boolValue(const PlistValue* value);

  // An IPv4 address and its IPv4-mapped form are the same host.
  static bool endpoint(const NetworkEndpoint& endpoint, const std::optional<NetworkHost>& matches);

 signals:
  void stateChanged();
  // Each decoded picture; a null image when the picture is withdrawn.
  void framePublished(const QImage& image);

 private:
  // Tests reach the main-thread frame-rate and stale-check state through it.
  friend struct AirPlayScreenStreamManagerTestProbe;

  using Self = AirPlayScreenStreamManager;

  explicit AirPlayScreenStreamManager(Options options);
  void initialize();

  // Threads.
  void onMain(std::function<void(AirPlayScreenStreamManager&)> work);
  void onQueue(std::function<void(AirPlayScreenStreamManager&)> work);
  WorkItemHandle scheduleOnMain(Duration delay, std::function<void(AirPlayScreenStreamManager&)> work);
  // Sets a value of the published state and announces it, only when it
  // changed. Literals compare in place, so an unchanged text costs no allocation.
  template <typename T, typename U>
  void assign(T& field, U&& value) {
    if (field == value) return;
    field = std::forward<U>(value);
    emit stateChanged();
  }
  double mediaTimeSeconds() const;

  // Core (session queue unless named OnMain).
  void startOnQueue();
  void stopOnQueue();
  void startTimers();
  void scheduleTimerTick(const WorkItemHandle& item, TimePoint deadline, void (AirPlayScreenStreamManager::*tick)());
  void resetSessionState(const std::string& reason);
  void handleControlServerEvent(const AirPlayControlServer::Event& event);
  void handleControlClientReady(const Endpoint& endpoint);
  void handleControlRequest(const AirPlayControlRequest& request, const Endpoint& endpoint, Respond respond);
  void announceControlClient();
  void publishControlClientState(const std::string& state);
  void holdStreamMemory();
  void releaseStreamMemory();
  void publishStatus(const std::string& text);
  void publishMediaPlaybackStatus(const std::string& text);
  void setControlServer(std::shared_ptr<AirPlayControlServer> server);
  void clearStoppedStateOnMain(std::int64_t dumpBytes);

  // Frame rate and staleness from the health model (main thread).
  void updateFPS();
  void updateStaleState();
  void clearDecodedVideoStateOnMain(const std::string& reason);

  // The control session's routes and the control trace (session queue).
  bool mediaActive() const override;
  bool mirroring() const override;
  std::optional<NetworkHost> mediaClientHost() const override;
  AirPlayReceiverControlSession::ReceiverDescription describeReceiver() const override;
  void receiverInfoAnswered(const AirPlayReceiverDisplayConfiguration& display, int maximumFPS) override;
  void showMediaPlaybackStatus(const std::string& text) override;
  void answerSetup(const AirPlayControlRequest& request, bool fromVerifiedConnection, Respond respond) override;
  void noteAudioMode(const AirPlayControlRequest& request) override;
  void markClientVerified(std::uint64_t connection) override;
  void markClientAwaitingPIN(std::uint64_t connection) override;
  bool claimControlSlot(std::uint64_t connection) override;
  void showPairingStep(const AirPlayPairingSession::Result& result, const std::string& trigger) override;
  void recordControlTrace(const std::string& message);

  // Teardown: the order in which the parts tear down what they own (session
  // queue), and what the user sees of it (main thread).
  void tearDownSession(const std::string& reason) override;
  void tearDownAudioStream(const std::string& reason) override;
  void tearDownMirrorStream(const std::string& reason) override;
  void handleControlClientDisconnectState(const std::string& state);
  void handleAirPlaySessionTeardown(const std::string& reason);
  void resetMediaStatePreservingPairing(const std::string& reason);
  void clearVideoPlaybackOnMain(const std::string& reason);
  void teardownUserInterfaceOnMain(const std::string& reason, bool preservedPINPairing, bool trim);
  void clearMirrorStreamStateOnMain(const std::string& reason, bool streamWasActive, bool audioActive);

  // Bonjour (main thread unless named otherwise).
  std::shared_ptr<AirPlayBonjourPublishing> makeBonjourPublisher() override;
  AirPlayBonjourPublisher::Configuration receiverConfiguration(std::uint16_t controlPort) const override;
  std::optional<std::uint16_t> listeningControlPort() const override;
  bool shownAsAdvertising() const override;
  void showAdvertising(bool advertising) override;
  void showStatus(const std::string& text) override;
  void showHealth(const AirPlayStreamHealth& health) override;
  void clearShownError() override;
  void reportHealth(const AirPlayStreamHealth& health, const std::string& trigger) override;
  void restartAdvertiserLater(const std::string& type, const std::string& name) override;
  void startBonjourPublisher(std::uint16_t controlPort);  // session queue
  void refreshBonjourAdvertisement(const std::string& reason);  // any thread
  AirPlayBonjourPublisher::Configuration makeReceiverConfiguration(std::uint16_t controlPort) const;

  // The PIN display (main thread).
  void pinChanged() override;
  WorkItemHandle clearPINAfter(Duration delay, std::int64_t generation, const std::string& trigger) override;

  // SETUP (session queue).
  using StreamCompletion = std::function<void(std::expected<PlistValue::Dictionary, SetupStreamFailure>)>;
  using AudioPorts = std::pair<std::uint16_t, std::uint16_t>;  // data, control
  void handleSetupRequest(const AirPlayControlRequest& request, bool fromVerifiedConnection, Respond respond);
  void handleSetupStreamsOrTimingOnly(const AirPlaySetupBody& setup, std::optional<std::uint16_t> timingPort,
                                      Respond respond);
  void processSetupStreams(const AirPlaySetupBody& setup, std::optional<std::uint16_t> timingPort,
                           std::size_t streamIndex, std::vector<PlistValue::Dictionary> accumulatedResponses,
                           Respond respond);
  AirPlayControlResponse setupStreamsResponse(std::optional<std::uint16_t> timingPort,
                                              const std::vector<PlistValue::Dictionary>& streams);
  std::optional<Bytes> verifiedSharedSecret() const { return controlSession_.verifiedSharedSecret(); }

  // Timing (session queue).
  void timingListening(std::uint16_t port) override;
  AirPlayControlResponse setupTimingResponse(std::uint16_t timingPort);

  // Audio (session queue).
  void audioListening(const AirPlayReceiverAudioStream::Ports& ports) override;
  void audioPlaybackChanged(const AirPlayAudioPlaybackSnapshot& snapshot) override;
  void audioSinkStopped() override;
  void mediaStatusChanged(const std::string& text) override;
  void prepareAudioSetupResponse(const AirPlaySetupStream& stream, StreamCompletion completion);
  void logAudioModeRequestBody(const AirPlayControlRequest& request) const;

  // Mirror stream (session queue, but for the publication on the main thread).
  AirPlayReceiverDisplayConfiguration offeredDisplay() const override;
  void mirrorListening(std::uint16_t port) override;
  void mirrorClientChanged(const std::string& description) override;
  void videoConfigured(const AirPlayReceiverVideoStream::Configured& configured) override;
  void videoDecoderStatusChanged(const std::string& status) override;
  void videoDecryptionFailed(const std::string& reason) override;
  void videoDumpChanged(const std::string& path, std::int64_t bytes) override;
  void reportError(const std::string& message, const std::string& trigger) override;
  void prepareMirrorSetupResponse(const AirPlaySetupStream& stream, const AirPlaySetupBody& setup,
                                  StreamCompletion completion);
  // The video stream's hand-over (main thread).
  void mirrorPacketsArrived(const AirPlayReceiverVideoStream::PendingPackets& packets) override;
  void mirrorFrameDecoded(AirPlayReceiverVideoStream::PendingFrame pending) override;
  void stopMediaServers(const std::string& reason);
  // On the main thread: the published audio playback values, back to "off".
  void resetPublishedAudioPlayback();

  // Stream keys (session queue).
  void resetStreamKeys();

  Options options_;
  DispatchQueue& mainQueue_;
  std::shared_ptr<TimeSource> time_;
  UserDefaults& defaults_;

  // ---- Published state and other main-thread fields.
  AirPlayReceiverState state_;
  std::optional<QImage> currentFrame_;

  std::int64_t audioPlaybackPacketCount_ = 0;
  std::int64_t audioPlaybackDecodedPacketCount_ = 0;
  std::int64_t audioPlaybackDroppedPacketCount_ = 0;
  double audioPlaybackBufferedMilliseconds_ = 0;
  std::optional<std::string> audioPlaybackLastDropReason_;
  std::int64_t mirrorPacketCount_ = 0;

  // Bonjour, main thread only.
  AirPlayReceiverAdvertiser advertiser_{static_cast<AirPlayReceiverAdvertiser::Session&>(*this)};

  // The PIN display, main thread only.
  AirPlayReceiverPINDisplay pinDisplay_{time_, static_cast<AirPlayReceiverPINDisplay::Session&>(*this)};

  // Timers and frame rate, main thread only.
  AirPlayReceiverHealthModel health_;
  WorkItemHandle fpsTimer_;
  WorkItemHandle staleTimer_;
  std::int64_t receivedFrameCount_ = 0;
  std::int64_t replacedFrameCount_ = 0;
  std::optional<std::uint64_t> currentFrameSequenceNumber_;

  // ---- Session queue only.
  std::shared_ptr<SerialQueue> queue_;
  // Held from a phone's connection to its session's end: the memory a
  // stream's pictures take, warmed and kept for reuse.
  std::shared_ptr<void> streamMemoryHold_;
  bool heapsTrimOwed_ = false;  // the last session's pictures may be let go after its teardown's trim
  std::shared_ptr<void> preparedDecodersHold_;  // decoders of both codecs opened ahead
  std::shared_ptr<AirPlayControlServer> controlServer_;
  std::shared_ptr<AirPlayReceiverTimingChannel> timing_;  // made with the queue
  AirPlayReceiverControlSession controlSession_;
  std::optional<NetworkHost> controlClientHost_;
  // The holder of the control slot while it has only asked what the
  // receiver is (OPTIONS, its information): what the user sees learns of it
  // at its first other request, so that a stranger's knock changes nothing
  // on screen.
  struct UnannouncedControlClient {
    std::uint64_t connection = 0;
    std::optional<std::string> description;
    bool ready = false;
  };
  std::optional<UnannouncedControlClient> unannouncedClient_;
  // Nothing but such questions was asked since the session was last torn
  // down: the close of an unannounced holder then has nothing to tear down.
  bool sessionUntouched_ = false;
  std::optional<NetworkHost> activeMediaClientHost_;
  std::unique_ptr<AirPlayStreamKeySource> streamKeySource_;
  std::shared_ptr<AirPlayReceiverAudioStream> audio_;  // made with the queue
  // Made with the queue; it hands its frames and packet counts to the main thread.
  std::shared_ptr<AirPlayReceiverVideoStream> video_;
};

}  // namespace velmora
