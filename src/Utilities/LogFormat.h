#pragma once

#include <array>
#include <concepts>
#include <cstddef>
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
// depend on the process locale. The format is not checked: lines use
// formatLogMessage, whose format the compiler checks.
std::string formatRuntimeLogMessage(std::string_view format, std::initializer_list<LogArg> args);

namespace logformat {

// What a conversion can take: %d and its kin integers, enums and bools;
// %{bool}d bools and integers; %f and its kin floating point; %s text; %p
// pointers; %@ any value, written as its natural text.
enum class ArgClass : unsigned char { integer, boolean, floating, text, pointer, other };

template <typename T>
consteval ArgClass argClassOf() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) return ArgClass::boolean;
  else if constexpr (std::is_floating_point_v<D>) return ArgClass::floating;
  else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) return ArgClass::integer;
  else if constexpr (std::is_convertible_v<const D&, std::string_view> ||
                     std::is_convertible_v<const D&, const char*> ||
                     std::is_convertible_v<const D&, const std::string&>)
    return ArgClass::text;
  else if constexpr (std::is_pointer_v<D>) return ArgClass::pointer;
  else return ArgClass::other;
}

// Never defined and not constexpr: a format that reaches one of these stops
// the build, and the compiler's error names the fault.
void log_format_has_more_arguments_than_conversions();
void log_format_has_more_conversions_than_arguments();
void log_format_argument_does_not_match_its_conversion();
void log_format_has_an_unknown_conversion();
void log_format_has_an_unknown_modifier();
void log_format_ends_inside_a_conversion();

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The families of conversions, read once for the build-time check and the formatter.
enum class Conversion : unsigned char { integer, character, floating, text, pointer, object, unknown };

constexpr Conversion conversionOf(char conversion) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': return Conversion::integer;
    case 'c': return Conversion::character;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return Conversion::floating;
    case 's': return Conversion::text;
    case 'p': return Conversion::pointer;
    case '@': return Conversion::object;
    default: return Conversion::unknown;
  }
}

constexpr bool conversionTakes(std::string_view modifier, char conversion, ArgClass arg) {
  if (modifier == "bool" || modifier == "BOOL") return arg == ArgClass::boolean || arg == ArgClass::integer;
  switch (conversionOf(conversion)) {
    case Conversion::integer:
    case Conversion::character: return arg == ArgClass::integer || arg == ArgClass::boolean;
    case Conversion::floating: return arg == ArgClass::floating;
    case Conversion::text: return arg == ArgClass::text;
    case Conversion::pointer: return arg == ArgClass::pointer;
    case Conversion::object: return arg != ArgClass::other;
    case Conversion::unknown: log_format_has_an_unknown_conversion();
  }
  return false;
}

// Walks the format as formatRuntimeLogMessage reads it.
template <std::size_t N>
consteval void check(std::string_view format, const std::array<ArgClass, N>& args) {
  std::size_t next = 0;
  auto take = [&](std::string_view modifier, char conversion) constexpr {
    if (next >= N) log_format_has_more_conversions_than_arguments();
    if (!conversionTakes(modifier, conversion, args[next])) log_format_argument_does_not_match_its_conversion();
    ++next;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string_view modifier;
    if (j < format.size() && format[j] == '{') {
      const std::size_t close = format.find('}', j);
      if (close == std::string_view::npos) log_format_ends_inside_a_conversion();
      modifier = format.substr(j + 1, close - j - 1);
      if (modifier != "public" && modifier != "private" && modifier != "sensitive" && modifier != "bool" &&
          modifier != "BOOL")
        log_format_has_an_unknown_modifier();
      j = close + 1;
    }
    while (j < format.size() && std::string_view("-0+ #").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && format[j] == '*') {
      take({}, 'd');
      ++j;
    }
    while (j < format.size() && isDigit(format[j])) ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      if (j < format.size() && format[j] == '*') {
        take({}, 'd');
        ++j;
      }
      while (j < format.size() && isDigit(format[j])) ++j;
    }
    while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) log_format_ends_inside_a_conversion();
    take(modifier, format[j]);
    i = j;
  }
  if (next != N) log_format_has_more_arguments_than_conversions();
}

}  // namespace logformat

// A log format checked while compiling against the types of its arguments.
template <typename... A>
class LogFormatString {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval LogFormatString(const S& format) : text_(format) {
    logformat::check(text_, std::array<logformat::ArgClass, sizeof...(A)>{logformat::argClassOf<A>()...});
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a function whose arguments A... follow it.
template <typename... A>
using LogFormat = LogFormatString<std::type_identity_t<A>...>;

template <typename... A>
std::string formatLogMessage(LogFormat<A...> format, const A&... args) {
  return formatRuntimeLogMessage(format.text(), {LogArg(args)...});
}

// A double in its shortest round-trip form, always with a fraction or an
// exponent ("1.0", "0.25", "1e+20"), as the platform prints doubles.
std::string shortestDecimalText(double value);

}  // namespace velmora
