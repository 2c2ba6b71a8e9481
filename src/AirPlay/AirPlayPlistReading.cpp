/*
 * Turns loosely typed property-list values into the integer, Boolean or log text a caller needs.
 * The two number readers take a pointer, so that an absent value can go straight in and comes back
 * as nothing.
 */
#include "AirPlay/AirPlayPlistReading.h"

#include <cmath>

namespace velmora::AirPlayPlistReading {

std::optional<std::int64_t> integerValue(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (auto integer = value->asInteger()) return integer;
  if (auto flag = value->asBool()) return *flag ? 1 : 0;
  if (value->isReal()) {
    // Truncating drops the fraction, so 2.9 gives 2 and -2.9 gives -2; NaN and infinity pass
    // through trunc unchanged and fail the check below.
    double real = std::trunc(*value->asNumber());
    // 2^63 itself is out of range; everything below it converts exactly.
    if (!std::isfinite(real) || real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(real);
  }
  return std::nullopt;
}

std::optional<bool> boolValue(const PlistValue* value) {
  if (!value) return std::nullopt;
  if (auto flag = value->asBool()) return flag;
  // A real 0.5 is true here although integerValue() reads it as 0.
  if (auto number = value->asNumber()) return *number != 0;
  return std::nullopt;
}

std::string typeName(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::boolean: return "Bool";
    case PlistValue::Type::integer: return "Int";
    case PlistValue::Type::real: return "Double";
    case PlistValue::Type::string: return "String";
    case PlistValue::Type::data: return "Data";
    case PlistValue::Type::date: return "Date";
    case PlistValue::Type::array: return "Array";
    case PlistValue::Type::dictionary: return "Dictionary";
  }
  return "Unknown";
}

std::vector<std::string> sortedKeys(const PlistValue::Dictionary& dictionary) {
  std::vector<std::string> keys;
  keys.reserve(dictionary.size());
  for (const auto& [key, _] : dictionary) keys.push_back(key);  // std::map keeps them sorted
  return keys;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // An empty list gives an empty string, and a single part comes back without a separator.
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace velmora::AirPlayPlistReading
