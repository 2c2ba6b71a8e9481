#pragma once

#include <optional>
#include <string>

#include "AirPlay/AirPlayStreamCipher.h"
#include "AirPlay/AirPlayStreamKeySource.h"

namespace velmora {

// The stream keys of a session whose control connection passed pair-verify.
//
// Scheme (all keys 16 bytes; "‖" joins byte strings):
// - Keys exist only once the pair-verify shared secret of the same control
//   connection is known; without it every question answers
//   "stream keys require a verified pairing".
// - "ekey" must be a bare 16-byte key. A sender that wraps its key for a
//   protection scheme ("et") Velmora does not implement sends another
//   length, which is refused with a reason naming the length and "et".
// - Session key K = SHA-512(ekey ‖ shared secret)[0..16).
// - Video key = SHA-512("AirPlayStreamKey" ‖ connection identifier in
//   decimal ‖ K)[0..16); video IV = SHA-512("AirPlayStreamIV" ‖ connection
//   identifier ‖ K)[0..16). The video is AES-128-CTR with the IV as the
//   first counter block; the keystream starts afresh for each mirror
//   connection and runs on across its payloads.
// - Audio AES-CBC key = K, audio IV = "eiv" (16 bytes).
class AirPlayPairVerifiedStreamKeySource final : public AirPlayStreamKeySource {
 public:
  AirPlayPairVerifiedStreamKeySource() = default;
  ~AirPlayPairVerifiedStreamKeySource() override;
  AirPlayPairVerifiedStreamKeySource(const AirPlayPairVerifiedStreamKeySource&) = delete;
  AirPlayPairVerifiedStreamKeySource& operator=(const AirPlayPairVerifiedStreamKeySource&) = delete;

  std::optional<std::string> receiveKeyMaterial(const std::optional<Bytes>& encryptedKey,
                                                const std::optional<Bytes>& encryptedIV,
                                                std::optional<std::int64_t> encryptionType,
                                                const std::optional<Bytes>& sharedSecret) override;
  std::optional<std::string> streamKeyUnavailableReason(const std::string& trigger) override;
  void receiveStreamConnectionID(const std::optional<std::string>& streamConnectionID,
                                 const std::optional<Bytes>& sharedSecret) override;
  std::optional<std::string> videoKeyUnavailableReason(const std::string& trigger) override;
  void beginMirrorConnection() override;
  std::optional<std::string> decryptVideoPayload(std::span<std::uint8_t> payload) override;
  std::optional<std::string> audioKeyUnavailableReason(const std::string& trigger) override;
  std::optional<AudioKey> audioKey() override;
  void clear() override;

  static Bytes sessionKey(ByteSpan encryptedKey, ByteSpan sharedSecret);
  static Bytes videoKeyMaterial(std::string_view label, const std::string& streamConnectionID, ByteSpan sessionKey);

 private:
  void deriveVideoKey();
  void wipeVideoKey();

  bool verified_ = false;
  std::optional<std::string> keyMaterialReason_ = std::string("stream keys require key material from SETUP");
  Bytes sessionKey_;
  std::optional<Bytes> encryptedIV_;
  std::optional<std::string> streamConnectionID_;
  Bytes videoKey_;
  Bytes videoIV_;
  std::optional<AirPlayAESCTRStream> videoCipher_;
};

}  // namespace velmora
