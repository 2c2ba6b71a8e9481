/*
 * Reduces a plist value or a piece of text to one decimal string, so that an identifier compares
 * equal however the sender wrote it. Numbers are converted directly, while strings go through the
 * text path, which trims them, checks for plain digits and parses them again. Text that is no
 * 64-bit number is kept as it is rather than refused. The two diagnostic helpers describe a value
 * for logs and take no part in the conversion.
 */
#include "AirPlay/AirPlayStreamConnectionID.h"

#include <QList>
#include <QString>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "AirPlay/AirPlayPlistReading.h"
#include "AirPlay/AirPlayTextParameters.h"

namespace velmora::AirPlayStreamConnectionID {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> normalizedString(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (const std::string* text = value->asString()) return normalizedStringFromText(*text);
  if (auto flag = value->asBool()) return std::string(*flag ? "1" : "0");
  // The cast keeps the bit pattern, so -1 becomes 18446744073709551615, the same text that the
  // string "-1" gives.
  if (auto integer = value->asInteger()) return std::to_string(static_cast<std::uint64_t>(*integer));
  if (value->isReal()) {
    double real = std::trunc(*value->asNumber());
    // Converting NaN or an infinity to an integer is undefined, so both are turned away before the
    // casts below.
    if (!std::isfinite(real)) return std::nullopt;
    // Within the signed range the two's complement applies; beyond it the
    // unsigned value is taken as far as it reaches.
    if (real >= -9223372036854775808.0 && real < 9223372036854775808.0)
      return std::to_string(static_cast<std::uint64_t>(static_cast<std::int64_t>(real)));
    if (real >= 0 && real < 18446744073709551616.0) return std::to_string(static_cast<std::uint64_t>(real));
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> normalizedStringFromText(std::string_view raw) {
  std::string text = AirPlayTextParameters::trimmed(raw);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  } else if (digits.front() == '-') {
    digits.remove_prefix(1);
    negative = true;
  }
  // A lone sign leaves no digits and a second sign is not a digit, so "+" and "+-5" skip the
  // parsing and come back as text.
  if (allDigits(digits)) {
    if (!negative) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Printing the parsed value drops the plus and leading zeros, so "+007" becomes "7". A value
      // that overflows, such as 18446744073709551616, sets the error and falls through to the
      // text.
      if (error == std::errc() && end == digits.data() + digits.size()) return std::to_string(value);
    } else {
      std::int64_t value = 0;
      // The minus goes back on before parsing because -9223372036854775808 fits a signed 64-bit
      // integer while its magnitude does not.
      std::string signedText = "-" + std::string(digits);
      auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
      if (error == std::errc() && end == signedText.data() + signedText.size())
        return std::to_string(static_cast<std::uint64_t>(value));
    }
  }
  return text;
}

std::string diagnosticPreview(const std::optional<std::string>& text) {
  if (!text) return "nil";
  auto characters = QString::fromStdString(*text).toUcs4();
  auto slice = [&](qsizetype from, qsizetype count) {
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()) + from, count).toStdString();
  };
  qsizetype n = characters.size();
  // Both ends overlap when the text is short: "12345" gives prefix 1234 and suffix 2345.
  qsizetype head = std::min<qsizetype>(4, n);
  return "digits=" + std::to_string(n) + " prefix=" + slice(0, head) + " suffix=" + slice(n - head, head) +
         " signed=" + (text->starts_with("-") ? "true" : "false");
}

std::string valueKind(const PlistValue* value) {
  if (!value) return "nil";
  if (value->isString()) return "String";
  if (value->isInteger() || value->isReal() || value->isBool()) return "NSNumber";
  return AirPlayPlistReading::typeName(*value);
}

}  // namespace velmora::AirPlayStreamConnectionID
