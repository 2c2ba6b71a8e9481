#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The audio decryption and AAC-ELD decoder errors; their descriptions show
// up in the playback pipeline's drop reasons and start failures.
struct AirPlayAudioPlaybackError {
  enum class Kind {
    invalidAESKeyLength,
    invalidAESIVLength,
    aesCBCDecryptFailed,
    aesCBCOutputLengthMismatch,
    audioConverterCreateFailed,
    invalidDecoderConfiguration,
  };

  Kind kind;
  std::int64_t value = 0;   // length, status, or the expected length
  std::int64_t actual = 0;  // aesCBCOutputLengthMismatch only
  std::string text;         // invalidDecoderConfiguration only

  static AirPlayAudioPlaybackError invalidAESKeyLength(std::int64_t length) {
    return {Kind::invalidAESKeyLength, length, 0, {}};
  }
  static AirPlayAudioPlaybackError invalidAESIVLength(std::int64_t length) {
    return {Kind::invalidAESIVLength, length, 0, {}};
  }
  static AirPlayAudioPlaybackError aesCBCDecryptFailed(std::int32_t status) {
    return {Kind::aesCBCDecryptFailed, status, 0, {}};
  }
  static AirPlayAudioPlaybackError aesCBCOutputLengthMismatch(std::int64_t expected, std::int64_t actual) {
    return {Kind::aesCBCOutputLengthMismatch, expected, actual, {}};
  }
  static AirPlayAudioPlaybackError audioConverterCreateFailed(std::int32_t status) {
    return {Kind::audioConverterCreateFailed, status, 0, {}};
  }
  static AirPlayAudioPlaybackError invalidDecoderConfiguration(std::string reason) {
    return {Kind::invalidDecoderConfiguration, 0, 0, std::move(reason)};
  }

  std::string description() const;
  bool operator==(const AirPlayAudioPlaybackError&) const = default;
};

}  // namespace velmora
