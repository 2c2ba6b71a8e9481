/*
 * Turns the AAC-ELD units of one packet into a single run of interleaved PCM. The factory checks
 * the format, builds the codec configuration and opens the converter before it hands out an
 * object, so decoding works with the same rate, channels and frame length the converter was opened
 * for. Each unit then passes down through decode, decodeAttempt and fillConverter; the two upper
 * levels decide whether to try again, the lowest makes the converter call and checks its output.
 * One unit without PCM rejects the whole packet.
 */
#include "AirPlay/AirPlayAACELDDecoder.h"
#include "AirPlay/AirPlayLog.h"

#include <array>
#include <cmath>

#include "AirPlay/AirPlayAACEldPayload.h"
#include "AirPlay/AirPlayAudioDecoderLimits.h"
#include "Platform/Audio/AacDecoder.h"
#include "Utilities/MediaLibraryLog.h"
#include "Utilities/PeerLogLimit.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// The lines of each packet's decode, whatever the packet holds, share one limit.
PeerLogLimit& decodeLines() {
  // Created on first use and shared by every decoder in the process, so several streams draw on
  // the same limit.
  static PeerLogLimit limit;
  return limit;
}

// The position in this table is the 4-bit index written into the configuration (48000 is 3, 44100
// is 4), so entries must not be reordered.
constexpr std::array<long, 13> kSamplingFrequencies{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                    22050, 16000, 12000, 11025, 8000,  7350};
// Status of a fill whose output room cannot be worked out (a parameter error).
constexpr std::int32_t kInvalidShapeStatus = -50;

// Packs values most significant bit first, with no gaps between fields. Writing 31 in 5 bits and
// then 7 in 6 bits gives 11111000 111, that is 0xF8 followed by a byte that is 0xE0 so far.
class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      // A byte is added as zero and only 1 bits are set in it, so the unused tail of the last byte
      // stays zero.
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  // Must be the last call on a writer: it moves the bytes out but leaves the bit count as it was.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  int used_ = 0;
};

}  // namespace

// Fields are written in the order a decoder reads them, so no put may be moved. For 44100 Hz, 2
// channels and 480 samples the fields take 30 bits, padded to the four bytes F8 E8 50 00.
std::optional<Bytes> AirPlayAACELDDecoder::audioSpecificConfig(double sampleRate, long channelCount,
                                                               long samplesPerFrame) {
  int frameLengthFlag;
  if (samplesPerFrame == 480) frameLengthFlag = 1;
  else if (samplesPerFrame == 512) frameLengthFlag = 0;
  else return std::nullopt;
  int channelConfiguration;
  // Counts 1 to 6 are their own configuration number, but 8 channels are number 7. A count of 7
  // therefore has to be refused: passed through, it would announce 8 channels.
  if (channelCount >= 1 && channelCount <= 6) channelConfiguration = static_cast<int>(channelCount);
  else if (channelCount == 8) channelConfiguration = 7;
  else return std::nullopt;
  // Finiteness is tested before rounding, as lround gives no usable result for NaN or infinity.
  // The upper bound comes from the 24-bit field that holds a rate missing from the table.
  if (!std::isfinite(sampleRate) || sampleRate < 1 || sampleRate >= (1 << 24)) return std::nullopt;
  const long rate = std::lround(sampleRate);

  BitWriter bits;
  // Object types above 30 do not fit the 5-bit field: 31 there says that six more bits follow,
  // holding the type minus 32, here 7.
  bits.put(31, 5);  // audio object type escape ...
  bits.put(39 - 32, 6);  // ... to 39, ER AAC-ELD
  int index = -1;
  for (std::size_t i = 0; i < kSamplingFrequencies.size(); ++i)
    if (kSamplingFrequencies[i] == rate) index = static_cast<int>(i);
  if (index >= 0) {
    bits.put(static_cast<std::uint32_t>(index), 4);
  } else {
    // Index 15 announces an explicit rate. The extra 24 bits bring the configuration to 54 bits,
    // or seven bytes.
    bits.put(15, 4);
    bits.put(static_cast<std::uint32_t>(rate), 24);
  }
  bits.put(static_cast<std::uint32_t>(channelConfiguration), 4);
  // ELDSpecificConfig: frame length, three resilience flags, no low-delay
  // SBR, then the extension terminator.
  bits.put(static_cast<std::uint32_t>(frameLengthFlag), 1);
  bits.put(0, 3);
  bits.put(0, 1);
  bits.put(0, 4);
  bits.put(0, 2);  // epConfig
  return bits.take();
}

