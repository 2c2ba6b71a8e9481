#pragma once

#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Queues/DispatchQueue.h"
#include "Shared/MirrorMediaProtocol.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace velmora {

enum class BroadcastAudioStreamState { off, waiting, live, error };
std::string toString(BroadcastAudioStreamState state);
std::optional<BroadcastAudioStreamState> broadcastAudioStreamStateFromRawValue(std::string_view raw);

// The sound half of the older phone-broadcast receiver. It has no receive
// path: nothing creates its listener, connection, Bonjour service, audio
// engine or silence timer, and its state only changes through stop().
class BroadcastAudioStreamManager : public QObject, public std::enable_shared_from_this<BroadcastAudioStreamManager> {
  Q_OBJECT

 public:
  static constexpr const char* serviceName = "Velmora Easy Audio";
  static constexpr const char* serviceType = "_velmora-replaykit-audio._tcp.";
  static constexpr int maximumAudioPayloadBytes = 524288;
  static constexpr int envelopeHeaderByteCount = 10;

  // `mainQueue` stands for the main thread (tests pass their own).
  explicit BroadcastAudioStreamManager(std::uint16_t port, DispatchQueue* mainQueue = nullptr);
  ~BroadcastAudioStreamManager() override;

  void stop();
  void publishAudioState(BroadcastAudioStreamState state, const std::string& message);
  void netServiceDidPublish(const std::string& name, const std::string& type, std::int64_t port);
  void netServiceDidNotPublish(const std::string& name, const std::string& errorDescription);
  // Runs on the manager's queue only; exposed for tests through the queue.
  void resetSessionStateLocked(const std::string& reason);

  // Published state (main thread).
  bool isListening() const { return isListening_; }
  bool isClientConnected() const { return isClientConnected_; }
  bool isAudioPlaying() const { return isAudioPlaying_; }
  const std::string& audioStatusMessage() const { return audioStatusMessage_; }
  BroadcastAudioStreamState audioState() const { return audioState_; }
  double audioSampleRate() const { return audioSampleRate_; }
  std::int64_t audioChannelCount() const { return audioChannelCount_; }
  std::uint16_t port() const { return port_; }
  // It never listens, so its work needs no thread of its own: the main queue.
  DispatchQueue& queue();

 signals:
  void publishedStateChanged();

 private:
  void stopPlaybackLocked(const std::string& reason);

  bool isListening_ = false;
  bool isClientConnected_ = false;
  bool isAudioPlaying_ = false;
  std::string audioStatusMessage_ = "Audio Off";
  BroadcastAudioStreamState audioState_ = BroadcastAudioStreamState::off;
  std::optional<std::chrono::system_clock::time_point> lastAudioPacketReceivedAt_;
  std::int64_t receivedAudioPacketCount_ = 0;
  std::int64_t droppedAudioPacketCount_ = 0;
  double audioSampleRate_ = 0;
  std::int64_t audioChannelCount_ = 0;
  double audioLatencyMilliseconds_ = 0;
  std::uint16_t port_;
  DispatchQueue& mainQueue_;

  // Queue slots; no code fills them.
  QTcpServer* listener_ = nullptr;
  QTcpSocket* connection_ = nullptr;
  std::shared_ptr<void> bonjourService_;
  std::shared_ptr<void> engine_;
  std::shared_ptr<void> player_;
  std::shared_ptr<void> currentAVFormat_;
  std::optional<BroadcastAudioFormatPayload> currentFormatPayload_;
  BroadcastPacketSequenceTracker sequenceTracker_;
  AudioJitterBufferState jitterBuffer_;
  QTimer* silenceTimer_ = nullptr;
  bool isPlayerStarted_ = false;
  std::optional<std::string> lastPCMConversionDescription_;
  std::optional<std::chrono::system_clock::time_point> lastAudioPacketArrivedAt_;
};

}  // namespace velmora
