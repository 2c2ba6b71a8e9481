/*
 * Runs the receiver's side of AirPlay pairing as a state machine whose handlers return a response
 * together with the new phase. beginPinPairing opens a PIN flow, handlePairSetupPin takes it
 * through challenge, proof and key exchange, and the last step adds the phone's signing key to the
 * trusted list. Pair-verify builds on that list: its first message leaves a PairVerifyState, and
 * the second consumes it and publishes the shared secret. Wrong proofs and new PINs are counted
 * per host, and wrong proofs also in total, so that guessing leads to pauses.
 */
#include "AirPlay/AirPlayPairingSession.h"
#include "AirPlay/AirPlayLog.h"

#include <algorithm>
#include <charconv>

#include "AirPlay/AirPlayAESCTR.h"
#include "AirPlay/AirPlayPairVerifyCrypto.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {
namespace {

// Both pair-verify messages have this length: 4 header bytes, then either two 32-byte public keys
// or one 64-byte signature.
constexpr std::size_t pairVerifyBodyBytes = 68;
constexpr const char* binaryPlist = "application/x-apple-binary-plist";
constexpr const char* octetStream = "application/octet-stream";

AirPlayControlResponse ok(std::map<std::string, std::string> headers, Bytes body) {
  return {200, "OK", std::move(headers), std::move(body)};
}

// Knows two statuses: 470 has a reason phrase of its own, and any other value is sent as "Bad
// Request", so a new status needs its phrase added here.
AirPlayControlResponse textError(int status, std::string_view body) {
  std::string reason = status == 470 ? "Client Authentication Failure" : "Bad Request";
  return {status, reason, {{"Content-Type", "text/plain; charset=utf-8"}}, bytesFromString(body)};
}

// Lists the keys alone, because the values can be proofs and key material that do not belong in a
// log.
std::string joined(const PlistValue::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) out += (out.empty() ? "" : ",") + key;
  return out;
}

// A missing key gives null instead of an error, which lets handlePairSetupPin probe for the fields
// of one step after another.
const Bytes* dataValue(const PlistValue::Dictionary& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.asData();
}

const std::string* stringValue(const PlistValue::Dictionary& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.asString();
}

// The range must lie within the bytes; the callers compare the body with pairVerifyBodyBytes
// before they cut it.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

}  // namespace

std::string AirPlayPairingSession::Phase::diagnosticDescription() const {
  std::string n = "(requestBytes=" + std::to_string(requestBytes) + ")";
  switch (kind) {
    case Kind::idle: return "idle";
    case Kind::setupReceived: return "setupReceived" + n;
    case Kind::pinStarted: return "pinStarted";
    case Kind::pinSetupChallenge: return "pinSetupChallenge" + n;
    case Kind::pinProofAccepted: return "pinProofAccepted" + n;
    case Kind::pinSetupComplete: return "pinSetupComplete" + n;
    case Kind::verifyReceived: return "verifyReceived" + n;
    case Kind::verifyChallengeSent: return "verifyChallengeSent" + n;
    case Kind::verified: return "verified";
    case Kind::rejected: return "rejected(reason=" + reason + ")";
  }
  return {};
}

// The signing key is made anew for each session object, so the receiver's public key lasts as long
// as the object does. A null time source falls back to the system clock.
AirPlayPairingSession::AirPlayPairingSession(PinGenerator pinGenerator, std::shared_ptr<TimeSource> time)
    : receiverSigningKey_(Ed25519::PrivateKey::generate()),
      pinGenerator_(std::move(pinGenerator)),
      time_(time ? std::move(time) : TimeSource::system()) {}

std::string AirPlayPairingSession::defaultPinGenerator() {
  // Rejection sampling: values past the last whole multiple of 10000 are drawn again.
  constexpr std::uint64_t range = 10000;
  // 2^32 / 10000 * 10000 = 4294960000, so the top 7296 values are redrawn. Taking them modulo
  // 10000 as well would make the PINs 0000 to 7295 slightly more likely than the rest.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 32) / range * range;
  std::uint64_t value = 0;
  do {
    Bytes bytes = SecureRandom::bytes(4);
    value =
        (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) | (std::uint64_t{bytes[2]} << 8) | bytes[3];
  } while (value >= limit);
  std::string pin = std::to_string(value % range);
  // Pads to four digits: a remainder of 42 becomes "0042".
  return std::string(4 - pin.size(), '0') + pin;
}