std::expected<std::unique_ptr<AirPlayAACELDDecoder>, AirPlayAudioPlaybackError> AirPlayAACELDDecoder::make(
    double sampleRate, long channelCount, long samplesPerFrame) {
  const auto& log = airPlayLog();
  if (auto reason = AirPlayAudioDecoderLimits::invalidFormatReason(sampleRate, channelCount))
    return std::unexpected(AirPlayAudioPlaybackError::invalidDecoderConfiguration(*reason));
  std::unique_ptr<AirPlayAACELDDecoder> decoder(new AirPlayAACELDDecoder());
  decoder->sampleRate_ = sampleRate;
  decoder->channelCount_ = static_cast<std::uint32_t>(channelCount);
  // A length below 1 falls back to 480, while a large one is only capped at 4096. Since
  // audioSpecificConfig accepts just 480 and 512, a request for 5000 becomes 4096 and is refused
  // below.
  decoder->samplesPerFrame_ = samplesPerFrame < 1 ? 480 : std::min<long>(samplesPerFrame, 4096);

  auto cookie = audioSpecificConfig(sampleRate, channelCount, decoder->samplesPerFrame_);
  if (!cookie) {
    // The frame length is reported ahead of the channel count, the order in which
    // audioSpecificConfig tests them.
    std::string reason = decoder->samplesPerFrame_ != 480 && decoder->samplesPerFrame_ != 512
                             ? "samplesPerFrame=" + std::to_string(decoder->samplesPerFrame_)
                             : "channels=" + std::to_string(channelCount) + " has no channel configuration";
    return std::unexpected(AirPlayAudioPlaybackError::invalidDecoderConfiguration(reason));
  }
  routeMediaLibraryLog();
  // The rate is rounded exactly as in the cookie, so both descriptions agree: 44100.4 is 44100 in
  // each.
  auto converter = AacDecoder::open(*cookie, static_cast<int>(std::lround(sampleRate)), static_cast<int>(channelCount));
  if (!converter)
    return std::unexpected(AirPlayAudioPlaybackError::audioConverterCreateFailed(converter.error().status));
  decoder->converter_ = std::move(*converter);
  decoder->cookie_ = std::move(*cookie);
  log.info("[AirPlayAACELD] magic cookie branch=APPLIED bytes=%ld", decoder->cookie_.size());
  // The in-process decoder outputs every frame it decodes: nothing to prime.
  log.info("[AirPlayAACELD] prime method branch=NONE_APPLIED");
  log.info("[AirPlayAACELD] converter branch=READY sampleRate=%f channels=%ld spf=%ld", sampleRate, channelCount,
           decoder->samplesPerFrame_);
  return decoder;
}

AirPlayAACELDDecoder::~AirPlayAACELDDecoder() = default;

// All or nothing: when a later unit fails, the PCM gathered from earlier ones is discarded,
// although the converter has already consumed them. Two stereo units of 480 frames each combine to
// 960 frames and 7680 bytes. The sequence number and timestamp serve only the log lines.
AirPlayAudioDecoder::Submission AirPlayAACELDDecoder::submitPacket(const std::vector<Bytes>& units,
                                                                   std::uint16_t sequenceNumber,
                                                                   std::uint32_t rtpTimestamp, long) {
  const long count = static_cast<long>(units.size());
  AirPlayDecodedAudioFrame combined;
  for (long index = 0; index < count; ++index) {
    auto decoded = decode(units[static_cast<std::size_t>(index)], sequenceNumber, rtpTimestamp, index, count);
    if (!decoded)
      return std::unexpected(Drop{
          "AAC-ELD decode produced no PCM frameIndex=" + std::to_string(index) + " frames=" + std::to_string(count),
          "dropped-decode"});
    combined.pcmBytes.insert(combined.pcmBytes.end(), decoded->pcmBytes.begin(), decoded->pcmBytes.end());
    combined.frameCount += decoded->frameCount;
  }
  // Also catches a packet with no units, for which the loop never ran.
  if (combined.frameCount <= 0 || combined.pcmBytes.empty())
    return std::unexpected(Drop{"AAC-ELD decode returned empty combined PCM", "dropped-empty-pcm"});
  return combined;
}

