#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "AirPlay/AirPlayAudioDecoder.h"
#include "AirPlay/AirPlayAudioPlaybackError.h"
#include "AirPlay/AirPlayDecodedAudioFrame.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

class AacDecoder;

// Decodes single AAC-ELD access units into interleaved Float32 PCM with the
// in-process decoder, configured from an AudioSpecificConfig built from the
// stream's rate, channels and frame length. Not shared between threads.
class AirPlayAACELDDecoder final : public AirPlayAudioDecoder {
 public:
  static std::expected<std::unique_ptr<AirPlayAACELDDecoder>, AirPlayAudioPlaybackError> make(double sampleRate,
                                                                                              long channelCount,
                                                                                              long samplesPerFrame);
  ~AirPlayAACELDDecoder() override;

  Kind kind() const override { return Kind::inProcess; }
  // Decodes every unit at once; one that gives no PCM drops the packet.
  Submission submitPacket(const std::vector<Bytes>& units, std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
                          long transportPacketCount) override;
  std::string_view pendingAction() const override { return "decoded"; }
  void stop(std::string_view) override {}

  std::optional<AirPlayDecodedAudioFrame> decode(ByteSpan unit, std::uint16_t sequenceNumber,
                                                 std::uint32_t rtpTimestamp, long frameIndex, long frameCount);

  // MPEG-4 AudioSpecificConfig of an ER AAC-ELD stream (object type 39) with
  // a 480- or 512-sample frame length; nothing when the stream cannot be
  // described (another frame length, or 7 or more than 8 channels).
  static std::optional<Bytes> audioSpecificConfig(double sampleRate, long channelCount, long samplesPerFrame);

  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  long samplesPerFrame() const { return samplesPerFrame_; }
  const Bytes& magicCookie() const { return cookie_; }

 private:
  AirPlayAACELDDecoder() = default;
  std::optional<AirPlayDecodedAudioFrame> decodeAttempt(ByteSpan unit, std::uint16_t sequenceNumber,
                                                        std::uint32_t rtpTimestamp, long frameIndex, long frameCount,
                                                        const std::string& attempt);
  std::optional<AirPlayDecodedAudioFrame> fillConverter(ByteSpan payload, std::int32_t& status,
                                                        std::uint32_t& outputPacketCount, long& outputByteCount);

  double sampleRate_ = 0;
  std::uint32_t channelCount_ = 0;
  long samplesPerFrame_ = 480;
  Bytes cookie_;
  std::unique_ptr<AacDecoder> converter_;
};

}  // namespace velmora
