/*
 * Checks the key and IV lengths, decrypts the whole 16-byte blocks in one CBC pass and appends the
 * remaining tail bytes unchanged, so the output is as long as the payload.
 */
#include "AirPlay/AirPlayAudioCryptor.h"

#include <utility>

#include "Platform/Crypto/AesCbc.h"

namespace velmora {

std::expected<Bytes, AirPlayAudioPlaybackError> AirPlayAudioCryptor::decryptCBCPayload(ByteSpan payload, ByteSpan key,
                                                                                       ByteSpan iv) {
  if (key.size() != 16) return std::unexpected(AirPlayAudioPlaybackError::invalidAESKeyLength(std::ssize(key)));
  if (iv.size() != 16) return std::unexpected(AirPlayAudioPlaybackError::invalidAESIVLength(std::ssize(iv)));
  if (payload.empty()) return Bytes{};
  // Rounds down to whole blocks: 100 bytes give 96 to decrypt and 4 to copy, while a 10-byte
  // payload gives 0 and is copied entirely.
  const std::size_t aligned = payload.size() / 16 * 16;
  Bytes output;
  if (aligned >= 16) {
    auto decrypted = AesCbc::decrypt(key, iv, payload.first(aligned));
    if (!decrypted) {
      // The status is the cipher layer's error, negated so that 0 stays success.
      return std::unexpected(
          AirPlayAudioPlaybackError::aesCBCDecryptFailed(-1 - static_cast<std::int32_t>(decrypted.error())));
    }
    // The tail is appended by position, so a shorter or longer result would shift it against the
    // decrypted audio.
    if (decrypted->size() != aligned) {
      return std::unexpected(AirPlayAudioPlaybackError::aesCBCOutputLengthMismatch(static_cast<std::int64_t>(aligned),
                                                                                   std::ssize(*decrypted)));
    }
    output = std::move(*decrypted);
  }
  output.insert(output.end(), payload.begin() + static_cast<std::ptrdiff_t>(aligned), payload.end());
  return output;
}

}  // namespace velmora
