#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "AirPlay/AirPlayPairingError.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/BigUnsigned.h"

namespace velmora {

// The receiver's side of SRP-6a (SHA-1) for PIN pairing, and the AES-GCM
// exchange of long-term public keys keyed from the SRP session key. A value:
// it is copied with the pairing session that holds it.
class AirPlayPinSRPServer {
 public:
  // The SRP group. Pairing uses RFC 5054's 2048-bit group; other groups
  // serve to check the arithmetic against published vectors.
  struct Group {
    BigUnsigned prime;
    BigUnsigned generator;
    // Integers are padded to the prime's length wherever SRP pads.
    std::size_t paddedLength() const { return prime.byteCount(); }
    static const Group& rfc5054Group2048();
  };

  struct SealedPublicKey {
    Bytes encryptedPublicKey;
    Bytes authTag;
    bool operator==(const SealedPublicKey&) const = default;
  };

  AirPlayPinSRPServer(std::string username, std::string_view pin, Bytes salt, ByteSpan privateKey,
                      const Group& group = Group::rfc5054Group2048());

  // Checks A and the phone's proof M1, keeps the session key and returns M2.
  std::expected<Bytes, AirPlayPairingError> verify(ByteSpan clientPublicKey, ByteSpan clientProof);
  // Opens the phone's sealed long-term key and seals the receiver's.
  std::expected<SealedPublicKey, AirPlayPairingError> completePairSetup(ByteSpan encryptedClientPublicKey,
                                                                        ByteSpan authTag, ByteSpan receiverPublicKey);

  const std::string& username() const { return username_; }
  const Bytes& salt() const { return salt_; }
  const Bytes& serverPublicKey() const { return serverPublicKey_; }
  const BigUnsigned& verifier() const { return verifier_; }
  const BigUnsigned& serverPublicValue() const { return serverPublicValue_; }
  const std::optional<Bytes>& sessionKey() const { return sessionKey_; }
  const std::optional<Bytes>& pairedClientPublicKey() const { return pairedClientPublicKey_; }

  static const BigUnsigned& groupPrime() { return Group::rfc5054Group2048().prime; }
  static const BigUnsigned& groupGenerator() { return Group::rfc5054Group2048().generator; }

  static BigUnsigned passwordPrivateKey(std::string_view username, std::string_view pin, ByteSpan salt);
  static BigUnsigned multiplier(const Group& group = Group::rfc5054Group2048());
  static BigUnsigned scramblingParameter(const BigUnsigned& clientPublicValue, const BigUnsigned& serverPublicValue,
                                         const Group& group = Group::rfc5054Group2048());
  static Bytes sessionKey(const BigUnsigned& premasterSecret);
  static Bytes clientProof(std::string_view username, ByteSpan salt, const BigUnsigned& clientPublicValue,
                           const BigUnsigned& serverPublicValue, ByteSpan sessionKey,
                           const Group& group = Group::rfc5054Group2048());
  static Bytes serverProof(const BigUnsigned& clientPublicValue, ByteSpan clientProof, ByteSpan sessionKey);
  // The premaster secret S of the server's side.
  static BigUnsigned premasterSecret(const BigUnsigned& clientPublicValue, const BigUnsigned& verifier,
                                     const BigUnsigned& scrambling, const BigUnsigned& privateValue,
                                     const Group& group = Group::rfc5054Group2048());

  static Bytes paddedData(const BigUnsigned& value, std::size_t count);
  static Bytes sha1(ByteSpan data);
  static Bytes sha512(ByteSpan data);
  static bool constantTimeEquals(ByteSpan a, ByteSpan b);
  static std::expected<Bytes, AirPlayPairingError> randomData(std::size_t count);
  static std::expected<Bytes, AirPlayPairingError> randomNonZeroPrefixedData(std::size_t count);
  static void incrementLastByte(Bytes& bytes);

 private:
  Group group_;
  std::string username_;
  Bytes salt_;
  Bytes serverPublicKey_;
  BigUnsigned privateValue_;
  BigUnsigned verifier_;
  BigUnsigned serverPublicValue_;
  std::optional<Bytes> sessionKey_;
  std::optional<Bytes> pairedClientPublicKey_;
};

}  // namespace velmora