Bytes AirPlayPairingSession::encodePlistDictionary(const PlistValue::Dictionary& dictionary) {
  return Plist::toBinary(PlistValue(dictionary));
}

// Ends whatever flow is under way. The trusted keys and the counts of wrong proofs and drawn PINs
// are left alone, so a reset neither unpairs a phone nor lifts a pause.
void AirPlayPairingSession::reset(std::string_view reason) {
  // Logged before the fields are cleared, since it reports the state that is about to go.
  airPlayLog().info("[AirPlayPairing] reset requested reason=%{public}s previousPhase=%{public}s pinActive=%{bool}d "
                    "verifyActive=%{bool}d",
                    reason, phase_.diagnosticDescription(), pinFlow_.has_value(), pairVerifyState_.has_value());
  phase_ = Phase::idle();
  verifiedPairingSharedSecret_.reset();
  pinFlow_.reset();
  pairVerifyState_.reset();
}

// The common exit for refusals: it records the rejected phase and hands the response back.
// clearPIN says whether the PIN flow ends too. Malformed or misplaced messages pass false and
// leave the PIN usable, while a failed proof or key exchange passes true. The flag is repeated in
// the result for the caller.
AirPlayPairingSession::Result AirPlayPairingSession::reject(std::string reason, AirPlayControlResponse response,
                                                            bool clearPIN) {
  airPlayLog().error("[AirPlayPairing] rejected reason=%{public}s clearPIN=%{bool}d", reason, clearPIN);
  // The phase takes its own copy of the reason, because the string is moved into the result below.
  phase_ = Phase::rejected(reason);
  if (clearPIN) pinFlow_.reset();
  return {std::move(response), phase_, std::move(reason), std::nullopt, clearPIN};
}

void AirPlayPairingSession::trustClientSigningKey(const Bytes& key, std::string_view source) {
  // Removing the key before appending it keeps the list free of duplicates and ordered by latest
  // pairing. With A, B, C stored, pairing A again gives B, C, A, and B is then the first to go
  // when the list is over its limit.
  std::erase(trustedClientSigningKeys_, key);
  trustedClientSigningKeys_.push_back(key);
  if (trustedClientSigningKeys_.size() > maximumTrustedSigningKeys)
    trustedClientSigningKeys_.erase(trustedClientSigningKeys_.begin());
  airPlayLog().info("[AirPlayPairing] pair-verify trust added source=%{public}s trustedKeys=%ld", source,
                    static_cast<long>(trustedClientSigningKeys_.size()));
}

bool AirPlayPairingSession::isTrustedClientSigningKey(const Bytes& key) const {
  return std::find(trustedClientSigningKeys_.begin(), trustedClientSigningKeys_.end(), key) !=
         trustedClientSigningKeys_.end();
}

// Answers with the receiver's public key and leaves the PIN flow, the trusted keys and any
// pair-verify state untouched.
AirPlayPairingSession::Result AirPlayPairingSession::handlePairSetup(const AirPlayControlRequest& request) {
  auto n = static_cast<std::int64_t>(request.body.size());
  phase_ = Phase::setupReceived(n);
  Bytes publicKey = receiverPublicKey();
  airPlayLog().info("[AirPlayPairing] pair-setup branch=PUBLIC_KEY bodyBytes=%ld publicKeyBytes=%ld",
                    static_cast<long>(n), static_cast<long>(publicKey.size()));
  // The body earns no trust: a key sent in the clear proves nothing, only
  // one sealed under the PIN does.
  return {ok({{"Content-Type", octetStream}, {phaseHeader, "pair-setup-public-key"}}, std::move(publicKey)), phase_,
          "pair-setup returned receiver Ed25519 public key", std::nullopt, false};
}

