/*
 * Runs the server half of an SRP-6a exchange over a PIN, then swaps long-term public keys under
 * AES-GCM. The constructor turns the user name, PIN and salt into a verifier and a public value.
 * verify() derives a session key from the phone's public value and stores it only once the phone's
 * proof matches. completePairSetup() draws its AES key and IV from that stored key, so it fails
 * until a verify() has succeeded.
 */
#include "AirPlay/AirPlayPinSRPServer.h"
#include "AirPlay/AirPlayLog.h"

#include <cstdlib>

#include "AirPlay/AirPlayPairSetupCrypto.h"
#include "Platform/Crypto/AesGcm.h"
#include "Platform/Crypto/SecureRandom.h"
#include "Platform/Crypto/Sha1.h"
#include "Platform/Crypto/Sha512.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {
namespace {

constexpr std::string_view rfc5054Prime2048 = "AC6BDB41 324A9A9B F166DE5E 1389582F AF72B665 1987EE07 FC319294"
                                              "3DB56050 A37329CB B4A099ED 8193E075 7767A13D D52312AB 4B03310D"
                                              "CD7F48A9 DA04FD50 E8083969 EDB767B0 CF609517 9A163AB3 661A05FB"
                                              "D5FAAAE8 2918A996 2F0B93B8 55F97993 EC975EEA A80D740A DBF4FF74"
                                              "7359D041 D5C33EA7 1D281E44 6B14773B CA97B43A 23FB8016 76BD207A"
                                              "436C6481 F1D2B907 8717461A 5B9D32E6 88F87748 544523B5 24B0D57D"
                                              "5EA77A27 75D2ECFA 032CFBDB F52FB378 61602790 04E57AE6 AF874E73"
                                              "03CE5329 9CCC041C 7BC308D8 2A5698F3 A8D0C382 71AE35F8 E9DBFBB6"
                                              "94B5C803 D89F7AE4 35DE236D 525F5475 9B65E372 FCD68EF2 0FA7111F"
                                              "9E4AFF73";

// Views the text without copying, so the text must outlive the span.
ByteSpan utf8(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The result is dereferenced unchecked here and in power(), so the modulus must be one the library
// accepts; every caller passes the group prime.
BigUnsigned modulo(const BigUnsigned& value, const BigUnsigned& modulus) { return *value.mod(modulus); }
BigUnsigned power(const BigUnsigned& base, const BigUnsigned& exponent, const BigUnsigned& modulus) {
  return *base.modExp(exponent, modulus);
}

}  // namespace

const AirPlayPinSRPServer::Group& AirPlayPinSRPServer::Group::rfc5054Group2048() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const Group group = [] {
    auto prime = BigUnsigned::fromHex(rfc5054Prime2048);
    if (!prime) std::abort();  // the constant above is wrong
    return Group{*prime, BigUnsigned(2)};
  }();
  return group;
}

AirPlayPinSRPServer::AirPlayPinSRPServer(std::string username, std::string_view pin, Bytes salt, ByteSpan privateKey,
                                         const Group& group)
    : group_(group), username_(std::move(username)), salt_(std::move(salt)) {
  privateValue_ = BigUnsigned::fromBytes(privateKey);
  BigUnsigned x = passwordPrivateKey(username_, pin, salt_);
  verifier_ = power(group_.generator, x, group_.prime);
  BigUnsigned k = multiplier(group_);
  // B = (k*v + g^b) mod N. The product k*v is not reduced on its own, hence the outer modulo. In
  // small numbers, N=23, g=5, k=3, v=4, b=2 give 12 + 2 = 14.
  serverPublicValue_ = modulo(k * verifier_ + power(group_.generator, privateValue_, group_.prime), group_.prime);
  // Padded to the prime's length, so the key sent to the phone has the same size even when the
  // value has leading zero bytes.
  serverPublicKey_ = paddedData(serverPublicValue_, group_.paddedLength());
  airPlayLog().info(
      "[AirPlaySRP] server initialized usernameBytes=%ld saltBytes=%ld privateKeyBytes=%ld verifierBytes=%ld "
      "publicKeyBytes=%ld",
      static_cast<long>(username_.size()), static_cast<long>(salt_.size()), static_cast<long>(privateKey.size()),
      static_cast<long>(verifier_.toBytes().size()), static_cast<long>(serverPublicKey_.size()));
}

