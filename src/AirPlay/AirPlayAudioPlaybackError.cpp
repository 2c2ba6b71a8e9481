/*
 * Puts a decryption or decoder error into words, reading only the fields that its kind fills.
 */
#include "AirPlay/AirPlayAudioPlaybackError.h"

namespace velmora {

std::string AirPlayAudioPlaybackError::description() const {
  switch (kind) {
    case Kind::invalidAESKeyLength: return "AES key length " + std::to_string(value) + " is invalid";
    case Kind::invalidAESIVLength: return "AES IV length " + std::to_string(value) + " is invalid";
    case Kind::aesCBCDecryptFailed: return "AES-CBC audio decrypt failed with status " + std::to_string(value);
    // Here value is the expected length and actual the one received, so they print in reverse
    // order: 80 received for 96 reads "output length 80, expected 96".
    case Kind::aesCBCOutputLengthMismatch:
      return "AES-CBC audio decrypt output length " + std::to_string(actual) + ", expected " + std::to_string(value);
    case Kind::audioConverterCreateFailed:
      return "AAC-ELD converter create failed with status " + std::to_string(value);
    case Kind::invalidDecoderConfiguration: return "AAC-ELD decoder configuration invalid: " + text;
  }
  return {};
}

}  // namespace velmora