// Shows a PIN and opens a flow, unless the host is held back. The pauses for wrong proofs are
// checked first, then the allowance for new PINs, and the state of a running flow changes only
// after both have passed.
AirPlayPairingSession::Result AirPlayPairingSession::beginPinPairing(const std::string& host) {
  const TimePoint now = time_->now();
  auto own = hostGuesses_.find(host);
  // A pause applies strictly before its end time; at that moment the host may try again. If both
  // pauses apply, the host's own is the one reported, even when the global one lasts longer.
  const bool ownPause = own != hostGuesses_.end() && own->second.pausedUntil && now < *own->second.pausedUntil;
  const bool globalPause = allGuesses_.pausedUntil && now < *allGuesses_.pausedUntil;
  if (ownPause || globalPause) {
    const TimePoint until = ownPause ? *own->second.pausedUntil : *allGuesses_.pausedUntil;
    const int failed = ownPause ? own->second.failedInARow : allGuesses_.failedInARow;
    // Rounded up, so 0.2 seconds left is reported as 1 and a refusal does not name a wait of 0.
    auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    airPlayLog().error("[AirPlayPairing] pair-pin-start refused reason=too-many-failed-proofs failedProofs=%ld "
                       "retryAfterSeconds=%ld",
                       static_cast<long>(failed), static_cast<long>(left));
    // The user is told when the wrong PINs were not this phone's.
    const std::string source = ownPause ? " failed PIN proofs" : " wrong PINs from other devices";
    return reject("pair-pin-start refused after " + std::to_string(failed) + source + "; retry in " +
                      std::to_string(left) + " seconds",
                  textError(470, "AirPlay PIN pairing is paused after repeated wrong PINs"), false);
  }
  // A PIN on the screen stays until its flow ends: asking again starts the
  // flow over under the same PIN instead of showing a new one each time.
  if (!pinFlow_) {
    // Asked only when a new PIN would be drawn, so repeated requests during a running flow use up
    // none of the host's allowance.
    if (auto left = takeNewPin(host, now)) {
      airPlayLog().error("[AirPlayPairing] pair-pin-start refused reason=too-many-new-pins retryAfterSeconds=%ld",
                         *left);
      return reject("pair-pin-start refused after too many new PINs; retry in " + std::to_string(*left) + " seconds",
                    textError(470, "AirPlay PIN pairing is paused after repeated PIN requests"), false);
    }
  }
  // The PIN is copied out before the next line replaces the flow that owns it.
  std::string pin = pinFlow_ ? pinFlow_->pin : pinGenerator_();
  // The new flow has no SRP server, so the phone must ask for a challenge again; a proof for the
  // earlier challenge is refused.
  pinFlow_ = PinFlow{pin, std::nullopt};
  // A pair-verify begun before this point cannot be finished; its second message is refused until
  // a new first one has been answered.
  pairVerifyState_.reset();
  phase_ = Phase::pinStarted();
  airPlayLog().info(
      "[AirPlayPairing] pair-pin-start branch=STARTED visiblePINLength=%ld previousVerifyStateCleared=true",
      static_cast<long>(pin.size()));
  return {ok({{phaseHeader, "pair-pin-started"}}, {}), phase_,
          "AirPlay PIN pairing started; waiting for SRP setup request", pin, false};
}