std::expected<Bytes, AirPlayPairingError> AirPlayPinSRPServer::verify(ByteSpan clientPublicKey, ByteSpan clientProof) {
  // Only a longer key is refused; a shorter one is accepted because it may have lost leading zero
  // bytes.
  if (clientPublicKey.size() > group_.paddedLength()) {
    return std::unexpected(
        AirPlayPairingError::invalidClientPublicKeyLength(static_cast<std::int64_t>(clientPublicKey.size())));
  }
  if (clientProof.size() != Sha1::digestSize) {
    return std::unexpected(
        AirPlayPairingError::invalidClientProofLength(static_cast<std::int64_t>(clientProof.size())));
  }
  BigUnsigned a = BigUnsigned::fromBytes(clientPublicKey);
  // A multiple of N would make the premaster secret zero for every PIN, and the proof could then
  // be computed without knowing the PIN.
  if (modulo(a, group_.prime).isZero()) return std::unexpected(AirPlayPairingError::invalidClientPublicKey());

  BigUnsigned u = scramblingParameter(a, serverPublicValue_, group_);
  BigUnsigned s = premasterSecret(a, verifier_, u, privateValue_, group_);
  Bytes key = sessionKey(s);
  Bytes expected = AirPlayPinSRPServer::clientProof(username_, salt_, a, serverPublicValue_, key, group_);
  // On a mismatch sessionKey_ is left as it was, so a failed proof never unlocks
  // completePairSetup().
  if (!constantTimeEquals(clientProof, expected)) {
    secureWipe(key);
    return std::unexpected(AirPlayPairingError::invalidClientProof());
  }
  Bytes proof = serverProof(a, expected, key);
  airPlayLog().info("[AirPlaySRP] proof verified clientPublicKeyBytes=%ld sessionKeyBytes=%ld serverProofBytes=%ld",
                    static_cast<long>(clientPublicKey.size()), static_cast<long>(key.size()),
                    static_cast<long>(proof.size()));
  // Moved last, because the log line above still reads the key's size.
  sessionKey_ = std::move(key);
  return proof;
}

std::expected<AirPlayPinSRPServer::SealedPublicKey, AirPlayPairingError> AirPlayPinSRPServer::completePairSetup(
    ByteSpan encryptedClientPublicKey, ByteSpan authTag, ByteSpan receiverPublicKey) {
  // GCM ciphertext is as long as its plaintext, so a 32-byte Ed25519 public key arrives as 32
  // bytes with the tag apart.
  if (encryptedClientPublicKey.size() != 32) {
    return std::unexpected(AirPlayPairingError::invalidEncryptedPublicKeyLength(
        static_cast<std::int64_t>(encryptedClientPublicKey.size())));
  }
  if (authTag.size() != AesGcm::tagSize) {
    return std::unexpected(
        AirPlayPairingError::invalidAuthenticationTagLength(static_cast<std::int64_t>(authTag.size())));
  }
  if (!sessionKey_) return std::unexpected(AirPlayPairingError::missingSessionKey());

  Bytes key = AirPlayPairSetupCrypto::aesKey(*sessionKey_);
  Bytes iv = AirPlayPairSetupCrypto::aesIV(*sessionKey_);
  // The derived IV itself is never used: if it ends in 0x10, the phone's key is opened with 0x11
  // and the receiver's sealed with 0x12. Both messages share one AES key, and GCM must not use an
  // IV twice under the same key. The phone has to count the same way.
  incrementLastByte(iv);
  auto opened = AesGcm::open(key, iv, encryptedClientPublicKey, authTag);
  if (!opened) return std::unexpected(AirPlayPairingError::aesGCMFailed(toString(opened.error())));
  if (opened->size() != 32) return std::unexpected(AirPlayPairingError::invalidEncryptedPublicKey());
  // Reached only when the tag matched, so the key was sealed by a holder of the session key.
  pairedClientPublicKey_ = *opened;

  incrementLastByte(iv);
  auto sealed = AesGcm::seal(key, iv, receiverPublicKey);
  secureWipe(key);
  if (!sealed) return std::unexpected(AirPlayPairingError::aesGCMFailed(toString(sealed.error())));
  airPlayLog().info(
      "[AirPlaySRP] encrypted public key exchange complete clientPublicKeyBytes=%ld receiverPublicKeyBytes=%ld "
      "responseCiphertextBytes=%ld responseTagBytes=%ld",
      static_cast<long>(opened->size()), static_cast<long>(receiverPublicKey.size()),
      static_cast<long>(sealed->ciphertext.size()), static_cast<long>(sealed->tag.size()));
  return SealedPublicKey{std::move(sealed->ciphertext), std::move(sealed->tag)};
}

// x = SHA1(salt | SHA1(username ":" pin)). The phone must build the same bytes, or its proof will
// not match.
BigUnsigned AirPlayPinSRPServer::passwordPrivateKey(std::string_view username, std::string_view pin, ByteSpan salt) {
  Sha1 inner;
  inner.update(utf8(username));
  inner.update(utf8(":"));
  inner.update(utf8(pin));
  Bytes innerDigest = inner.finalize();
  // The salt passes through its integer form: a leading zero byte would drop.
  return BigUnsigned::fromBytes(sha1(concat({BigUnsigned::fromBytes(salt).toBytes(), innerDigest})));
}