// Tries the unit as it stands first and drops its first byte only after that failed. With the
// repeat inside decodeAttempt, one unit can reach the converter up to four times.
std::optional<AirPlayDecodedAudioFrame> AirPlayAACELDDecoder::decode(ByteSpan unit, std::uint16_t sequenceNumber,
                                                                     std::uint32_t rtpTimestamp, long frameIndex,
                                                                     long frameCount) {
  const auto& log = airPlayLog();
  if (auto frame = decodeAttempt(unit, sequenceNumber, rtpTimestamp, frameIndex, frameCount, "full-payload"))
    return frame;
  // Covers the full range 0x80 to 0x8F, wider than the values isFrameStartByte accepts; 0x83, for
  // instance, is retried too. The size test leaves at least one byte after stripping.
  if (unit.size() >= 2 && unit[0] >= 0x80 && unit[0] <= 0x8F) {
    decodeLines().log(
        log, LogLevel::info,
        "[AirPlayAACELD] decode branch=RETRY_STRIP_SYNC_BYTE seq=%hu frameIndex=%ld frames=%ld firstByte=%hhu",
        sequenceNumber, frameIndex, frameCount, unit[0]);
    Bytes stripped = dropFirstData(unit);
    return decodeAttempt(stripped, sequenceNumber, rtpTimestamp, frameIndex, frameCount, "strip-sync-byte");
  }
  decodeLines().log(log, LogLevel::error,
                    "[AirPlayAACELD] decode branch=FAILED_NO_RETRY seq=%hu frameIndex=%ld frames=%ld payloadBytes=%ld "
                    "rtpTimestamp=%u",
                    sequenceNumber, frameIndex, frameCount, unit.size(), rtpTimestamp);
  return std::nullopt;
}

// Feeds the same bytes to the converter once, and a second time if the first call succeeded
// without output. The attempt name only labels the log lines.
std::optional<AirPlayDecodedAudioFrame> AirPlayAACELDDecoder::decodeAttempt(ByteSpan unit, std::uint16_t sequenceNumber,
                                                                            std::uint32_t rtpTimestamp, long frameIndex,
                                                                            long frameCount,
                                                                            const std::string& attempt) {
  const auto& log = airPlayLog();
  if (!converter_) {
    decodeLines().log(log, LogLevel::error, "[AirPlayAACELD] decode branch=NO_CONVERTER seq=%hu", sequenceNumber);
    return std::nullopt;
  }
  if (unit.empty()) {
    decodeLines().log(log, LogLevel::error, "[AirPlayAACELD] decode branch=EMPTY_PAYLOAD seq=%hu", sequenceNumber);
    return std::nullopt;
  }
  auto logPCM = [&](const AirPlayDecodedAudioFrame& frame, const std::string& name, std::uint32_t packets, long bytes) {
    decodeLines().log(log, LogLevel::info,
                      "[AirPlayAACELD] decode branch=PCM attempt=%{public}s seq=%hu frameIndex=%ld frames=%ld "
                      "pcmFrames=%ld outputBytes=%ld packets=%u payloadBytes=%ld rtpTimestamp=%u",
                      name, sequenceNumber, frameIndex, frameCount, frame.frameCount, bytes, packets, unit.size(),
                      rtpTimestamp);
  };
  std::int32_t status = 0;
  std::uint32_t packets = 0;
  long bytes = 0;
  if (auto frame = fillConverter(unit, status, packets, bytes)) {
    logPCM(*frame, attempt, packets, bytes);
    return frame;
  }
  // Only a clean but empty result is repeated. A converter error or the invalid shape status ends
  // the attempt, because the status is then not 0.
  if (status == 0 && packets == 0) {
    decodeLines().log(
        log, LogLevel::info,
        "[AirPlayAACELD] decode branch=RETRY_PRIME seq=%hu frameIndex=%ld attempt=%{public}s payloadBytes=%ld",
        sequenceNumber, frameIndex, attempt, unit.size());
    // Overwrites the status and counts of the first fill, so the failure line below reports the
    // second one.
    if (auto frame = fillConverter(unit, status, packets, bytes)) {
      logPCM(*frame, attempt + "-prime-retry", packets, bytes);
      return frame;
    }
  }
  decodeLines().log(
      log, LogLevel::error,
      "[AirPlayAACELD] decode branch=NO_PCM attempt=%{public}s seq=%hu frameIndex=%ld frames=%ld packets=%u "
      "outputBytes=%ld payloadBytes=%ld status=%d rtpTimestamp=%u",
      attempt, sequenceNumber, frameIndex, frameCount, packets, bytes, unit.size(), status, rtpTimestamp);
  return std::nullopt;
}