// Picks the SRP step by the fields present in the plist: "method" for the challenge, "pk" with
// "proof" for the proof, "epk" with "authTag" for the key exchange. The first match wins, so a
// body with "method" is treated as a challenge request whatever else it holds.
AirPlayPairingSession::Result AirPlayPairingSession::handlePairSetupPin(const AirPlayControlRequest& request,
                                                                        const std::string& host) {
  auto n = static_cast<std::int64_t>(request.body.size());
  airPlayLog().info("[AirPlayPairing] pair-setup-pin dispatch bodyBytes=%ld", static_cast<long>(n));
  const auto& parsed = request.bodyPlist();
  // Gathers both kinds of bad body, an unreadable plist and one whose root is not a dictionary,
  // into a single refusal; empty means that the body can be used.
  std::string parseError;
  if (!parsed) parseError = parsed.error();
  else if (!parsed->isDictionary()) parseError = AirPlayPairingError::nonDictionaryPlist().errorDescription();
  if (!parseError.empty()) {
    return reject("pair-setup-pin plist parse failed: " + parseError,
                  textError(400, "Malformed AirPlay pair-setup-pin plist"), false);
  }
  const PlistValue::Dictionary& body = *parsed->asDictionary();
  airPlayLog().info("[AirPlayPairing] pair-setup-pin parsed keys=%{public}s", joined(body));

  if (const std::string* method = stringValue(body, "method")) {
    airPlayLog().info(
        "[AirPlayPairing] pair-setup-pin branch=SRP_CHALLENGE_REQUEST method=%{public}s userPresent=%{bool}d", *method,
        body.contains("user"));
    if (const std::string* user = stringValue(body, "user")) return handlePinChallenge(*method, *user, n);
    // A challenge request without a user ends here and does not go on to the later steps.
    return reject("pair-setup-pin challenge missing user",
                  textError(400, "AirPlay pair-setup-pin challenge missing user"), false);
  }
  const Bytes* pk = dataValue(body, "pk");
  const Bytes* proof = dataValue(body, "proof");
  if (pk && proof) {
    airPlayLog().info("[AirPlayPairing] pair-setup-pin branch=SRP_PROOF pkBytes=%ld proofBytes=%ld",
                      static_cast<long>(pk->size()), static_cast<long>(proof->size()));
    return handlePinProof(*pk, *proof, n, host);
  }
  const Bytes* epk = dataValue(body, "epk");
  const Bytes* authTag = dataValue(body, "authTag");
  if (epk && authTag) {
    airPlayLog().info("[AirPlayPairing] pair-setup-pin branch=ENCRYPTED_PUBLIC_KEY epkBytes=%ld authTagBytes=%ld",
                      static_cast<long>(epk->size()), static_cast<long>(authTag->size()));
    return handlePinEncryptedPublicKey(*epk, *authTag, n);
  }
  // Half a pair also lands here, such as "pk" without "proof". The PIN stays, so the phone can
  // send the step again.
  return reject("pair-setup-pin did not match any supported SRP step",
                textError(400, "Unsupported AirPlay pair-setup-pin payload"), false);
}

// Starts the SRP exchange for the PIN on the screen. It may be called again within a flow: the new
// server then replaces the old one, and a proof has to match the latest challenge.
AirPlayPairingSession::Result AirPlayPairingSession::handlePinChallenge(const std::string& method,
                                                                        const std::string& user,
                                                                        std::int64_t requestBytes) {
  if (method != "pin") {
    return reject("pair-setup-pin requested unsupported method " + method,
                  textError(400, "Unsupported AirPlay pair-setup-pin method"), false);
  }
  if (!pinFlow_) {
    return reject("pair-setup-pin challenge arrived before pair-pin-start",
                  textError(400, "AirPlay pair-pin-start is required before pair-setup-pin"), false);
  }
  auto salt = AirPlayPinSRPServer::randomNonZeroPrefixedData(16);
  // If the salt failed, its error is carried over and no second draw is made; the check below then
  // reports the first failure.
  auto privateKey = salt ? AirPlayPinSRPServer::randomNonZeroPrefixedData(32) : salt;
  if (!salt || !privateKey) {
    const AirPlayPairingError& error = salt ? privateKey.error() : salt.error();
    return reject("pair-setup-pin SRP challenge creation failed: " + error.errorDescription(),
                  textError(400, "Could not create AirPlay SRP challenge"), true);
  }
  AirPlayPinSRPServer server(user, pinFlow_->pin, *salt, *privateKey);
  // The local private key has served its purpose once the server is built, so it is wiped before
  // anything else happens.
  secureWipe(*privateKey);
  Bytes reply = encodePlistDictionary({{"pk", server.serverPublicKey()}, {"salt", server.salt()}});
  airPlayLog().info("[AirPlayPairing] pair-setup-pin challenge response saltBytes=%ld serverPublicKeyBytes=%ld",
                    static_cast<long>(server.salt().size()), static_cast<long>(server.serverPublicKey().size()));
  // Moved into the flow last, because the reply and the log line above still read from the local
  // server.
  pinFlow_->srpServer = std::move(server);
  phase_ = Phase::pinSetupChallenge(requestBytes);
  return {ok({{"Content-Type", binaryPlist}, {phaseHeader, "pair-setup-pin-challenge"}}, std::move(reply)), phase_,
          "pair-setup-pin returned SRP salt and server public key", std::nullopt, false};
}

