#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Platform/Core/Bytes.h"

namespace velmora {

// Where the session's stream keys come from: the mirror video's AES-CTR key
// and IV and the audio's AES-CBC key and IV, 16 bytes each. The receiver
// session owns one for the session and clears it at every session reset; it
// hands it what SETUP brings and asks it for keys by trigger. Each question
// answers with a reason text when the key is not available; no answer, log
// line or reason ever holds key bytes.
class AirPlayStreamKeySource {
 public:
  struct AudioKey {
    Bytes key;
    Bytes iv;
  };

  virtual ~AirPlayStreamKeySource() = default;

  // A SETUP with key material; `sharedSecret` is the pair-verify secret of
  // the control connection the SETUP came on, none without one. Material
  // that is refused (no verified secret, no bare 16-byte key) changes
  // nothing and is answered with the reason; accepted material replaces
  // what an earlier SETUP brought.
  virtual std::optional<std::string> receiveKeyMaterial(const std::optional<Bytes>& encryptedKey,
                                                        const std::optional<Bytes>& encryptedIV,
                                                        std::optional<std::int64_t> encryptionType,
                                                        const std::optional<Bytes>& sharedSecret) = 0;
  virtual std::optional<std::string> streamKeyUnavailableReason(const std::string& trigger) = 0;

  // A mirror stream's normalised connection identifier (none when absent).
  virtual void receiveStreamConnectionID(const std::optional<std::string>& streamConnectionID,
                                         const std::optional<Bytes>& sharedSecret) = 0;
  virtual std::optional<std::string> videoKeyUnavailableReason(const std::string& trigger) = 0;
  // A new mirror connection: its keystream starts afresh.
  virtual void beginMirrorConnection() = 0;
  // Decrypts one video payload in place, continuing the connection's
  // keystream; a reason text when it cannot.
  virtual std::optional<std::string> decryptVideoPayload(std::span<std::uint8_t> payload) = 0;

  virtual std::optional<std::string> audioKeyUnavailableReason(const std::string& trigger) = 0;
  virtual std::optional<AudioKey> audioKey() = 0;

  // Forgets everything it was given; key bytes are overwritten.
  virtual void clear() = 0;
};

}  // namespace velmora
