/*
 * Derives and holds the keys for a session's mirror video and audio. The video key needs the
 * session key from receiveKeyMaterial and the identifier from receiveStreamConnectionID; given a
 * shared secret, they may arrive in either order, because both calls end in deriveVideoKey, which
 * does nothing until it has both. decryptVideoPayload builds its cipher from the result on first
 * use and keeps it. Methods that return an optional string give a reason on failure and nullopt on
 * success.
 */
#include "AirPlay/AirPlayPairVerifiedStreamKeySource.h"

#include "Platform/Crypto/Sha512.h"

namespace velmora {

namespace {

constexpr const char* noPairingReason = "stream keys require a verified pairing";

Bytes first16(const Bytes& digest) { return Bytes(digest.begin(), digest.begin() + 16); }

}  // namespace

AirPlayPairVerifiedStreamKeySource::~AirPlayPairVerifiedStreamKeySource() { clear(); }

Bytes AirPlayPairVerifiedStreamKeySource::sessionKey(ByteSpan encryptedKey, ByteSpan sharedSecret) {
  Bytes input = concat({encryptedKey, sharedSecret});
  Bytes key = first16(Sha512::hash(input));
  // The joined buffer holds key material in the clear, so it is overwritten before its memory is
  // released.
  secureWipe(input);
  return key;
}

Bytes AirPlayPairVerifiedStreamKeySource::videoKeyMaterial(std::string_view label,
                                                           const std::string& streamConnectionID, ByteSpan sessionKey) {
  // The label is part of the hash input, so one identifier and session key give a different key
  // and IV.
  Bytes input = concat({bytesFromString(label), bytesFromString(streamConnectionID), sessionKey});
  Bytes key = first16(Sha512::hash(input));
  secureWipe(input);
  return key;
}

std::optional<std::string> AirPlayPairVerifiedStreamKeySource::receiveKeyMaterial(
    const std::optional<Bytes>& encryptedKey, const std::optional<Bytes>& encryptedIV,
    std::optional<std::int64_t> encryptionType, const std::optional<Bytes>& sharedSecret) {
  // Judged before anything is touched: a refused SETUP leaves the keys of a
  // stream that is still running as they are.
  if (!sharedSecret || sharedSecret->empty()) return std::string(noPairingReason);
  if (!encryptedKey) return std::string("stream keys require an ekey in SETUP");
  if (encryptedKey->size() != 16) {
    return "ekey of " + std::to_string(encryptedKey->size()) + " bytes is not a bare 16-byte key; et=" +
           (encryptionType ? std::to_string(*encryptionType) : std::string("nil")) + " key protection is not supported";
  }
  secureWipe(sessionKey_);
  if (encryptedIV_) secureWipe(*encryptedIV_);
  encryptedIV_ = encryptedIV;
  // The old video key came from the old session key; with no identifier known, deriveVideoKey
  // returns early and would leave it in use.
  wipeVideoKey();
  verified_ = true;
  sessionKey_ = sessionKey(*encryptedKey, *sharedSecret);
  keyMaterialReason_.reset();
  deriveVideoKey();
  return std::nullopt;
}

std::optional<std::string> AirPlayPairVerifiedStreamKeySource::streamKeyUnavailableReason(const std::string&) {
  if (!verified_) return std::string(noPairingReason);
  return keyMaterialReason_;
}

void AirPlayPairVerifiedStreamKeySource::receiveStreamConnectionID(const std::optional<std::string>& streamConnectionID,
                                                                   const std::optional<Bytes>& sharedSecret) {
  // Dropped first, as the video key depends on the identifier, which may now be a different one or
  // none.
  wipeVideoKey();
  streamConnectionID_ = streamConnectionID;
  // The keys stay only while the connection asking is a verified one.
  if (!sharedSecret || sharedSecret->empty()) {
    verified_ = false;
    secureWipe(sessionKey_);
    sessionKey_.clear();
    keyMaterialReason_ = "stream keys require key material from SETUP";
    return;
  }
  deriveVideoKey();
}

void AirPlayPairVerifiedStreamKeySource::deriveVideoKey() {
  if (sessionKey_.empty() || !streamConnectionID_) return;
  videoKey_ = videoKeyMaterial("AirPlayStreamKey", *streamConnectionID_, sessionKey_);
  videoIV_ = videoKeyMaterial("AirPlayStreamIV", *streamConnectionID_, sessionKey_);
}

void AirPlayPairVerifiedStreamKeySource::wipeVideoKey() {
  secureWipe(videoKey_);
  secureWipe(videoIV_);
  videoKey_.clear();
  videoIV_.clear();
  // The cipher was set up from the key just wiped and would otherwise go on decrypting with it.
  videoCipher_.reset();
}

std::optional<std::string> AirPlayPairVerifiedStreamKeySource::videoKeyUnavailableReason(const std::string& trigger) {
  if (auto reason = streamKeyUnavailableReason(trigger)) return reason;
  if (!streamConnectionID_) return "mirror stream keys require a stream connection identifier";
  return std::nullopt;
}

// Key and IV stay; the next payload builds a new cipher from them, which puts the keystream back
// at its start.
void AirPlayPairVerifiedStreamKeySource::beginMirrorConnection() { videoCipher_.reset(); }

std::optional<std::string> AirPlayPairVerifiedStreamKeySource::decryptVideoPayload(std::span<std::uint8_t> payload) {
  // Kept across payloads so that the keystream runs on: after a first payload of 20 bytes, the
  // next one starts at keystream byte 20.
  if (!videoCipher_) {
    if (videoKey_.empty()) return videoKeyUnavailableReason("video payload").value_or("no video stream key");
    auto cipher = AirPlayAESCTRStream::create(videoKey_, videoIV_);
    if (!cipher) return cipher.error().description();
    videoCipher_.emplace(std::move(*cipher));
  }
  auto done = videoCipher_->cryptInPlace(payload);
  if (!done) return done.error().description();
  return std::nullopt;
}

std::optional<std::string> AirPlayPairVerifiedStreamKeySource::audioKeyUnavailableReason(const std::string& trigger) {
  if (auto reason = streamKeyUnavailableReason(trigger)) return reason;
  if (!encryptedIV_) return "audio keys require an eiv in SETUP";
  if (encryptedIV_->size() != 16)
    return "eiv of " + std::to_string(encryptedIV_->size()) + " bytes is not a 16-byte IV";
  return std::nullopt;
}

std::optional<AirPlayStreamKeySource::AudioKey> AirPlayPairVerifiedStreamKeySource::audioKey() {
  // These checks also establish that encryptedIV_ is set and 16 bytes long, which the dereference
  // below depends on.
  if (audioKeyUnavailableReason("audio key")) return std::nullopt;
  return AudioKey{sessionKey_, *encryptedIV_};
}

void AirPlayPairVerifiedStreamKeySource::clear() {
  secureWipe(sessionKey_);
  // deriveVideoKey takes an empty session key to mean that there is none, so the vector is emptied
  // as well as wiped.
  sessionKey_.clear();
  if (encryptedIV_) secureWipe(*encryptedIV_);
  encryptedIV_.reset();
  streamConnectionID_.reset();
  wipeVideoKey();
  verified_ = false;
  keyMaterialReason_ = "stream keys require key material from SETUP";
}

}  // namespace velmora