// Counts one failure and, from the threshold on, sets a pause that doubles with each further
// failure. Counts below the threshold leave pausedUntil as it is.
void AirPlayPairingSession::pauseAfter(Guesses& guesses, int threshold, TimePoint now) {
  ++guesses.failedInARow;
  if (guesses.failedInARow < threshold) return;
  // The failure that meets the threshold gives 0 doublings and so firstPause itself, the next one
  // twice that, the one after four times. The limit of 16 keeps the shift at 65536 or less,
  // however long the row of failures grows.
  int doublings = std::min(guesses.failedInARow - threshold, 16);
  auto pause = std::min<std::chrono::seconds>(firstPause * (1 << doublings), longestPause);
  guesses.pausedUntil = now + pause;
  airPlayLog().error("[AirPlayPairing] PIN pairing paused failedProofs=%ld pauseSeconds=%ld",
                     static_cast<long>(guesses.failedInARow), static_cast<long>(pause.count()));
}

// Limits how fast a host can draw new PINs, and returns the seconds to wait, or nullopt once the
// draw has been granted and charged. One time per host is enough: paidAt moves ahead by
// newPinInterval with each draw, and its lead over now shows how much of the burst is used.
std::optional<long> AirPlayPairingSession::takeNewPin(const std::string& host, TimePoint now) {
  auto found = pinDraws_.find(host);
  if (found == pinDraws_.end()) {
    // Keeps the table bounded when many hosts ask. The entry with the earliest paidAt has the
    // least left to lose.
    if (pinDraws_.size() >= maximumGuessingHosts) {
      // The host nearest to paid up goes.
      auto oldest = std::min_element(pinDraws_.begin(), pinDraws_.end(),
                                     [](const auto& a, const auto& b) { return a.second.paidAt < b.second.paidAt; });
      pinDraws_.erase(oldest);
    }
    found = pinDraws_.emplace(host, PinDraws{now}).first;
  }
  // A paidAt in the past is raised to now, so a long quiet time does not save up more than one
  // burst.
  const TimePoint paidAt = std::max(found->second.paidAt, now);
  // With a burst of 3 the allowed lead is two intervals. Three draws at one moment see leads of 0,
  // 1 and 2 intervals and pass; a fourth sees 3 and must wait one interval.
  const auto allowance = newPinInterval * (newPinsPerHostBurst - 1);
  if (paidAt - now > allowance)
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(paidAt - now - allowance).count());
  // Charged only for a granted draw, so asking while refused does not lengthen the wait.
  found->second.paidAt = paidAt + newPinInterval;
  return std::nullopt;
}

// Records a wrong proof against the host and against the total. The total catches guesses spread
// over many hosts, none of which reaches its own threshold.
void AirPlayPairingSession::noteFailedProof(const std::string& host) {
  const TimePoint now = time_->now();
  // Room is needed only for a host not yet listed; a known one updates its entry without pushing
  // out another.
  if (!hostGuesses_.contains(host) && hostGuesses_.size() >= maximumGuessingHosts) {
    // A host whose pause has run out goes first; the global count still holds the rest.
    auto victim = std::find_if(hostGuesses_.begin(), hostGuesses_.end(), [now](const auto& entry) {
      // An entry with no pause set counts as run out and may be dropped too.
      return !entry.second.pausedUntil || *entry.second.pausedUntil <= now;
    });
    // If each listed host is still paused, the container's first entry gives way.
    hostGuesses_.erase(victim != hostGuesses_.end() ? victim : hostGuesses_.begin());
  }
  // The subscript creates the entry for a new host, which is why room was made beforehand.
  pauseAfter(hostGuesses_[host], failedProofsBeforePause, now);
  pauseAfter(allGuesses_, failedProofsBeforeGlobalPause, now);
}

