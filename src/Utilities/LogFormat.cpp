/*
 * Renders printf-style log text at run time from a format and a list of tagged values. The main
 * function walks the format once, copies plain characters, parses each conversion into a Spec and
 * takes arguments strictly in order; a helper for the value's family then makes the text, and pad
 * brings it to the width. The grammar read here has to stay in step with logformat::check, or a
 * format that passes the build would take its arguments differently. No state outlives a call.
 */
#include "Utilities/LogFormat.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace velmora {

namespace {

// A width or precision of -1 means not given, which differs from 0: "%.0f" asks for no decimals,
// while "%f" falls back to six.
struct Spec {
  std::string modifier;
  bool leftAlign = false, zeroPad = false, plus = false, space = false, alternate = false;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// Unsigned values above the signed range wrap, so 18446744073709551615 reads as -1. Text and
// pointers count as 0.
std::int64_t asSigned(const LogArg& a) {
  return std::visit(
      [](auto v) -> std::int64_t {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::int64_t>) return v;
        else if constexpr (std::is_same_v<T, std::uint64_t>) return static_cast<std::int64_t>(v);
        else if constexpr (std::is_same_v<T, double>) return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0;
        else if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
        else return 0;
      },
      a.value);
}

// LogArg has already widened signed values to 64 bits, so an int of -1 printed with %x gives
// sixteen f digits, not eight.
std::uint64_t asUnsigned(const LogArg& a) {
  if (auto u = std::get_if<std::uint64_t>(&a.value)) return *u;
  return static_cast<std::uint64_t>(asSigned(a));
}

double asDouble(const LogArg& a) {
  return std::visit(
      [](auto v) -> double {
        using T = decltype(v);
        if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(v);
        else return 0.0;
      },
      a.value);
}

std::string naturalText(const LogArg& a) {
  return std::visit(
      [](auto v) -> std::string {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) {
          // Without a precision, to_chars writes the shortest text that reads back as the same
          // double, 0.1 as "0.1", which fits well within 64 bytes.
          char buf[64];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, p);
        } else if constexpr (std::is_same_v<T, const void*>) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%p", v);
          return buf;
        } else return std::to_string(v);
      },
      a.value);
}

std::string floatText(double v, const Spec& s) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  int precision = s.precision < 0 ? 6 : s.precision;
  std::chars_format fmt = std::chars_format::fixed;
  char conv = static_cast<char>(std::tolower(static_cast<unsigned char>(s.conversion)));
  if (conv == 'e') fmt = std::chars_format::scientific;
  if (conv == 'g') fmt = std::chars_format::general;
  if (conv == 'a') fmt = std::chars_format::hex;
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
  // Fixed notation of 1e308 with six decimals takes 316 characters and fits; a precision of 600
  // does not, and the value then falls back to its shortest form.
  if (ec != std::errc()) return naturalText(LogArg(v));
  std::string out(buf, p);
  if (std::isupper(static_cast<unsigned char>(s.conversion))) {
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (v >= 0 && s.plus) out.insert(out.begin(), '+');
  else if (v >= 0 && s.space) out.insert(out.begin(), ' ');
  return out;
}

std::string integerText(const LogArg& a, const Spec& s) {
  char buf[80];
  std::string out;
  switch (s.conversion) {
    case 'd':
    case 'i': {
      std::int64_t v = asSigned(a);
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out.assign(buf, p);
      if (v >= 0 && s.plus) out.insert(out.begin(), '+');
      else if (v >= 0 && s.space) out.insert(out.begin(), ' ');
      break;
    }
    case 'u': {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, asUnsigned(a));
      out.assign(buf, p);
      break;
    }
    case 'x':
    case 'X': {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, asUnsigned(a), 16);
      out.assign(buf, p);
      if (s.conversion == 'X')
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (s.alternate && asUnsigned(a) != 0) out.insert(0, s.conversion == 'X' ? "0X" : "0x");
      break;
    }
    case 'o': {
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, asUnsigned(a), 8);
      out.assign(buf, p);
      break;
    }
    default: break;
  }
  // Precision on integers is a minimum digit count.
  if (s.precision >= 0) {
    // Zeros go in behind the sign: "%.4d" of -7 starts as "-7" with one digit and ends as "-0007".
    std::size_t sign = (!out.empty() && (out[0] == '-' || out[0] == '+')) ? 1 : 0;
    while (out.size() - sign < static_cast<std::size_t>(s.precision)) out.insert(out.begin() + sign, '0');
  }
  return out;
}