// Sets all three output parameters on every path, which lets decodeAttempt base its retry and its
// log line on them even when no frame comes back.
std::optional<AirPlayDecodedAudioFrame> AirPlayAACELDDecoder::fillConverter(ByteSpan payload, std::int32_t& status,
                                                                            std::uint32_t& outputPacketCount,
                                                                            long& outputByteCount) {
  const auto& log = airPlayLog();
  auto shape = AirPlayAudioDecoderLimits::outputBufferShape(samplesPerFrame_, static_cast<long>(channelCount_));
  if (!shape) {
    status = kInvalidShapeStatus;
    outputPacketCount = 0;
    outputByteCount = 0;
    decodeLines().log(log, LogLevel::error, "[AirPlayAACELD] fill branch=INVALID_OUTPUT_SHAPE spf=%ld channels=%u",
                      samplesPerFrame_, channelCount_);
    return std::nullopt;
  }
  // One Float32 sample per channel: 8 bytes for stereo. The lower bound of 1 keeps the divisor
  // above zero.
  const std::int64_t bytesPerFrame = 4 * std::max<std::int64_t>(channelCount_, 1);
  auto output = converter_->decode(payload, static_cast<std::uint32_t>(shape->byteCapacity / bytesPerFrame));
  status = output.status;
  outputByteCount = static_cast<long>(output.pcm.size());
  if (status != 0) {
    outputPacketCount = 0;
    decodeLines().log(log, LogLevel::error, "[AirPlayAACELD] fill branch=CONVERTER_FAILED status=%d payloadBytes=%ld",
                      status, payload.size());
    return std::nullopt;
  }
  outputPacketCount = output.frames;
  if (outputPacketCount != 0 || outputByteCount > 0) {
    // Integer division drops an incomplete last frame: 3844 stereo bytes give 480 frames, and the
    // resize keeps 3840. The byte count handed back still shows the size before trimming.
    const std::int64_t frames = outputByteCount / bytesPerFrame;
    if (frames >= 1) {
      output.pcm.resize(static_cast<std::size_t>(frames * bytesPerFrame));
      return AirPlayDecodedAudioFrame{std::move(output.pcm), frames};
    }
    decodeLines().log(log, LogLevel::error, "[AirPlayAACELD] fill branch=ZERO_FRAMES outputBytes=%ld bytesPerFrame=%ld",
                      outputByteCount, bytesPerFrame);
    return std::nullopt;
  }
  // Status 0 with no frames and no bytes is what decodeAttempt takes as its cue to feed the unit
  // again.
  log.debug("[AirPlayAACELD] fill branch=NO_OUTPUT payloadBytes=%ld", payload.size());
  return std::nullopt;
}

}  // namespace velmora
