/*
 * Gives the pairing code one value type for its failures. The named factories go through make,
 * which fills in the kind and, where the case has one, a number or a text; errorDescription later
 * turns these into a message. Building errors through the factories keeps a kind and its details
 * matched.
 */
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The one error type of the pairing code, with its fixed texts.
struct AirPlayPairingError {
  // A scoped enum, because the static factories below reuse the enumerator names. A new kind also
  // needs its text in errorDescription.
  enum class Kind {
    secureRandomFailed,
    invalidClientPublicKeyLength,
    invalidClientProofLength,
    invalidEncryptedPublicKeyLength,
    invalidAuthenticationTagLength,
    aesGCMFailed,
    aesCTRFailed,
    nonDictionaryPlist,
    invalidClientPublicKey,
    invalidClientProof,
    missingSessionKey,
    invalidEncryptedPublicKey,
  };

  Kind kind = Kind::nonDictionaryPlist;
  std::int64_t number = 0;  // the status or byte count of the cases that carry one
  std::string text;         // aesGCMFailed only

  // The 32-bit status widens with its sign, so -50 is still printed as -50.
  static AirPlayPairingError secureRandomFailed(std::int32_t status) { return make(Kind::secureRandomFailed, status); }
  static AirPlayPairingError invalidClientPublicKeyLength(std::int64_t count) {
    return make(Kind::invalidClientPublicKeyLength, count);
  }
  static AirPlayPairingError invalidClientProofLength(std::int64_t count) {
    return make(Kind::invalidClientProofLength, count);
  }
  static AirPlayPairingError invalidEncryptedPublicKeyLength(std::int64_t count) {
    return make(Kind::invalidEncryptedPublicKeyLength, count);
  }
  static AirPlayPairingError invalidAuthenticationTagLength(std::int64_t count) {
    return make(Kind::invalidAuthenticationTagLength, count);
  }
  static AirPlayPairingError aesGCMFailed(std::string description) {
    return make(Kind::aesGCMFailed, 0, std::move(description));
  }
  static AirPlayPairingError aesCTRFailed(std::int32_t status) { return make(Kind::aesCTRFailed, status); }
  static AirPlayPairingError nonDictionaryPlist() { return make(Kind::nonDictionaryPlist); }
  static AirPlayPairingError invalidClientPublicKey() { return make(Kind::invalidClientPublicKey); }
  static AirPlayPairingError invalidClientProof() { return make(Kind::invalidClientProof); }
  static AirPlayPairingError missingSessionKey() { return make(Kind::missingSessionKey); }
  static AirPlayPairingError invalidEncryptedPublicKey() { return make(Kind::invalidEncryptedPublicKey); }

  std::string errorDescription() const;
  // Kinds without details keep the defaults, so two errors of such a kind compare equal.
  static AirPlayPairingError make(Kind kind, std::int64_t number = 0, std::string text = {}) {
    AirPlayPairingError error;
    error.kind = kind;
    error.number = number;
    error.text = std::move(text);
    return error;
  }
  // Number and text count as well: proof-length errors for 19 and 21 bytes are not equal.
  bool operator==(const AirPlayPairingError&) const = default;
};

}  // namespace velmora