// Checks the phone's SRP proof and answers with the server's own. A failure is counted against the
// host and ends the flow, so each wrong guess costs the PIN and the next attempt begins with
// beginPinPairing.
AirPlayPairingSession::Result AirPlayPairingSession::handlePinProof(const Bytes& clientPublicKey,
                                                                    const Bytes& clientProof, std::int64_t requestBytes,
                                                                    const std::string& host) {
  if (!pinFlow_ || !pinFlow_->srpServer) {
    return reject("pair-setup-pin proof arrived before SRP challenge",
                  textError(400, "AirPlay SRP challenge has not started"), false);
  }
  // A rejected proof drops the whole PIN flow, so the stored server may change in place.
  auto serverProof = pinFlow_->srpServer->verify(clientPublicKey, clientProof);
  if (!serverProof) {
    // Counted whatever error verify reports, and before the rejection, so the pause is in place
    // when the phone next asks for a PIN.
    noteFailedProof(host);
    return reject("pair-setup-pin proof rejected: " + serverProof.error().errorDescription(),
                  textError(470, "AirPlay SRP proof rejected"), true);
  }
  // A host that proved the PIN is the user's phone: its PINs are no longer counted.
  hostGuesses_.erase(host);
  pinDraws_.erase(host);
  // One accepted proof clears the total as well, which also lifts a global pause for the other
  // hosts.
  allGuesses_ = {};
  Bytes reply = encodePlistDictionary({{"proof", *serverProof}});
  // The flow stays open here, because the key exchange that follows uses the same SRP server.
  phase_ = Phase::pinProofAccepted(requestBytes);
  airPlayLog().info("[AirPlayPairing] pair-setup-pin proof accepted serverProofBytes=%ld",
                    static_cast<long>(serverProof->size()));
  return {ok({{"Content-Type", binaryPlist}, {phaseHeader, "pair-setup-pin-proof"}}, std::move(reply)), phase_,
          "pair-setup-pin SRP client proof accepted", std::nullopt, false};
}

// Finishes PIN pairing: it opens the phone's sealed signing key, seals the receiver's key in
// return and trusts the phone's key for later pair-verify calls. Trust is added only after
// completePairSetup has succeeded.
AirPlayPairingSession::Result AirPlayPairingSession::handlePinEncryptedPublicKey(const Bytes& encryptedPublicKey,
                                                                                 const Bytes& authTag,
                                                                                 std::int64_t requestBytes) {
  if (!pinFlow_ || !pinFlow_->srpServer) {
    return reject("pair-setup-pin encrypted public key arrived before proof acceptance",
                  textError(400, "AirPlay SRP proof has not been accepted"), false);
  }
  auto sealed = pinFlow_->srpServer->completePairSetup(encryptedPublicKey, authTag, receiverPublicKey());
  if (!sealed) {
    return reject("pair-setup-pin encrypted key exchange failed: " + sealed.error().errorDescription(),
                  textError(470, "AirPlay encrypted key exchange rejected"), true);
  }
  // The key the phone sealed under the PIN is the one it will verify with.
  Bytes clientSigningKey = *pinFlow_->srpServer->pairedClientPublicKey();
  // The signing key was copied out above, because this destroys the server that held it. The PIN
  // is used up, and another exchange needs a new flow.
  pinFlow_.reset();
  trustClientSigningKey(clientSigningKey, "pair-setup-pin");
  Bytes reply = encodePlistDictionary({{"epk", sealed->encryptedPublicKey}, {"authTag", sealed->authTag}});
  phase_ = Phase::pinSetupComplete(requestBytes);
  airPlayLog().info("[AirPlayPairing] pair-setup-pin encrypted key exchange complete responseEpkBytes=%ld "
                    "responseAuthTagBytes=%ld",
                    static_cast<long>(sealed->encryptedPublicKey.size()), static_cast<long>(sealed->authTag.size()));
  // The final true tells the caller that the PIN is done with, the same flag a rejection sets when
  // it clears the PIN.
  return {ok({{"Content-Type", binaryPlist}, {phaseHeader, "pair-setup-pin-complete"}}, std::move(reply)), phase_,
          "pair-setup-pin encrypted public key exchange completed", std::nullopt, true};
}

