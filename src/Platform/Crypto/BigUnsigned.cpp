/*
 * Does big-number arithmetic on OpenSSL BIGNUMs. A number enters as an integer, big-endian bytes
 * or hex text, is added, multiplied or reduced into a fresh result, and leaves as bytes or hex.
 * Each object owns its own BIGNUM behind a void pointer, which bn casts back for the OpenSSL
 * calls. Nothing here subtracts or accepts a sign, so values stay non-negative.
 */
#include "Platform/Crypto/BigUnsigned.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cctype>
#include <new>
#include <string>

namespace velmora {

namespace {

BIGNUM* bn(void* p) { return static_cast<BIGNUM*>(p); }

// Throws instead of returning null, so a constructor that uses it starts with a usable handle.
BIGNUM* newBn() {
  BIGNUM* b = BN_new();
  if (!b) throw std::bad_alloc();
  return b;
}

// Scratch space for the OpenSSL operations that need it, released by the destructor on early
// returns too.
struct Ctx {
  BN_CTX* ctx = BN_CTX_new();
  ~Ctx() { BN_CTX_free(ctx); }
};

}  // namespace

BigUnsigned::BigUnsigned() : bn_(newBn()) {}

BigUnsigned::BigUnsigned(std::uint64_t value) : bn_(newBn()) {
  Bytes be(8);
  // Filled from the last byte backwards because BN_bin2bn reads big-endian: 258 becomes six zero
  // bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  BN_bin2bn(be.data(), 8, bn(bn_));
}

BigUnsigned::BigUnsigned(const BigUnsigned& other) : bn_(BN_dup(bn(other.bn_))) {
  if (!bn_) throw std::bad_alloc();
}

BigUnsigned& BigUnsigned::operator=(const BigUnsigned& other) {
  if (this != &other) BN_copy(bn(bn_), bn(other.bn_));
  return *this;
}

// A moved-from value is zero, never a dangling handle.
BigUnsigned::BigUnsigned(BigUnsigned&& other) noexcept : bn_(other.bn_) { other.bn_ = BN_new(); }

BigUnsigned& BigUnsigned::operator=(BigUnsigned&& other) noexcept {
  // The source leaves with this object's former number, which its own destructor later wipes and
  // frees.
  std::swap(bn_, other.bn_);
  return *this;
}

BigUnsigned::~BigUnsigned() {
  // Overwrites the digits before freeing them, since a number here can be a secret exponent.
  if (bn_) BN_clear_free(bn(bn_));
}

BigUnsigned BigUnsigned::fromBytes(ByteSpan bigEndian) {
  BigUnsigned out;
  BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), bn(out.bn_));
  return out;
}

std::optional<BigUnsigned> BigUnsigned::fromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    bool isHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // A minus sign or the x of a 0x prefix ends up here too.
    if (!isHex) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  BigUnsigned out;
  BIGNUM* target = bn(out.bn_);
  // BN_hex2bn fills the existing BIGNUM and returns how many digits it read; any other count is a
  // failure. The text "0A ff" gives the digits 0Aff, so four are read and the value is 2815.
  if (BN_hex2bn(&target, digits.c_str()) != static_cast<int>(digits.size())) return std::nullopt;
  return out;
}

Bytes BigUnsigned::toBytes() const {
  Bytes out(BN_num_bytes(bn(bn_)));
  BN_bn2bin(bn(bn_), out.data());
  return out;
}

Bytes BigUnsigned::toBytes(std::size_t width) const {
  Bytes minimal = toBytes();
  if (minimal.size() >= width) return minimal;
  // Holds just the padding at first: 258 at width 4 gets two zero bytes ahead of 1 and 2.
  Bytes out(width - minimal.size(), 0);
  out.insert(out.end(), minimal.begin(), minimal.end());
  return out;
}

std::string BigUnsigned::toHex() const {
  char* text = BN_bn2hex(bn(bn_));
  std::string out = text ? text : "";
  OPENSSL_free(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // OpenSSL writes whole bytes, so 10 arrives as 0A and is trimmed to a.
  std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

bool BigUnsigned::isZero() const { return BN_is_zero(bn(bn_)); }
std::size_t BigUnsigned::byteCount() const { return static_cast<std::size_t>(BN_num_bytes(bn(bn_))); }

BigUnsigned BigUnsigned::operator+(const BigUnsigned& other) const {
  BigUnsigned out;
  BN_add(bn(out.bn_), bn(bn_), bn(other.bn_));
  return out;
}

BigUnsigned BigUnsigned::operator*(const BigUnsigned& other) const {
  BigUnsigned out;
  Ctx c;
  BN_mul(bn(out.bn_), bn(bn_), bn(other.bn_), c.ctx);
  return out;
}

std::optional<BigUnsigned> BigUnsigned::mod(const BigUnsigned& modulus) const {
  if (modulus.isZero()) return std::nullopt;
  BigUnsigned out;
  Ctx c;
  // The remainder lies between 0 and modulus - 1: 17 mod 5 gives 2.
  if (BN_nnmod(bn(out.bn_), bn(bn_), bn(modulus.bn_), c.ctx) != 1) return std::nullopt;
  return out;
}

std::optional<BigUnsigned> BigUnsigned::modExp(const BigUnsigned& exponent, const BigUnsigned& modulus) const {
  if (modulus.isZero()) return std::nullopt;
  BigUnsigned out;
  Ctx c;
  // Constant-time exponentiation: exponents here are secrets (SRP private values).
  BIGNUM* e = BN_dup(bn(exponent.bn_));
  if (!e) throw std::bad_alloc();
  // The flag goes on a copy because the caller's exponent is const.
  BN_set_flags(e, BN_FLG_CONSTTIME);
  // OpenSSL's constant-time route needs an odd modulus and rejects a flagged exponent otherwise,
  // so an even modulus takes the unflagged original.
  int ok = BN_is_odd(bn(modulus.bn_)) ? BN_mod_exp(bn(out.bn_), bn(bn_), e, bn(modulus.bn_), c.ctx)
                                      : BN_mod_exp(bn(out.bn_), bn(bn_), bn(exponent.bn_), bn(modulus.bn_), c.ctx);
  BN_clear_free(e);
  if (ok != 1) return std::nullopt;
  return out;
}

std::strong_ordering BigUnsigned::operator<=>(const BigUnsigned& other) const {
  int c = BN_cmp(bn(bn_), bn(other.bn_));
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool BigUnsigned::operator==(const BigUnsigned& other) const { return BN_cmp(bn(bn_), bn(other.bn_)) == 0; }

}  // namespace velmora