// k = SHA1(N | g) with g padded to the length of N: for the 2048-bit group, 255 zero bytes and
// then 02.
BigUnsigned AirPlayPinSRPServer::multiplier(const Group& group) {
  std::size_t length = group.paddedLength();
  return BigUnsigned::fromBytes(sha1(concat({paddedData(group.prime, length), paddedData(group.generator, length)})));
}

// u = SHA1(A | B), both padded to the prime's length, with the phone's value first. Swapping them
// or dropping the padding would change every proof.
BigUnsigned AirPlayPinSRPServer::scramblingParameter(const BigUnsigned& clientPublicValue,
                                                     const BigUnsigned& serverPublicValue, const Group& group) {
  std::size_t length = group.paddedLength();
  return BigUnsigned::fromBytes(
      sha1(concat({paddedData(clientPublicValue, length), paddedData(serverPublicValue, length)})));
}

// S = (A * v^u)^b mod N, which the phone reaches from its own private value and the PIN. In small
// numbers, N=23, A=8, v=4, u=3, b=2: v^u is 18, 8*18 is 6, and 6 squared is 13.
BigUnsigned AirPlayPinSRPServer::premasterSecret(const BigUnsigned& clientPublicValue, const BigUnsigned& verifier,
                                                 const BigUnsigned& scrambling, const BigUnsigned& privateValue,
                                                 const Group& group) {
  BigUnsigned base = modulo(clientPublicValue * power(verifier, scrambling, group.prime), group.prime);
  return power(base, privateValue, group.prime);
}

// Joins two SHA-1 digests of S, followed by a four-byte counter of 0 and then 1, into a 40-byte
// key. S is hashed without padding.
Bytes AirPlayPinSRPServer::sessionKey(const BigUnsigned& premasterSecret) {
  Bytes s = premasterSecret.toBytes();
  Bytes first = sha1(concat({s, Bytes{0, 0, 0, 0}}));
  Bytes second = sha1(concat({s, Bytes{0, 0, 0, 1}}));
  secureWipe(s);
  return concat({first, second});
}

// M1 = SHA1((SHA1(N) xor SHA1(g)) | SHA1(username) | salt | A | B | K). Unlike multiplier() and
// scramblingParameter(), the integers are not padded here, so g=2 is hashed as the single byte 02.
Bytes AirPlayPinSRPServer::clientProof(std::string_view username, ByteSpan salt, const BigUnsigned& clientPublicValue,
                                       const BigUnsigned& serverPublicValue, ByteSpan sessionKey, const Group& group) {
  Bytes hashN = sha1(group.prime.toBytes());
  Bytes hashG = sha1(group.generator.toBytes());
  for (std::size_t i = 0; i < hashN.size(); ++i) hashN[i] ^= hashG[i];
  Sha1 digest;
  digest.update(hashN);
  digest.update(sha1(utf8(username)));
  // The salt takes the same integer form as in passwordPrivateKey(), so both hashes see the same
  // salt bytes.
  digest.update(BigUnsigned::fromBytes(salt).toBytes());
  digest.update(clientPublicValue.toBytes());
  digest.update(serverPublicValue.toBytes());
  digest.update(sessionKey);
  return digest.finalize();
}

// M2 = SHA1(A | M1 | K), which shows the phone that the receiver reached the same session key.
Bytes AirPlayPinSRPServer::serverProof(const BigUnsigned& clientPublicValue, ByteSpan clientProof,
                                       ByteSpan sessionKey) {
  return sha1(concat({clientPublicValue.toBytes(), clientProof, sessionKey}));
}

Bytes AirPlayPinSRPServer::paddedData(const BigUnsigned& value, std::size_t count) { return value.toBytes(count); }

Bytes AirPlayPinSRPServer::sha1(ByteSpan data) { return Sha1::hash(data); }

Bytes AirPlayPinSRPServer::sha512(ByteSpan data) { return Sha512::hash(data); }

// Gathers the differences of all bytes before deciding, so the time taken does not tell how many
// leading bytes matched. Only a length mismatch returns early.
bool AirPlayPinSRPServer::constantTimeEquals(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

std::expected<Bytes, AirPlayPairingError> AirPlayPinSRPServer::randomData(std::size_t count) {
  // The platform's generator ends the process rather than return weak bytes.
  return SecureRandom::bytes(count);
}

// Draws again while the first byte is zero, about once in 256 draws, so the data survives a trip
// through BigUnsigned: 00 12 34 would come back as 12 34. An error or an empty result returns at
// once, so a count of 0 does not loop forever.
std::expected<Bytes, AirPlayPairingError> AirPlayPinSRPServer::randomNonZeroPrefixedData(std::size_t count) {
  for (;;) {
    auto data = randomData(count);
    if (!data || data->empty() || data->front() != 0) return data;
  }
}

// Only the last byte changes, with no carry: 0xFF wraps to 0x00 and the byte before it stays.
// Empty input is left alone.
void AirPlayPinSRPServer::incrementLastByte(Bytes& bytes) {
  if (!bytes.empty()) bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1);
}

}  // namespace velmora