// Sends a pair-verify message to the handler for its step and tidies up in one place afterwards.
AirPlayPairingSession::Result AirPlayPairingSession::handlePairVerify(const AirPlayControlRequest& request) {
  auto n = static_cast<std::int64_t>(request.body.size());
  phase_ = Phase::verifyReceived(n);
  airPlayLog().info("[AirPlayPairing] pair-verify dispatch bodyBytes=%ld", static_cast<long>(n));
  // The lambda brings the different returns together, so the check below sees each rejection,
  // including those made inside the step handlers.
  Result result = [&] {
    // Makes reading the step byte valid for an empty body too; the handlers then check the full
    // length themselves.
    if (n < 4) return reject("pair-verify body too short", textError(400, "AirPlay pair-verify body too short"), false);
    // The value 1 marks the phone's first message and 0 its second, which the log and error texts
    // call step 2.
    std::uint8_t step = request.body[0];
    if (step == 1) return handlePairVerifyChallenge(request);
    if (step == 0) return handlePairVerifySignature(request);
    std::string value = std::to_string(step);
    return reject("pair-verify unsupported step " + value,
                  textError(400, "Unsupported AirPlay pair-verify step " + value), false);
  }();
  // A failed verification leaves no secret behind for a later connection.
  if (result.phase.kind == Phase::Kind::rejected) verifiedPairingSharedSecret_.reset();
  return result;
}

// Answers the first message: it agrees on a secret with the phone's X25519 key and proves the
// receiver's identity with an encrypted signature. The phone has not yet proved its own, so no
// secret is published here.
AirPlayPairingSession::Result AirPlayPairingSession::handlePairVerifyChallenge(const AirPlayControlRequest& request) {
  std::size_t n = request.body.size();
  if (n != pairVerifyBodyBytes) {
    return reject(
        "pair-verify step 1 invalid length " + std::to_string(n) + ", expected " + std::to_string(pairVerifyBodyBytes),
        textError(400, "Invalid AirPlay pair-verify step 1 length"), false);
  }
  // A new attempt ends the previous verification at once, so the old secret is gone even while the
  // second message is still awaited.
  verifiedPairingSharedSecret_.reset();
  // Bytes 4 to 35 hold the X25519 key and bytes 36 to 67 the Ed25519 signing key, which adds up to
  // the 68 checked above.
  Bytes clientPublicKey = slice(request.body, 4, 32);
  Bytes clientSigningPublicKey = slice(request.body, 36, 32);
  // Checked before a key is generated or anything signed, so a phone that has not paired gets no
  // signature. At this point the key is merely claimed; step 2 proves that the phone holds it.
  if (!isTrustedClientSigningKey(clientSigningPublicKey)) {
    return reject("pair-verify step 1 client signing key has not completed pairing",
                  textError(470, "AirPlay pair-verify client is not paired"), false);
  }
  // A fresh key pair for each attempt, so each one gets its own shared secret and AES key.
  X25519::PrivateKey keyAgreement = X25519::PrivateKey::generate();
  auto sharedSecret = keyAgreement.sharedSecret(clientPublicKey);
  if (!sharedSecret) {
    return reject("pair-verify step 1 failed: " + toString(sharedSecret.error()),
                  textError(470, "AirPlay pair-verify challenge failed"), false);
  }
  Bytes serverPublicKey = keyAgreement.publicKey();
  // Signs the server key followed by the client key. The phone signs them the other way round, so
  // the order must not be changed on one side alone.
  Bytes signature = receiverSigningKey_.sign(concat({serverPublicKey, clientPublicKey}));
  // Starts at keystream offset 0, and the 64-byte Ed25519 signature takes up bytes 0 to 63.
  auto encrypted = AirPlayAESCTR::crypt(signature, AirPlayPairVerifyCrypto::aesKey(*sharedSecret),
                                        AirPlayPairVerifyCrypto::aesIV(*sharedSecret), 0);
  if (!encrypted) {
    return reject("pair-verify step 1 failed: " + encrypted.error().errorDescription(),
                  textError(470, "AirPlay pair-verify challenge failed"), false);
  }
  // The reply is 32 key bytes followed by 64 signature bytes, 96 in all.
  Bytes body = concat({serverPublicKey, *encrypted});
  // Step 2 needs both exchange keys, the claimed signing key and the secret. The secret is moved
  // in, so its uses must stay above this line.
  pairVerifyState_ =
      PairVerifyState{serverPublicKey, clientPublicKey, clientSigningPublicKey, std::move(*sharedSecret)};
  phase_ = Phase::verifyChallengeSent(static_cast<std::int64_t>(n));
  airPlayLog().info(
      "[AirPlayPairing] pair-verify step=1 challenge sent serverPublicKeyBytes=%ld encryptedSignatureBytes=%ld",
      static_cast<long>(serverPublicKey.size()), static_cast<long>(encrypted->size()));
  return {ok({{"Content-Type", octetStream}, {phaseHeader, "pair-verify-challenge"}}, std::move(body)), phase_,
          "pair-verify returned receiver X25519 public key and encrypted Ed25519 signature", std::nullopt, false};
}

