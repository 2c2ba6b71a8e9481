#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlayControlResponse.h"
#include "AirPlay/AirPlayPinSRPServer.h"
#include "Platform/Crypto/Ed25519.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Storage/PlistValue.h"

namespace velmora {

// Answers the phone's pairing requests: the plain public-key exchange, PIN
// pairing (SRP-6a, then the AES-GCM exchange of long-term keys) and the two
// pair-verify steps. Every step returns a Result with the reply to send; no
// step throws. Used from the receiver session's queue only.
//
// Pair-verify trusts only phone signing keys that proved the PIN in this
// object's life (the key sealed in the last PIN step; the newest few are
// kept), and wrong PINs are rate-limited: after five failed proofs in a row,
// "/pair-pin-start" is refused for 30 seconds, doubling with each further
// failure up to 15 minutes. New PINs come to a host at most in a burst of
// five and then one per 12 seconds; a PIN still shown is kept.
class AirPlayPairingSession {
 public:
  struct Phase {
    enum class Kind {
      idle,
      setupReceived,
      pinStarted,
      pinSetupChallenge,
      pinProofAccepted,
      pinSetupComplete,
      verifyReceived,
      verifyChallengeSent,
      verified,
      rejected,
    };
    Kind kind = Kind::idle;
    std::int64_t requestBytes = 0;  // the cases named after a received body
    std::string reason;             // rejected

    static Phase idle() { return make(Kind::idle); }
    static Phase setupReceived(std::int64_t n) { return make(Kind::setupReceived, n); }
    static Phase pinStarted() { return make(Kind::pinStarted); }
    static Phase pinSetupChallenge(std::int64_t n) { return make(Kind::pinSetupChallenge, n); }
    static Phase pinProofAccepted(std::int64_t n) { return make(Kind::pinProofAccepted, n); }
    static Phase pinSetupComplete(std::int64_t n) { return make(Kind::pinSetupComplete, n); }
    static Phase verifyReceived(std::int64_t n) { return make(Kind::verifyReceived, n); }
    static Phase verifyChallengeSent(std::int64_t n) { return make(Kind::verifyChallengeSent, n); }
    static Phase verified() { return make(Kind::verified); }
    static Phase rejected(std::string reason) { return make(Kind::rejected, 0, std::move(reason)); }

    std::string diagnosticDescription() const;
    bool operator==(const Phase&) const = default;

   private:
    static Phase make(Kind kind, std::int64_t requestBytes = 0, std::string reason = {}) {
      Phase phase;
      phase.kind = kind;
      phase.requestBytes = requestBytes;
      phase.reason = std::move(reason);
      return phase;
    }
  };

  struct Result {
    AirPlayControlResponse response;
    Phase phase;
    std::string message;
    std::optional<std::string> visiblePIN;
    bool shouldClearVisiblePIN = false;
    bool operator==(const Result&) const = default;
  };

  using PinGenerator = std::function<std::string()>;

  // Wrong PINs pause PIN pairing for the host they came from; wrong PINs
  // from all hosts together pause it for everyone past a larger count.
  static constexpr int failedProofsBeforePause = 5;
  static constexpr int failedProofsBeforeGlobalPause = 20;
  static constexpr std::size_t maximumGuessingHosts = 64;
  static constexpr std::chrono::seconds firstPause{30};
  static constexpr std::chrono::seconds longestPause{15 * 60};
  // New PINs per host: a burst, then one per interval. A PIN still on the
  // screen is kept and costs nothing.
  static constexpr int newPinsPerHostBurst = 5;
  static constexpr std::chrono::seconds newPinInterval{12};
  static constexpr std::size_t maximumTrustedSigningKeys = 4;
  static constexpr const char* phaseHeader = "X-Velmora-AirPlay-Phase";

  explicit AirPlayPairingSession(PinGenerator pinGenerator = defaultPinGenerator,
                                 std::shared_ptr<TimeSource> time = TimeSource::system());

  // Four decimal digits, uniform over 0000 to 9999.
  static std::string defaultPinGenerator();
  static Bytes encodePlistDictionary(const PlistValue::Dictionary& dictionary);

  void reset(std::string_view reason);
  Result handlePairSetup(const AirPlayControlRequest& request);
  // `host`: the peer's address, whose wrong PINs pause its own attempts.
  Result beginPinPairing(const std::string& host = {});
  Result handlePairSetupPin(const AirPlayControlRequest& request, const std::string& host = {});
  Result handlePairVerify(const AirPlayControlRequest& request);

  const Phase& phase() const { return phase_; }
  const std::optional<Bytes>& verifiedPairingSharedSecret() const { return verifiedPairingSharedSecret_; }
  bool hasPinFlow() const { return pinFlow_.has_value(); }
  bool hasPairVerifyState() const { return pairVerifyState_.has_value(); }
  const Ed25519::PrivateKey& receiverSigningKey() const { return receiverSigningKey_; }
  Bytes receiverPublicKey() const { return receiverSigningKey_.publicKey(); }
  std::string receiverPublicKeyHex() const { return toHex(receiverPublicKey()); }

 private:
  struct PinFlow {
    std::string pin;
    std::optional<AirPlayPinSRPServer> srpServer;
  };
  struct PairVerifyState {
    Bytes serverPublicKey;
    Bytes clientPublicKey;
    Bytes clientSigningPublicKey;
    Bytes sharedSecret;
  };

  Result handlePinChallenge(const std::string& method, const std::string& user, std::int64_t requestBytes);
  Result handlePinProof(const Bytes& clientPublicKey, const Bytes& clientProof, std::int64_t requestBytes,
                        const std::string& host);
  Result handlePinEncryptedPublicKey(const Bytes& encryptedPublicKey, const Bytes& authTag, std::int64_t requestBytes);
  Result handlePairVerifyChallenge(const AirPlayControlRequest& request);
  Result handlePairVerifySignature(const AirPlayControlRequest& request);
  Result reject(std::string reason, AirPlayControlResponse response, bool clearPIN);
  struct Guesses {
    int failedInARow = 0;
    std::optional<TimePoint> pausedUntil;
  };
  // When the host's new PINs so far are paid for, at one per interval.
  struct PinDraws {
    TimePoint paidAt{};
  };
  void noteFailedProof(const std::string& host);
  // Seconds until `host` may have a new PIN, or none when it may now (and is charged one).
  std::optional<long> takeNewPin(const std::string& host, TimePoint now);
  static void pauseAfter(Guesses& guesses, int threshold, TimePoint now);
  void trustClientSigningKey(const Bytes& key, std::string_view source);
  bool isTrustedClientSigningKey(const Bytes& key) const;

  Ed25519::PrivateKey receiverSigningKey_;
  PinGenerator pinGenerator_;
  Phase phase_;
  std::optional<Bytes> verifiedPairingSharedSecret_;
  std::optional<PinFlow> pinFlow_;
  std::optional<PairVerifyState> pairVerifyState_;
  // Kept for this object's life only, never on disk; a reset keeps them.
  // Oldest first.
  std::vector<Bytes> trustedClientSigningKeys_;
  std::shared_ptr<TimeSource> time_;
  std::map<std::string, Guesses> hostGuesses_;
  Guesses allGuesses_;
  std::map<std::string, PinDraws> pinDraws_;
};

}  // namespace velmora