// The width is a minimum counted in bytes and never cuts the text. Left alignment wins over zero
// fill.
std::string pad(std::string text, const Spec& s, bool numeric) {
  if (s.width < 0 || text.size() >= static_cast<std::size_t>(s.width)) return text;
  std::size_t fill = static_cast<std::size_t>(s.width) - text.size();
  if (s.leftAlign) return text + std::string(fill, ' ');
  if (s.zeroPad && numeric && s.precision < 0) {
    // For "%05d" of -42 the fill is 2 and the zeros go in at index 1, giving "-0042"; in front of
    // the sign they would give "00-42".
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    text.insert(sign, std::string(fill, '0'));
    return text;
  }
  return std::string(fill, ' ') + text;
}

}  // namespace

std::string formatRuntimeLogMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::vector<const LogArg*> list;
  for (const auto& a : args) list.push_back(&a);
  std::size_t next = 0;
  std::string out;
  out.reserve(format.size() + 32);

  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    Spec s;
    if (j < format.size() && format[j] == '{') {
      std::size_t close = format.find('}', j);
      if (close == std::string_view::npos) {
        // An unclosed modifier leaves the rest of the format as it stands, percent sign included,
        // so the line still shows up in the log.
        out.append(format.substr(i));
        break;
      }
      s.modifier = std::string(format.substr(j + 1, close - j - 1));
      j = close + 1;
    }
    for (; j < format.size(); ++j) {
      char f = format[j];
      // A leading 0 is consumed here as a flag, so "%08d" yields zero fill and a width of 8.
      if (f == '-') s.leftAlign = true;
      else if (f == '0') s.zeroPad = true;
      else if (f == '+') s.plus = true;
      else if (f == ' ') s.space = true;
      else if (f == '#') s.alternate = true;
      else break;
    }
    // Star arguments are only noted while parsing and fetched once the conversion is known to be
    // complete. "%*.*f" with 8, 2 and 3.14159 takes width, precision, then value, and gives "3.14"
    // behind four spaces.
    bool widthFromArg = false, precisionFromArg = false;
    if (j < format.size() && format[j] == '*') {
      widthFromArg = true;
      ++j;
    }
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
      s.width = (s.width < 0 ? 0 : s.width) * 10 + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      s.precision = 0;
      if (j < format.size() && format[j] == '*') {
        precisionFromArg = true;
        ++j;
      }
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
        s.precision = s.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    while (j < format.size() && std::string_view("hlqLzjt").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    s.conversion = format[j];
    // Leaves i on the conversion character, so the loop's own increment moves on to the text after
    // it.
    i = j;
    if (widthFromArg) s.width = next < list.size() ? static_cast<int>(asSigned(*list[next++])) : -1;
    if (precisionFromArg) s.precision = next < list.size() ? static_cast<int>(asSigned(*list[next++])) : -1;
    if (next >= list.size()) {
      out += "<missing>";
      continue;
    }
    const LogArg& arg = *list[next++];

    // The argument has already been taken, so those after it stay matched to their conversions.
    // Only the placeholder is padded; the value is not rendered at all.
    if (s.modifier == "private" || s.modifier == "sensitive") {
      out += pad("<private>", s, false);
      continue;
    }
    if (s.modifier == "bool" || s.modifier == "BOOL") {
      bool v = asSigned(arg) != 0;
      out += pad(s.modifier == "bool" ? (v ? "true" : "false") : (v ? "YES" : "NO"), s, false);
      continue;
    }
    // Text under a numeric conversion is shown as itself, since asSigned and asDouble would turn
    // it into 0.
    bool isText = std::holds_alternative<std::string_view>(arg.value);
    switch (logformat::conversionOf(s.conversion)) {
      case logformat::Conversion::integer:
        out += isText ? pad(naturalText(arg), s, false) : pad(integerText(arg, s), s, true);
        break;
      case logformat::Conversion::floating:
        out += isText ? pad(naturalText(arg), s, false) : pad(floatText(asDouble(arg), s), s, true);
        break;
      case logformat::Conversion::character:
        out += isText ? naturalText(arg) : std::string(1, static_cast<char>(asSigned(arg)));
        break;
      case logformat::Conversion::text:
      case logformat::Conversion::object: {
        std::string text = naturalText(arg);
        if (s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision)) text.resize(s.precision);
        out += pad(std::move(text), s, false);
        break;
      }
      case logformat::Conversion::pointer: out += pad(naturalText(arg), s, false); break;
      // An unknown letter still uses up its argument, which is shown without padding.
      case logformat::Conversion::unknown: out += naturalText(arg); break;
    }
  }
  return out;
}

std::string shortestDecimalText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // to_chars writes 1.0 as "1", which gains ".0" here; "1e+20" already has its exponent, and the
  // finite test leaves nan and inf alone.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace velmora
