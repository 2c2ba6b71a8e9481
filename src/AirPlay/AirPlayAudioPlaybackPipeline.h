#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "AirPlay/AirPlayAudioDecoder.h"
#include "AirPlay/AirPlayAudioPlaybackConfiguration.h"
#include "AirPlay/AirPlayAudioPlaybackSnapshot.h"
#include "AirPlay/AirPlayDecodedAudioFrame.h"
#include "Platform/Audio/AudioOutput.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Queues/TimeSource.h"
#include "Shared/MirrorMediaProtocol.h"

namespace velmora {

class DispatchQueue;

// Turns the RTP datagrams of one AirPlay audio stream into sound: parses,
// screens duplicates and empty packets, decrypts, splits into AAC-ELD units,
// decodes them in process (or, when that decoder cannot open the stream,
// through a gst-launch-1.0 child) and plays the PCM behind a jitter buffer
// of 80 ms that never holds more than 250 ms. Runs on its callback queue;
// hold it in a shared_ptr.
class AirPlayAudioPlaybackPipeline : public std::enable_shared_from_this<AirPlayAudioPlaybackPipeline> {
 public:
  using OnSnapshot = std::function<void(const AirPlayAudioPlaybackSnapshot&)>;

  AirPlayAudioPlaybackPipeline(AirPlayAudioPlaybackConfiguration configuration, DispatchQueue& callbackQueue,
                               OnSnapshot onSnapshot,
                               AudioOutput::Factory outputFactory = AudioOutput::defaultFactory());
  ~AirPlayAudioPlaybackPipeline();

  void start();
  // Handles one data-channel datagram and returns the action text of the sink's packet log.
  std::string handlePacket(ByteSpan datagram, long transportPacketCount);
  void stop(std::string_view reason);

  // The scheduling half: queues one block of decoded PCM on the player
  // (false when it is refused), and books a played-back buffer.
  bool schedule(const AirPlayDecodedAudioFrame& frame, std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp);
  void handleScheduledBufferFinished(double durationMilliseconds);

  const AirPlayAudioPlaybackConfiguration& configuration() const { return configuration_; }
  long receivedPackets() const { return receivedPackets_; }
  long decodedPackets() const { return decodedPackets_; }
  long droppedPackets() const { return droppedPackets_; }
  // Packets whose payload decrypted and went through the decoder.
  long acceptedPackets() const { return acceptedPackets_; }
  const std::optional<std::string>& lastDropReason() const { return lastDropReason_; }
  const AudioJitterBufferState& jitterBuffer() const { return jitterBuffer_; }
  bool isPlayerStarted() const { return isPlayerStarted_; }
  bool hasOutput() const { return output_ != nullptr; }
  bool hasInProcessDecoder() const { return decoder_ && decoder_->kind() == AirPlayAudioDecoder::Kind::inProcess; }
  bool hasGStreamerDecoder() const { return decoder_ && decoder_->kind() == AirPlayAudioDecoder::Kind::gstreamer; }

  // Audio trimmed so far: buffers let go because the queue had settled
  // above the jitter target (counted among the dropped packets too).
  long trimmedBuffers() const { return trimmedBuffers_; }

  static constexpr std::size_t sequenceCacheLimit = 2048;
  // How much audio the queue's lowest point is watched over before an
  // excess above the jitter target is let go.
  static constexpr double settleWindowMilliseconds = 1000;
  static constexpr const char* outputUnavailableReason = "audio output unavailable";

 private:
  std::optional<std::string> startDecoderEngine();
  void handleGStreamerPCM(const AirPlayDecodedAudioFrame& frame, std::uint16_t sequenceNumber,
                          std::uint32_t rtpTimestamp, long submittedAccessUnits);
  void markSeen(std::uint16_t sequenceNumber);
  void recordDrop(const std::string& reason, long count);
  void publishSnapshot(const std::string& state, std::optional<std::string> dropReason = std::nullopt);
  void publishIdle();
  void outputAvailabilityChanged(bool available);
  void releaseOutput();
  bool trimsSettledExcess(double durationMilliseconds, std::uint16_t sequenceNumber);

  AirPlayAudioPlaybackConfiguration configuration_;
  DispatchQueue* callbackQueue_;
  OnSnapshot onSnapshot_;
  AudioOutput::Factory outputFactory_;
  std::shared_ptr<AirPlayAudioDecoder> decoder_;  // chosen when the stream starts
  std::unique_ptr<AudioOutput> output_;  // the engine with its player
  std::optional<AudioFormat> playbackFormat_;
  std::unordered_set<std::uint16_t> seenSequenceNumbers_;
  AudioJitterBufferState jitterBuffer_{80, 250, 0};
  bool isPlayerStarted_ = false;
  long receivedPackets_ = 0;
  long decodedPackets_ = 0;
  long droppedPackets_ = 0;
  long acceptedPackets_ = 0;
  std::optional<std::string> lastDropReason_;
  std::optional<TimePoint> lastPacketArrivedAt_;
  // Played-back notices taken while scheduling count before the cap is checked.
  bool collectingPlayedBack_ = false;
  // Back-to-back playback never loses a surplus that built up while the
  // output stalled, or that a phone whose clock runs fast adds: the lowest
  // queued amount over a window shows it, and that much is let go, so that
  // the cap's room stays for jitter.
  double windowLowestMilliseconds_ = 0;
  double windowAudioMilliseconds_ = 0;
  double trimMilliseconds_ = 0;
  long trimmedBuffers_ = 0;
};

}  // namespace velmora
