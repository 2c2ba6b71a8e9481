/*
 * Converts parsed JSON into the variant and back. fromJSON recurses through objects and arrays,
 * while toJSON writes scalars only, so a container does not survive a round trip.
 */
#include "WDA/AnyCodable.h"

#include <cmath>

namespace velmora {

AnyCodable AnyCodable::fromJSON(const nlohmann::json& json) {
  if (json.is_string()) return {json.get<std::string>()};
  if (json.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would not fit the signed
    // read below, so it becomes null.
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
    return {json.get<std::int64_t>()};
  }
  if (json.is_number_float()) {
    // An integral value in range still counts as an integer (2.0 is 2).
    double d = json.get<double>();
    // The upper bound is exclusive because 2^63 exists as a double but not as an int64, and
    // casting it would be undefined.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return {static_cast<std::int64_t>(d)};
    return {};
  }
  if (json.is_boolean()) return {json.get<bool>()};
  if (json.is_object()) {
    Map map;
    for (const auto& [key, member] : json.items()) map.emplace(key, fromJSON(member));
    return {std::move(map)};
  }
  if (json.is_array()) {
    Array array;
    array.reserve(json.size());
    for (const auto& element : json) array.push_back(fromJSON(element));
    return {std::move(array)};
  }
  return {};
}

nlohmann::ordered_json AnyCodable::toJSON() const {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (auto* b = std::get_if<bool>(&value)) return *b;
  return nullptr;
}

}  // namespace velmora
