/*
 * Reads typed values out of a notification's loosely typed user information. find() gives a
 * pointer to the stored value or null, and each reader accepts that null and answers with an empty
 * optional, so a lookup can be passed straight to a reader. The two number readers share the same
 * helpers and differ in which they try first, the integer or the floating-point one.
 */
#include "App/Easy/EasyNotificationValues.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora {

namespace {

template <typename T>
std::optional<long long> integer(const std::any& v) {
  // any_cast matches the exact stored type and converts nothing, so each width needs its own
  // attempt.
  if (const T* p = std::any_cast<T>(&v)) return static_cast<long long>(*p);
  return std::nullopt;
}

std::optional<long long> anyInteger(const std::any& v) {
  for (auto read : {integer<int>, integer<long>, integer<long long>, integer<unsigned>, integer<std::int16_t>,
                    integer<std::uint16_t>, integer<std::int8_t>, integer<std::uint8_t>})
    if (auto n = read(v)) return n;
  // The unsigned types that may exceed long long are checked before the cast; a larger value gives
  // nothing instead of turning negative.
  if (const auto* p = std::any_cast<unsigned long>(&v))
    return *p <= static_cast<unsigned long>(std::numeric_limits<long long>::max())
               ? std::optional<long long>(static_cast<long long>(*p))
               : std::nullopt;
  if (const auto* p = std::any_cast<unsigned long long>(&v))
    return *p <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::optional<long long>(static_cast<long long>(*p))
               : std::nullopt;
  // A bool ends up here too, so true is not read as 1.
  return std::nullopt;
}

std::optional<double> anyFloating(const std::any& v) {
  if (const auto* p = std::any_cast<double>(&v)) return *p;
  if (const auto* p = std::any_cast<float>(&v)) return *p;
  return std::nullopt;
}

}  // namespace

// The pointer refers into the map, so it is valid only while that entry exists.
const std::any* EasyNotificationValues::find(const UserInfo& info, const std::string& key) {
  const auto it = info.find(key);
  return it == info.end() ? nullptr : &it->second;
}

std::optional<long long> EasyNotificationValues::intValue(const std::any* value) {
  if (!value || !value->has_value()) return std::nullopt;
  if (auto n = anyInteger(*value)) return n;
  // For example 2.7 gives 2 and -2.7 gives -2. The bound of 9.2e18 lies just under the largest
  // long long, about 9.223e18, so the cast cannot overflow; NaN and infinity are refused first.
  if (auto d = anyFloating(*value)) {
    // A fraction is cut toward zero; what no integer can hold is not one.
    if (!std::isfinite(*d) || std::abs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(*d));
  }
  return std::nullopt;
}

std::optional<double> EasyNotificationValues::doubleValue(const std::any* value) {
  if (!value || !value->has_value()) return std::nullopt;
  if (auto d = anyFloating(*value)) return d;
  // Beyond 2^53 a double cannot hold every integer, so 9007199254740993 comes back as
  // 9007199254740992.
  if (auto n = anyInteger(*value)) return static_cast<double>(*n);
  return std::nullopt;
}

std::optional<std::string> EasyNotificationValues::stringValue(const std::any* value) {
  if (!value) return std::nullopt;
  if (const auto* p = std::any_cast<std::string>(value)) return *p;
  // A stored null character pointer gives nothing, because building a string from it would be
  // undefined.
  if (const auto* p = std::any_cast<const char*>(value)) return *p ? std::optional<std::string>(*p) : std::nullopt;
  return std::nullopt;
}

std::optional<bool> EasyNotificationValues::boolValue(const std::any* value) {
  if (!value) return std::nullopt;
  if (const auto* p = std::any_cast<bool>(value)) return *p;
  return std::nullopt;
}

}  // namespace velmora
