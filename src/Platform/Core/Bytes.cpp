/*
 * Converts between byte vectors, text and hex, and checks or repairs UTF-8. The functions share no
 * state; bad hex is reported as an empty optional, while repairedUtf8 always returns text.
 */
#include "Platform/Core/Bytes.h"

#include <openssl/crypto.h>

#include <QByteArrayView>
#include <QStringDecoder>

namespace velmora {

Bytes bytesFromString(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string stringFromBytes(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string toHex(ByteSpan bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xAF gives "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both cases of digit are accepted. Odd length or a foreign character rejects the whole input,
// while empty input gives an empty vector.
std::optional<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

// OPENSSL_cleanse is used because a plain fill of memory about to be discarded may be optimised
// away. It has to run before clear(), which sets the size to zero.
void secureWipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

bool isValidUtf8(std::string_view text) {
  // Stateless: a sequence cut off at the end is an error, not pending input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  // Decoding happens when the result is converted to QString, so the error flag is meaningful only
  // after this line.
  QString decoded = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !decoder.hasError();
}

// Valid text is returned byte for byte. Otherwise the decoder puts replacement characters where
// sequences are malformed, and the result is encoded again.
std::string repairedUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  const QByteArray repaired =
      QString(decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())))).toUtf8();
  return std::string(repaired.constData(), static_cast<std::size_t>(repaired.size()));
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  // Summing the sizes first means the appends below never reallocate.
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace velmora