// Checks the phone's signature over the keys kept from step 1 and, if it holds, publishes the
// shared secret and marks the session as verified.
AirPlayPairingSession::Result AirPlayPairingSession::handlePairVerifySignature(const AirPlayControlRequest& request) {
  std::size_t n = request.body.size();
  if (n != pairVerifyBodyBytes) {
    return reject(
        "pair-verify step 2 invalid length " + std::to_string(n) + ", expected " + std::to_string(pairVerifyBodyBytes),
        textError(400, "Invalid AirPlay pair-verify step 2 length"), false);
  }
  if (!pairVerifyState_) {
    return reject("pair-verify step 2 arrived before step 1",
                  textError(400, "AirPlay pair-verify step 1 has not started"), false);
  }
  const PairVerifyState& state = *pairVerifyState_;
  // The phone's signature continues the keystream after the receiver's 64 bytes.
  auto signature = AirPlayAESCTR::crypt(slice(request.body, 4, 64), AirPlayPairVerifyCrypto::aesKey(state.sharedSecret),
                                        AirPlayPairVerifyCrypto::aesIV(state.sharedSecret), 64);
  if (!signature) {
    return reject("pair-verify step 2 failed: " + signature.error().errorDescription(),
                  textError(470, "AirPlay pair-verify signature failed"), false);
  }
  // Uses the signing key that step 1 found in the trusted list, not one from this message. Signing
  // both fresh exchange keys ties the proof to this attempt.
  if (!Ed25519::verify(state.clientSigningPublicKey, concat({state.clientPublicKey, state.serverPublicKey}),
                       *signature)) {
    return reject("pair-verify step 2 client signature invalid",
                  textError(470, "AirPlay pair-verify signature rejected"), false);
  }
  phase_ = Phase::verified();
  // The secret is set nowhere else in these handlers, so its presence means that a signature has
  // been checked.
  verifiedPairingSharedSecret_ = state.sharedSecret;
  // Read now for the log, because state refers into pairVerifyState_ and is no longer valid after
  // the reset.
  std::size_t secretBytes = state.sharedSecret.size();
  // The state serves for one success; a repeated second message is refused until step 1 has run
  // again.
  pairVerifyState_.reset();
  airPlayLog().info("[AirPlayPairing] pair-verify step=2 signature verified signatureBytes=%ld sharedSecretBytes=%ld",
                    static_cast<long>(signature->size()), static_cast<long>(secretBytes));
  return {ok({{"Content-Type", octetStream}, {phaseHeader, "pair-verify-complete"}}, {}), phase_,
          "pair-verify client signature verified", std::nullopt, false};
}

}  // namespace velmora
