#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velmora {

// One argument of a log line.
struct LogArg {
  std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view, const void*> value;

  LogArg(bool v) : value(v) {}
  LogArg(double v) : value(v) {}
  LogArg(float v) : value(static_cast<double>(v)) {}
  LogArg(const char* v) : value(std::string_view(v ? v : "(null)")) {}
  LogArg(std::string_view v) : value(v) {}
  LogArg(const std::string& v) : value(std::string_view(v)) {}
  LogArg(const void* v) : value(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  LogArg(T v) {
    if constexpr (std::is_signed_v<T>) value = static_cast<std::int64_t>(v);
    else value = static_cast<std::uint64_t>(v);
  }
  template <typename E>
    requires std::is_enum_v<E>
  LogArg(E v) : LogArg(static_cast<std::underlying_type_t<E>>(v)) {}
};

// Formats a log text written in the unified-logging style: printf
// conversions plus the modifiers "%{public}s" (shown as is), "%{private}s"
// (shown as "<private>") and "%{bool}d" ("true"/"false"). Numbers never
// depend on the process locale.
std::string formatLogMessage(std::string_view format, std::initializer_list<LogArg> args);

// A double in its shortest round-trip form, always with a fraction or an
// exponent ("1.0", "0.25", "1e+20"), as the platform prints doubles.
std::string shortestDecimalText(double value);

}  // namespace velmora
